// The Core's figures as Prometheus sees them: the real node_exporter of the host's package runs
// in the test's namespace with its textfile collector on the Core's directory, and every check
// reads /metrics over HTTP, so a file that node_exporter would refuse fails here as it would in
// a fleet; promtool, Prometheus' checker, lints the file itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "e2e/harness.hpp"
#include "promtool.hpp"

extern char** environ;

namespace {

using namespace e2e;
using tessarine::UniqueFd;
using tessarine::testing_support::PROMTOOL;

const fs::path EXPORTER = "/usr/bin/prometheus-node-exporter";
const fs::path FIGURES_DIR = "/var/lib/prometheus/node-exporter";
const fs::path FIGURES_FILE = FIGURES_DIR / "tessarine-core.prom";

// A TCP port of 127.0.0.1 that nothing listens on now: the kernel's pick from its ephemeral
// range, so never node_exporter's usual 9100, which a node_exporter of the host may hold.
int free_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// The body of an HTTP/1.0 GET of `target` on 127.0.0.1:`port`; nullopt when there is no
// connection or the answer is not a 200.
std::optional<std::string> http_get(int port, const std::string& target) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  const timeval limit{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::nullopt;
  // HTTP/1.0 without keep-alive: the server closes after the answer, which ends the read.
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (!tessarine::write_all(fd.get(), request)) return std::nullopt;
  auto answer = tessarine::read_bounded(fd.get(), 16 * 1024 * 1024);
  if (!answer) return std::nullopt;
  const auto head_end = answer->find("\r\n\r\n");
  if (head_end == std::string::npos || answer->rfind("HTTP/1.", 0) != 0 ||
      answer->substr(answer->find(' ') + 1, 3) != "200") {
    return std::nullopt;
  }
  return answer->substr(head_end + 4);
}

// The samples of an exposition text by series ("name" or "name{label=\"value\"}", as written),
// their values read as Go writes them (1.712e+09 included).
std::map<std::string, double> samples_of(const std::string& text) {
  std::map<std::string, double> samples;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const auto line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return samples;
}

// node_exporter as Debian packages it, with only its textfile collector, on the Core's
// directory. The destructor kills it and reaps it (the namespace would kill it anyway).
class NodeExporter {
 public:
  NodeExporter() = default;
  NodeExporter(const NodeExporter&) = delete;
  NodeExporter& operator=(const NodeExporter&) = delete;
  ~NodeExporter() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Starts it and waits until it answers on /metrics; adds a failure and returns false if not.
  [[nodiscard]] bool start() {
    port_ = free_port();
    if (port_ == 0) {
      ADD_FAILURE() << "no free port on 127.0.0.1";
      return false;
    }
    const std::vector<std::string> args = {
        EXPORTER.native(),
        "--web.listen-address=127.0.0.1:" + std::to_string(port_),
        "--collector.disable-defaults",
        "--collector.textfile",
        "--collector.textfile.directory=" + FIGURES_DIR.native(),
        "--log.level=warn",
    };
    std::vector<char*> argv;
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto log = (fs::path("/run/e2e/out") / "node-exporter.log").native();
    fs::create_directories("/run/e2e/out");
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawn(&pid_, EXPORTER.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << EXPORTER << ": " << std::strerror(rc);
      return false;
    }
    if (!wait_until([&] { return scrape().has_value(); }, 20s)) {
      ADD_FAILURE() << "node_exporter does not answer on port " << port_ << ":\n"
                    << read_file(log).value_or("");
      return false;
    }
    return true;
  }

  std::optional<std::string> scrape() const { return http_get(port_, "/metrics"); }

