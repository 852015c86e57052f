// The real Core under load, hostile clients and faults of the machine, in its namespace.
// Load: many concurrent connections, pipelined requests, slow, vanishing, silent, oversized and
// garbage-sending clients, while a well-behaved client keeps pinging; afterwards the Core's
// descriptors are back at their baseline and its memory has stayed bounded. Faults: a full or
// read-only state directory, no pgrep, an unrunnable Command, a Command that ignores SIGTERM,
// and a directory in the socket's place. Each test prints its figures.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string PING = "{\"type\":\"PING\"}\n";
const std::string PONG = "{\"type\":\"PONG\"}";
const fs::path STATE_DIR = "/var/lib/tessarine";

// How much the Core's resident memory may grow over one load test, in MiB: freed memory stays
// in ASan's quarantine (up to 256 MiB), and TSan keeps shadow and history per thread and lock.
#if defined(__SANITIZE_ADDRESS__)
constexpr long RSS_GROWTH_BOUND_MIB = 320;
#elif defined(__SANITIZE_THREAD__)
constexpr long RSS_GROWTH_BOUND_MIB = 256;
#else
constexpr long RSS_GROWTH_BOUND_MIB = 64;
#endif

// ---- The Core's resources ------------------------------------------------------------------

std::size_t open_fds(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM), or 0.
long status_kib(pid_t pid, const std::string& field) {
  const auto text = e2e::read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
  const auto at = text.find(field + ":");
  if (at == std::string::npos) return 0;
  return std::strtol(text.c_str() + at + field.size() + 1, nullptr, 10);
}

// ---- Clients ----------------------------------------------------------------------------------

