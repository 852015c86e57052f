// The lines are the Core's own (supervisor.cpp, self_update.cpp, ipc/server.cpp, cli.cpp); a
// line that changes wording there must change here too, which the end-to-end tests of
// tessarine-ctl catch.
#include "update_watch.hpp"

#include <charconv>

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
  return after(message, "[CORE] tessarine-core ").has_value() &&
         message.find(" starting (mode=") != std::string_view::npos;
}

bool is_core_stop(std::string_view message) {
  return message == "[CORE] Supervisor stopped" || is_core_start(message);
}

}  // namespace

std::string_view outcome_name(OutcomeKind kind) {
  switch (kind) {
    case OutcomeKind::Started:
      return "started";
    case OutcomeKind::Healthy:
      return "healthy";
    case OutcomeKind::Installed:
      return "installed";
    case OutcomeKind::Refused:
      return "refused";
    case OutcomeKind::Failed:
      return "failed";
    case OutcomeKind::Unhealthy:
      return "unhealthy";
    case OutcomeKind::RolledBack:
      return "rolled_back";
    case OutcomeKind::TimedOut:
      return "timed_out";
  }
  return "unknown";
}

int outcome_exit_status(OutcomeKind kind) {
  switch (kind) {
    case OutcomeKind::Started:
    case OutcomeKind::Healthy:
    case OutcomeKind::Installed:
      return 0;
    case OutcomeKind::Refused:
    case OutcomeKind::Failed:
    case OutcomeKind::Unhealthy:
      return 2;
    case OutcomeKind::RolledBack:
      return 3;
    case OutcomeKind::TimedOut:
      return 4;
  }
  return 2;
}

