// PersistedState, the record that survives Core restarts, and StateStore, its JSON file.
// A StateStore is owned by one task; the file is only ever replaced by an atomic rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tessarine {

inline const std::filesystem::path STATE_PATH = "/var/lib/tessarine/core-state.json";

struct PersistedState {
  std::uint64_t epoch = 0;
  std::uint32_t command_pid = 0;
  std::uint64_t last_spawn_ts = 0;
  std::uint32_t crash_count = 0;
  bool distress = false;
  std::string command_version;

  bool operator==(const PersistedState&) const = default;
};

// The pretty file layout: keys in order, two-space indent, no final newline. Bytes of
// `command_version` that are not UTF-8 are shown as U+FFFD here; save refuses them instead.
std::string render_state(const PersistedState& state);
// Strict reading; the error's message is the fault's description and
// " at line {line} column {column}".
Result<PersistedState> parse_state(std::string_view text);

// Writes "<name>.json.tmp" whole as a new file of mode 0644 (removing what stood at that name,
// never following a link; the directory is made, 0755, when it is missing), fsyncs, closes and
// renames it over the file at `path`, then fsyncs the directory. Logs nothing but a failed
// directory flush (WARN, the save still succeeds); a failure leaves the previous file intact.
Result<void> save_state(const std::filesystem::path& path, const PersistedState& state);

class StateStore {
 public:
  // Never fails: a missing, unreadable or malformed file gives the defaults, after a log line.
  // Only a regular file of at most 64 KiB is read, never through a symbolic link.
  static StateStore load(const std::filesystem::path& path = STATE_PATH);

  // save_state() of this record at this path.
  Result<void> save() const { return save_state(path_, state_); }

  PersistedState& state() { return state_; }
  const PersistedState& state() const { return state_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  StateStore(std::filesystem::path path, PersistedState state)
      : path_(std::move(path)), state_(std::move(state)) {}

  std::filesystem::path path_;
  PersistedState state_;
};

}  // namespace tessarine
