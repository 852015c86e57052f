// bench-driver: runs every measurement of bench/run.sh and prints one Markdown table. It runs as
// PID 1 of the private PID namespace that run.sh prepares (tmpfs on /run, /var/lib/tessarine and
// /var/log/tessarine), so every process it starts, and every orphan, is its own to kill and reap.
// `bench-driver echo-server PATH` is the minimal Unix-socket echo server used as the baseline.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* CORE_SOCKET = "/var/run/tessarine-core.sock";
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct Config {
  fs::path install;         // holds tessarine-core and tessarine-command (bench-command)
  fs::path work;            // scratch space on the same file system as `install`
  fs::path command;         // the bench-command binary
  fs::path log_bench;       // the bench-log binary
  std::string s6;           // absolute path of s6-supervise, empty when missing
  std::string runsv;        // absolute path of runsv, empty when missing
  int samples = 50;         // measured crashes per supervisor
  int pings = 20000;        // round trips on one connection
  int clients = 16;         // concurrent clients for throughput
  double rate_seconds = 5;  // in all, split over the rounds
  int rounds = 5;
  int updates = 20;
  int idle = 60;    // seconds of idle CPU accounting
  int window = 20;  // seconds of the wake-up window (kept between two 30 s sweeps)
  double log_min_time = 1;
  std::string only;           // run only this measurement (respawn-core, ...) and print its figures
  int peer_uptime_ms = 1100;  // a crash after this uptime is past runsv's 1 s throttle
  int quick_uptime_ms = 300;  // a quick crash: past the sweep that the Core runs at its start
};

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool wait_for(const std::function<bool()>& done, long timeout_ms) {
  const long long deadline = now_ns() + timeout_ms * 1000000LL;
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

// Starts `argv` with the driver's environment plus `extra` (KEY=VALUE, overriding), standard
// output on /dev/null and standard error appended to `err`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
            const fs::path& err) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto key = entry.substr(0, entry.find('=') + 1);
    const bool overridden = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      return x.compare(0, key.size(), key) == 0;
    });
    if (!overridden) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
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
    if (out < 0 || errfd < 0 || dup2(out, 1) < 0 || dup2(errfd, 2) < 0) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  return pid;
}

// Kills every other process of the namespace and reaps them all.
void kill_all() {
  kill(-1, SIGKILL);
  while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
}

// SIGTERM, then up to 10 s for the exit; then everything left is killed.
void stop(pid_t pid) {
  kill(pid, SIGTERM);
  wait_for([&] { return waitpid(pid, nullptr, WNOHANG) != 0; }, 10000);
  kill_all();
}

// ---- the Command's event file -----------------------------------------------------------------

struct Event {
  char kind;     // 'S' start, 'X' crash
  long long ns;  // monotonic
  long long wall;
};

std::vector<Event> read_events(const fs::path& path) {
  std::vector<Event> events;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Event e{};
    if (fields >> e.kind >> e.ns >> e.wall) events.push_back(e);
  }
  return events;
}

std::size_t starts(const std::vector<Event>& events) {
  return std::count_if(events.begin(), events.end(), [](const Event& e) { return e.kind == 'S'; });
}

// Each crash paired with the next start: exit-to-exec latencies in ms.
std::vector<double> respawn_latencies(const std::vector<Event>& events) {
  std::vector<double> out;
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
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One request line out, one reply line back (the reply is one read in practice).
std::optional<std::string> round_trip(int fd, const std::string& request) {
  if (!write_all(fd, request.data(), request.size())) return std::nullopt;
  std::string reply;
  char buf[512];
  while (reply.empty() || reply.back() != '\n') {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return reply;
}

int echo_server(const char* path) {
  unlink(path);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 128) != 0) {
    std::perror("echo-server");
    return 1;
  }
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd] {
      char buf[8192];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        if (!write_all(fd, buf, static_cast<std::size_t>(n))) break;
      }
      close(fd);
    }).detach();
  }
}

// ---- statistics -------------------------------------------------------------------------------

struct Stats {
  std::size_t n = 0;
  double median = NaN, p10 = NaN, p90 = NaN, p99 = NaN, min = NaN, max = NaN;
};