std::string describe(const Outcome& outcome, UpdateKind kind) {
  const std::string what = kind == UpdateKind::Core ? "core update" : "update";
  const std::string pid = outcome.pid ? std::to_string(*outcome.pid) : "?";
  switch (outcome.kind) {
    case OutcomeKind::Started:
      return fmt::format("update installed: the new Command runs as PID {}", pid);
    case OutcomeKind::Healthy:
      return fmt::format(
          "update installed: the new Command (PID {}) passed the grace window; the backup is "
          "removed",
          pid);
    case OutcomeKind::Installed:
      return "core update installed; the Core is restarting";
    case OutcomeKind::Refused:
      return fmt::format("{} refused: {}", what, outcome.reason);
    case OutcomeKind::Failed:
      return fmt::format("{} failed: {}", what, outcome.reason);
    case OutcomeKind::Unhealthy:
      return fmt::format(
          "update installed, but the new Command (PID {}) did not ping through the grace window; "
          "tessarine-command.old is kept for rollback",
          pid);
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
  json["exit_status"] = outcome_exit_status(outcome.kind);
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Outcome> UpdateWatch::decide(OutcomeKind kind, std::string reason) {
  phase_ = Phase::Done;
  return Outcome{kind, pid_, std::move(reason)};
}

std::optional<Outcome> UpdateWatch::feed(const log::LogLine& line) {
  if (phase_ == Phase::Done) return std::nullopt;
  const std::string_view message = line.message;
  if (phase_ == Phase::Waiting) {
    // Lines before the Core received this request belong to something else.
    const auto received = kind_ == UpdateKind::Core ? "[CORE] CORE_UPDATE received: "
                                                    : "[CORE] APPLY_UPDATE received: ";
    const auto path = after(message, received);
    const auto applying = after(message, "[CORE] UPGRADE: Applying update from: ");
    const bool ours = (path && *path == path_) ||
                      (kind_ == UpdateKind::Command && applying && *applying == path_);
    if (ours) phase_ = Phase::Requested;
    return std::nullopt;
  }
  return kind_ == UpdateKind::Core ? feed_core(line) : feed_command(message);
}

std::optional<Outcome> UpdateWatch::feed_command(std::string_view message) {
  if (phase_ == Phase::Requested) {
    if (auto reason = after(message, "[CORE] Update refused: ")) {
      return decide(OutcomeKind::Refused, std::string(*reason));
    }
    for (std::string_view failure :
         {"[CORE] Failed to stage new binary: ", "[CORE] Binary swap failed: "}) {
      if (after(message, failure)) {
        return decide(OutcomeKind::Failed, std::string(message.substr(CORE.size())));
      }
    }
    if (message == "[CORE] Binary swap succeeded — entering 45s grace window") {
      phase_ = Phase::Swapped;
      return std::nullopt;
    }
    if (is_core_stop(message)) {
      return decide(OutcomeKind::Failed, "the Core stopped before it carried out the update");
    }
    return std::nullopt;
  }

  if (phase_ == Phase::Swapped) {
    if (after(message, "[CORE] Command spawned: PID=")) {
      if (auto pid = number_after(message, "PID=")) pid_ = static_cast<pid_t>(*pid);
      if (!grace_) return decide(OutcomeKind::Started);
      phase_ = Phase::InGrace;
      return std::nullopt;
    }
    if (auto rest = after(message, "[CORE] New Command could not be started: ")) {
      constexpr std::string_view tail = " — rolling back";
      auto error = *rest;
      if (error.size() >= tail.size() && error.substr(error.size() - tail.size()) == tail)
        error.remove_suffix(tail.size());
      return decide(OutcomeKind::RolledBack,
                    fmt::format("the new Command could not be started: {}; the previous "
                                "Command is back in place",
                                error));
    }
    if (after(message, "[CORE] Failed to spawn Command: ")) {
      return decide(OutcomeKind::Failed, std::string(message.substr(CORE.size())));
    }
    if (is_core_stop(message)) {
      return decide(OutcomeKind::Failed, "the Core stopped before the new Command started");
    }
    return std::nullopt;
  }

  // In the grace window.
  if (after(message, "[CORE] Command crashed (code=")) {
    last_crash_ = message;
    return std::nullopt;
  }
  if (message == "[CORE] Crash after update detected — rolling back") {
    const auto code = number_after(last_crash_, "code=");
    return decide(
        OutcomeKind::RolledBack,
        fmt::format("the new Command (PID {}) crashed (code={}); the previous Command "
                    "is back in place",
                    pid_ ? std::to_string(*pid_) : "?", code ? std::to_string(*code) : "?"));
  }
  if (message == "[CORE] Grace window passed — Command healthy, cleaning up .old") {
    return decide(OutcomeKind::Healthy);
  }
  if (message ==
      "[CORE] Grace window passed but Command is NOT healthy — keeping .old for rollback") {
    return decide(OutcomeKind::Unhealthy);
  }
  if (after(message, "[CORE] Command spawned: PID=")) {
    // Restarted after a crash that did not roll back (the backup was gone).
    if (auto pid = number_after(message, "PID=")) pid_ = static_cast<pid_t>(*pid);
    return std::nullopt;
  }
  if (after(message, "[CORE] Rollback failed: ")) {
    return decide(OutcomeKind::Failed, std::string(message.substr(CORE.size())));
  }
  if (after(message, "[CORE] APPLY_UPDATE received: ")) {
    return decide(OutcomeKind::Failed, "a later update ended the grace window before its verdict");
  }
  if (is_core_stop(message)) {
    return decide(OutcomeKind::Failed, "the Core stopped before the grace window's verdict");
  }
  return std::nullopt;
}

std::optional<Outcome> UpdateWatch::feed_core(const log::LogLine& line) {
  const std::string_view message = line.message;
  if (message == "[CORE] Core binary swapped. Triggering service restart via exit." ||
      is_core_start(message)) {
    return decide(OutcomeKind::Installed);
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
  if (after(message, "[CORE] cannot open file for hashing: ")) {
    return decide(OutcomeKind::Failed, std::string(message.substr(CORE.size())));
  }
  return std::nullopt;
}

}  // namespace tessarine
