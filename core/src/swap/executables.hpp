// Where the executables live (the install directory), the three Command paths, which of them
// exist, and the Command swap. Synchronous file operations; called from the supervisor's task.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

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

// Paths equal component by component: "." components and trailing separators do not count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Moves an update file to `new_` by one rename, unless `source` already names `new_`. The error
// is the OS error of the rename.
Result<void> stage_command_binary(const CommandPaths& paths, const std::string& source);

// Moves `current` to `old` (when present), renames `source` to `current` and sets 0755.
// Errors: "failed to back up current command binary" (cause: the OS error) or
// "failed to promote new command binary: {os error}" after restoring `old`.
Result<void> swap_command_binary(const CommandPaths& paths, const std::string& source);

}  // namespace tessarine