Stats stats(std::vector<double> v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto rank = [&](double q) {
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

// ---- measurements -----------------------------------------------------------------------------

pid_t start_core(const Config& c, const fs::path& events, const char* mode, const fs::path& err,
                 int uptime_ms = 0) {
  return spawn({(c.install / "tessarine-core").string(), "-m", "svc"},
               {"NO_COLOR=1", "BENCH_EVENTS=" + events.string(), std::string("BENCH_MODE=") + mode,
                "BENCH_UPTIME_MS=" + std::to_string(uptime_ms)},
               err);
}

// Wall-clock ns of the `nth` (from 1) text-copy line of the Core containing `text`; 0 if none.
long long log_line_time(const fs::path& err, const std::string& text, int nth) {
  std::ifstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(text) == std::string::npos || --nth > 0) continue;
    std::tm tm{};
    int micros = 0;
    if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7)
      return 0;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return timegm(&tm) * 1000000000LL + micros * 1000LL;
  }
  return 0;
}

bool core_ready(const fs::path& events, std::size_t want_starts) {
  return wait_for(
      [&] {
        if (starts(read_events(events)) < want_starts) return false;
        const int fd = connect_unix(CORE_SOCKET);
        if (fd >= 0) close(fd);
        return fd >= 0;
      },
      15000);
}

struct CoreRespawn {
  std::vector<double> total;     // exit → exec
  std::vector<double> detected;  // exit → "Command crashed" line
  std::vector<double> decided;   // "Command crashed" → "Spawning Command" line
  std::vector<double> spawned;   // "Spawning Command" → exec
};

// One measured crash per Core start: the first crash of a series restarts at once. The Core's
// own log lines split each latency into detection, decision and spawn. False on a failure.
bool respawn_core(const Config& c, int uptime_ms, CoreRespawn& out) {
  const fs::path events = c.work / "respawn-core.events";
  const fs::path err = c.work / "respawn-core.err";
  {
    truncate_file(events);
    truncate_file(err);
    const pid_t core = start_core(c, events, "odd", err, uptime_ms);
    if (!wait_for([&] { return starts(read_events(events)) >= 2; }, 15000)) {
      note("the Core did not restart the crashed Command within 15 s");
      stop(core);
      return false;
    }
    const auto ev = read_events(events);
    const auto lat = respawn_latencies(ev);
    out.total.insert(out.total.end(), lat.begin(), lat.end());
    stop(core);
    const long long crashed = log_line_time(err, "[CORE] Command crashed", 1);
    const long long spawning = log_line_time(err, "[CORE] Spawning Command", 2);
    if (ev.size() >= 3 && ev[1].kind == 'X' && crashed != 0 && spawning != 0) {
      out.detected.push_back((crashed - ev[1].wall) / 1e6);
      out.decided.push_back((spawning - crashed) / 1e6);
      out.spawned.push_back((ev[2].wall - spawning) / 1e6);
    }
  }
  return true;
}

// The floor of any respawn on this machine: a minimal supervisor that blocks in waitpid and
// posix_spawns (as the Core does) the same Command again, with the same quick crash. One sample.
void exec_floor(const Config& c, std::vector<double>& out) {
  const fs::path events = c.work / "floor.events";
  std::vector<std::string> env = {"BENCH_EVENTS=" + events.string(), "BENCH_MODE=crash",
                                  "BENCH_UPTIME_MS=" + std::to_string(c.quick_uptime_ms)};
  std::vector<char*> cenv;
  for (auto& e : env)
    cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::string program = c.command.string();
  char* argv[] = {program.data(), nullptr};
  truncate_file(events);
  for (int i = 0; i < 2; ++i) {
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, cenv.data()) != 0) break;
    waitpid(pid, nullptr, 0);
  }
  const auto lat = respawn_latencies(read_events(events));
  out.insert(out.end(), lat.begin(), lat.end());
}

fs::path make_service_dir(const Config& c, const std::string& name) {
  const fs::path dir = c.work / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(c.command, dir / "run");
  fs::permissions(dir / "run", fs::perms(0755));
  return dir;
}

// The peer supervises a Command that crashes after `uptime_ms` on every start.
std::vector<double> respawn_peer(const Config& c, const std::string& program,
                                 const std::string& name, int uptime_ms) {
  if (program.empty()) return {};
  const fs::path dir = make_service_dir(c, name);
  const fs::path events = c.work / (name + ".events");
  truncate_file(events);
  spawn({program, dir.string()},
        {"BENCH_EVENTS=" + events.string(), "BENCH_MODE=crash",
         "BENCH_UPTIME_MS=" + std::to_string(uptime_ms)},
        c.work / (name + ".err"));
  const long timeout = (c.samples + 1) * (uptime_ms + 1500L) + 10000;
  if (!wait_for([&] { return starts(read_events(events)) >= std::size_t(c.samples) + 1; },
                timeout)) {
    note(name + ": fewer restarts than expected");
  }
  kill_all();
  return respawn_latencies(read_events(events));
}

