// Flushing to the storage device. A rename, link or unlink is atomic towards other processes but
// survives a power cut only once its directory is flushed, and a file's data only once the file
// is: whatever another step relies on after a restart is flushed before that step. Plain calls,
// any thread.
#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace tessarine {

// fsync(2) on `fd` (data and metadata, the mode included), retried after EINTR. The error is the
// OS error of the failed call.
Result<void> sync_fd(int fd);

// Opens the directory `dir` read-only and fsyncs it, which makes the entries
// it holds now survive a power cut. The error is the OS error of the open or of the fsync.
Result<void> sync_directory(const std::filesystem::path& dir);

}  // namespace tessarine
