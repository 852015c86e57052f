// The Supervisor: one per process run, owned by the runner. It owns the state store, the
// Command paths, the shared state and the shutdown token; run() drives it on the event loop's
// one thread, beside the control socket and the sweep.
// The loop never waits on more than one thing: every event (the Command's exit, a request, the
// shutdown, a deadline of its own) rings one doorbell, and the loop then looks at what is ready.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/cancel.hpp"
#include "common/sha256.hpp"
#include "enforcer/enforcer.hpp"
#include "ipc/server.hpp"
#include "log/log.hpp"
#include "metrics/figures.hpp"
#include "metrics/textfile.hpp"
#include "shared/shared_state.hpp"
#include "state/state_store.hpp"
#include "supervisor/child.hpp"
#include "supervisor/enforcement.hpp"
#include "supervisor/grace_window.hpp"
#include "supervisor/policy.hpp"
#include "supervisor/state_writer.hpp"
#include "supervisor/status_line.hpp"
#include "supervisor/timings.hpp"
#include "swap/core_mark.hpp"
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
  // Makes a Core update's digest, beside the loop; tests hold it back to act meanwhile. It ends
  // soon after `cancel` is set (by a stop), with whatever error.
  std::function<Result<std::string>(int fd, const Cancel& cancel)> core_digest =
      [](int fd, const Cancel& cancel) { return sha256_fd(fd, HashBackend::Any, &cancel); };
  // Where the figures file is kept (the runner gives FIGURES_DIR); empty: nowhere.
  std::filesystem::path figures_dir;
  // The live record in memory (the runner gives LIVE_STATE_PATH); empty: none is kept, and the
  // epoch comes from the state file alone.
  std::filesystem::path live_state_path;
  // The state file's save (tests make it fail or hold it).
  std::function<Result<void>(const std::filesystem::path&, const PersistedState&)> save_state =
      tessarine::save_state;
  // Called once, on the loop's thread, when start-up is done: the control socket listens (or
  // could not be bound) and the first start of the Command has been tried.
  std::function<void()> on_ready;
  // Called on the loop's thread with the loop's one-line status (status_line.hpp) at each
  // publish; the same line may come again.
  std::function<void(const std::string&)> on_status;
};

class Supervisor {
 public:
  // Loads the state and forms the paths; writes nothing and touches no process.
  Supervisor(const asio::any_io_executor& ex, SupervisorOptions options = {});
  // Stops the retries of an owed save: the Core is going.
  ~Supervisor();

  // Start-up, the supervision loop and the stop. A save that fails (also one of the start-up's)
  // is owed and tried again; supervision goes on with the record in memory.
  // May be abandoned at any wait: the Command keeps running and nothing is saved.
  asio::awaitable<Result<void>> run();

  const ShutdownToken& shutdown_token() const { return shutdown_; }
  const std::shared_ptr<SharedState>& shared() const { return shared_; }
  const StateStore& store() const { return store_; }
  // The figures as last published (see publish()).
  const Figures& figures() const { return figures_; }

  // For the runner, once the loop has ended (also after a stop signal abandoned run()): the
  // figures file says that this Core no longer runs a Command, before the process ends.
  void publish_end();

 private:
  static constexpr std::string_view SEPARATOR = "[CORE] ========================================";

  enum class Step { Continue, Stop };
  // Why the running Command was sent SIGKILL, while the loop waits for its exit.
  enum class Stopping { No, ForRequest, ForShutdown, Hung };
  // What the loop can act on at once.
  enum class Event { Exit, Shutdown, Request, Digest };

  asio::awaitable<void> supervise(std::uint64_t epoch);
  void recover_executables();
  asio::awaitable<void> start_command(std::uint64_t epoch, MonoTime now);
  Result<ChildProcess> spawn_command(std::uint64_t epoch);
  std::vector<Event> ready_events() const;
  void note_exit_held_back();
  std::optional<MonoTime> next_deadline() const;
  void check_heartbeat(MonoTime now);
  asio::awaitable<Step> on_exit(MonoTime now);
  Step on_shutdown();
  asio::awaitable<bool> roll_back_update();
  // The grace window's step when it is due; its file work beside the loop.
  asio::awaitable<void> step_grace_window(MonoTime now);
  void save_ignoring_errors(bool start_up = false);
  void before_file_change();
  // The same wait without holding the loop's thread: awaited before a helper thread is started
  // for a change to the executables, so that the thread starts after the saves' flushes.
  asio::awaitable<void> saves_before_file_change();
  // The mark of a Core update (swap/core_mark.hpp), in core_trial.cpp.
  void take_core_mark();
  asio::awaitable<void> confirm_core_update(MonoTime now);

  // The one publish point: every change of what the figures show calls publish() (a count
  // raised, a start, an exit, a saved change of epoch, crash count or distress, a new PING
  // version). It posts one publish_now() to the loop, so the changes of one step make one write.
  void publish();
  // Refreshes the gauges from the loop's own state (PID, epoch, crash count, distress, the
  // Command's start and version) into figures_ and writes the file when its text changed. Runs
  // on the loop's thread; publish_end and a Core update's last step call it directly, with
  // `ending`: the process is about to end, so no Command runs under it any more.
  void publish_now(bool ending = false);
  // The update whose Command has not yet outlived its crash window is installed once it has.
  void settle_update(MonoTime now);
  void count_update(UpdateLabel outcome);
  void count_core_update(const Error& error);