struct SocketResult {
  std::vector<double> one;  // one connection, µs per round trip
  std::vector<double> rps;  // requests per second with `clients` connections, per round
};

// One round against one server: `pings` round trips on one connection, then `clients`
// connections for `seconds`.
void measure_socket(const Config& c, const std::string& path, int pings, double seconds,
                    SocketResult& r) {
  const std::string request = "{\"type\":\"PING\"}\n";
  const int fd = connect_unix(path);
  if (fd < 0) return;
  for (int i = 0; i < 200; ++i)
    round_trip(fd, request);
  for (int i = 0; i < pings; ++i) {
    const long long t0 = now_ns();
    if (!round_trip(fd, request)) break;
    r.one.push_back((now_ns() - t0) / 1e3);
  }
  close(fd);

  std::atomic<bool> stop_flag{false};
  std::atomic<long long> total{0};
  std::latch ready(c.clients), go(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < c.clients; ++t) {
    threads.emplace_back([&] {
      const int cfd = connect_unix(path);
      ready.count_down();
      go.wait();
      long long count = 0;
      while (cfd >= 0 && !stop_flag.load(std::memory_order_relaxed)) {
        if (!round_trip(cfd, request)) break;
        ++count;
      }
      if (cfd >= 0) close(cfd);
      total += count;
    });
  }
  ready.wait();
  const long long t0 = now_ns();
  go.count_down();
  sleep_ms(static_cast<long>(seconds * 1000));
  stop_flag = true;
  for (auto& t : threads)
    t.join();
  r.rps.push_back(total / ((now_ns() - t0) / 1e9));
}

bool socket_up(const std::string& path) {
  return wait_for(
      [&] {
        const int fd = connect_unix(path);
        if (fd >= 0) close(fd);
        return fd >= 0;
      },
      15000);
}

// The Core and the echo server run side by side and are measured in alternating rounds, so that
// a change in the machine's load during the run weighs on both alike.
std::pair<SocketResult, SocketResult> socket_round_trips(const Config& c) {
  const fs::path events = c.work / "ipc.events";
  truncate_file(events);
  const pid_t core = start_core(c, events, "stay", c.work / "ipc-core.err");
  const std::string echo_path = (c.work / "echo.sock").string();
  spawn({fs::read_symlink("/proc/self/exe").string(), "echo-server", echo_path}, {},
        c.work / "echo.err");
  SocketResult core_r, echo_r;
  if (core_ready(events, 1) && socket_up(echo_path)) {
    for (int round = 0; round < c.rounds; ++round) {
      measure_socket(c, CORE_SOCKET, c.pings / c.rounds, c.rate_seconds / c.rounds, core_r);
      measure_socket(c, echo_path, c.pings / c.rounds, c.rate_seconds / c.rounds, echo_r);
    }
  } else {
    note("a socket did not come up");
  }
  stop(core);
  return {core_r, echo_r};
}

struct Snapshot {
  double rss_kib = NaN;
  double pss_kib = NaN;
  int threads = 0;
  long long cpu_ticks = 0;  // utime + stime
  long long switches = 0;   // voluntary + involuntary, all threads
  long long run_ns = 0;     // time on CPU, all threads (schedstat, ns resolution)
};

Snapshot snapshot(pid_t pid) {
  Snapshot s;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::ifstream status(proc / "status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> s.rss_kib;
    if (key == "Threads:") status >> s.threads;
  }
  std::ifstream rollup(proc / "smaps_rollup");
  while (rollup >> key) {
    if (key == "Pss:") {
      rollup >> s.pss_kib;
      break;
    }
  }
  std::ifstream stat_file(proc / "stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
  const auto close_paren = stat.rfind(')');
  if (close_paren != std::string::npos) {
    std::istringstream fields(stat.substr(close_paren + 2));
    std::string field;
    for (int i = 0; i < 13 && fields >> field; ++i) {
      if (i == 11 || i == 12) s.cpu_ticks += std::stoll(field);
    }
  }
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
    std::ifstream sched(task.path() / "schedstat");
    long long run = 0;
    if (sched >> run) s.run_ns += run;
    std::ifstream ts(task.path() / "status");
    while (ts >> key) {
      long long v = 0;
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        ts >> v;
        s.switches += v;
      }
    }
  }
  return s;
}

