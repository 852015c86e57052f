#include "log/directory.hpp"

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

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

std::string exposure_text(const std::filesystem::path& dir, const DirectoryExposure& exposure) {
  return fmt::format(
      "the log directory {} is owned by uid {} with mode {:04o}: users other than root can write "
      "in it",
      dir.native(), exposure.owner, exposure.mode);
}

std::optional<std::string> day_file_distrust(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != 0) return fmt::format("it is owned by uid {}, not by root", st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("it is writable by group or others (mode {:04o})", st.st_mode & 07777);
  }
  if (st.st_nlink != 1) {
    return fmt::format("it has {} links, not 1", static_cast<unsigned long>(st.st_nlink));
  }
  return std::nullopt;
}

}  // namespace tessarine::log
