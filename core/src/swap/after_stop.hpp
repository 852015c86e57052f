// The step systemd runs after every stop of the service (the package's drop-in), as the mode
// "after-stop" of the previous Core's executable, kept as "tessarine-core.old": while the mark of
// a Core update stands, it counts the new Core's stops, and after too many puts the previous
// executable back in place. A process of its own, run while no Core runs.
// And the Core's side of it: a new Core on trial that a stop signal reaches leaves a note of it
// (on the loop's thread, as the stop begins), which the step takes, so that a stop that was asked
// for is not counted while an exit the Core chose is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_identity.hpp"
#include "common/result.hpp"
#include "swap/core_mark.hpp"

namespace tessarine {

inline constexpr std::string_view AFTER_STOP_MODE = "after-stop";

// Where a Core on trial notes a stop signal. /run is memory: the note is written without a
// flush, so the stop never waits on a disk, and it has only to outlast the Core's exit up to the
// step after it, within one boot. A power cut takes it away together with the step it was for,
// and no note is ever left from an earlier boot.
inline const std::filesystem::path STOP_NOTE_PATH = "/run/tessarine-core.stop-asked";

struct AfterStopOptions {
  std::filesystem::path mark_path;
  std::filesystem::path install_dir;
  // Where the stopped Core left its note (STOP_NOTE_PATH); empty: none is looked for.
  std::filesystem::path note_path;
  // What systemd tells of the stop: $SERVICE_RESULT, $EXIT_CODE, $EXIT_STATUS, and the
  // $INVOCATION_ID of the run of the service that just stopped.
  std::string service_result;
  std::string exit_code;
  std::string exit_status;
  std::string invocation;
};

// Takes the note (take_stop_note; one it cannot read is logged at WARN, "[CORE] Stop note {path}
// unreadable, removed: {error}", and taken for none), reads the mark and does what
// decide_after_stop says of the stop_cause. A rollback writes the mark as RolledBack
// (with its reason) first, then makes "tessarine-core.old" runnable and flushes it, renames it
// over "tessarine-core" (the name holds an executable at every moment), flushes the directory and
// logs at WARN
// "[CORE] Core update rolled back: {new} → {previous}: {reason}". Returns what it did.
// Errors (the caller logs them): the mark cannot be read, written or removed, or the rename
// failed. Nothing is left half-done that the next stop does not finish.
Result<AfterStop> after_stop(const AfterStopOptions& options);

// When the mark at `mark_path` is a trial whose new Core is `self`, leaves at `note_path` the
// note naming `self` and `invocation`: a fresh file beside it (mode 0600, no link followed),
// renamed over it, not flushed. Returns whether it left one (not for a mark that cannot be read:
// it names no Core). Errors: the note cannot be written (then nothing new stands at its name).
Result<bool> note_stop(const std::filesystem::path& mark_path,
                       const std::filesystem::path& note_path, FileIdentity self,
                       std::string_view invocation);

// note_stop for this process, when a stop signal reaches it: its executable (/proc/self/exe),
// its $INVOCATION_ID, STOP_NOTE_PATH. A failure is logged at WARN,
// "[CORE] Stop not noted for the Core update's trial: {error}"; nothing is said otherwise.
// Quick: a read of the small mark and a write to memory, no flush.
void note_stop_signal(const std::filesystem::path& mark_path);

// Reads and removes the note at `note_path`; nullopt when there is none. Only a regular file
// owned by this process's user is read, and whatever stands at the name is removed all the
// same. Errors: the note cannot be read or parsed, or the name cannot be removed.
Result<std::optional<StopNote>> take_stop_note(const std::filesystem::path& note_path);

}  // namespace tessarine