struct Footprint {
  double rss_kib = NaN;
  double pss_kib = NaN;
  int threads = 0;
  double cpu_ms = NaN;
  double run_ms = NaN;
  long long wakeups = -1;
};

// The three supervisors idle side by side, each with a Command that stays up.
std::map<std::string, Footprint> footprint(const Config& c) {
  std::map<std::string, std::pair<pid_t, fs::path>> sup;
  {
    const fs::path events = c.work / "fp-core.events";
    truncate_file(events);
    sup["core"] = {start_core(c, events, "stay", c.work / "fp-core.err"), events};
  }
  for (const auto& [name, program] : {std::pair{"s6", c.s6}, std::pair{"runsv", c.runsv}}) {
    if (program.empty()) continue;
    const fs::path dir = make_service_dir(c, std::string("fp-") + name);
    const fs::path events = c.work / (std::string("fp-") + name + ".events");
    truncate_file(events);
    sup[name] = {
        spawn({program, dir.string()}, {"BENCH_EVENTS=" + events.string(), "BENCH_MODE=stay"},
              c.work / (std::string("fp-") + name + ".err")),
        events};
  }
  for (auto& [name, s] : sup) {
    if (!wait_for([&] { return starts(read_events(s.second)) >= 1; }, 10000)) {
      note(name + ": the Command did not start");
    }
  }
  sleep_ms(2000);  // settle; the Core's first sweep came at its start, the next is 30 s later
  std::map<std::string, Snapshot> a, b, end;
  for (auto& [name, s] : sup)
    a[name] = snapshot(s.first);
  const int window = std::min(c.window, c.idle);
  sleep_ms(window * 1000L);
  for (auto& [name, s] : sup)
    b[name] = snapshot(s.first);
  sleep_ms((c.idle - window) * 1000L);
  for (auto& [name, s] : sup)
    end[name] = snapshot(s.first);
  kill_all();

  const double tick_ms = 1000.0 / sysconf(_SC_CLK_TCK);
  std::map<std::string, Footprint> out;
  for (auto& [name, s] : sup) {
    out[name] = {end[name].rss_kib,
                 end[name].pss_kib,
                 end[name].threads,
                 (end[name].cpu_ticks - a[name].cpu_ticks) * tick_ms,
                 (end[name].run_ns - a[name].run_ns) / 1e6,
                 b[name].switches - a[name].switches};
  }
  return out;
}

// Time from the OK reply to APPLY_UPDATE to the exec of the new Command, in ms.
std::vector<double> update_latency(const Config& c) {
  const fs::path events = c.work / "update.events";
  truncate_file(events);
  const pid_t core = start_core(c, events, "stay", c.work / "update-core.err");
  std::vector<double> out;
  if (!core_ready(events, 1)) {
    note("the Core did not come up for the update benchmark");
    stop(core);
    return out;
  }
  for (int i = 0; i < c.updates; ++i) {
    const fs::path staged = c.work / ("staged-command-" + std::to_string(i));
    fs::copy_file(c.command, staged, fs::copy_options::overwrite_existing);
    fs::permissions(staged, fs::perms(0755));
    const std::size_t before = starts(read_events(events));
    const int fd = connect_unix(CORE_SOCKET);
    const auto reply =
        round_trip(fd, "{\"type\":\"APPLY_UPDATE\",\"path\":\"" + staged.string() + "\"}\n");
    const long long replied = now_ns();
    close(fd);
    if (!reply || reply->find("\"OK\"") == std::string::npos) {
      note("APPLY_UPDATE was not accepted: " + reply.value_or("(no reply)"));
      break;
    }
    if (!wait_for([&] { return starts(read_events(events)) > before; }, 10000)) {
      note("no new Command within 10 s of APPLY_UPDATE");
      break;
    }
    auto ev = read_events(events);
    long long exec_ns = 0;
    for (const auto& e : ev) {
      if (e.kind == 'S') exec_ns = e.ns;
    }
    out.push_back((exec_ns - replied) / 1e6);
  }
  stop(core);
  return out;
}

struct LogResult {
  double info_real = NaN, info_cpu = NaN, filtered_real = NaN, raw_real = NaN;
};

