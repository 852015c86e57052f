/*
 * Both calls end in the fsync loop of sync_fd.
 */
#include "common/durable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.hpp"

namespace tessarine {

Result<void> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return success();
}

Result<void> sync_directory(const std::filesystem::path& dir) {
  // An empty path, as a bare file name's parent_path() gives, means the current directory; open
  // would fail with ENOENT.
  const auto& name = dir.empty() ? std::filesystem::path(".") : dir;
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_error(errno);
  return sync_fd(fd.get());
}

}  // namespace tessarine
