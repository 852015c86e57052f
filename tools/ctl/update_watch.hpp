// What became of one update request, read from the Core's log lines: fed the lines written
// after the request, in order, it tells when the log alone settles the outcome and what it is,
// and where the request stands meanwhile. Pure: no files, no processes, no clock; tessarine-ctl
// feeds it from a log follower, looks at the processes itself (a Command that ran through its
// crash window leaves no line to read) and handles the timeout; it reads only a log that root
// alone can have written (unjudged below).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "log/reader.hpp"

namespace tessarine {

enum class UpdateKind { Command, Core };

enum class OutcomeKind {
  Installed,   // Command: the new one ran through its crash window; Core: the Core that answers
               // runs the sent file and has started its Command
  Healthy,     // --wait=grace: the new Command passed its grace window
  Unhealthy,   // --wait=grace: it runs but did not ping through its grace window
  Exited,      // the new Command exited with status 0 inside its crash window: supervision ended
  Refused,     // the Core (or the client) did not take the file
  Failed,      // a step failed, or the Core stopped or restarted before the outcome
  RolledBack,  // the new Command crashed or could not start; the previous one is back
  TimedOut,    // no outcome within the time given (never decided by the watch itself)
  Unjudged,    // no outcome can be told: the log is one others could have written (see unjudged)
};

struct Outcome {
  OutcomeKind kind;
  // Command update: the new Command's PID, once it was started. Core update: the PID of the
  // Core that runs the new executable.
  std::optional<pid_t> pid;
  std::string reason;  // the Core's words for a refusal, failure, rollback; what a timeout missed
  std::chrono::milliseconds waited{0};  // from the request to the outcome
};

// "installed", "healthy", "unhealthy", "exited", "refused", "failed", "rolled_back",
// "timed_out": the value of "outcome" in --json, and the names other tools count by.
// ("unjudged" is no outcome and never the value of "outcome".)
std::string_view outcome_name(OutcomeKind kind);
// 0 installed, healthy; 2 refused, failed, unhealthy; 3 rolled back; 4 timed out; 5 exited;
// 1 unjudged, as for a Core that could not be asked.
int outcome_exit_status(OutcomeKind kind);
// The one line printed for an outcome; for Unjudged, the error (the reason).
std::string describe(const Outcome& outcome, UpdateKind kind);
// The outcome as one JSON object (without a line feed): outcome, update, path, pid, reason,
// waited_seconds, exit_status. Unjudged: error, update, path, exit_status.
std::string outcome_json(const Outcome& outcome, UpdateKind kind, const std::string& path);

// The outcome is read only from lines that root alone can have written (log::Trust::RootOnly):
// anyone else who can write in the log directory or a day file could write the Core's words for
// an outcome that did not happen. The Unjudged end of a wait whose log was refused for that:
// `why` is the refusal (log::Follower::refused); `sent` tells whether the request had gone out
// (before it, nothing is sent). Its reason is the whole error.
Outcome unjudged(std::string_view why, bool sent);

class UpdateWatch {
 public:
  // Where the request stands while no outcome is decided.
  enum class Stage {
    Unanchored,   // the log does not show the request yet
    Requested,    // the Core received it and is carrying it out
    Starting,     // Command: swapped; the new Command is not (yet) running
    CrashWindow,  // Command: the new Command runs (pid()); it has not exited
    Crashed,      // Command: it crashed; the Core's next line says whether it rolls back
    RollingBack,  // Command: the Core rolls back; done once it goes on to start the backup
    Grace,        // Command, --wait=grace: the new Command runs; the verdict is due
    Swapped,      // Core: the new executable is in place; the Core exits for its restart
    Done,         // decided
  };

  // `path` is the path as sent in the request; `grace` waits for the grace window's verdict.
  UpdateWatch(UpdateKind kind, std::string path, bool grace)
      : kind_(kind), path_(std::move(path)), grace_(grace) {}

  // Takes the next line; the outcome once the log decides it (later lines change nothing).
  std::optional<Outcome> feed(const log::LogLine& line);

  // The caller saw the new Command (pid()) alive past its crash window: the update is installed.
  // Only in the CrashWindow stage; nullopt otherwise.
  std::optional<Outcome> ran_through_window();

  Stage stage() const { return stage_; }
  // True once the Core's log showed that it received this request.
  bool anchored() const { return stage_ != Stage::Unanchored; }
  // The new Command's PID, once it was spawned.
  std::optional<pid_t> pid() const { return pid_; }
  // The Core's last words on a start of the new Command that failed and is retried.
  const std::string& spawn_failure() const { return spawn_failure_; }
  // What the client waits for at this stage, for a progress line ("the new Command to start").
  std::string waiting_for() const;

 private:
  std::optional<Outcome> feed_command(std::string_view message);
  std::optional<Outcome> feed_running(std::string_view message);
  std::optional<Outcome> feed_core(const log::LogLine& line);
  std::optional<Outcome> decide(OutcomeKind kind, std::string reason = {});

  UpdateKind kind_;
  std::string path_;
  bool grace_;
  Stage stage_ = Stage::Unanchored;
  std::optional<pid_t> pid_;
  std::string last_crash_;
  std::string rollback_reason_;
  std::string spawn_failure_;
};

}  // namespace tessarine
