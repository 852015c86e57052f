// The lines are the Core's own, named once in core_log.hpp, whose test holds them to the page
// that lists every message of the Core.
#include "update_watch.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "core_log.hpp"

namespace tessarine {

namespace {

using namespace core_log;

// The rest of `message` after `prefix`, or nullopt when it does not start with it.
std::optional<std::string_view> after(std::string_view message, std::string_view prefix) {
  if (message.substr(0, prefix.size()) != prefix) return std::nullopt;
  return message.substr(prefix.size());
}

bool starts_with(std::string_view message, std::string_view prefix) {
  return after(message, prefix).has_value();
}

// The message as the Core put it, without the "[CORE] " every line starts with.
std::string core_words(std::string_view message) {
  return std::string(after(message, CORE).value_or(message));
}

// The number after `key` ("PID=", "code=") up to the first character that is not a digit.
std::optional<long> number_after(std::string_view text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = text.data() + at + key.size();
  const char* last = text.data() + text.size();
  long value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end == first) return std::nullopt;
  return value;
}

// The start line of a Core (this one after a restart, or its successor).
bool is_core_start(std::string_view message) {
  return starts_like(message, CORE_STARTING);
}

bool is_core_stop(std::string_view message) {
  return message == SUPERVISOR_STOPPED || is_core_start(message);
}

// The lines by which the Core goes on to its next start of the Command: after a rollback they
// show it is done; after a crash without one, that nothing is rolled back.
bool is_next_start(std::string_view message) {
  return starts_with(message, SPAWNING_COMMAND) || starts_with(message, COMMAND_SPAWNED) ||
         starts_with(message, SPAWN_FAILED) || starts_with(message, RESTARTING_COMMAND) ||
         starts_with(message, MAX_CRASH_COUNT) || message == COMMAND_NOT_FOUND ||
         is_core_stop(message);
}

std::string pid_text(const std::optional<pid_t>& pid) {
  return pid ? std::to_string(*pid) : "?";
}

}  // namespace

std::string_view outcome_name(OutcomeKind kind) {
  switch (kind) {
    case OutcomeKind::Installed:
      return "installed";
    case OutcomeKind::Healthy:
      return "healthy";
    case OutcomeKind::Unhealthy:
      return "unhealthy";
    case OutcomeKind::Exited:
      return "exited";
    case OutcomeKind::Refused:
      return "refused";
    case OutcomeKind::Failed:
      return "failed";
    case OutcomeKind::RolledBack:
      return "rolled_back";
    case OutcomeKind::TimedOut:
      return "timed_out";
    case OutcomeKind::Unjudged:
      return "unjudged";
  }
  return "unknown";
}

int outcome_exit_status(OutcomeKind kind) {
  switch (kind) {
    case OutcomeKind::Installed:
    case OutcomeKind::Healthy:
      return 0;
    case OutcomeKind::Refused:
    case OutcomeKind::Failed:
    case OutcomeKind::Unhealthy:
      return 2;
    case OutcomeKind::RolledBack:
      return 3;
    case OutcomeKind::TimedOut:
      return 4;
    case OutcomeKind::Exited:
      return 5;
    case OutcomeKind::Unjudged:
      return 1;
  }
  return 2;
}

