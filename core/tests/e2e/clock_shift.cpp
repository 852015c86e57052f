// A preload library for the end-to-end tests: sets the wall clock of the process it is loaded
// into back by the number of seconds written in the file named by E2E_CLOCK_SHIFT_FILE (read
// at every call; missing or empty: no shift). Only clock_gettime is replaced, which is what
// std::chrono::system_clock reads; monotonic clocks are left alone. Any thread.
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace {

long shift_seconds() {
  static const char* const file = std::getenv("E2E_CLOCK_SHIFT_FILE");
  if (file == nullptr) return 0;
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  return std::strtol(buf, nullptr, 10);
}

bool is_wall_clock(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) noexcept {
  const int r = static_cast<int>(::syscall(SYS_clock_gettime, clock, ts));
  if (r == 0 && is_wall_clock(clock)) ts->tv_sec -= shift_seconds();
  return r;
}
