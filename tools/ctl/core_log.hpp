// The texts tessarine-ctl reads in the Core's log, named once. The client decides an update's
// outcome from these lines, so their wording is a contract: core_log_test checks each text
// against docs/log-format.md (whole messages, prefixes and suffixes at a placeholder), and
// docs_test checks that page against the Core's sources. A changed wording fails the tests, not
// an operator's script. Constants only; any thread.
#pragma once

#include <string_view>

namespace tessarine::core_log {

// Every message of the Core starts with this.
constexpr std::string_view CORE = "[CORE] ";

// ---- The Core itself ----------------------------------------------------------------------------

// The first line of every run, `{product} {version}` and all: a restarted Core or its successor.
constexpr std::string_view CORE_STARTING = "[CORE] {product} {version} starting (mode=";
// Supervision ended in order; the Core exits.
constexpr std::string_view SUPERVISOR_STOPPED = "[CORE] Supervisor stopped";

// ---- The Command's runs
// ---------------------------------------------------------------------------

// About to spawn the Command (its path follows).
constexpr std::string_view SPAWNING_COMMAND = "[CORE] Spawning Command: ";
// The Command runs; its PID follows.
constexpr std::string_view COMMAND_SPAWNED = "[CORE] Command spawned: PID=";
// A spawn failed (the error follows).
constexpr std::string_view SPAWN_FAILED = "[CORE] Failed to spawn Command: ";
// The next start is scheduled after a crash.
constexpr std::string_view RESTARTING_COMMAND = "[CORE] Restarting Command in ";
// Too many quick crashes: the Core gives up on the Command (distress).
constexpr std::string_view MAX_CRASH_COUNT = "[CORE] Max crash count (";
// No executable to start: the Core waits for one.
constexpr std::string_view COMMAND_NOT_FOUND =
    "[CORE] Command binary not found \u2014 waiting for reinstall";
// The Command died as a crash (its code and count follow).
constexpr std::string_view COMMAND_CRASHED = "[CORE] Command crashed (code=";
// The Command exited, not as a crash (its code follows).
constexpr std::string_view COMMAND_EXITED = "[CORE] Command exited (code=";
// The Command exited with status 0; the Core stops supervising.
constexpr std::string_view COMMAND_EXITED_CLEANLY =
    "[CORE] Command exited cleanly \u2014 stopping supervisor";
// Waiting for the Command failed (the error follows).
constexpr std::string_view WAIT_FAILED = "[CORE] Failed to wait for Command: ";
// The running Command is stopped so that the new one can start.
constexpr std::string_view KILLING_FOR_SWAP =
    "[CORE] Killing Command process for binary swap restart";

// ---- A Command update -------------------------------------------------------------------------

// The request arrived (the path as sent follows).
constexpr std::string_view APPLY_UPDATE_RECEIVED = "[CORE] APPLY_UPDATE received: ";
// The update is being carried out (the path follows).
constexpr std::string_view APPLYING_UPDATE = "[CORE] UPGRADE: Applying update from: ";
// The file was not taken (the reason follows).
constexpr std::string_view UPDATE_REFUSED = "[CORE] Update refused: ";
// Staging the new file failed (the error follows).
constexpr std::string_view STAGE_FAILED = "[CORE] Failed to stage new binary: ";
// The renames failed (the error follows).
constexpr std::string_view SWAP_FAILED = "[CORE] Binary swap failed: ";
// The new executable is in place; its grace window begins.
constexpr std::string_view SWAP_SUCCEEDED =
    "[CORE] Binary swap succeeded \u2014 entering 45s grace window";
// The new executable cannot run at all (the error follows, then ROLLING_BACK).
constexpr std::string_view NEW_COMMAND_UNSTARTABLE = "[CORE] New Command could not be started: ";
// The end of NEW_COMMAND_UNSTARTABLE's line, after its error.
constexpr std::string_view ROLLING_BACK = " \u2014 rolling back";
// The new Command crashed within its crash window; the previous one comes back.
constexpr std::string_view CRASH_AFTER_UPDATE =
    "[CORE] Crash after update detected \u2014 rolling back";
// The rollback failed (the error follows).
constexpr std::string_view ROLLBACK_FAILED = "[CORE] Rollback failed: ";
// The grace window's verdicts.
constexpr std::string_view GRACE_HEALTHY =
    "[CORE] Grace window passed \u2014 Command healthy, cleaning up .old";
constexpr std::string_view GRACE_UNHEALTHY =
    "[CORE] Grace window passed but Command is NOT healthy \u2014 keeping .old for rollback";

// ---- A Core update ----------------------------------------------------------------------------

// The request arrived (the path as sent follows).
constexpr std::string_view CORE_UPDATE_RECEIVED = "[CORE] CORE_UPDATE received: ";
// The new Core executable is in place; the Core exits to be restarted from it.
constexpr std::string_view CORE_SWAPPED =
    "[CORE] Core binary swapped. Triggering service restart via exit.";
// The file was not taken (the reason follows).
constexpr std::string_view CORE_UPDATE_REFUSED = "[CORE] Core update refused: ";
// A failed Core update is logged as "[CORE] {error}"; its error starts with one of these.
constexpr std::string_view CORE_UPDATE_FAILED = "[CORE] Core update failed: ";
constexpr std::string_view CORE_UPDATE_STEP_FAILED = "[CORE] Core update: ";
constexpr std::string_view CORE_UPDATE_UNREADABLE = "[CORE] cannot open file for hashing: ";
// A stop came while the accepted update was being checked: nothing moved (path: reason follow).
constexpr std::string_view CORE_UPDATE_ABANDONED = "[CORE] Core update abandoned: ";
// The new Core kept stopping before it confirmed itself; the previous executable is back in
// place ("{new} → {previous}: {reason}" follows).
constexpr std::string_view CORE_ROLLED_BACK = "[CORE] Core update rolled back: ";
// The new Core has supervised its Command for the healthy uptime: no rollback any more.
constexpr std::string_view CORE_UPDATE_CONFIRMED = "[CORE] Core update confirmed: ";

// ---- For the test -----------------------------------------------------------------------------

// How the client compares a text with a message: the whole message; its start, up to a
// placeholder; its end, after a placeholder; or the start of the `{error}` of "[CORE] {error}".
enum class Match { Whole, Prefix, Suffix, ErrorPrefix };

struct Text {
  std::string_view name;
  std::string_view text;
  Match match;
};

// Every constant above, once.
inline constexpr Text ALL[] = {
    {"CORE", CORE, Match::Prefix},
    {"CORE_STARTING", CORE_STARTING, Match::Prefix},
    {"SUPERVISOR_STOPPED", SUPERVISOR_STOPPED, Match::Whole},
    {"SPAWNING_COMMAND", SPAWNING_COMMAND, Match::Prefix},
    {"COMMAND_SPAWNED", COMMAND_SPAWNED, Match::Prefix},
    {"SPAWN_FAILED", SPAWN_FAILED, Match::Prefix},
    {"RESTARTING_COMMAND", RESTARTING_COMMAND, Match::Prefix},
    {"MAX_CRASH_COUNT", MAX_CRASH_COUNT, Match::Prefix},
    {"COMMAND_NOT_FOUND", COMMAND_NOT_FOUND, Match::Whole},
    {"COMMAND_CRASHED", COMMAND_CRASHED, Match::Prefix},
    {"COMMAND_EXITED", COMMAND_EXITED, Match::Prefix},
    {"COMMAND_EXITED_CLEANLY", COMMAND_EXITED_CLEANLY, Match::Whole},
    {"WAIT_FAILED", WAIT_FAILED, Match::Prefix},
    {"KILLING_FOR_SWAP", KILLING_FOR_SWAP, Match::Whole},
    {"APPLY_UPDATE_RECEIVED", APPLY_UPDATE_RECEIVED, Match::Prefix},
    {"APPLYING_UPDATE", APPLYING_UPDATE, Match::Prefix},
    {"UPDATE_REFUSED", UPDATE_REFUSED, Match::Prefix},
    {"STAGE_FAILED", STAGE_FAILED, Match::Prefix},
    {"SWAP_FAILED", SWAP_FAILED, Match::Prefix},
    {"SWAP_SUCCEEDED", SWAP_SUCCEEDED, Match::Whole},
    {"NEW_COMMAND_UNSTARTABLE", NEW_COMMAND_UNSTARTABLE, Match::Prefix},
    {"ROLLING_BACK", ROLLING_BACK, Match::Suffix},
    {"CRASH_AFTER_UPDATE", CRASH_AFTER_UPDATE, Match::Whole},
    {"ROLLBACK_FAILED", ROLLBACK_FAILED, Match::Prefix},
    {"GRACE_HEALTHY", GRACE_HEALTHY, Match::Whole},
    {"GRACE_UNHEALTHY", GRACE_UNHEALTHY, Match::Whole},
    {"CORE_UPDATE_RECEIVED", CORE_UPDATE_RECEIVED, Match::Prefix},
    {"CORE_SWAPPED", CORE_SWAPPED, Match::Whole},
    {"CORE_UPDATE_REFUSED", CORE_UPDATE_REFUSED, Match::Prefix},
    {"CORE_UPDATE_FAILED", CORE_UPDATE_FAILED, Match::ErrorPrefix},
    {"CORE_UPDATE_STEP_FAILED", CORE_UPDATE_STEP_FAILED, Match::ErrorPrefix},
    {"CORE_UPDATE_UNREADABLE", CORE_UPDATE_UNREADABLE, Match::ErrorPrefix},
    {"CORE_UPDATE_ABANDONED", CORE_UPDATE_ABANDONED, Match::Prefix},
    {"CORE_ROLLED_BACK", CORE_ROLLED_BACK, Match::Prefix},
    {"CORE_UPDATE_CONFIRMED", CORE_UPDATE_CONFIRMED, Match::Prefix},
};

// Whether `message` starts like `pattern`, whose `{name}` placeholders each stand for one or
// more characters (CORE_STARTING has two); without placeholders, a plain prefix test.
constexpr bool starts_like(std::string_view message, std::string_view pattern) {
  while (!pattern.empty()) {
    if (pattern.front() == '{') {
      const auto close = pattern.find('}');
      if (close == std::string_view::npos) return false;
      const auto rest = pattern.substr(close + 1);
      for (std::size_t taken = 1; taken <= message.size(); ++taken)
        if (starts_like(message.substr(taken), rest)) return true;
      return false;
    }
    if (message.empty() || message.front() != pattern.front()) return false;
    message.remove_prefix(1);
    pattern.remove_prefix(1);
  }
  return true;
}

}  // namespace tessarine::core_log
