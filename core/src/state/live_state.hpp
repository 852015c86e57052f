// The running Core's own copy of its record, in /run (memory): what the supervisor holds now,
// whether the state file on disk holds the same, and why not. It is replaced on every change of
// the record and after every save, so that tessarine-ctl status never shows the file's older
// values as the present ones while a save is owed. A later Core of the same boot also reads the
// epoch from it: an epoch handed to a Command is never handed out again, even when the state
// file could not take it. Lost at a reboot, as it should be: the next boot starts from the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "state/state_store.hpp"

namespace tessarine {

inline const std::filesystem::path LIVE_STATE_PATH = "/run/tessarine-core.live.json";

// Where the state file stands against the record in memory.
struct SaveStatus {
  bool saved = true;                // the state file holds the record
  std::uint64_t failed_saves = 0;   // failed saves since the last one that succeeded
  std::uint64_t unsaved_since = 0;  // Unix seconds of the first failed save of that streak
  std::string error;                // the last failed save's error; empty while saved

  bool operator==(const SaveStatus&) const = default;
};

struct LiveState {
  std::uint32_t core_pid = 0;  // the Core that wrote it
  PersistedState record;
  SaveStatus save;

  bool operator==(const LiveState&) const = default;
};

// One compact JSON object on one line: {"core_pid":..,"state":{the record's six keys},
// "saved":..,"failed_saves":..,"unsaved_since":..,"save_error":".."}.
std::string render_live_state(const LiveState& live);
// Reads what render_live_state wrote; every key is required and must have its type and width.
Result<LiveState> parse_live_state(std::string_view text);

// Replaces the file at `path` by renaming a new file of mode 0600, made beside it without
// following a link, over it. No flush: the file lives in memory, and no more than the boot.
Result<void> write_live_state(const std::filesystem::path& path, const LiveState& live);
// Reads and parses the file: only a regular file of root's, not a link, of at most 64 KiB.
// is_not_found() when there is none.
Result<LiveState> read_live_state(const std::filesystem::path& path);

}  // namespace tessarine
