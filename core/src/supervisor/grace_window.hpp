// The grace window after the first start of an updated Command: one task, started by the loop
// and awaited by nobody, that judges the Command by its last PING and then discards or keeps
// the backup. It ends through the token or after its verdict.
#pragma once

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "supervisor/shared_state.hpp"
#include "swap/executables.hpp"
#include "swap/recovery.hpp"

namespace tessarine {

struct GraceOptions {
  std::chrono::milliseconds window;
  std::chrono::milliseconds freshness;
  DiscardSchedule discard;
};

asio::awaitable<void> grace_window_task(CommandPaths paths, ShutdownToken token,
                                        std::shared_ptr<SharedState> shared, GraceOptions options);

}  // namespace tessarine