std::string describe(const Outcome& outcome, UpdateKind kind) {
  const std::string what = kind == UpdateKind::Core ? "core update" : "update";
  const std::string pid = pid_text(outcome.pid);
  switch (outcome.kind) {
    case OutcomeKind::Installed:
      if (kind == UpdateKind::Core) {
        return fmt::format(
            "core update installed: the Core (PID {}) runs the new executable and has started "
            "the Command",
            pid);
      }
      return fmt::format(
          "update installed: the new Command (PID {}) ran through its crash window{}", pid,
          outcome.reason.empty() ? "" : "; " + outcome.reason);
    case OutcomeKind::Healthy:
      return fmt::format(
          "update installed: the new Command (PID {}) passed the grace window; the backup is "
          "removed",
          pid);
    case OutcomeKind::Unhealthy:
      return fmt::format(
          "update installed, but the new Command (PID {}) did not ping through the grace window; "
          "tessarine-command.old is kept for rollback",
          pid);
    case OutcomeKind::Exited:
      return fmt::format(
          "update ended: the new Command (PID {}) exited with status 0 before its outcome, and "
          "the Core stopped supervising",
          pid);
    case OutcomeKind::Refused:
      return fmt::format("{} refused: {}", what, outcome.reason);
    case OutcomeKind::Failed:
      return fmt::format("{} failed: {}", what, outcome.reason);
    case OutcomeKind::RolledBack:
      return fmt::format("{} rolled back: {}", what, outcome.reason);
    case OutcomeKind::TimedOut:
      return fmt::format("{} timed out: {}", what, outcome.reason);
    case OutcomeKind::Unjudged:
      return outcome.reason;
  }
  return what;
}

std::string outcome_json(const Outcome& outcome, UpdateKind kind, const std::string& path) {
  nlohmann::ordered_json json;
  if (outcome.kind == OutcomeKind::Unjudged) {
    // No outcome at all: the error, as a script tells a Core that could not be asked.
    json["error"] = outcome.reason;
    json["update"] = kind == UpdateKind::Core ? "core" : "command";
    json["path"] = path;
    json["exit_status"] = outcome_exit_status(outcome.kind);
    return ctl::json_dump(json);
  }
  json["outcome"] = outcome_name(outcome.kind);
  json["update"] = kind == UpdateKind::Core ? "core" : "command";
  json["path"] = path;
  if (outcome.pid) json["pid"] = *outcome.pid;
  if (!outcome.reason.empty()) json["reason"] = outcome.reason;
  // Tenths of a second: enough to see a window run through, no false precision.
  json["waited_seconds"] = std::round(static_cast<double>(outcome.waited.count()) / 100.0) / 10.0;
  json["exit_status"] = outcome_exit_status(outcome.kind);
  return ctl::json_dump(json);
}

Outcome unjudged(std::string_view why, bool sent) {
  return Outcome{OutcomeKind::Unjudged, std::nullopt,
                 fmt::format("{}: {}; --wait takes the outcome only from a log that root alone "
                             "can write",
                             sent ? "the request was taken, but its outcome cannot be read"
                                  : "nothing was sent",
                             why)};
}

std::optional<Outcome> UpdateWatch::decide(OutcomeKind kind, std::string reason) {
  stage_ = Stage::Done;
  return Outcome{kind, pid_, std::move(reason)};
}

std::optional<Outcome> UpdateWatch::ran_through_window() {
  if (stage_ != Stage::CrashWindow) return std::nullopt;
  return decide(OutcomeKind::Installed);
}

std::string UpdateWatch::waiting_for() const {
  switch (stage_) {
    case Stage::Unanchored:
      return "the Core's log to show the request";
    case Stage::Requested:
      return kind_ == UpdateKind::Core ? "the Core to check and install the new executable"
                                       : "the Core to install the new Command";
    case Stage::Starting:
      return "the new Command to start";
    case Stage::CrashWindow:
      return fmt::format("the new Command (PID {}) to run through its crash window",
                         pid_text(pid_));
    case Stage::Crashed:
    case Stage::RollingBack:
      return fmt::format("the Core's verdict on the crash of the new Command (PID {})",
                         pid_text(pid_));
    case Stage::Grace:
      return fmt::format("the grace window's verdict on the new Command (PID {})", pid_text(pid_));
    case Stage::Swapped:
      return "the Core to restart from the new executable";
    case Stage::Done:
      break;
  }
  return "nothing";
}

std::optional<Outcome> UpdateWatch::feed(const log::LogLine& line) {
  if (stage_ == Stage::Done) return std::nullopt;
  const std::string_view message = line.message;
  if (stage_ == Stage::Unanchored) {
    // Lines before the Core received this request belong to something else.
    const auto received = kind_ == UpdateKind::Core ? CORE_UPDATE_RECEIVED : APPLY_UPDATE_RECEIVED;
    const auto path = after(message, received);
    const auto applying = after(message, APPLYING_UPDATE);
    const bool ours = (path && *path == path_) ||
                      (kind_ == UpdateKind::Command && applying && *applying == path_);
    if (ours) stage_ = Stage::Requested;
    return std::nullopt;
  }
  return kind_ == UpdateKind::Core ? feed_core(line) : feed_command(message);
}

