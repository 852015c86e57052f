#include "log/directory.hpp"

#include <fcntl.h>

#include <cerrno>

namespace tessarine::log {

Result<UniqueFd> open_log_directory(const std::filesystem::path& dir) {
  for (;;) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    const int err = errno;
    if (err == EINTR) continue;
    // O_NOFOLLOW with O_DIRECTORY refuses a link as "not a directory"; the status of the name
    // tells that case apart from a file standing there, for the message only.
    struct stat st {};
    if ((err == ENOTDIR || err == ELOOP) && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return Error("it is a symbolic link (not followed)").with_os_errno(ELOOP);
    return os_error(err);
  }
}

std::optional<DirectoryExposure> exposure_of(const struct stat& st) {
  const mode_t mode = st.st_mode & 07777;
  if (st.st_uid == 0 && (mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
  return DirectoryExposure{st.st_uid, mode};
}

std::optional<DirectoryExposure> exposure_of(int dir_fd) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return std::nullopt;
  return exposure_of(st);
}

}  // namespace tessarine::log
