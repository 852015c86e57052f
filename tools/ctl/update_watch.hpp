// What became of one update request, read from the Core's log lines: fed the lines written
// after the request, in order, it tells when the outcome is known and what it is. Pure: no
// files, no clock; tessarine-ctl feeds it from a log follower and handles the timeout itself.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "log/reader.hpp"

namespace tessarine {

enum class UpdateKind { Command, Core };

enum class OutcomeKind {
  Started,     // the new Command runs (its PID known)
  Healthy,     // ... and passed its grace window
  Installed,   // the Core's own executable was replaced; the Core restarts
  Refused,     // the Core did not take the file
  Failed,      // a step failed, or the Core stopped before the outcome
  Unhealthy,   // the new Command runs but did not ping through its grace window
  RolledBack,  // the new Command crashed or could not start; the previous one is back
  TimedOut,    // no outcome within the time given (never decided by the watch itself)
};

struct Outcome {
  OutcomeKind kind;
  std::optional<pid_t> pid;  // the new Command's PID, once it was started
  std::string reason;        // the Core's words for a refusal, failure or rollback
};

// "started", "healthy", "installed", "refused", "failed", "unhealthy", "rolled_back",
// "timed_out": the value of "outcome" in --json.
std::string_view outcome_name(OutcomeKind kind);
// 0 started, healthy, installed; 2 refused, failed, unhealthy; 3 rolled back; 4 timed out.
int outcome_exit_status(OutcomeKind kind);
// The one line printed for an outcome.
std::string describe(const Outcome& outcome, UpdateKind kind);
// The outcome as one JSON object (without a line feed).
std::string outcome_json(const Outcome& outcome, UpdateKind kind, const std::string& path);

class UpdateWatch {
 public:
  // `path` is the path as sent in the request; `grace` waits for the grace window's verdict.
  UpdateWatch(UpdateKind kind, std::string path, bool grace)
      : kind_(kind), path_(std::move(path)), grace_(grace) {}

  // Takes the next line; the outcome once it is decided (later lines change nothing).
  std::optional<Outcome> feed(const log::LogLine& line);

  // True once the Core's log showed that it received this request.
  bool anchored() const { return phase_ != Phase::Waiting; }
  // The new Command's PID, once it was spawned.
  std::optional<pid_t> pid() const { return pid_; }

 private:
  enum class Phase { Waiting, Requested, Swapped, InGrace, Done };

  std::optional<Outcome> feed_command(std::string_view message);
  std::optional<Outcome> feed_core(const log::LogLine& line);
  std::optional<Outcome> decide(OutcomeKind kind, std::string reason = {});

  UpdateKind kind_;
  std::string path_;
  bool grace_;
  Phase phase_ = Phase::Waiting;
  std::optional<pid_t> pid_;
  std::string last_crash_;
};

}  // namespace tessarine