  // Scrapes until every series of `expected` has its value (and node_exporter read the file
  // without error); else adds a failure naming each series that differs in the last scrape.
  bool wait_for(const std::string& what, std::map<std::string, double> expected,
                Millis timeout = 15s) const {
    expected["node_textfile_scrape_error"] = 0;
    std::map<std::string, double> last;
    const bool seen = wait_until(
        [&] {
          const auto text = scrape();
          if (!text) return false;
          last = samples_of(*text);
          for (const auto& [series, value] : expected) {
            const auto it = last.find(series);
            if (it == last.end() || it->second != value) {
              // A scrape costs node_exporter more than a look at a file: ask a few times a
              // second, not at the harness's pace.
              std::this_thread::sleep_for(50ms);
              return false;
            }
          }
          return true;
        },
        timeout);
    if (seen) return true;
    std::string diff;
    for (const auto& [series, value] : expected) {
      const auto it = last.find(series);
      diff += "  " + series + ": expected " + std::to_string(value) + ", got " +
              (it == last.end() ? std::string("nothing") : std::to_string(it->second)) + "\n";
    }
    ADD_FAILURE() << what << ": the figures node_exporter shows differ:\n" << diff;
    return false;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Every counter and gauge that the steps below move, at its starting value: each step's
// expectation is this with the figures it changes.
std::map<std::string, double> at_start() {
  return {
      {"tessarine_epoch", 1},
      {"tessarine_command_up", 1},
      {"tessarine_command_starts_total", 1},
      {R"(tessarine_command_exits_total{kind="clean"})", 0},
      {R"(tessarine_command_exits_total{kind="healthy"})", 0},
      {R"(tessarine_command_exits_total{kind="crash"})", 0},
      {"tessarine_command_crashes_total", 0},
      {"tessarine_command_crash_streak", 0},
      {"tessarine_distress", 0},
      {R"(tessarine_updates_total{outcome="installed"})", 0},
      {R"(tessarine_updates_total{outcome="rolled_back"})", 0},
      {R"(tessarine_updates_total{outcome="refused"})", 0},
      {R"(tessarine_updates_total{outcome="failed"})", 0},
      {R"(tessarine_grace_windows_total{verdict="passed"})", 0},
      {R"(tessarine_grace_windows_total{verdict="failed"})", 0},
      {R"(tessarine_core_updates_total{outcome="installed"})", 0},
      {R"(tessarine_core_updates_total{outcome="rolled_back"})", 0},
      {R"(tessarine_core_updates_total{outcome="refused"})", 0},
      {R"(tessarine_core_updates_total{outcome="failed"})", 0},
      {"tessarine_orphans_killed_total", 0},
      {"tessarine_hung_restarts_total", 0},
      {R"(tessarine_command_info{version="1.0"})", 1},
  };
}

struct FileStamp {
  ino_t inode = 0;
  timespec mtime{};
  bool operator==(const FileStamp& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

std::optional<FileStamp> stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_ino, st.st_mtim};
}

std::string apply_update(const fs::path& path) {
  return request(R"({"type":"APPLY_UPDATE","path":")" + path.native() + R"("})").value_or("");
}

double unix_now() {
  return static_cast<double>(std::time(nullptr));
}

// One Core's life as node_exporter shows it: a start, a quick crash, an idle spell, an update
// that outlives its crash window, one that crashes and is rolled back, a refused file, a stop.
TEST(Figures, NodeExporterShowsEachStepOfTheCoresLife) {
  if (!fs::exists(EXPORTER)) GTEST_SKIP() << EXPORTER << " is not installed";
  in_namespace(
      [] {
        fs::create_directories(FIGURES_DIR);
        NodeExporter exporter;
        ASSERT_TRUE(exporter.start());
        auto inst = install();
        inst.set_behaviour("ping_ms=200 version=1.0", "v1");
        inst.set_behaviour("ping_ms=200 version=2.0", "v2");
        inst.set_behaviour("exit=1 delay_ms=300", "v3");

        const double before = unix_now();
        Core core;
        ASSERT_TRUE(core.start({inst.core().native(), "-m", "svc"}));
        auto expected = at_start();
        ASSERT_TRUE(exporter.wait_for("a start", expected));
        const double after = unix_now();
        const auto samples = samples_of(exporter.scrape().value_or(""));
        for (const char* series :
             {"tessarine_core_start_time_seconds", "tessarine_command_start_time_seconds"}) {
          const auto it = samples.find(series);
          ASSERT_NE(it, samples.end()) << series;
          EXPECT_GE(it->second, before - 1) << series;
          EXPECT_LE(it->second, after + 1) << series;
        }
        std::size_t infos = 0;
        for (const auto& [series, value] : samples)
          infos += series.rfind(R"(tessarine_core_info{version=")", 0) == 0 && value == 1;
        EXPECT_EQ(infos, 1u) << "one tessarine_core_info of value 1";

        // Killed a moment after its start: a quick crash, restarted at once.
        const auto first = inst.starts().at(0)["pid"].get<pid_t>();
        ASSERT_EQ(::kill(first, SIGKILL), 0);
        expected["tessarine_command_starts_total"] = 2;
        expected[R"(tessarine_command_exits_total{kind="crash"})"] = 1;
        expected["tessarine_command_crashes_total"] = 1;
        expected["tessarine_command_crash_streak"] = 1;
        ASSERT_TRUE(exporter.wait_for("a crash", expected));

        // Idle: the Command pings on, nothing the figures show changes, the file stays as it
        // was. A spell of a few seconds is the only way to see that nothing is written.
        const auto idle = stamp(FIGURES_FILE);
        ASSERT_TRUE(idle);
        const auto pings = inst.pings().size();
        std::this_thread::sleep_for(2500ms);
        EXPECT_GT(inst.pings().size(), pings) << "the Command pinged while the Core sat idle";
        EXPECT_TRUE(stamp(FIGURES_FILE) == idle) << "the idle Core rewrote " << FIGURES_FILE;

        // Installed once the new Command has outlived the crash window (10 s); the update's
        // restart is neither a crash nor any other exit, and starts the series afresh.
        install_fake(inst.dir / "next", "v2");
        EXPECT_EQ(apply_update(inst.dir / "next"), R"({"type":"OK"})");
        expected["tessarine_command_starts_total"] = 3;
        expected["tessarine_command_crash_streak"] = 0;
        expected.erase(R"(tessarine_command_info{version="1.0"})");
        expected[R"(tessarine_command_info{version="2.0"})"] = 1;
        ASSERT_TRUE(exporter.wait_for("an update started", expected));
        expected[R"(tessarine_updates_total{outcome="installed"})"] = 1;
        ASSERT_TRUE(exporter.wait_for("an update installed", expected, 25s));

        // The next update crashes at once: rolled back to the installed one, which is not
        // counted again.
        install_fake(inst.dir / "next", "v3");
        EXPECT_EQ(apply_update(inst.dir / "next"), R"({"type":"OK"})");
        expected["tessarine_command_starts_total"] = 5;
        expected[R"(tessarine_command_exits_total{kind="crash"})"] = 2;
        expected["tessarine_command_crashes_total"] = 2;
        expected[R"(tessarine_updates_total{outcome="rolled_back"})"] = 1;
        ASSERT_TRUE(exporter.wait_for("an update rolled back", expected, 20s));
        EXPECT_TRUE(wait_until([&] {
          const auto starts = inst.starts();
          return starts.size() == 5 && starts.back()["tag"] == "v2";
        }));
        // The file as the Core wrote it, many of its figures moved by now, passes Prometheus'
        // own checker.
        if (fs::exists(PROMTOOL)) {
          const auto text = read_file(FIGURES_FILE).value_or("");
          const auto verdict = tessarine::testing_support::promtool_check_metrics(text);
          ASSERT_EQ(verdict.error, "");
          EXPECT_EQ(verdict.exit_status, 0) << "promtool says:\n"
                                            << verdict.output << "of:\n"
                                            << text;
          EXPECT_EQ(verdict.output, "") << "promtool says:\n" << verdict.output;
        }

        // A file root did not stage is refused; the request still restarts the Command.
        install_fake(inst.dir / "next", "v4");
        fs::create_symlink(inst.dir / "next", inst.dir / "link");
        EXPECT_EQ(apply_update(inst.dir / "link"), R"({"type":"OK"})");
        expected["tessarine_command_starts_total"] = 6;
        expected[R"(tessarine_updates_total{outcome="refused"})"] = 1;
        ASSERT_TRUE(exporter.wait_for("a refused file", expected));

        // A stop leaves the truth behind: no Command runs.
        ASSERT_TRUE(core.signal(SIGTERM));
        ASSERT_TRUE(core.wait_exit(20s));
        expected["tessarine_command_up"] = 0;
        EXPECT_TRUE(exporter.wait_for("a stop", expected));
      },
      120s);
}

}  // namespace