// A raw connection to the control socket (blocking unless asked otherwise).
class Client {
 public:
  Client() = default;
  Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Client& operator=(Client&& other) noexcept {
    close();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Client() { close(); }

  bool connect(bool nonblocking = false) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd_ < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", e2e::SOCKET_PATH.c_str());
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
      if (errno != EAGAIN && errno != EINTR) break;
      std::this_thread::sleep_for(1ms);  // the backlog is full: the Core is behind on accepts
    }
    close();
    return false;
  }
  // Everything, or false when the peer is gone.
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // As much as the socket takes now; the number of bytes, or -1 when the peer is gone.
  ssize_t send_some(std::string_view bytes) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return n;
  }
  // One line without its line feed; nullopt on timeout or when the peer closed.
  std::optional<std::string> read_line(e2e::Millis timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<e2e::Millis>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // True once the peer has closed the connection (end of input or reset), within `timeout`.
  bool closed_by_peer(e2e::Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// The well-behaved client: a PING every 20 ms on a connection it keeps, and every tenth one on
// a fresh connection, each answered within 10 s or counted as lost.
class Prober {
 public:
  void start() {
    if (!persistent_.connect()) ++lost_;
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~Prober() { stop(); }

  int answered() const { return answered_; }
  int lost() const { return lost_; }
  double worst_ms() const { return worst_us_ / 1000.0; }
  double worst_fresh_ms() const { return worst_fresh_us_ / 1000.0; }

 private:
  void run() {
    for (int i = 0; !stop_; ++i) {
      const auto begin = Clock::now();
      std::optional<std::string> reply;
      const bool fresh = i % 10 == 9;
      if (fresh) {
        reply = e2e::request("{\"type\":\"PING\"}", e2e::SOCKET_PATH, 10s);
      } else if (persistent_.send_all(PING)) {
        reply = persistent_.read_line(10s);
      }
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin);
      if (reply == PONG) {
        ++answered_;
        auto& worst = fresh ? worst_fresh_us_ : worst_us_;
        worst = std::max<long long>(worst, us.count());
      } else {
        ++lost_;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  Client persistent_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> lost_{0};
  std::atomic<long long> worst_us_{0};
  std::atomic<long long> worst_fresh_us_{0};
};

// ---- A running Core with its Command --------------------------------------------------------

void raise_fd_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 8192);
  limit.rlim_max = std::max(limit.rlim_max, limit.rlim_cur);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);
}

// Starts the Core as the service manager would (descriptor limit 1024, systemd's default soft
// limit) and waits until its Command runs and its socket answers.
void start_core(e2e::Core& core, const e2e::Install& inst, const std::vector<std::string>& env = {},
                bool expect_socket = true) {
  e2e::StartOptions options;
  options.exe = "/usr/bin/prlimit";
  ASSERT_TRUE(core.start({"--nofile=1024:1024", inst.core().string(), "-m", "svc"}, env, options));
  ASSERT_TRUE(e2e::wait_until([&] { return !inst.starts().empty(); }, 15s))
      << "the Command was not started";
  if (expect_socket) {
    ASSERT_TRUE(e2e::wait_until([] { return e2e::request("{\"type\":\"PING\"}") == PONG; }, 15s))
        << "the control socket does not answer";
  }
}

// Runs `load` against a running Core while the prober pings; then checks that every PING was
// answered, that the Core's descriptors come back to their count before the load, that its
// memory stayed bounded and that its Command was never disturbed; and prints the figures.
void under_load(const std::string& name, const std::function<void(pid_t core)>& load) {
  e2e::in_namespace(
      [&] {
        raise_fd_limit();
        const auto inst = e2e::install(true, "v1");
        e2e::Core core;
        start_core(core, inst);
        const pid_t pid = core.pid();

        Prober prober;
        prober.start();
        ASSERT_TRUE(e2e::wait_until([&] { return prober.answered() > 0; }));
        // The count with the prober's connection open and nothing else going on.
        std::size_t baseline = 0;
        ASSERT_TRUE(e2e::wait_until([&] {
          baseline = open_fds(pid);
          std::this_thread::sleep_for(100ms);
          return open_fds(pid) == baseline;
        }));
        const long rss_before = status_kib(pid, "VmRSS");

        const auto begin = Clock::now();
        load(pid);
        const auto took = std::chrono::duration_cast<e2e::Millis>(Clock::now() - begin);

        std::size_t after = 0;
        const bool back = e2e::wait_until(
            [&] {
              after = open_fds(pid);
              return after == baseline;
            },
            20s);
        prober.stop();
        const long rss_after = status_kib(pid, "VmRSS");
        const long hwm = status_kib(pid, "VmHWM");

        std::printf(
            "[reliability] %s: load %lld ms; PINGs answered %d, lost %d, worst %.1f ms (fresh "
            "connection %.1f ms); Core fds %zu before, %zu after; RSS %ld KiB before, %ld KiB "
            "after, peak %ld KiB\n",
            name.c_str(), static_cast<long long>(took.count()), prober.answered(), prober.lost(),
            prober.worst_ms(), prober.worst_fresh_ms(), baseline, after, rss_before, rss_after,
            hwm);
        std::fflush(stdout);

        EXPECT_TRUE(core.running()) << "the Core died";
        EXPECT_EQ(prober.lost(), 0) << "PINGs of the well-behaved client went unanswered";
        EXPECT_GT(prober.answered(), 0);
        EXPECT_TRUE(back) << "descriptors leaked: " << baseline << " before, " << after << " after";
        EXPECT_LE(rss_after - rss_before, RSS_GROWTH_BOUND_MIB * 1024) << "the Core's memory grew";
        // A sanitizer build of the Core reports on its standard error.
        EXPECT_EQ(core.err().find("Sanitizer"), std::string::npos) << core.err();
        EXPECT_EQ(inst.starts().size(), 1u) << "the Command was restarted";
        EXPECT_EQ(e2e::count_log("[CORE] Command crashed"), 0u);
      },
      300s);
}

std::string random_bytes(std::mt19937& rng, std::size_t n) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(n, '\0');
  for (auto& c : out)
    c = static_cast<char>(byte(rng));
  return out;
}

}  // namespace

// ---- Load and hostile clients -------------------------------------------------------------------

