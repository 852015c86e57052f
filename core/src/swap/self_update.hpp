// Replacing the Core's own executable: the checks of update_source.hpp on the open file, an
// optional SHA-256 check of that descriptor, backup as a hard link, mode 0755 and a flush through
// the descriptor, one rename into place, a flush of the install directory, then the process ends
// with status 1. Runs on the supervisor's task.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace tessarine {

struct SelfUpdateOptions {
  std::function<std::filesystem::path()> install_dir;  // empty: tessarine::install_dir
  std::function<void(int)> exit;                       // empty: _exit
  std::function<void()> before_promote;                // tests: runs just before the rename
};

// SHA-256 of a file as 64 lower-case hex digits (common/sha256.hpp).
// Errors: "cannot open file for hashing: {path}" (cause: OS error) or the OS error's text.
Result<std::string> sha256_file(const std::string& path);

// On success ends the process through options.exit(1) and returns only if that returns.
// A file that fails the checks of open_update_source, or that is not the file at "tessarine-core"
// after the rename (the rename is then undone), gives "Core update refused: {path}: {reason}"
// and nothing is moved.
Result<void> core_self_update(const std::string& path,
                              const std::optional<std::string>& expected_hash,
                              const SelfUpdateOptions& options = {});

}  // namespace tessarine