LogResult log_cost(const Config& c) {
  const fs::path out = c.work / "log-bench.json";
  const pid_t pid =
      spawn({c.log_bench.string(), "--benchmark_out=" + out.string(), "--benchmark_out_format=json",
             fmt::format("--benchmark_min_time={}", c.log_min_time)},
            {}, c.work / "log-bench.err");
  int status = 0;
  waitpid(pid, &status, 0);
  LogResult r;
  try {
    std::ifstream in(out);
    const auto doc = nlohmann::json::parse(in);
    for (const auto& b : doc.at("benchmarks")) {
      const std::string name = b.at("name");
      const double real = b.at("real_time"), cpu = b.at("cpu_time");
      if (name == "BM_info_event") r.info_real = real, r.info_cpu = cpu;
      if (name == "BM_filtered_debug_event") r.filtered_real = real;
      if (name == "BM_raw_write_devnull") r.raw_real = real;
    }
  } catch (const std::exception& e) {
    note(std::string("bench-log output unreadable: ") + e.what());
  }
  return r;
}

// ---- the table --------------------------------------------------------------------------------

// A duration given in ms, in the unit that suits it.
std::string dur(double ms) {
  if (std::isnan(ms)) return "—";
  if (ms >= 1000) return fmt::format("{:.3f} s", ms / 1000);
  if (ms >= 1) return fmt::format("{:.2f} ms", ms);
  if (ms >= 0.001) return fmt::format("{:.1f} µs", ms * 1000);
  return fmt::format("{:.0f} ns", ms * 1e6);
}

std::string spread(const Stats& s) {
  if (s.n == 0) return "—";
  return fmt::format("{} (p10 {}, p90 {}, max {}; n={})", dur(s.median), dur(s.p10), dur(s.p90),
                     dur(s.max), s.n);
}

std::string ratio(double a, double b) {
  if (std::isnan(a) || std::isnan(b) || b == 0) return "—";
  const double r = a / b;
  return r >= 100   ? fmt::format("{:.0f}×", r)
         : r >= 0.1 ? fmt::format("{:.2f}×", r)
                    : fmt::format("{:.4f}×", r);
}

std::string met(bool ok, bool known) {
  return known ? (ok ? "yes" : "**no**") : "—";
}

// utime+stime come in clock ticks (10 ms); schedstat's on-CPU time in ns.
std::string cpu_text(const Footprint& f) {
  if (std::isnan(f.cpu_ms)) return "—";
  return fmt::format("{:.0f} ms ({})", f.cpu_ms, dur(f.run_ms));
}

std::string mib(double kib) {
  return std::isnan(kib) ? "—" : fmt::format("{:.2f} MiB", kib / 1024);
}

void row(const std::vector<std::string>& cells) {
  std::string line = "|";
  for (const auto& cell : cells)
    line += " " + cell + " |";
  std::puts(line.c_str());
}