// Five hundred: just under the Core's limit of 512 connections at once, leaving room for the
// prober's own (beyond the limit new connections are closed at once; see robustness_test).
TEST(Load, FiveHundredConcurrentConnectionsAreAllAnsweredAndAllReleased) {
  under_load("500 concurrent connections", [](pid_t core) {
    constexpr int N = 500;
    std::vector<Client> clients(N);
    int connected = 0;
    for (auto& c : clients)
      connected += c.connect() ? 1 : 0;
    ASSERT_EQ(connected, N);
    for (auto& c : clients)
      ASSERT_TRUE(c.send_all(PING));
    int answered = 0;
    for (auto& c : clients)
      answered += c.read_line(20s) == PONG ? 1 : 0;
    const std::size_t held = open_fds(core);
    std::printf("[reliability] connections held at once: %d answered of %d; Core fds %zu\n",
                answered, N, held);
    EXPECT_EQ(answered, N);
    EXPECT_GE(held, static_cast<std::size_t>(N));
    // A second round on the same connections: every handler is still alive.
    for (auto& c : clients)
      ASSERT_TRUE(c.send_all("{\"type\":\"STATUS\"}\n"));
    answered = 0;
    for (auto& c : clients)
      answered += c.read_line(20s) == "{\"type\":\"STATUS\",\"version\":\"\"}" ? 1 : 0;
    EXPECT_EQ(answered, N);
  });
}

TEST(Load, AHundredThousandPipelinedRequestsGetAsManyRepliesInOrder) {
  under_load("100000 pipelined requests", [](pid_t) {
    constexpr int N = 100000;
    Client client;
    ASSERT_TRUE(client.connect());
    std::thread writer([&] {
      std::string batch;
      for (int i = 0; i < N; ++i) {
        batch += i % 2 == 0 ? PING : "{\"type\":\"STATUS\"}\n";
        if (batch.size() > 60000 || i == N - 1) {
          if (!client.send_all(batch)) return;
          batch.clear();
        }
      }
    });
    int in_order = 0;
    const auto begin = Clock::now();
    for (int i = 0; i < N; ++i) {
      const auto line = client.read_line(30s);
      if (!line) break;
      const bool expected =
          i % 2 == 0 ? *line == PONG : line->rfind("{\"type\":\"STATUS\"", 0) == 0;
      in_order += expected ? 1 : 0;
    }
    writer.join();
    const auto ms = std::chrono::duration_cast<e2e::Millis>(Clock::now() - begin).count();
    std::printf("[reliability] pipelined: %d of %d replies in order in %lld ms\n", in_order, N,
                static_cast<long long>(ms));
    EXPECT_EQ(in_order, N);
  });
}

TEST(Load, SlowVanishingAndSilentClientsDoNotHoldUpOthers) {
  under_load("one-byte, mid-line and never-reading clients", [](pid_t core) {
    // Fifty clients that send their two requests one byte at a time, interleaved.
    {
      constexpr int N = 50;
      const std::string requests = PING + "{\"type\":\"STATUS\"}\r\n";
      std::vector<Client> clients(N);
      for (auto& c : clients)
        ASSERT_TRUE(c.connect());
      for (std::size_t i = 0; i < requests.size(); ++i) {
        for (auto& c : clients)
          ASSERT_TRUE(c.send_all(std::string_view(requests).substr(i, 1)));
        std::this_thread::sleep_for(2ms);
      }
      int answered = 0;
      for (auto& c : clients)
        answered += (c.read_line() == PONG && c.read_line().has_value()) ? 1 : 0;
      EXPECT_EQ(answered, N) << "one-byte-at-a-time clients";
    }
    // Five hundred clients that close in the middle of a line.
    for (int i = 0; i < 500; ++i) {
      Client c;
      ASSERT_TRUE(c.connect());
      ASSERT_TRUE(c.send_all(i % 2 == 0 ? "{\"type\":\"PI" : "{\"type\":\"PING\"}\n{\"ty"));
    }
    // Twenty clients that pipeline requests until the Core stops reading, and never read.
    std::vector<Client> silent(20);
    std::string many;
    for (int i = 0; i < 4096; ++i)
      many += PING;
    std::size_t stuffed = 0;
    for (auto& c : silent) {
      ASSERT_TRUE(c.connect(true));
      for (int round = 0; round < 200; ++round) {
        const ssize_t n = c.send_some(many);
        if (n <= 0) break;
        stuffed += static_cast<std::size_t>(n);
      }
    }
    // The Core now holds twenty handlers blocked on their writes; the prober still gets its
    // answers meanwhile (checked at the end).
    std::this_thread::sleep_for(1s);
    std::printf("[reliability] never-reading clients: %zu request bytes accepted; Core fds %zu\n",
                stuffed, open_fds(core));
    silent.clear();
  });
}

