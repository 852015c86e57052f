// The supervisor's background tasks: the control socket task, the periodic orphan sweep and
// the post-update grace window. Each runs on its own strand and ends through the token.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "enforcer/enforcer.hpp"
#include "ipc/server.hpp"
#include "supervisor/shared_state.hpp"
#include "swap/executables.hpp"
#include "swap/recovery.hpp"

namespace tessarine {

// Waits for `delay` or for the token, whichever comes first; true when the token won.
asio::awaitable<bool> sleep_or_shutdown(std::chrono::milliseconds delay,
                                        const ShutdownToken& token);
// Waits for `delay`, not combined with anything.
asio::awaitable<void> sleep_for(std::chrono::milliseconds delay);
// True when the task awaiting this has been cancelled by its owner (abandoned).
asio::awaitable<bool> abandoned();

// Starts `task` on a new strand of `ex`; the returned latch opens when the task has ended.
ShutdownToken spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task);

// Runs the control socket server; logs its bind failure.
asio::awaitable<void> ipc_server_task(std::shared_ptr<SharedState> shared, ShutdownToken token,
                                      IpcOptions options);

struct EnforcementOptions {
  std::filesystem::path state_path;
  std::chrono::milliseconds period{std::chrono::seconds(30)};
  EnforcerOptions enforcer;
  // Held for a whole pass; the loop holds it while it spawns and saves command_pid.
  std::shared_ptr<std::mutex> spawn_lock;
  // The PID of the Command the loop runs (0: none), written under the spawn lock. A pass never
  // targets it, even when a failed save has left an older PID in the state file.
  std::shared_ptr<std::atomic<std::uint32_t>> running_pid;
};

// The periodic sweep: first pass at once, then every period without catching up in bursts.
asio::awaitable<void> enforcement_task(ShutdownToken token, EnforcementOptions options);

struct GraceOptions {
  std::chrono::milliseconds window{std::chrono::seconds(45)};
  std::chrono::milliseconds freshness{std::chrono::seconds(15)};
  DiscardSchedule discard = DISCARD_SCHEDULE;
};

// After the first start of an updated Command: judge it by its last PING and discard or keep
// the backup.
asio::awaitable<void> grace_window_task(CommandPaths paths, ShutdownToken token,
                                        std::shared_ptr<SharedState> shared, GraceOptions options);

}  // namespace tessarine
