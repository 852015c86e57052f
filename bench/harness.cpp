/*
 * Gives the measurements their processes, their timing data and their figures. A supervisor is
 * started with spawn, directly or through start_core, and its Command appends lines to an event
 * file. Callers poll that file through wait_for and read_events until enough starts are recorded,
 * then turn the events into latencies and the latencies into Stats. No state is kept here between
 * calls: what links them is the event file, the process ids and the sockets. An event file is
 * truncated before its supervisor starts, or older starts would count as new ones.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

extern char** environ;

namespace bench {

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // An interrupted nanosleep stores the time left in ts, so the next turn sleeps only the
  // remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool wait_for(const std::function<bool()>& done, long timeout_ms) {
  const long long deadline = now_ns() + timeout_ms * 1000000LL;
  // The condition is tested before the clock, so it runs at least once even with a timeout of 0. A
  // condition that blocks can overrun the deadline.
  while (!done()) {
    if (now_ns() > deadline) return false;
    sleep_ms(1);
  }
  return true;
}

void note(const std::string& text) {
  std::fprintf(stderr, "bench: %s\n", text.c_str());
}

// ---- processes --------------------------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
            const fs::path& err) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The key keeps its '=', so an extra "BENCH_MODE=stay" replaces "BENCH_MODE=crash" but leaves
    // a variable such as "BENCH_MODE_X=1" alone.
    const auto key = entry.substr(0, entry.find('=') + 1);
    const bool overridden = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      return x.compare(0, key.size(), key) == 0;
    });
    if (!overridden) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  // These arrays only point into argv and env, which must stay unchanged until the fork. Building
  // them first leaves the child nothing to allocate.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv)
    cargv.push_back(const_cast<char*>(a.c_str()));
  for (auto& e : env)
    cenv.push_back(const_cast<char*>(e.c_str()));
  cargv.push_back(nullptr);
  cenv.push_back(nullptr);
  const std::string err_path = err.string();

  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open("/dev/null", O_WRONLY);
    const int errfd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // A failure in the child shows up only as exit status 127; the caller still gets a valid pid.
    if (out < 0 || errfd < 0 || dup2(out, 1) < 0 || dup2(errfd, 2) < 0) _exit(127);
    // The signal mask survives exec, so it is cleared to let the program receive signals that the
    // driver may have blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  return pid;
}

void kill_all() {
  kill(-1, SIGKILL);
  // Orphans are handed to PID 1, so this loop reaps grandchildren too. It ends when waitpid fails
  // with no children left.
  while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  // With WNOHANG, 0 means still running; the pid or -1 ends the wait.
  wait_for([&] { return waitpid(pid, nullptr, WNOHANG) != 0; }, 10000);
  kill_all();
}

pid_t start_core(const Config& c, const fs::path& events, const char* mode, const fs::path& err,
                 int uptime_ms) {
  return spawn({(c.install / "tessarine-core").string(), "-m", "svc"},
               {"NO_COLOR=1", "BENCH_EVENTS=" + events.string(), std::string("BENCH_MODE=") + mode,
                "BENCH_UPTIME_MS=" + std::to_string(uptime_ms)},
               err);
}

bool core_ready(const fs::path& events, std::size_t want_starts) {
  return wait_for(
      [&] { return starts(read_events(events)) >= want_starts && accepts(CORE_SOCKET); }, 15000);
}

fs::path make_service_dir(const Config& c, const std::string& name) {
  const fs::path dir = c.work / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(c.command, dir / "run");
  fs::permissions(dir / "run", fs::perms(0755));
  return dir;
}

// ---- the Command's event file -----------------------------------------------------------------

std::vector<Event> read_events(const fs::path& path) {
  std::vector<Event> events;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Event e{};
    // The pid that ends an 'S' line is ignored, and a line with fewer than three readable fields
    // is skipped.
    if (fields >> e.kind >> e.ns >> e.wall) events.push_back(e);
  }
  return events;
}

std::size_t starts(const std::vector<Event>& events) {
  return std::count_if(events.begin(), events.end(), [](const Event& e) { return e.kind == 'S'; });
}

std::vector<double> respawn_latencies(const std::vector<Event>& events) {
  std::vector<double> out;
  // Writing i + 1 < size keeps an empty list from wrapping below zero. An X at 5000000 ns followed
  // by an S at 7500000 ns gives 2.5 ms; a last X without a restart gives nothing.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    if (events[i].kind == 'X' && events[i + 1].kind == 'S') {
      out.push_back((events[i + 1].ns - events[i].ns) / 1e6);
    }
  }
  return out;
}

void truncate_file(const fs::path& path) {
  std::ofstream(path, std::ios::trunc);
}

// ---- sockets ----------------------------------------------------------------------------------

int connect_unix(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    // A write may take only part of the data, so the loop advances by n and retries after a
    // signal.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> round_trip(int fd, const std::string& request) {
  if (!write_all(fd, request.data(), request.size())) return std::nullopt;
  std::string reply;
  char buf[512];
  // Reading goes on until the last byte is a newline, so a split reply is joined; end of file
  // before that yields nullopt.
  while (reply.empty() || reply.back() != '\n') {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return reply;
}

bool accepts(const std::string& path) {
  const int fd = connect_unix(path);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

bool socket_up(const std::string& path) {
  return wait_for([&] { return accepts(path); }, 15000);
}

// ---- statistics -------------------------------------------------------------------------------

Stats stats(std::vector<double> v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto rank = [&](double q) {
    // With 50 samples, p10 is index 5 and p99 is 49.5 cut to 49, the maximum. The median averages
    // indexes 24 and 25.
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
  };
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  s.p10 = rank(0.10);
  s.p90 = rank(0.90);
  s.p99 = rank(0.99);
  s.min = v.front();
  s.max = v.back();
  return s;
}

}  // namespace bench