std::optional<Outcome> UpdateWatch::feed_command(std::string_view message) {
  switch (stage_) {
    case Stage::Requested:
      if (auto reason = after(message, UPDATE_REFUSED)) {
        return decide(OutcomeKind::Refused, std::string(*reason));
      }
      for (std::string_view failure : {STAGE_FAILED, SWAP_FAILED}) {
        if (starts_with(message, failure)) return decide(OutcomeKind::Failed, core_words(message));
      }
      if (message == SWAP_SUCCEEDED) {
        stage_ = Stage::Starting;
        return std::nullopt;
      }
      if (is_core_stop(message)) {
        return decide(OutcomeKind::Failed, "the Core stopped before it carried out the update");
      }
      return std::nullopt;

    case Stage::Starting:
      if (starts_with(message, COMMAND_SPAWNED)) {
        if (auto pid = number_after(message, "PID=")) pid_ = static_cast<pid_t>(*pid);
        spawn_failure_.clear();
        stage_ = grace_ ? Stage::Grace : Stage::CrashWindow;
        return std::nullopt;
      }
      if (auto rest = after(message, NEW_COMMAND_UNSTARTABLE)) {
        auto error = *rest;
        if (error.size() >= ROLLING_BACK.size() &&
            error.substr(error.size() - ROLLING_BACK.size()) == ROLLING_BACK)
          error.remove_suffix(ROLLING_BACK.size());
        rollback_reason_ = fmt::format(
            "the new Command could not be started: {}; the previous Command is back in place",
            error);
        stage_ = Stage::RollingBack;
        return std::nullopt;
      }
      // Retried by the Core: not an outcome yet, but what a timeout reports.
      if (starts_with(message, SPAWN_FAILED)) {
        spawn_failure_ = core_words(message);
        return std::nullopt;
      }
      if (starts_with(message, APPLY_UPDATE_RECEIVED)) {
        return decide(OutcomeKind::Failed, "a later update came before the new Command started");
      }
      if (is_core_stop(message)) {
        return decide(OutcomeKind::Failed, "the Core stopped before the new Command started");
      }
      return std::nullopt;

    case Stage::Crashed:
      if (message == CRASH_AFTER_UPDATE) {
        const auto code = number_after(last_crash_, "code=");
        rollback_reason_ = fmt::format(
            "the new Command (PID {}) crashed (code={}); the previous Command is back "
            "in place",
            pid_text(pid_), code ? std::to_string(*code) : "?");
        stage_ = Stage::RollingBack;
        return std::nullopt;
      }
      if (is_next_start(message)) {
        return decide(OutcomeKind::Failed,
                      fmt::format("the new Command (PID {}) crashed and the Core did not roll it "
                                  "back: {}",
                                  pid_text(pid_), core_words(last_crash_)));
      }
      return std::nullopt;

    case Stage::RollingBack:
      // The backup is in place once the Core goes on to start it; a failed rename says so first.
      if (starts_with(message, ROLLBACK_FAILED)) {
        return decide(OutcomeKind::Failed, core_words(message));
      }
      if (is_next_start(message)) return decide(OutcomeKind::RolledBack, rollback_reason_);
      return std::nullopt;

    case Stage::CrashWindow:
    case Stage::Grace:
      return feed_running(message);

    case Stage::Unanchored:
    case Stage::Swapped:
    case Stage::Done:
      break;
  }
  return std::nullopt;
}

