// bench-command: the trivial program every supervisor under test runs. It appends one line per
// start ("S <monotonic ns> <wall-clock ns> <pid>") and one line right before a crash
// ("X <monotonic ns> <wall-clock ns>") to the file named by BENCH_EVENTS, so the driver can
// measure exit-to-next-exec latencies (and set them beside the supervisor's log timestamps).
//
// BENCH_MODE: "stay" (never exits), "crash" (exits 1 on every start), "odd" (exits 1 on the 1st,
// 3rd, ... start recorded in the file, stays up on the others). BENCH_UPTIME_MS: how long to live
// before a crash (default 0). Linked statically so that exec costs the same under every peer.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long long now_ns(clockid_t clock = CLOCK_MONOTONIC) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Starts recorded so far: the "S" lines of the file.
int recorded_starts(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  int starts = 0;
  bool line_start = true;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (line_start && buf[i] == 'S') ++starts;
      line_start = buf[i] == '\n';
    }
  }
  close(fd);
  return starts;
}

void append(int fd, const char* line, int len) {
  // O_APPEND and one write per line: a line is never split or interleaved.
  if (write(fd, line, static_cast<size_t>(len)) != len) _exit(3);
}

}  // namespace

int main() {
  const long long started = now_ns();
  const long long started_wall = now_ns(CLOCK_REALTIME);
  const char* path = std::getenv("BENCH_EVENTS");
  const char* mode = std::getenv("BENCH_MODE");
  const char* uptime = std::getenv("BENCH_UPTIME_MS");
  if (path == nullptr || mode == nullptr) return 2;

  const int before = recorded_starts(path);
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 2;
  char line[64];
  append(fd, line,
         std::snprintf(line, sizeof line, "S %lld %lld %d\n", started, started_wall, getpid()));

  const bool crash =
      std::strcmp(mode, "crash") == 0 || (std::strcmp(mode, "odd") == 0 && before % 2 == 0);
  if (!crash) {
    for (;;)
      pause();
  }
  const long ms = uptime != nullptr ? std::atol(uptime) : 0;
  if (ms > 0) {
    const timespec delay{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&delay, nullptr);
  }
  const long long exiting = now_ns();
  append(fd, line,
         std::snprintf(line, sizeof line, "X %lld %lld\n", exiting, now_ns(CLOCK_REALTIME)));
  _exit(1);
}