TEST(Load, AMegabyteWithoutALineFeedAndGarbageAreSurvived) {
  under_load("megabyte lines and garbage", [](pid_t) {
    // Ten clients each sending one megabyte without a line feed.
    int closed_by_core = 0;
    const std::string megabyte(1 << 20, 'x');
    for (int i = 0; i < 10; ++i) {
      Client c;
      ASSERT_TRUE(c.connect());
      const bool all_sent = c.send_all(megabyte);
      if (!all_sent || c.closed_by_peer(2s)) ++closed_by_core;
    }
    std::printf("[reliability] megabyte lines: %d of 10 connections closed by the Core\n",
                closed_by_core);
    // Two hundred clients sending random bytes, line feeds and NULs included.
    std::mt19937 rng(20260323);
    int garbage_replies = 0;
    for (int i = 0; i < 200; ++i) {
      Client c;
      ASSERT_TRUE(c.connect());
      std::string junk = random_bytes(rng, 4096);
      if (i % 4 == 0) junk = "\x7f{\"type\":\n[1,2\n\"\\ud800\"\n{}\n[]\nnull\n" + junk;
      if (!c.send_all(junk)) continue;
      ::shutdown(c.fd(), SHUT_WR);
      while (c.read_line(2s))
        ++garbage_replies;
    }
    std::printf("[reliability] garbage: 200 clients, %d replies\n", garbage_replies);
    // Still a working server for an ordinary client afterwards.
    EXPECT_EQ(e2e::request("{\"type\":\"STATUS\"}"), "{\"type\":\"STATUS\",\"version\":\"\"}");
  });
}

// ---- Faults of the machine
// ------------------------------------------------------------------------

namespace {

// The last Command start, once one more than `before` has happened.
bool restarted_since(const e2e::Install& inst, std::size_t before, e2e::Millis timeout = 15s) {
  return e2e::wait_until([&] { return inst.starts().size() > before; }, timeout);
}

pid_t last_pid(const e2e::Install& inst) {
  const auto starts = inst.starts();
  return starts.empty() ? 0 : starts.back().value("pid", pid_t{0});
}

// True once the state file names the pid of the last Command started.
bool last_pid_saved(const e2e::Install& inst) {
  const auto text = e2e::read_file(e2e::STATE_FILE).value_or("");
  return text.find("\"command_pid\": " + std::to_string(last_pid(inst))) != std::string::npos;
}

// The time of the first log line whose message contains `text`, from its timestamp.
std::optional<std::chrono::system_clock::time_point> log_time(const std::string& text) {
  for (const auto& line : e2e::log_lines()) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    const auto message =
        j.value("fields", nlohmann::json::object()).value("message", std::string());
    if (message.find(text) == std::string::npos) continue;
    const auto stamp = j.value("timestamp", std::string());  // 2026-03-23T08:16:38.123456Z
    std::tm tm{};
    if (stamp.size() < 27 || ::strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr)
      return std::nullopt;
    const auto micros = std::stol(stamp.substr(20, 6));
    return std::chrono::system_clock::from_time_t(::timegm(&tm)) +
           std::chrono::microseconds(micros);
  }
  return std::nullopt;
}

// Fills the file system of `dir` until a write fails for want of space.
void fill_up(const fs::path& filler) {
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(4096, 'f');
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n <= 0) break;
  }
  ::close(fd);
}

}  // namespace

namespace {

// A state directory that stops taking writes while the Core runs: every save fails, the state
// file keeps the last record, and supervision goes on through a crash and a request.
struct StateDirectoryFault {
  const char* name;
  // Before the Core starts, in the namespace.
  std::function<void()> prepare = {};
  // Makes the directory refuse writes once the Core has saved its start.
  std::function<void()> inflict = {};
  // Gives the directory back (empty: the fault stays); the next save must then go through.
  std::function<void()> mend = {};
  // The saves fail at the write of their temporary file, which is left empty.
  bool fails_at_write = false;
};

void PrintTo(const StateDirectoryFault& fault, std::ostream* out) {
  *out << fault.name;
}

class StateDirectoryFaults : public testing::TestWithParam<StateDirectoryFault> {};

}  // namespace

