// The runner of the service and debug modes: runs the event loop on the main thread with
// Supervisor::run and the stop signals on it, and shuts it down.
//
// The threads of a running Core:
// - The loop thread (this one, run_loop in runner.cpp), for the whole run: the supervision
//   loop, the control socket and its connections, the grace window, the sweep's timer, the stop
//   signals. It alone touches SharedState and the Supervisor's members; the other threads
//   reach it by posting to its executor or by ringing the supervision loop's doorbell.
// - The log writer (log::setup in log/sink.cpp, from main before the runner), until main
//   releases its guard: takes formatted lines from a bounded queue that every thread appends
//   to, writes the day files; hands nothing back. Nice 10, born blocking the stop signals.
// - The state writer (StateWriter::save in supervisor/state_writer.cpp, a helper thread as
//   below), while saves are queued, plus a 20 ms linger, and while a failed save is owed (its
//   retries on a back-off timer): writes copies of the record in order from its own locked
//   queue; when_saved tells the loop they are on disk (a ring, or a post by saves_written); a
//   change of its save status is posted to the loop for the figures.
// - The off_loop helpers (shared/async.hpp): one thread per piece of work, ending with it: the
//   sweeps' pgrep and their pause before SIGKILL (supervisor.cpp at start-up, enforcement.cpp
//   every 30 s), the digest of a Core update (requests.cpp). Each shares only what its work
//   captured and posts the result to the loop. run_loop waits for every helper thread before
//   the loop goes.
// The systemd watchdog is fed by a timer of the loop thread itself, never by a helper: a loop
// that stops moving stops feeding it, and systemd restarts the Core.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"
#include "platform/unix/instance_lock.hpp"
#include "platform/unix/notify.hpp"
#include "supervisor/supervisor.hpp"

namespace tessarine {

// The service keeps its figures where node_exporter looks (when that directory exists), and its
// live record in /run.
inline SupervisorOptions service_supervisor_options() {
  SupervisorOptions options;
  options.figures_dir = FIGURES_DIR;
  options.live_state_path = LIVE_STATE_PATH;
  return options;
}

struct RunnerOptions {
  std::filesystem::path lock_path = INSTANCE_LOCK_PATH;
  SupervisorOptions supervisor = service_supervisor_options();
  // What systemd passed (see take_notify_environment); empty: nothing is sent to it.
  NotifyEnvironment notify;
};

// `target` is the log target of the runner's own lines. First takes the instance lock: when
// another Core holds it, logs that and fails before anything is read, swept, bound or saved.
// With a notify socket, tells systemd when start-up is done and when a stop begins, and feeds its
// watchdog from the event loop.
Result<void> run_supervisor_runtime(std::string_view target, RunnerOptions options = {});

}  // namespace tessarine
