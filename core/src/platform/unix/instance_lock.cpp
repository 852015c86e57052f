#include "platform/unix/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/quoted_path.hpp"

namespace tessarine {

namespace {

// The PID at the start of the file: decimal digits up to a line feed; 0 when there is none yet.
std::uint32_t read_holder(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  std::uint64_t value = 0;
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] == '\n') return i > 0 && value <= UINT32_MAX ? static_cast<std::uint32_t>(value) : 0;
    if (buf[i] < '0' || buf[i] > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(buf[i] - '0');
    if (value > UINT32_MAX) return 0;
  }
  return 0;  // no line feed: the other Core is still writing it
}

Error lock_error(const std::filesystem::path& path, std::string what, int err) {
  return os_error_cause(fmt::format("cannot {} the lock file {}", what, quoted_path(path)), err);
}

}  // namespace

Result<InstanceLock> take_instance_lock(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO planted at the name must not hold the start-up.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return lock_error(path, "open", errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return lock_error(path, "inspect", errno);
  if (!S_ISREG(st.st_mode)) {
    return Error(fmt::format("the lock file {} is not a regular file", quoted_path(path)));
  }

  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) return lock_error(path, "lock", err);
    // The holder writes its PID right after it has the lock: give it a moment to.
    std::uint32_t holder = read_holder(fd.get());
    for (int i = 0; holder == 0 && i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      holder = read_holder(fd.get());
    }
    return InstanceLock{UniqueFd(), holder};
  }

  // Only root may open it from now on, so nobody else can take the lock and hold a Core back.
  if (::fchmod(fd.get(), 0600) != 0) return lock_error(path, "protect", errno);
  const std::string text = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd.get(), 0) != 0) return lock_error(path, "write", errno);
  if (::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return lock_error(path, "write", errno);
  }
  return InstanceLock{std::move(fd), 0};
}

}  // namespace tessarine
