// The lines are the Core's own (supervisor.cpp, recovery.cpp, self_update.cpp, ipc/server.cpp,
// cli.cpp); a line that changes wording there must change here too, which the end-to-end tests
// of tessarine-ctl catch.
#include "update_watch.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tessarine {

namespace {

constexpr std::string_view CORE = "[CORE] ";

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
  return starts_with(message, "[CORE] tessarine-core ") &&
         message.find(" starting (mode=") != std::string_view::npos;
}

bool is_core_stop(std::string_view message) {
  return message == "[CORE] Supervisor stopped" || is_core_start(message);
}

// The lines by which the Core goes on to its next start of the Command: after a rollback they
// show it is done; after a crash without one, that nothing is rolled back.
bool is_next_start(std::string_view message) {
  return starts_with(message, "[CORE] Spawning Command: ") ||
         starts_with(message, "[CORE] Command spawned: PID=") ||
         starts_with(message, "[CORE] Failed to spawn Command: ") ||
         starts_with(message, "[CORE] Restarting Command in ") ||
         starts_with(message, "[CORE] Max crash count (") ||
         message == "[CORE] Command binary not found — waiting for reinstall" ||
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
      return fmt::format("update rolled back: {}", outcome.reason);
    case OutcomeKind::TimedOut:
      return fmt::format("{} timed out: {}", what, outcome.reason);
  }
  return what;
}

std::string outcome_json(const Outcome& outcome, UpdateKind kind, const std::string& path) {
  nlohmann::ordered_json json;
  json["outcome"] = outcome_name(outcome.kind);
  json["update"] = kind == UpdateKind::Core ? "core" : "command";
  json["path"] = path;
  if (outcome.pid) json["pid"] = *outcome.pid;
  if (!outcome.reason.empty()) json["reason"] = outcome.reason;
  // Tenths of a second: enough to see a window run through, no false precision.
  json["waited_seconds"] = std::round(static_cast<double>(outcome.waited.count()) / 100.0) / 10.0;
  json["exit_status"] = outcome_exit_status(outcome.kind);
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
    const auto received = kind_ == UpdateKind::Core ? "[CORE] CORE_UPDATE received: "
                                                    : "[CORE] APPLY_UPDATE received: ";
    const auto path = after(message, received);
    const auto applying = after(message, "[CORE] UPGRADE: Applying update from: ");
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
      if (auto reason = after(message, "[CORE] Update refused: ")) {
        return decide(OutcomeKind::Refused, std::string(*reason));
      }
      for (std::string_view failure :
           {"[CORE] Failed to stage new binary: ", "[CORE] Binary swap failed: "}) {
        if (starts_with(message, failure)) return decide(OutcomeKind::Failed, core_words(message));
      }
      if (message == "[CORE] Binary swap succeeded — entering 45s grace window") {
        stage_ = Stage::Starting;
        return std::nullopt;
      }
      if (is_core_stop(message)) {
        return decide(OutcomeKind::Failed, "the Core stopped before it carried out the update");
      }
      return std::nullopt;

    case Stage::Starting:
      if (starts_with(message, "[CORE] Command spawned: PID=")) {
        if (auto pid = number_after(message, "PID=")) pid_ = static_cast<pid_t>(*pid);
        spawn_failure_.clear();
        stage_ = grace_ ? Stage::Grace : Stage::CrashWindow;
        return std::nullopt;
      }
      if (auto rest = after(message, "[CORE] New Command could not be started: ")) {
        constexpr std::string_view tail = " — rolling back";
        auto error = *rest;
        if (error.size() >= tail.size() && error.substr(error.size() - tail.size()) == tail)
          error.remove_suffix(tail.size());
        rollback_reason_ = fmt::format(
            "the new Command could not be started: {}; the previous Command is back in place",
            error);
        stage_ = Stage::RollingBack;
        return std::nullopt;
      }
      // Retried by the Core: not an outcome yet, but what a timeout reports.
      if (starts_with(message, "[CORE] Failed to spawn Command: ")) {
        spawn_failure_ = core_words(message);
        return std::nullopt;
      }
      if (starts_with(message, "[CORE] APPLY_UPDATE received: ")) {
        return decide(OutcomeKind::Failed, "a later update came before the new Command started");
      }
      if (is_core_stop(message)) {
        return decide(OutcomeKind::Failed, "the Core stopped before the new Command started");
      }
      return std::nullopt;

    case Stage::Crashed:
      if (message == "[CORE] Crash after update detected — rolling back") {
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
      if (starts_with(message, "[CORE] Rollback failed: ")) {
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
  if (starts_with(message, "[CORE] Command crashed (code=")) {
    last_crash_ = message;
    // The grace window stays open over a crash the Core does not roll back; its verdict counts.
    if (!grace) stage_ = Stage::Crashed;
    return std::nullopt;
  }
  if (grace && message == "[CORE] Crash after update detected — rolling back") {
    stage_ = Stage::Crashed;
    return feed_command(message);
  }
  if (message == "[CORE] Command exited cleanly — stopping supervisor") {
    return decide(OutcomeKind::Exited);
  }
  if (starts_with(message, "[CORE] Failed to wait for Command: ")) {
    return decide(OutcomeKind::Failed, core_words(message));
  }
  if (starts_with(message, "[CORE] APPLY_UPDATE received: ")) {
    return decide(OutcomeKind::Failed,
                  grace ? "a later update ended the grace window before its verdict"
                        : "a later update replaced the new Command before it ran through its "
                          "crash window");
  }
  if (grace) {
    if (message == "[CORE] Grace window passed — Command healthy, cleaning up .old") {
      return decide(OutcomeKind::Healthy);
    }
    if (message ==
        "[CORE] Grace window passed but Command is NOT healthy — keeping .old for rollback") {
      return decide(OutcomeKind::Unhealthy);
    }
    if (starts_with(message, "[CORE] Command spawned: PID=")) {
      // Restarted after a crash that did not roll back (the backup was gone).
      if (auto pid = number_after(message, "PID=")) pid_ = static_cast<pid_t>(*pid);
      return std::nullopt;
    }
    if (starts_with(message, "[CORE] Rollback failed: ")) {
      return decide(OutcomeKind::Failed, core_words(message));
    }
    if (is_core_stop(message)) {
      return decide(OutcomeKind::Failed, "the Core stopped before the grace window's verdict");
    }
    return std::nullopt;
  }
  // An exit the Core no longer takes for a crash: the window was run through.
  if (starts_with(message, "[CORE] Command exited (code=")) {
    return decide(OutcomeKind::Installed, "since then, " + core_words(message));
  }
  // Another request restarts the Command; its crash window begins again with the next start.
  if (message == "[CORE] Killing Command process for binary swap restart") {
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
  if (stage_ != Stage::Requested) return std::nullopt;
  if (message == "[CORE] Core binary swapped. Triggering service restart via exit.") {
    stage_ = Stage::Swapped;
    return std::nullopt;
  }
  if (line.level != log::Level::Error) return std::nullopt;
  if (auto reason = after(message, "[CORE] Core update refused: ")) {
    return decide(OutcomeKind::Refused, std::string(*reason));
  }
  for (std::string_view prefix : {"[CORE] Core update failed: ", "[CORE] Core update: "}) {
    if (auto reason = after(message, prefix)) {
      return decide(OutcomeKind::Failed, std::string(*reason));
    }
  }
  if (starts_with(message, "[CORE] cannot open file for hashing: ")) {
    return decide(OutcomeKind::Failed, core_words(message));
  }
  return std::nullopt;
}

}  // namespace tessarine