TEST_P(StateDirectoryFaults, KeepThePreviousStateAndSupervisionGoesOn) {
  const auto& fault = GetParam();
  e2e::in_namespace([&] {
    if (fault.prepare) fault.prepare();
    if (HasFatalFailure()) return;
    const auto inst = e2e::install(true, "v1");
    e2e::Core core;
    start_core(core, inst);
    ASSERT_TRUE(e2e::wait_until([&] { return last_pid_saved(inst); }));
    const std::string saved = e2e::read_file(e2e::STATE_FILE).value();

    fault.inflict();
    if (HasFatalFailure()) return;
    // A crash saves three times, a CLEAR_DISTRESS request three more (and resets the crash
    // count, so that no restart delay builds up); none of them can be written.
    auto before = inst.starts().size();
    ASSERT_EQ(::kill(last_pid(inst), SIGKILL), 0);
    ASSERT_TRUE(restarted_since(inst, before)) << "supervision stopped after a crash";
    before = inst.starts().size();
    ASSERT_EQ(e2e::request("{\"type\":\"CLEAR_DISTRESS\"}"), "{\"type\":\"OK\"}");
    ASSERT_TRUE(restarted_since(inst, before)) << "supervision stopped after a request";
    EXPECT_EQ(e2e::read_file(e2e::STATE_FILE), saved) << "the previous state was not kept";
    if (fault.fails_at_write) {
      const fs::path tmp = STATE_DIR / "core-state.json.tmp";
      EXPECT_TRUE(fs::exists(tmp) && fs::file_size(tmp) == 0)
          << "the saves did not fail at their write";
    }
    EXPECT_TRUE(core.running());
    EXPECT_EQ(e2e::request("{\"type\":\"PING\"}"), PONG);
    if (!fault.mend) return;

    fault.mend();
    before = inst.starts().size();
    ASSERT_EQ(e2e::request("{\"type\":\"CLEAR_DISTRESS\"}"), "{\"type\":\"OK\"}");
    ASSERT_TRUE(restarted_since(inst, before));
    EXPECT_TRUE(e2e::wait_until([&] { return last_pid_saved(inst); }))
        << "the state file was not written again once it could be";
  });
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StateDirectoryFaults,
    testing::Values(
        // A tiny file system of its own for the state directory, filled up; with room again the
        // next save goes through.
        StateDirectoryFault{
            .name = "AFullFileSystem",
            .prepare = [] { ASSERT_EQ(e2e::mount_tmpfs(STATE_DIR, "size=64k"), ""); },
            .inflict = [] { fill_up(STATE_DIR / "filler"); },
            .mend = [] { fs::remove(STATE_DIR / "filler"); },
            .fails_at_write = true},
        StateDirectoryFault{.name = "TurnedReadOnly",
                            .inflict = [] { ASSERT_TRUE(e2e::remount_readonly(STATE_DIR)); }}),
    [](const testing::TestParamInfo<StateDirectoryFault>& info) { return info.param.name; });

// A Core that cannot record its start in a read-only state directory supervises all the same,
// from memory: the Command runs and the ERROR says why the file is behind.
TEST(Faults, AStateDirectoryReadOnlyAtStartStillRunsTheCommand) {
  e2e::in_namespace([] {
    const auto inst = e2e::install(true, "v1");
    ASSERT_TRUE(e2e::remount_readonly(STATE_DIR));
    e2e::Core core;
    ASSERT_TRUE(core.start({inst.core().native(), "-m", "svc"}));
    ASSERT_TRUE(e2e::wait_until([&] { return inst.starts().size() == 1; }, 5s)) << core.err();
    EXPECT_TRUE(core.wait_for_output(
        "[CORE] State could not be saved: Read-only file system (os error 30) — supervising with "
        "the state in memory"))
        << core.err();
    EXPECT_EQ(core.err().find("Supervisor error"), std::string::npos) << core.err();
    EXPECT_EQ(e2e::request("{\"type\":\"PING\"}"), PONG);
    EXPECT_TRUE(core.running());
  });
}