  // The request half, in requests.cpp.
  asio::awaitable<void> on_request(MonoTime now);
  // Kills the Command (or, with none to wait for, finishes at once); the killed Command's reap
  // finishes the step: count zero, saved, next start now.
  void restart_afresh(MonoTime now);
  void finish_restart_afresh(MonoTime now);
  asio::awaitable<bool> handle_request(const SupervisorRequest& request);
  void clear_distress();
  asio::awaitable<void> apply_update(const std::string& path);
  bool begin_core_update(const CoreUpdate& update);
  asio::awaitable<void> finish_core_update(MonoTime now);
  void drop_core_update();
  asio::awaitable<void> promote_core(const CoreUpdateFile& file, const std::string& version);
  std::chrono::milliseconds uptime_since(std::chrono::system_clock::time_point started) const;

  // Start-up's two halves, met in either order; the second one calls on_ready.
  struct StartupGate {
    bool listening = false;
    bool start_tried = false;
    std::function<void()> on_ready;
    void pass(bool StartupGate::*half);
  };

  asio::any_io_executor ex_;
  SupervisorOptions options_;
  StateStore store_;
  // Makes the record's saves, in order: quick ones at once, slow ones beside the loop. Every
  // step of the loop, change to the executables and end of a run waits for it first: on disk,
  // a save never lands after a file change that came after it.
  std::shared_ptr<StateWriter> writer_;
  // The largest epoch the live record of an earlier Core of this boot had handed out.
  std::uint64_t live_epoch_ = 0;
  // While the loop goes on without the writer's saves (see SupervisorTimings::save_wait): when
  // it stopped waiting for them.
  std::optional<MonoTime> save_wait_until_;
  CommandPaths paths_;
  std::shared_ptr<SharedState> shared_;
  ShutdownToken shutdown_;
  std::shared_ptr<RunningCommand> running_;
  GraceWindow grace_;
  // Rung by every event of the loop: an exit, a request, the shutdown, a deadline.
  std::shared_ptr<Doorbell> wake_;

  // The Command while one runs (or has exited and awaits its reap).
  std::optional<ChildProcess> child_;
  std::chrono::system_clock::time_point started_;
  Stopping stopping_ = Stopping::No;
  // When no Command runs: the earliest time for the next start.
  MonoTime next_start_{};
  // A Core update whose digest is being made beside the loop.
  struct CoreUpdateChecks {
    std::optional<Result<std::string>> digest;   // when a digest was asked for
    std::optional<Result<std::string>> version;  // the try's answer, unless the digest failed
  };
  struct PendingCoreUpdate {
    std::shared_ptr<const CoreUpdateFile> file;
    std::optional<std::string> expected_hash;
    // Set on the loop's thread when the checks are made.
    std::shared_ptr<std::optional<CoreUpdateChecks>> checks;
    // Set when the Core stops: the digest and the try end at once, and with them the helper
    // thread that the runner waits for before the process ends.
    std::shared_ptr<Cancel> cancel;
  };
  std::optional<PendingCoreUpdate> pending_core_update_;
  // The running Command's exit came while a Core update's checks hold it back (ready_events):
  // not taken yet, but published, since the figures count that Command as down.
  bool exit_held_back_ = false;
  // An update was swapped in and its Command has not started yet.
  bool swap_pending_ = false;
  // A Command has started during this run.
  bool started_once_ = false;
  // Why no Command runs while none does, and the restart delay of Idle::RestartDelay.
  Idle idle_ = Idle::Starting;
  std::chrono::seconds restart_delay_{0};
  // Shared with the control socket's task, which may still set it up after this is gone.
  std::shared_ptr<StartupGate> startup_ =
      std::make_shared<StartupGate>(StartupGate{false, false, options_.on_ready});
  // Beside the state file: the mark of a Core update on trial.
  std::filesystem::path core_mark_path_;
  // This Core is the new one of an update on trial: it clears the mark once it has supervised
  // one Command for the healthy uptime (at core_confirm_at_).
  std::optional<CoreMark> core_trial_;
  std::optional<MonoTime> core_confirm_at_;

  Figures figures_;
  TextfileWriter figures_file_;
  // Lives as long as the Supervisor: a posted publish_now() finds it gone after the end.
  std::shared_ptr<bool> publish_posted_ = std::make_shared<bool>(false);
  // From the start of a step of the loop to its wait for the next event, publish() only notes
  // that it was called (see publish()); release_publish() ends that and publishes what was held.
  bool holding_publish_ = false;
  bool publish_held_ = false;
  void hold_publish() { holding_publish_ = true; }
  void release_publish() {
    holding_publish_ = false;
    if (std::exchange(publish_held_, false)) publish();
  }
  // The loop has ended: no Command runs under this Core any more, whatever its handle says.
  bool ended_ = false;
  // Where the last update swapped in stands, so that it is counted once: unsettled until its
  // Command outlives the crash window (installed) or the backup goes back (rolled back).
  enum class UpdateFate { None, Unsettled, Installed };
  UpdateFate update_fate_ = UpdateFate::None;
  // When the current run of an unsettled update's Command started (monotonic).
  std::optional<MonoTime> update_run_start_;
};

}  // namespace tessarine
