#include "common/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace tessarine {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> UniqueFd::close() {
  // No retry after EINTR: on Linux the descriptor is released either way.
  if (fd_ < 0 || ::close(std::exchange(fd_, -1)) == 0) return success();
  return os_error(errno);
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // A count of 0 for a non-empty buffer would loop forever, so it becomes EIO, in errno as well
    // as in the error.
    if (n == 0) {
      errno = EIO;
      return Error("failed to write whole buffer").with_os_errno(EIO);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return success();
}

Result<std::size_t> read_some(int fd, void* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

Result<std::string> read_bounded(int fd, std::size_t limit) {
  std::string text;
  char buf[4096];
  for (;;) {
    const auto n = read_some(fd, buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return text;
    text.append(buf, *n);
    // Checked after the append: with a limit of 5000, 4096 + 904 bytes pass and 4096 + 905 fail,
    // and the text may briefly exceed the limit by one buffer.
    if (text.size() > limit) return Error(fmt::format("larger than {} bytes", limit));
  }
}

Result<void> replace_unflushed(const std::filesystem::path& path, std::string_view text,
                               mode_t mode) {
  auto temp = path;
  temp += ".tmp";
  // The mode asked for can only be narrowed by the umask: these files are root's to read either
  // way.
  constexpr int CREATE = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::open(temp.c_str(), CREATE, mode));
  if (!fd && errno == EEXIST) {
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return os_error(errno);
    fd.reset(::open(temp.c_str(), CREATE, mode));
  }
  if (!fd) return os_error(errno);
  const auto fail = [&](int err) -> Result<void> {
    static_cast<void>(::unlink(temp.c_str()));
    return os_error(err);
  };
  if (auto written = write_all(fd.get(), text); !written) return fail(errno);
  if (auto closed = fd.close(); !closed) return fail(closed.error().os_errno());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return success();
}

}  // namespace tessarine
