// Replacing the Core's own executable: optional SHA-256 check, backup as a hard link, one
// rename into place, then the process ends with status 1. Runs on the supervisor's task.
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
};

// SHA-256 of a file as 64 lower-case hex digits, read in 8192-byte pieces.
// Errors: "cannot open file for hashing: {path}" (cause: OS error) or the OS error's text.
Result<std::string> sha256_file(const std::string& path);

// On success ends the process through options.exit(1) and returns only if that returns.
Result<void> core_self_update(const std::string& path,
                              const std::optional<std::string>& expected_hash,
                              const SelfUpdateOptions& options = {});

}  // namespace tessarine
