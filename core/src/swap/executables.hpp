// Where the executables live (the install directory), the three Command paths, which of them
// exist, and the Command swap. Synchronous file operations; called from the supervisor's task.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "common/result.hpp"
#include "swap/update_source.hpp"

namespace tessarine {

// Parent of /proc/self/exe; "." when it cannot be determined or has no parent.
std::filesystem::path install_dir();

struct CommandPresence {
  bool current = false;
  bool old = false;
  bool new_ = false;
  bool operator==(const CommandPresence&) const = default;
};

struct CommandPaths {
  std::filesystem::path current;  // tessarine-command
  std::filesystem::path old;      // tessarine-command.old
  std::filesystem::path new_;     // tessarine-command.new

  static CommandPaths make(const std::filesystem::path& dir);
  // Status queries that follow links; any failure counts as absent.
  CommandPresence presence() const;
};

// True when a status query (following links) of `path` succeeds.
bool path_exists(const std::filesystem::path& path);

// Sets mode 0755 on an executable just renamed into place, retrying after EINTR; any other
// failure is ignored (the rename already made the swap).
void set_executable_mode(const std::filesystem::path& path);
// The same through an open descriptor: the mode lands on the file that was checked.
void set_executable_mode(int fd);

// Makes the file behind `fd` whole and runnable before a rename gives it a name that is run:
// mode 0755 through the descriptor (a failure is ignored, as for set_executable_mode), then its
// data and metadata flushed, so that a power cut after the rename cannot leave that name on an
// empty or unrunnable file. Error: the OS error of the flush.
Result<void> make_promotable(int fd);

// The same for a file that only has a name (the ways back of recovery.hpp): opened with
// O_RDONLY|O_NOFOLLOW|O_CLOEXEC. A failure is logged at WARN ("[CORE] Could not flush {path}
// before promoting it: {error}") and the caller renames anyway: a way back to a Command that
// might not survive a power cut is better than none.
void prepare_for_promotion(const std::filesystem::path& path);
// The same for the file at `path` already open at `fd` (a file judged before its promotion).
void prepare_for_promotion(const std::filesystem::path& path, int fd);

// Flushes the install directory `dir` after a rename, link or unlink in it, so that the change
// survives a power cut before anything relies on it. A failure is logged at WARN ("[CORE] Could
// not flush directory {dir}: {error}") and the caller goes on: the change itself is made.
void flush_install_dir(const std::filesystem::path& dir);

// Paths equal component by component: "." components and trailing separators do not count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Checks an update file (open_update_source, with the directory of `current` as the install
// directory) and moves it to `new_` by one rename, unless `source` already names `new_`. A file
// whose lease broke after the checks is refused before the rename. When `new_` then holds
// another file than the one checked, that file is moved back to `source` and the update is
// refused. Errors: the OS error of the open (a missing file) or of the rename. `before_move` runs
// between the check and the rename; tests use it to replace the file or open it for writing.
Checked<UpdateSource> stage_command_binary(const CommandPaths& paths, const std::string& source,
                                           const std::function<void()>& before_move = {});

// Makes `old` a second name (a hard link) of `current` when `current` exists, replacing any
// earlier `old`; then makes `source` promotable and renames it over `current` in one step, and
// flushes the directory. `tessarine-command` thus names a runnable file at every moment. Where
// the file system has no hard links, `current` is renamed to `old` instead (the start-up
// completion covers the moment in between). Errors: "failed to back up current command binary"
// (cause: the OS error) or "failed to promote new command binary: {os error}" (an open, flush or
// rename of `source` failed) after putting `old` back.
Result<void> swap_command_binary(const CommandPaths& paths, const std::string& source);

// The swap for a file staged at `new_` by stage_command_binary from `origin`: the same steps and
// errors, and the mode is set through the staged descriptor. Refused, with the layout as before,
// the staged file's mode as it was and the file moved back to `origin`: a file whose lease broke
// (OPENED_FOR_WRITING), checked after the flush, before the backup and the promote. When `current`
// then holds another file than the staged one, the promote and the backup are undone and the update
// is refused.
Checked<std::monostate> swap_staged_command_binary(const CommandPaths& paths,
                                                   const UpdateSource& staged,
                                                   const std::string& origin);

}  // namespace tessarine
