// The Supervisor: one per process run, owned by the runner. It owns the state store, the
// Command paths, the shared state and the shutdown token; run() drives it on one strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "enforcer/enforcer.hpp"
#include "ipc/server.hpp"
#include "log/log.hpp"
#include "state/state_store.hpp"
#include "supervisor/child.hpp"
#include "supervisor/enforcement.hpp"
#include "supervisor/policy.hpp"
#include "supervisor/shared_state.hpp"
#include "supervisor/timings.hpp"
#include "swap/executables.hpp"
#include "swap/self_update.hpp"

namespace tessarine {

// Fixed production values by default; tests pass temporary paths and millisecond timings.
struct SupervisorOptions {
  std::filesystem::path state_path = STATE_PATH;
  std::function<std::filesystem::path()> install_dir = [] { return tessarine::install_dir(); };
  IpcOptions ipc;
  SupervisorTimings timings;
  log::Clock wall_clock = [] { return std::chrono::system_clock::now(); };
  EnforcerOptions enforcer;
  SelfUpdateOptions self_update;
};

class Supervisor {
 public:
  // Loads the state and forms the paths; writes nothing and touches no process.
  Supervisor(const asio::any_io_executor& ex, SupervisorOptions options = {});

  // Start-up, the supervision loop and the stop. Fails only when the first two saves fail.
  // May be abandoned at any wait: the Command keeps running and nothing is saved.
  asio::awaitable<Result<void>> run();

  const ShutdownToken& shutdown_token() const { return shutdown_; }
  const std::shared_ptr<SharedState>& shared() const { return shared_; }
  const StateStore& store() const { return store_; }

 private:
  enum class Step { Continue, Stop };

  // What ended the wait of the loop while a Command runs.
  struct LoopEvent {
    enum class Kind { Exit, Shutdown, Request } kind;
    std::optional<SupervisorRequest> request;  // with Kind::Request
  };

  asio::awaitable<void> supervise(std::uint64_t epoch);
  void recover_executables();
  Result<ChildProcess> spawn_command(std::uint64_t epoch);
  asio::awaitable<std::optional<LoopEvent>> next_event(ChildProcess& child);
  Step handle_exit(const Result<ExitStatus>& exit, std::chrono::milliseconds uptime);
  void handle_crash(int code);
  asio::awaitable<Step> restart_decision();
  void handle_request(const SupervisorRequest& request);
  void clear_distress();
  void core_update(const CoreUpdate& update);
  void apply_update(const std::string& path);
  void restart_after_request();
  void start_grace_window();
  void save_ignoring_errors();
  std::chrono::milliseconds uptime_since(std::chrono::system_clock::time_point started) const;

  asio::any_io_executor ex_;
  SupervisorOptions options_;
  StateStore store_;
  CommandPaths paths_;
  std::shared_ptr<SharedState> shared_;
  ShutdownToken shutdown_;
  bool swap_pending_ = false;
  std::shared_ptr<RunningCommand> running_;
};

}  // namespace tessarine