TEST(Faults, WithoutPgrepSweepsFindNothingAndNothingElseBreaks) {
  e2e::in_namespace([] {
    const auto inst = e2e::install(true, "v1");
    // The host's pgrep, which the Core runs by its path only, cannot be run here.
    e2e::write_file("/run/e2e/pgrep", "not a program\n", fs::perms(0644));
    ASSERT_TRUE(e2e::bind_file("/run/e2e/pgrep", "/usr/bin/pgrep"));
    e2e::Core core;
    start_core(core, inst, {"TESSARINE_LOG=debug"});
    EXPECT_TRUE(e2e::wait_for_log("[CORE] pgrep returned no results"));
    EXPECT_EQ(e2e::count_log("[CORE] Killed"), 0u);
    // Crash and respawn, and an update, all still work.
    auto before = inst.starts().size();
    ASSERT_EQ(::kill(last_pid(inst), SIGKILL), 0);
    ASSERT_TRUE(restarted_since(inst, before));
    e2e::install_fake(inst.dir / "upload", "v2");
    before = inst.starts().size();
    EXPECT_EQ(e2e::request(
                  nlohmann::json{{"type", "APPLY_UPDATE"}, {"path", (inst.dir / "upload").string()}}
                      .dump()),
              "{\"type\":\"OK\"}");
    ASSERT_TRUE(restarted_since(inst, before));
    EXPECT_EQ(inst.starts().back()["tag"], "v2");
    EXPECT_TRUE(core.running());
  });
}

// A pgrep that never answers holds a sweep for 5 seconds, no longer: it is killed with what it
// started, the pass logs one WARN and ends nothing, and the Core goes on to start its Command.
TEST(Faults, AHangingPgrepIsKilledAfterFiveSecondsAndTheCoreGoesOn) {
  e2e::in_namespace([] {
    const auto inst = e2e::install(true, "v1");
    e2e::write_file("/run/e2e/pgrep",
                    "#!/bin/sh\nsleep 60 &\necho $! >> /run/e2e/pgrep.sleepers\nwait\n",
                    fs::perms(0755));
    ASSERT_TRUE(e2e::bind_file("/run/e2e/pgrep", "/usr/bin/pgrep"));
    const auto begin = Clock::now();
    e2e::Core core;
    start_core(core, inst);
    const auto started = Clock::now() - begin;
    const std::string warning =
        "[CORE] pgrep did not answer within 5s — killed; trying again at the next pass";
    EXPECT_TRUE(e2e::wait_for_log(warning));
    EXPECT_GE(started, 5s) << "the Command started before the start-up sweep had ended";
    EXPECT_LT(started, 12s);
    // The start-up sweep's pgrep took its helper with it (PID 1 of the namespace reaps it).
    std::istringstream sleepers(e2e::read_file("/run/e2e/pgrep.sleepers").value_or(""));
    pid_t helper = -1;
    ASSERT_TRUE(sleepers >> helper);
    EXPECT_TRUE(e2e::wait_until([&] { return ::kill(helper, 0) != 0; }, 2s))
        << "pgrep's helper " << helper << " outlived it";
    EXPECT_EQ(e2e::count_log("[CORE] Killing orphan"), 0u);
    EXPECT_EQ(e2e::count_log("[CORE] Killed"), 0u);
    EXPECT_TRUE(core.running());
    std::printf("hanging pgrep: the Command started %lld ms after the Core\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(started).count()));
  });
}

TEST(Faults, AnUnrunnableCommandIsRetriedEveryFiveSecondsUntilItCanRun) {
  struct Case {
    std::string name;
    std::function<void(const e2e::Install&)> spoil;
  };
  const std::vector<Case> cases = {
      {"not executable",
       [](const e2e::Install& i) { fs::permissions(i.command(), fs::perms(0644)); }},
      {"not a program",
       [](const e2e::Install& i) {
         e2e::write_file(i.command(), "neither ELF nor script\n", fs::perms(0755));
       }},
  };
  for (const auto& c : cases) {
    e2e::in_namespace(
        [&] {
          const auto inst = e2e::install(true, "v1");
          c.spoil(inst);
          e2e::Core core;
          ASSERT_TRUE(core.start({"-m", "svc"}));
          ASSERT_TRUE(e2e::wait_for_log("[CORE] Failed to spawn Command", 15s, 2))
              << "no second attempt";
          // The two attempts, by the times of their log lines.
          std::vector<std::string> times;
          for (const auto& line : e2e::log_lines()) {
            const auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.value("fields", nlohmann::json::object())
                                         .value("message", std::string())
                                         .starts_with("[CORE] Failed to spawn Command"))
              times.push_back(j.value("timestamp", std::string()));
          }
          ASSERT_GE(times.size(), 2u);
          auto seconds_of = [](const std::string& t) {  // ...THH:MM:SS.ffffffZ
            return std::stod(t.substr(17, 9)) + 60 * std::stoi(t.substr(14, 2));
          };
          double gap = seconds_of(times[1]) - seconds_of(times[0]);
          if (gap < 0) gap += 3600;
          std::printf("[reliability] Command %s: spawn retried after %.2f s\n", c.name.c_str(),
                      gap);
          EXPECT_GE(gap, 4.5) << c.name << ": retried too soon";
          EXPECT_TRUE(inst.starts().empty());
          EXPECT_EQ(e2e::read_file(e2e::STATE_FILE).value_or("").find("\"command_pid\": 0,") !=
                        std::string::npos,
                    true)
              << "nothing is saved for a failed spawn";
          // Repaired on disk: the next retry starts it without a restart of the Core.
          e2e::install_fake(inst.command(), "v1");
          EXPECT_TRUE(restarted_since(inst, 0, 15s)) << c.name;
          EXPECT_TRUE(core.running());
        },
        60s);
  }
}

