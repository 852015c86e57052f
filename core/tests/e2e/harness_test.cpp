// The end-to-end harness itself: the namespace it runs a body in, how a body's failures reach
// the test, the fake Command and the control-socket request helper.
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Harness, BodyRunsOnFreshTmpfsDirectoriesInItsOwnPidNamespace) {
  e2e::in_namespace([] {
    EXPECT_EQ(::getpid(), 2) << "PID 1 is the harness's reaper";
    for (const char* dir :
         {"/run", "/var/log/tessarine", "/var/lib/tessarine", "/etc/systemd/system"}) {
      // The `struct` keyword is required here, because the function of the same name hides the
      // type.
      struct statfs info {};
      ASSERT_EQ(::statfs(dir, &info), 0) << dir;
      EXPECT_EQ(info.f_type, TMPFS_MAGIC) << dir;
      EXPECT_TRUE(fs::is_empty(dir)) << dir;
    }
    EXPECT_EQ(fs::canonical("/var/run"), fs::path("/run"));
    EXPECT_TRUE(fs::exists("/proc/1")) << "a proc of the new PID namespace";
  });
}

TEST(Harness, OrphansAreReapedAtOnce) {
  e2e::in_namespace([] {
    e2e::Core shell;
    e2e::StartOptions options;
    options.exe = "/bin/sh";
    // The shell puts `sleep` in the background, writes its PID and exits, so the sleeper loses its
    // parent and passes to PID 1.
    ASSERT_TRUE(shell.start({"-c", "sleep 60 & echo $! > /run/orphan.pid"}, {}, options));
    const auto status = shell.wait_exit();
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(e2e::exit_code(*status), 0);
    const pid_t orphan = std::stoi(e2e::read_file("/run/orphan.pid").value_or("0"));
    // A missing file gives the fallback 0 and stops the body here; kill(0, SIGKILL) would hit the
    // body's own process group instead of the orphan.
    ASSERT_GT(orphan, 2);
    ASSERT_EQ(::kill(orphan, SIGKILL), 0);
    const fs::path proc = "/proc/" + std::to_string(orphan);
    // A killed process keeps its /proc entry until it is reaped, so only the disappearance of the
    // entry proves that PID 1 did its work.
    EXPECT_TRUE(e2e::wait_until([&] { return !fs::exists(proc); })) << "a zombie is left";
  });
}

// Each statement must produce exactly one non-fatal failure containing the given text. What is
// caught is the failure in_namespace() reports in the parent; the ADD_FAILURE of the first body
// happens in the forked child.
TEST(Harness, FailuresCrashesAndHangsOfTheBodyFailTheTest) {
  EXPECT_NONFATAL_FAILURE((e2e::in_namespace([] { ADD_FAILURE() << "expected failure"; })),
                          "the namespace body failed");
  EXPECT_NONFATAL_FAILURE((e2e::in_namespace([] { ::raise(SIGKILL); })), "ended abnormally");
  EXPECT_NONFATAL_FAILURE((e2e::in_namespace([] { ::pause(); }, 300ms)), "did not finish");
}

TEST(Harness, FakeCommandRecordsItsStartAndFollowsItsBehaviour) {
  e2e::in_namespace([] {
    const auto inst = e2e::install(true, "v1");
    const fs::path other = inst.dir / "other-command";
    e2e::install_fake(other, "v2");
    inst.set_behaviour("exit=3");
    // The untagged line covers both fakes, and the tagged one has to win for v2: the loop expects
    // 3 from v1 but 128 + 10 = 138 from v2.
    inst.set_behaviour("signal=10 delay_ms=20", "v2");

    struct Case {
      fs::path exe;
      std::string tag;
      int code;
    };
    for (const auto& c : {Case{inst.command(), "v1", 3}, Case{other, "v2", 128 + SIGUSR1}}) {
      e2e::Core command;
      e2e::StartOptions options;
      options.exe = c.exe;
      ASSERT_TRUE(command.start({"-m", "agentsvc", "--epoch", "4"}, {}, options));
      const auto status = command.wait_exit();
      ASSERT_TRUE(status.has_value()) << c.tag;
      EXPECT_EQ(e2e::exit_code(*status), c.code) << c.tag;
      const auto starts = inst.starts();
      ASSERT_FALSE(starts.empty());
      // The fake has already exited, so the last record belongs to this iteration.
      const auto& start = starts.back();
      EXPECT_EQ(start["tag"], c.tag);
      EXPECT_EQ(start["argv"],
                nlohmann::json::array({c.exe.string(), "-m", "agentsvc", "--epoch", "4"}));
      EXPECT_EQ(start["pid"], command.pid());
      EXPECT_EQ(start["ppid"], ::getpid());
      EXPECT_TRUE(start["time_ms"].is_number_integer());
    }
    EXPECT_EQ(inst.starts().size(), 2u);
  });
}

// A one-connection server on the control socket path, run on its own thread: answers the first
// line it reads with `reply` and keeps that line.
class OneShotServer {
 public:
  // The socket listens before the constructor returns, so a client may connect before the thread
  // reaches accept4(). The thread starts last and only when every step succeeded; otherwise ok()
  // is false and the destructor has nothing to join.
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", e2e::SOCKET_PATH.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_, 4) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    // The thread uses fd_, so it must end before the descriptor is closed. If no client ever came,
    // this waits for the poll in serve() to time out.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(e2e::SOCKET_PATH.c_str());
  }
  bool ok() const { return ok_; }
  // Blocks until the one connection is served. The join also makes reading received_ correct
  // without a lock, and a second call finds nothing to join and returns at once.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    // Without a client within ten seconds the thread gives up, and received() returns an empty
    // string.
    if (::poll(&p, 1, 10000) != 1) return;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    char c;
    while (::read(client, &c, 1) == 1 && c != '\n')
      received_ += c;
    const std::string line = reply_ + "\n";
    (void)!::write(client, line.data(), line.size());
    ::close(client);
  }

  std::string reply_;
  std::string received_;
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

TEST(Harness, RequestSendsOneLineAndReadsOneReply) {
  e2e::in_namespace([] {
    EXPECT_EQ(e2e::request("{\"type\":\"PING\"}"), std::nullopt) << "nobody listens yet";
    OneShotServer server("{\"type\":\"OK\"}");
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(e2e::request("{\"type\":\"STATUS\"}"), "{\"type\":\"OK\"}");
    EXPECT_EQ(server.received(), "{\"type\":\"STATUS\"}");
  });
}

TEST(Harness, FakeCommandPingsWithItsVersion) {
  e2e::in_namespace([] {
    const auto inst = e2e::install(true, "v1");
    inst.set_behaviour("ping_ms=20 version=9.9");
    OneShotServer server("{\"type\":\"PONG\"}");
    ASSERT_TRUE(server.ok());
    // Declared after the server, so it is destroyed first: the fake is killed while the socket
    // still exists.
    e2e::Core command;
    e2e::StartOptions options;
    options.exe = inst.command();
    ASSERT_TRUE(command.start({}, {}, options));
    EXPECT_EQ(server.received(), "{\"type\":\"PING\",\"version\":\"9.9\"}");
    // The server may finish before the fake has recorded the reply, hence the polling.
    ASSERT_TRUE(e2e::wait_until([&] { return !inst.pings().empty(); }));
    const auto ping = inst.pings().front();
    EXPECT_EQ(ping["tag"], "v1");
    EXPECT_EQ(ping["pid"], command.pid());
    EXPECT_EQ(ping["reply"], "{\"type\":\"PONG\"}");
  });
}

}  // namespace