int run(const Config& c) {
  if (getpid() != 1) {
    note("must run as PID 1 of a private PID namespace (use bench/run.sh)");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  fs::create_directories(c.work);

  if (c.only == "respawn-core") {
    CoreRespawn r;
    for (int i = 0; i < c.samples && respawn_core(c, c.quick_uptime_ms, r); ++i) {
    }
    std::printf("total %s\ndetected %s\ndecided %s\nspawned %s\n", spread(stats(r.total)).c_str(),
                spread(stats(r.detected)).c_str(), spread(stats(r.decided)).c_str(),
                spread(stats(r.spawned)).c_str());
    return 0;
  }
  note("respawn: tessarine-core, alternating with the floor");
  CoreRespawn core_r, at_start_r;
  std::vector<double> floor_v;
  for (int i = 0; i < c.samples && respawn_core(c, c.quick_uptime_ms, core_r); ++i) {
    exec_floor(c, floor_v);  // alternating, so that both see the same load
  }
  for (int i = 0; i < c.samples && respawn_core(c, 0, at_start_r); ++i) {
  }
  const Stats floor = stats(floor_v);
  const Stats core_respawn = stats(core_r.total);
  const Stats core_at_start = stats(at_start_r.total);
  note("respawn: s6-supervise, runsv (quick crash, then a crash after the 1 s throttle)");
  const Stats s6_quick = stats(respawn_peer(c, c.s6, "s6-quick", c.quick_uptime_ms));
  const Stats runsv_quick = stats(respawn_peer(c, c.runsv, "runsv-quick", c.quick_uptime_ms));
  const Stats s6_late = stats(respawn_peer(c, c.s6, "s6-late", c.peer_uptime_ms));
  const Stats runsv_late = stats(respawn_peer(c, c.runsv, "runsv-late", c.peer_uptime_ms));
  note("control socket: tessarine-core, echo server");
  const auto [core_sock_raw, echo_sock_raw] = socket_round_trips(c);
  const Stats core_one = stats(core_sock_raw.one), echo_one = stats(echo_sock_raw.one);
  const double core_rps = stats(core_sock_raw.rps).median;
  const double echo_rps = stats(echo_sock_raw.rps).median;
  note("update");
  const Stats update = stats(update_latency(c));
  note(fmt::format("footprint: {} s idle", c.idle));
  auto fp = footprint(c);
  note("logging");
  const LogResult lg = log_cost(c);

  row({"Measurement", "tessarine-core", "s6-supervise", "runsv", "echo server / floor", "core ÷ s6",
       "core ÷ runsv", "core ÷ baseline", "Target", "Met"});
  row({"---", "---", "---", "---", "---", "---", "---", "---", "---", "---"});
  row({fmt::format("Respawn: exit → next exec after a quick crash ({} ms uptime), median",
                   c.quick_uptime_ms),
       spread(core_respawn), spread(s6_quick), spread(runsv_quick),
       "waitpid + posix_spawn loop: " + spread(floor), ratio(core_respawn.median, s6_quick.median),
       ratio(core_respawn.median, runsv_quick.median), ratio(core_respawn.median, floor.median),
       "< 2 ms", met(core_respawn.median<2, core_respawn.n> 0)});
  row({"… the Core's share, medians (from its log-line timestamps)",
       fmt::format("exit → crash logged {}; → spawn logged {}; → exec {}",
                   dur(stats(core_r.detected).median), dur(stats(core_r.decided).median),
                   dur(stats(core_r.spawned).median)),
       "", "", "", "", "", "", "", ""});
  row({fmt::format("Respawn after a crash at {} ms uptime (past runsv's 1 s minimum), median",
                   c.peer_uptime_ms),
       "same path as above", spread(s6_late), spread(runsv_late), "",
       ratio(core_respawn.median, s6_late.median), ratio(core_respawn.median, runsv_late.median),
       "", "", ""});
  row({"Respawn after a crash right at the Core's start (meets its first 30 s sweep)",
       spread(core_at_start), "", "", "", "", "", ratio(core_at_start.median, floor.median), "",
       ""});
  row({"Control round trip, one connection (PING → PONG / echo), median",
       dur(core_one.median / 1e3), "", "", dur(echo_one.median / 1e3), "", "",
       ratio(core_one.median, echo_one.median), "≤ 1.5× echo",
       met(core_one.median <= 1.5 * echo_one.median, core_one.n > 0)});
  row({"Control round trip, one connection, p99", dur(core_one.p99 / 1e3), "", "",
       dur(echo_one.p99 / 1e3), "", "", ratio(core_one.p99, echo_one.p99), "", ""});
  row({fmt::format("Control requests per second, {} concurrent clients", c.clients),
       fmt::format("{:.0f}/s", core_rps), "", "", fmt::format("{:.0f}/s", echo_rps), "", "",
       ratio(core_rps, echo_rps), "≥ 0.5× echo",
       met(core_rps >= 0.5 * echo_rps, !std::isnan(core_rps))});
  auto fpv = [&](const char* who, auto get) -> std::string {
    auto it = fp.find(who);
    return it == fp.end() ? "—" : get(it->second);
  };
  auto fpd = [&](const char* who, auto get) -> double {
    auto it = fp.find(who);
    return it == fp.end() ? NaN : static_cast<double>(get(it->second));
  };
  auto rss = [](const Footprint& f) { return f.rss_kib; };
  auto threads = [](const Footprint& f) { return f.threads; };
  auto cpu = [](const Footprint& f) { return f.run_ms; };
  auto wake = [](const Footprint& f) { return f.wakeups; };
  row({"Resident memory (VmRSS) while supervising",
       fpv("core", [](auto& f) { return mib(f.rss_kib); }),
       fpv("s6", [](auto& f) { return mib(f.rss_kib); }),
       fpv("runsv", [](auto& f) { return mib(f.rss_kib); }), "",
       ratio(fpd("core", rss), fpd("s6", rss)), ratio(fpd("core", rss), fpd("runsv", rss)), "",
       "< 4 MiB", met(fpd("core", rss) < 4096, !std::isnan(fpd("core", rss)))});
  auto pss = [](const Footprint& f) { return f.pss_kib; };
  row({"… of which its own share (Pss: shared library pages divided among their users)",
       fpv("core", [](auto& f) { return mib(f.pss_kib); }),
       fpv("s6", [](auto& f) { return mib(f.pss_kib); }),
       fpv("runsv", [](auto& f) { return mib(f.pss_kib); }), "",
       ratio(fpd("core", pss), fpd("s6", pss)), ratio(fpd("core", pss), fpd("runsv", pss)), "", "",
       ""});
  row({"Threads", fpv("core", [](auto& f) { return std::to_string(f.threads); }),
       fpv("s6", [](auto& f) { return std::to_string(f.threads); }),
       fpv("runsv", [](auto& f) { return std::to_string(f.threads); }), "",
       ratio(fpd("core", threads), fpd("s6", threads)),
       ratio(fpd("core", threads), fpd("runsv", threads)), "", "", ""});
  row({fmt::format("CPU time over {} s idle: utime+stime (on-CPU time from schedstat)", c.idle),
       fpv("core", [](auto& f) { return cpu_text(f); }),
       fpv("s6", [](auto& f) { return cpu_text(f); }),
       fpv("runsv", [](auto& f) { return cpu_text(f); }), "",
       ratio(fpd("core", cpu), fpd("s6", cpu)), ratio(fpd("core", cpu), fpd("runsv", cpu)), "", "",
       ""});
  row({fmt::format("Context switches (all threads) in {} s between two sweeps",
                   std::min(c.window, c.idle)),
       fpv("core", [](auto& f) { return std::to_string(f.wakeups); }),
       fpv("s6", [](auto& f) { return std::to_string(f.wakeups); }),
       fpv("runsv", [](auto& f) { return std::to_string(f.wakeups); }), "", "", "", "", "0",
       met(fpd("core", wake) == 0, fpd("core", wake) >= 0)});
  row({"Update: APPLY_UPDATE reply → exec of the new Command, median", spread(update), "", "", "",
       "", "", "", "< 10 ms", met(update.median<10, update.n> 0)});
  row({"Logging: one INFO event on the caller's thread (text copy → /dev/null), real time",
       fmt::format("{} (cpu {})", dur(lg.info_real / 1e6), dur(lg.info_cpu / 1e6)), "", "",
       fmt::format("write(2) of the line: {}", dur(lg.raw_real / 1e6)), "", "",
       ratio(lg.info_real, lg.raw_real), "< 5 µs",
       met(lg.info_real < 5000, !std::isnan(lg.info_real))});
  row({"Logging: one DEBUG event dropped by the filter", dur(lg.filtered_real / 1e6), "", "", "",
       "", "", "", "", ""});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "echo-server") == 0) return echo_server(argv[2]);
  Config c;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--install")
      c.install = value;
    else if (key == "--work")
      c.work = value;
    else if (key == "--command")
      c.command = value;
    else if (key == "--log-bench")
      c.log_bench = value;
    else if (key == "--s6")
      c.s6 = value;
    else if (key == "--runsv")
      c.runsv = value;
    else if (key == "--samples")
      c.samples = std::stoi(value);
    else if (key == "--pings")
      c.pings = std::stoi(value);
    else if (key == "--clients")
      c.clients = std::stoi(value);
    else if (key == "--rate-seconds")
      c.rate_seconds = std::stod(value);
    else if (key == "--rounds")
      c.rounds = std::stoi(value);
    else if (key == "--updates")
      c.updates = std::stoi(value);
    else if (key == "--idle")
      c.idle = std::stoi(value);
    else if (key == "--window")
      c.window = std::stoi(value);
    else if (key == "--log-min-time")
      c.log_min_time = std::stod(value);
    else if (key == "--core-uptime-ms")
      c.quick_uptime_ms = std::stoi(value);
    else if (key == "--only")
      c.only = value;
    else {
      note("unknown option " + key);
      return 2;
    }
  }
  if (c.install.empty() || c.work.empty() || c.command.empty() || c.log_bench.empty()) {
    note(
        "usage: bench-driver --install DIR --work DIR --command FILE --log-bench FILE "
        "[--s6 PATH] [--runsv PATH] [--samples N] [--idle S] ...");
    return 2;
  }
  return run(c);
}
