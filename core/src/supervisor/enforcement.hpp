// The periodic orphan sweep, and the record of the running Command that it shares with the
// supervision loop. The sweep is one task on the event loop beside the supervision loop; what
// takes long in a pass (pgrep, the pause before SIGKILL) runs on helper threads, so neither a
// spawn nor anything else on the loop ever waits for a sweep. It ends through the token.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "enforcer/enforcer.hpp"
#include "shared/shared_state.hpp"
#include "supervisor/state_writer.hpp"

namespace tessarine {

// What the loop and the sweep share about the Command the loop runs. Both run on the one event
// loop thread: a pass reads the owned PID and pins its targets by pidfds in one step, with no
// wait in between, so no spawn can come between them.
struct RunningCommand {
  // The PID of the Command the loop runs (0: none). A pass never targets it, even when a failed
  // save has left an older PID in the state file.
  std::uint32_t pid = 0;
};

struct EnforcementOptions {
  std::filesystem::path state_path;
  std::chrono::milliseconds period;
  EnforcerOptions enforcer;
  std::shared_ptr<RunningCommand> running;
  // The loop's saves: a pass starts its helper threads only once they are on disk (null: none).
  std::shared_ptr<StateWriter> writer;
  // Told, on the loop's thread, how many processes a pass has just terminated (empty: nobody).
  std::function<void(std::size_t)> killed;
};

// The periodic sweep: first pass at once, then every period without catching up in bursts.
asio::awaitable<void> enforcement_task(ShutdownToken token, EnforcementOptions options);

}  // namespace tessarine
