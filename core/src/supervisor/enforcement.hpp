// The periodic orphan sweep, and the record of the running Command that it shares with the
// supervision loop. The sweep is one task on its own strand; it ends through the token.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

#include "enforcer/enforcer.hpp"
#include "supervisor/shared_state.hpp"

namespace tessarine {

// What the loop and the sweep share about the Command the loop runs.
struct RunningCommand {
  // Held by the loop while it spawns and saves command_pid, and by a sweep pass while it
  // reads the owned PID and lists and pins its targets: a pass never sees a fresh Command
  // before its PID is on disk. The signals and the pause of a pass come after its release.
  std::mutex spawn_lock;
  // The PID of the Command the loop runs (0: none), written under the lock. A pass never
  // targets it, even when a failed save has left an older PID in the state file.
  std::atomic<std::uint32_t> pid{0};
};

struct EnforcementOptions {
  std::filesystem::path state_path;
  std::chrono::milliseconds period;
  EnforcerOptions enforcer;
  std::shared_ptr<RunningCommand> running;
};

// The periodic sweep: first pass at once, then every period without catching up in bursts.
asio::awaitable<void> enforcement_task(ShutdownToken token, EnforcementOptions options);

}  // namespace tessarine
