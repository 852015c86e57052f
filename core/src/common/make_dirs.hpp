// Creating directories with a fixed mode: the process umask, which every thread shares and the
// service manager or a shell sets, never decides who may write where the Core keeps its files.
// Plain file work, any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "common/result.hpp"

namespace tessarine {

// Creates `dir` and its missing parents, each new one with exactly `mode` (set through the new
// directory's descriptor after mkdir, so the umask does not count). Directories that exist are
// left as they are. Errors: the OS error of the failing step ("Not a directory (os error 20)"
// when a file stands where a directory goes).
Result<void> make_directories(const std::filesystem::path& dir, mode_t mode);

}  // namespace tessarine