TEST(Faults, AnOrphanIgnoringSigtermIsKilledWithItsProcessGroupAfterHalfASecond) {
  e2e::in_namespace([] {
    const auto inst = e2e::install(true, "v1");
    // An orphan Command from an earlier install, leading a process group with one more member,
    // and deaf to SIGTERM.
    const fs::path orphan_dir = "/run/e2e/orphan";
    fs::create_directories(orphan_dir);
    e2e::install_fake(orphan_dir / "tessarine-command", "orphan");
    e2e::write_file(orphan_dir / "behaviour", "ignore_term=1\n");
    const pid_t leader = ::fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
      ::setpgid(0, 0);
      if (::fork() == 0) {  // the group member
        ::signal(SIGTERM, SIG_IGN);
        ::execl("/bin/sleep", "sleep", "600", nullptr);
        ::_exit(127);
      }
      const std::string exe = (orphan_dir / "tessarine-command").string();
      ::execl(exe.c_str(), exe.c_str(), "-m", "agentsvc", "--epoch", "1", nullptr);
      ::_exit(127);
    }
    ASSERT_TRUE(e2e::wait_until([&] {
      return e2e::read_file(orphan_dir / "starts.log").value_or("").find("orphan") !=
             std::string::npos;
    }));
    e2e::Core core;
    e2e::StartOptions options;
    options.exe = "/usr/bin/prlimit";
    ASSERT_TRUE(core.start({"--nofile=1024:1024", inst.core().string(), "-m", "svc"}, {}, options));

    int status = 0;
    const bool ended =
        e2e::wait_until([&] { return ::waitpid(leader, &status, WNOHANG) == leader; }, 15s);
    const auto died = std::chrono::system_clock::now();
    if (!ended) {
      ::kill(-leader, SIGKILL);
      (void)::waitpid(leader, &status, 0);
      std::string all;
      for (const auto& m : e2e::log_messages())
        all += "\n  " + m;
      FAIL() << "the orphan survived; the Core logged:" << all;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the orphan ended with " << e2e::describe_status(status);
    EXPECT_TRUE(e2e::wait_until([&] {
      // No process of the orphan's group is left.
      for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (::getpgid(std::stoi(name)) == leader) return false;
      }
      return true;
    })) << "a member of the orphan's process group survived";
    const std::string killing =
        "[CORE] Killing orphan Command process PID=" + std::to_string(leader);
    ASSERT_TRUE(e2e::wait_for_log(killing));
    EXPECT_EQ(e2e::count_log(killing), 1u);
    EXPECT_TRUE(
        e2e::wait_for_log("[CORE] Killed 1 orphan Command process(es) — sleeping 1s for cleanup"));
    // SIGTERM came with the log line; SIGKILL only after the pause.
    const auto signalled = log_time(killing);
    ASSERT_TRUE(signalled.has_value());
    const auto ms = std::chrono::duration_cast<e2e::Millis>(died - *signalled).count();
    std::printf(
        "[reliability] orphan deaf to SIGTERM: killed with its group %lld ms after "
        "SIGTERM\n",
        static_cast<long long>(ms));
    EXPECT_GE(ms, 450) << "SIGKILL came before the 500 ms pause was over";
    ASSERT_TRUE(e2e::wait_until([&] { return !inst.starts().empty(); }, 15s));
    // The Core's own Command is started afterwards, and spared by the sweeps.
    EXPECT_EQ(inst.starts().size(), 1u);
    EXPECT_TRUE(core.running());
  });
}

