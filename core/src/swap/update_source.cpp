#include "swap/update_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

namespace tessarine {

Checked<UpdateSource> open_update_source(const std::string& path,
                                         const std::filesystem::path& install_dir) {
  // A C path ends at the first NUL: the file opened would not be the one named.
  if (path.find('\0') != std::string::npos) return Refusal{"the path contains a NUL byte"};

  // O_NONBLOCK: a FIFO or a device opens at once instead of waiting for a peer; it is refused
  // below without a read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    const int err = errno;
    struct stat st {};
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Refusal{"it is a symbolic link"};
    }
    return os_error(err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return Refusal{"it is not a regular file"};
  if (st.st_uid != 0) {
    return Refusal{fmt::format("it is owned by uid {}, not by root", st.st_uid)};
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Refusal{
        fmt::format("it is writable by group or others (mode {:04o})", st.st_mode & 07777)};
  }
  if (st.st_nlink != 1) {
    return Refusal{fmt::format("it has {} links, not 1", static_cast<unsigned long>(st.st_nlink))};
  }
  // By identity, not by name: "./x", "../inst/x", a linked directory or a bind mount all
  // spell the same file differently, and the file is what would be moved.
  const auto identity = identity_of(st);
  for (const char* name : OWN_NAMES) {
    struct stat own {};
    if (::stat((install_dir / name).c_str(), &own) == 0 && identity_of(own) == identity) {
      return Refusal{fmt::format("it is the Core's own {}", name)};
    }
  }
  return UpdateSource{std::move(fd), identity};
}

}  // namespace tessarine
