// Control round trips: PING → PONG on one connection, timed one by one, then requests per second
// from one connection and from many clients on their own connections. The baseline is the echo
// server below, a blocking thread per connection doing read then write: the least any server can do
// per request. The two servers are measured in alternating rounds so that a change in the machine's
// load hits both.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "measurements.hpp"

namespace bench {

namespace {

struct SocketResult {
  std::vector<double> one;       // one connection, µs per round trip
  std::vector<double> rps_one;   // requests per second on one connection, per round
  std::vector<double> rps_many;  // requests per second with `clients` connections, per round
};

const std::string PING = "{\"type\":\"PING\"}\n";

// Requests per second of `clients` connections, each sending its next request as soon as its
// reply is in, for `seconds`.
double request_rate(const std::string& path, int clients, double seconds) {
  std::atomic<bool> stop_flag{false};
  std::atomic<long long> total{0};
  std::latch ready(clients), go(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&] {
      const int cfd = connect_unix(path);
      ready.count_down();
      go.wait();
      long long count = 0;
      while (cfd >= 0 && !stop_flag.load(std::memory_order_relaxed)) {
        if (!round_trip(cfd, PING)) break;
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
  return total / ((now_ns() - t0) / 1e9);
}

// One round against one server: `pings` round trips on one connection, timed one by one, then
// the request rate of one connection and of `clients` connections, for `seconds` each.
void measure_socket(const Config& c, const std::string& path, int pings, double seconds,
                    SocketResult& r) {
  const int fd = connect_unix(path);
  if (fd < 0) return;
  for (int i = 0; i < 200; ++i)
    round_trip(fd, PING);
  for (int i = 0; i < pings; ++i) {
    const long long t0 = now_ns();
    if (!round_trip(fd, PING)) break;
    r.one.push_back((now_ns() - t0) / 1e3);
  }
  close(fd);
  r.rps_one.push_back(request_rate(path, 1, seconds));
  r.rps_many.push_back(request_rate(path, c.clients, seconds));
}

// The Core and the echo server run side by side, measured round by round in turn.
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

}  // namespace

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

std::vector<Row> measure_round_trip(const Config& c) {
  note("control socket: tessarine-core, echo server");
  const auto [core_raw, echo_raw] = socket_round_trips(c);
  const Stats core_one = stats(core_raw.one), echo_one = stats(echo_raw.one);
  const Target within_echo = {"≤ 1.3× echo", Bound::at_most, 1.3, Of::baseline};
  const Target rate_of_echo = {"≥ 0.8× echo", Bound::at_least, 0.8, Of::baseline};
  // Round trips are taken in µs; the table's durations are in ms.
  return {
      {.what = "Control round trip, one connection (PING → PONG / echo), median",
       .core = cell(Figure{Unit::ms, core_one.median / 1e3}),
       .baseline = cell(Figure{Unit::ms, echo_one.median / 1e3}),
       .vs_baseline = true,
       .target = within_echo},
      {.what = "Control round trip, one connection, p99",
       .core = cell(Figure{Unit::ms, core_one.p99 / 1e3}),
       .baseline = cell(Figure{Unit::ms, echo_one.p99 / 1e3}),
       .vs_baseline = true},
      {.what = "Control requests per second, one connection",
       .core = cell(Figure{Unit::per_sec, stats(core_raw.rps_one).median}),
       .baseline = cell(Figure{Unit::per_sec, stats(echo_raw.rps_one).median}),
       .vs_baseline = true,
       .target = rate_of_echo},
      {.what = fmt::format("Control requests per second, {} concurrent clients", c.clients),
       .core = cell(Figure{Unit::per_sec, stats(core_raw.rps_many).median}),
       .baseline = cell(Figure{Unit::per_sec, stats(echo_raw.rps_many).median}),
       .vs_baseline = true,
       .target = rate_of_echo},
  };
}

}  // namespace bench