TEST(Faults, ADirectoryInTheSocketsPlaceLeavesTheCoreSupervisingWithoutASocket) {
  e2e::in_namespace([] {
    const auto inst = e2e::install(true, "v1");
    fs::create_directories(e2e::SOCKET_PATH);
    e2e::Core core;
    start_core(core, inst, {}, false);
    EXPECT_TRUE(e2e::wait_for_log("[CORE] IPC server error: "));
    EXPECT_TRUE(fs::is_directory(e2e::SOCKET_PATH));
    EXPECT_EQ(e2e::request("{\"type\":\"PING\"}"), std::nullopt);
    const auto before = inst.starts().size();
    ASSERT_EQ(::kill(last_pid(inst), SIGKILL), 0);
    EXPECT_TRUE(restarted_since(inst, before)) << "supervision stopped";
    EXPECT_TRUE(core.running());
  });
}

TEST(Faults, AWallClockSetBackMakesTheNextExitACrashAndNothingElseBreaks) {
  e2e::in_namespace([] {
    const auto inst = e2e::install(true, "v1");
    const fs::path shift = "/run/e2e/clock-shift";
    // ASan wants to be the first library loaded; the preloaded clock comes before it here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    e2e::Core core;
    start_core(core, inst,
               {"LD_PRELOAD=" CLOCK_SHIFT_LIB, "E2E_CLOCK_SHIFT_FILE=" + shift.string(),
                "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"});
    const auto first = inst.starts().front();
    const auto spawned_at = [&] {
      const auto text = e2e::read_file(e2e::STATE_FILE).value_or("");
      const auto parsed = nlohmann::json::parse(text, nullptr, false);
      return parsed.is_discarded() ? std::uint64_t{0}
                                   : parsed.value("last_spawn_ts", std::uint64_t{0});
    };
    ASSERT_TRUE(e2e::wait_until([&] { return spawned_at() != 0; }));
    const auto first_spawn = spawned_at();

    // Past the healthy uptime by the monotonic clock, then one hour back on the wall clock.
    std::this_thread::sleep_until(Clock::now() + 10500ms);
    e2e::write_file(shift, "3600");
    ASSERT_EQ(::kill(first.value("pid", pid_t{0}), SIGKILL), 0);
    ASSERT_TRUE(restarted_since(inst, 1));
    // The exit measured an uptime of 0: a crash, restarted at once.
    EXPECT_TRUE(e2e::wait_for_log("[CORE] Command crashed (code=-1 count=1) — restart in 0s"));
    EXPECT_EQ(e2e::count_log("resetting crash count"), 0u);
    ASSERT_TRUE(e2e::wait_until([&] { return spawned_at() != first_spawn; }));
    const auto second_spawn = spawned_at();
    std::printf("[reliability] wall clock set back 3600 s: spawn stamps %llu then %llu\n",
                static_cast<unsigned long long>(first_spawn),
                static_cast<unsigned long long>(second_spawn));
    EXPECT_LT(second_spawn, first_spawn) << "the Core did not see the clock go back";
    EXPECT_EQ(e2e::request("{\"type\":\"PING\"}"), PONG);
    EXPECT_TRUE(core.running());
  });
}
