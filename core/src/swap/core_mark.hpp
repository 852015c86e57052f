// The mark a Core update leaves beside the state file until the new Core has proved that it can
// supervise, and what the step after each stop of the service makes of it: a new Core that keeps
// stopping before it clears the mark is replaced by the previous executable, kept as
// "tessarine-core.old". The mark names both executables by device and inode, so a rename by
// hand, a later update or a half-made step is never taken for the update it was written for.
// Written by the Core that updates itself (on the loop's thread, just before its exit), read and
// cleared by the next Core at start-up and by the step after a stop (a process of its own, run by
// systemd while no Core runs). Every change is a flushed file renamed into place.
// Beside it, the note of a stop asked for: a Core on trial that a stop signal reaches says so, so
// that the step tells a stop that was asked for from an exit the Core chose (both are a success
// to systemd when the status is 0).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_identity.hpp"
#include "common/result.hpp"

namespace tessarine {

inline constexpr std::string_view CORE_MARK_NAME = "core-update.mark";

// Stops of the service counted after the handover (the stop of the Core that updated itself)
// before the previous executable goes back in place.
inline constexpr int ROLLBACK_AFTER_FAILED_STARTS = 3;

// How long after the update a stop still counts. A Core that cannot start uses up its starts
// within a minute or two (systemd restarts it every 5 s); one that has run longer without
// confirming itself is not such a Core: a build from before the mark (it never clears one) or
// a Core with no Command to supervise. Its mark goes at the next stop instead of bringing the
// previous executable back days later.
inline constexpr std::int64_t TRIAL_SECONDS = 600;

struct CoreMark {
  enum class Stage {
    Trial,       // the new Core has not yet supervised a Command for the healthy uptime
    RolledBack,  // the previous executable was put back; the Core it starts reads this
  };
  Stage stage = Stage::Trial;
  FileIdentity new_core;
  FileIdentity previous;
  std::string new_version;       // "tessarine-core v2.3.0", as the new file answered
  std::string previous_version;  // the updating Core's own
  std::int64_t written = 0;      // Unix seconds of the update
  int stops = 0;                 // stops of the service since the update, the handover included
  std::string reason;            // RolledBack: why
  bool operator==(const CoreMark&) const = default;
};

// One JSON object on one line, ending with a line feed.
std::string render_mark(const CoreMark& mark);
// Fails with a short reason on anything render_mark would not write.
Result<CoreMark> parse_mark(std::string_view text);

// nullopt when there is no mark. Errors: the OS error of the read, or the parse error.
Result<std::optional<CoreMark>> read_mark(const std::filesystem::path& path);
// A fresh temporary file beside `path` (mode 0600), written, flushed, renamed over `path`, the
// directory flushed. On error the previous mark, if any, is still in place.
Result<void> write_mark(const std::filesystem::path& path, const CoreMark& mark);
// Removes the mark (none is no error) and flushes the directory.
Result<void> remove_mark(const std::filesystem::path& path);

// What a Core on trial leaves when a stop signal reaches it (see after_stop.hpp for where and
// when): which executable it runs and which run of the service it was. One JSON object on one
// line, like the mark.
struct StopNote {
  FileIdentity core;       // the running executable, as the mark names the new Core
  std::string invocation;  // $INVOCATION_ID of the Core's run: systemd's id of this start
  bool operator==(const StopNote&) const = default;
};
std::string render_stop_note(const StopNote& note);
// Fails with a short reason on anything render_stop_note would not write.
Result<StopNote> parse_stop_note(std::string_view text);

// How a stop ended, as far as the step after it is concerned. Pure.
enum class StopCause {
  Asked,     // a stop signal ended it (stop, restart, shutdown): no failed start
  ByItself,  // the Core chose to exit, and systemd took it for a success: a failed start
  Failure,   // systemd judged it a failure (exit status, signal, time-out, watchdog)
};
// `service_result`, `exit_code`: what systemd hands the step ($SERVICE_RESULT, $EXIT_CODE).
// `note`: the note found (if any); it tells of this stop only when it names the mark's new Core
// and the step's own run of the service (`invocation`, the step's $INVOCATION_ID, which systemd
// gives every process of one start of the service). A Core that died of the stop signal itself
// (before it handles one) leaves no note, and did not choose its exit either.
StopCause stop_cause(std::string_view service_result, std::string_view exit_code,
                     const std::optional<StopNote>& note, const std::optional<CoreMark>& mark,
                     std::string_view invocation);

// What the step after a stop does, from the mark and what the two names of the install directory
// hold now. Pure.
enum class AfterStop {
  Nothing,   // no mark, or one this step has no business with
  Count,     // one more stop of the new Core: the mark is written with stops + 1
  RollBack,  // the previous executable goes back (the mark says RolledBack first)
  Drop,      // the update never landed (the Core name holds another file): the mark goes
  Expire,    // the trial is over (TRIAL_SECONDS) without a confirmation: the mark goes
};
// Every stop of a new Core on trial counts but one that was asked for. `now`: Unix seconds.
AfterStop decide_after_stop(const std::optional<CoreMark>& mark, FileIdentity current,
                            FileIdentity old, StopCause stop, std::int64_t now);

// What a Core starting up makes of the mark, from its own executable's identity. Pure.
enum class AtStart {
  Nothing,  // no mark, or one for the step after a stop to finish
  Trial,    // this Core is the new one: it clears the mark once it has supervised for a while
  Counted,  // this Core is the previous one, put back: the rollback is counted, the mark goes
  Stale,    // the update never landed: the mark goes
};
AtStart decide_at_start(const std::optional<CoreMark>& mark, FileIdentity self);

// The text of a rollback's reason from what systemd hands the step after a stop
// ($SERVICE_RESULT, $EXIT_CODE, $EXIT_STATUS; empty when unset).
std::string rollback_reason(int stops, std::string_view service_result, std::string_view exit_code,
                            std::string_view exit_status);

}  // namespace tessarine
