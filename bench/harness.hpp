// What every measurement of bench-driver shares: its settings, the clock, starting and reaping
// processes (the driver is PID 1 of its own namespace, so every process left over is its own),
// the Command's event file, a blocking Unix-socket client and the order statistics.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace bench {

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
  std::string sv;           // absolute path of runit's sv, empty when missing
  std::string s6_svstat;    // absolute path of s6-svstat, empty when missing
  std::string ctl;          // tessarine-ctl, installed beside the Core; empty when missing
  int samples = 50;         // measured crashes per supervisor
  int pings = 20000;        // round trips on one connection
  int clients = 16;         // concurrent clients for throughput
  double rate_seconds = 5;  // in all, split over the rounds
  int rounds = 5;
  int updates = 20;
  int client_runs = 200;  // runs of each control client and status tool
  int idle = 60;          // seconds of idle CPU accounting
  int window = 20;        // seconds of the wake-up window (kept between two 30 s sweeps)
  double log_min_time = 1;
  std::string only;           // run only this measurement (respawn-core, ...) and print its figures
  int peer_uptime_ms = 1100;  // a crash after this uptime is past runsv's 1 s throttle
  int quick_uptime_ms = 300;  // a quick crash: past the sweep that the Core runs at its start
};

// ---- time -------------------------------------------------------------------------------------

long long now_ns();  // monotonic
void sleep_ms(long ms);
// Polls `done` every millisecond; false when it still is not done after `timeout_ms`.
bool wait_for(const std::function<bool()>& done, long timeout_ms);
// A progress or trouble line on standard error, so that standard output holds only the table.
void note(const std::string& text);

// ---- processes --------------------------------------------------------------------------------

// Starts `argv` with the driver's environment plus `extra` (KEY=VALUE, overriding), standard
// output on /dev/null and standard error appended to `err`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
            const fs::path& err);
// Kills every other process of the namespace and reaps them all.
void kill_all();
// SIGTERM, then up to 10 s for the exit; then everything left is killed.
void stop(pid_t pid);

// The installed Core as `tessarine-core -m svc`, its Command writing to `events` in `mode` (see
// command.cpp) and crashing after `uptime_ms`; its text copy goes to `err`.
pid_t start_core(const Config& c, const fs::path& events, const char* mode, const fs::path& err,
                 int uptime_ms = 0);
// True once the Command has started `want_starts` times and the Core's socket accepts.
bool core_ready(const fs::path& events, std::size_t want_starts);
// A fresh service directory `name` for s6-supervise or runsv, with the Command as its `run`.
fs::path make_service_dir(const Config& c, const std::string& name);

// ---- the Command's event file -----------------------------------------------------------------

struct Event {
  char kind;     // 'S' start, 'X' crash
  long long ns;  // monotonic
  long long wall;
};

std::vector<Event> read_events(const fs::path& path);
std::size_t starts(const std::vector<Event>& events);
// Each crash paired with the next start: exit-to-exec latencies in ms.
std::vector<double> respawn_latencies(const std::vector<Event>& events);
void truncate_file(const fs::path& path);

// ---- sockets ----------------------------------------------------------------------------------

// A connected stream socket, or -1.
int connect_unix(const std::string& path);
bool write_all(int fd, const char* data, std::size_t size);
// One request line out, one reply line back (the reply is one read in practice).
std::optional<std::string> round_trip(int fd, const std::string& request);
// True once `path` accepts a connection, within 15 s.
bool socket_up(const std::string& path);
// One connection attempt, closed at once.
bool accepts(const std::string& path);

// ---- statistics -------------------------------------------------------------------------------

struct Stats {
  std::size_t n = 0;
  double median = NaN, p10 = NaN, p90 = NaN, p99 = NaN, min = NaN, max = NaN;
};

Stats stats(std::vector<double> v);

}  // namespace bench