// The new Command runs: what ends it before its crash window (or grace window) is over.
std::optional<Outcome> UpdateWatch::feed_running(std::string_view message) {
  const bool grace = stage_ == Stage::Grace;
  if (starts_with(message, COMMAND_CRASHED)) {
    last_crash_ = message;
    // The grace window stays open over a crash the Core does not roll back; its verdict counts.
    if (!grace) stage_ = Stage::Crashed;
    return std::nullopt;
  }
  if (grace && message == CRASH_AFTER_UPDATE) {
    stage_ = Stage::Crashed;
    return feed_command(message);
  }
  if (message == COMMAND_EXITED_CLEANLY) {
    return decide(OutcomeKind::Exited);
  }
  if (starts_with(message, WAIT_FAILED)) {
    return decide(OutcomeKind::Failed, core_words(message));
  }
  if (starts_with(message, APPLY_UPDATE_RECEIVED)) {
    return decide(OutcomeKind::Failed,
                  grace ? "a later update ended the grace window before its verdict"
                        : "a later update replaced the new Command before it ran through its "
                          "crash window");
  }
  if (grace) {
    if (message == GRACE_HEALTHY) {
      return decide(OutcomeKind::Healthy);
    }
    if (message == GRACE_UNHEALTHY) {
      return decide(OutcomeKind::Unhealthy);
    }
    if (starts_with(message, COMMAND_SPAWNED)) {
      // Restarted after a crash that did not roll back (the backup was gone).
      if (auto pid = number_after(message, "PID=")) pid_ = static_cast<pid_t>(*pid);
      return std::nullopt;
    }
    if (starts_with(message, ROLLBACK_FAILED)) {
      return decide(OutcomeKind::Failed, core_words(message));
    }
    if (is_core_stop(message)) {
      return decide(OutcomeKind::Failed, "the Core stopped before the grace window's verdict");
    }
    return std::nullopt;
  }
  // An exit the Core no longer takes for a crash: the window was run through.
  if (starts_with(message, COMMAND_EXITED)) {
    return decide(OutcomeKind::Installed, "since then, " + core_words(message));
  }
  // Another request restarts the Command; its crash window begins again with the next start.
  if (message == KILLING_FOR_SWAP) {
    stage_ = Stage::Starting;
    return std::nullopt;
  }
  if (is_core_stop(message)) {
    return decide(OutcomeKind::Failed,
                  "the Core stopped before the new Command ran through its crash window");
  }
  return std::nullopt;
}

// A Core update is settled by the Core that answers afterwards (the caller looks at it); the log
// tells only the refusals and failures of the Core that took the request.
std::optional<Outcome> UpdateWatch::feed_core(const log::LogLine& line) {
  const std::string_view message = line.message;
  if (stage_ == Stage::Swapped) {
    // Written by the step after a stop, which the previous executable runs: the new Core kept
    // stopping and is replaced. A later update's own rollback cannot come before this one's
    // outcome, which the Core that answers settles first.
    if (auto rest = after(message, CORE_ROLLED_BACK)) {
      return decide(OutcomeKind::RolledBack,
                    fmt::format("{}; the previous Core is back in place", *rest));
    }
    return std::nullopt;
  }
  if (stage_ != Stage::Requested) return std::nullopt;
  if (message == CORE_SWAPPED) {
    stage_ = Stage::Swapped;
    return std::nullopt;
  }
  // Only a stop may cut an accepted update short, and the Core says so.
  if (auto rest = after(message, CORE_UPDATE_ABANDONED)) {
    return decide(OutcomeKind::Failed, fmt::format("the Core abandoned it: {}", *rest));
  }
  if (line.level != log::Level::Error) return std::nullopt;
  if (auto reason = after(message, CORE_UPDATE_REFUSED)) {
    return decide(OutcomeKind::Refused, std::string(*reason));
  }
  for (std::string_view prefix : {CORE_UPDATE_FAILED, CORE_UPDATE_STEP_FAILED}) {
    if (auto reason = after(message, prefix)) {
      return decide(OutcomeKind::Failed, std::string(*reason));
    }
  }
  if (starts_with(message, CORE_UPDATE_UNREADABLE)) {
    return decide(OutcomeKind::Failed, core_words(message));
  }
  return std::nullopt;
}

}  // namespace tessarine
