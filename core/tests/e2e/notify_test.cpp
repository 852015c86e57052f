// The real binary under a stand-in for systemd's notify socket: what it tells systemd, when, and
// how it feeds the watchdog; and that the Command never sees systemd's variables.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "e2e/harness.hpp"

namespace {

using namespace e2e;

const std::string NOTIFY_PATH = "/run/e2e/notify.sock";

// The bound datagram socket systemd would own, and everything sent to it so far, each datagram
// with the kernel's time of arrival (so a slow reader does not squeeze the gaps between them).
class FakeSystemd {
 public:
  struct Datagram {
    std::string text;
    std::chrono::microseconds arrived;
  };

  FakeSystemd() {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd_) << std::strerror(errno);
    fs::create_directories(fs::path(NOTIFY_PATH).parent_path());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, NOTIFY_PATH.c_str());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << std::strerror(errno);
    const int on = 1;
    EXPECT_EQ(::setsockopt(fd_.get(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on), 0);
  }

  // Takes in whatever has arrived.
  const std::vector<Datagram>& poll() {
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) return got_;
      char buf[4096];
      char control[CMSG_SPACE(sizeof(timeval))];
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT);
      if (n < 0) return got_;
      std::chrono::microseconds arrived{0};
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
          timeval tv{};
          std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
          arrived = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
        }
      }
      got_.push_back({std::string(buf, static_cast<std::size_t>(n)), arrived});
    }
  }

  // The texts so far, in order of arrival.
  std::vector<std::string> texts() {
    std::vector<std::string> all;
    for (const auto& d : poll())
      all.push_back(d.text);
    return all;
  }
  bool has(const std::string& text) {
    const auto all = texts();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  bool wait_for(const std::string& text, Millis timeout = 10s) {
    return wait_until([&] { return has(text); }, timeout);
  }
  std::size_t count(const std::string& text) {
    const auto all = texts();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
  }

 private:
  tessarine::UniqueFd fd_;
  std::vector<Datagram> got_;
};

std::string environ_of(pid_t pid) {
  auto text = read_file(fs::path("/proc") / std::to_string(pid) / "environ");
  return text ? *text : "";
}

TEST(SystemdNotify, ReadyAfterTheFirstStartThenStatusOnEachChangeWatchdogAndStopping) {
  in_namespace([] {
    auto inst = install();
    FakeSystemd systemd;
    Core core;
    // A watchdog of one second: fed every half second.
    ASSERT_TRUE(core.start({inst.core().native(), "-m", "svc"},
                           {"NOTIFY_SOCKET=" + NOTIFY_PATH, "WATCHDOG_USEC=1000000"}));

    // Start-up done: the Command has been started (a child of the loop's thread) and the
    // control socket answers.
    ASSERT_TRUE(systemd.wait_for("READY=1")) << core.err();
    const auto task = fs::path("/proc") / std::to_string(core.pid()) / "task" /
                      std::to_string(core.pid()) / "children";
    EXPECT_NE(read_file(task).value_or(""), "") << "READY=1 before the Command was started";
    EXPECT_EQ(request(R"({"type":"PING"})").value_or("no reply"), R"({"type":"PONG"})");
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }));
    const int first = inst.starts()[0]["pid"].get<int>();
    ASSERT_TRUE(systemd.wait_for("STATUS=supervising PID " + std::to_string(first) +
                                 " (epoch 1), 0 crashes"))
        << ::testing::PrintToString(systemd.texts());
    EXPECT_EQ(systemd.count("READY=1"), 1u);

    // Neither the Command nor anything it starts takes systemd's socket or watchdog for its own.
    const auto env = environ_of(first);
    ASSERT_FALSE(env.empty());
    for (const char* name : {"NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID="}) {
      EXPECT_EQ(env.find(name), std::string::npos) << name;
    }

    // Two quick crashes: the second one is followed by a 5-second wait.
    inst.set_behaviour("exit=3");
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(systemd.wait_for("STATUS=waiting 5 s before restart (2 crashes)"))
        << ::testing::PrintToString(systemd.texts());

    // Fed from the loop at half the timeout: never faster than that, and well within it.
    ASSERT_TRUE(wait_until([&] { return systemd.count("WATCHDOG=1") >= 5; }, 20s));
    std::vector<std::chrono::microseconds> fed;
    for (const auto& d : systemd.poll())
      if (d.text == "WATCHDOG=1") fed.push_back(d.arrived);
    std::vector<long long> gaps_ms;
    for (std::size_t i = 1; i < fed.size(); ++i)
      gaps_ms.push_back((fed[i] - fed[i - 1]).count() / 1000);
    for (const auto gap : gaps_ms)
      EXPECT_GE(gap, 490) << ::testing::PrintToString(gaps_ms);
    std::sort(gaps_ms.begin(), gaps_ms.end());
    EXPECT_LT(gaps_ms[gaps_ms.size() / 2], 1000) << ::testing::PrintToString(gaps_ms);

    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(systemd.wait_for("STOPPING=1"));
    const auto status = core.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_code(*status), 0);
    EXPECT_EQ(systemd.count("STOPPING=1"), 1u);
    const auto texts = systemd.texts();
    const auto stopping = std::find(texts.begin(), texts.end(), "STOPPING=1");
    EXPECT_EQ(std::find(stopping, texts.end(), "READY=1"), texts.end());
  });
}

// A dying disk can hold one fsync for minutes. With every fsync and fdatasync of the Core held
// for 40 s (strace delays them on entry), the loop's thread never waits for one: PING is
// answered, a crash is restarted at once, and the watchdog of 2 s keeps being fed throughout.
TEST(SystemdNotify, FlushesHeldByTheDiskHoldNothingOfTheLoop) {
  in_namespace(
      [] {
        auto inst = install();
        FakeSystemd systemd;
        Core core;
        StartOptions traced;
        traced.exe = "/usr/bin/strace";
        ASSERT_TRUE(core.start(
            {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null",
             "--inject=fsync,fdatasync:delay_enter=40s", inst.core().native(), "-m", "svc"},
            {"NOTIFY_SOCKET=" + NOTIFY_PATH, "WATCHDOG_USEC=2000000"}, traced));
        ASSERT_TRUE(systemd.wait_for("READY=1")) << core.err();
        ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }, 5s)) << core.err();
        EXPECT_EQ(request(R"({"type":"PING"})").value_or("no reply"), R"({"type":"PONG"})");

        // A quick crash while the start-up's saves are still held: restarted at once.
        ASSERT_EQ(::kill(inst.starts()[0]["pid"].get<pid_t>(), SIGKILL), 0);
        ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 2; }, 5s)) << core.err();
        EXPECT_EQ(request(R"({"type":"PING"})").value_or("no reply"), R"({"type":"PONG"})");

        // Fed at half the timeout for 8 s more, with the flushes still held.
        const auto fed_before = systemd.count("WATCHDOG=1");
        std::this_thread::sleep_for(8s);
        EXPECT_GE(systemd.count("WATCHDOG=1"), fed_before + 6)
            << ::testing::PrintToString(systemd.texts());
        std::vector<std::chrono::microseconds> fed;
        for (const auto& d : systemd.poll())
          if (d.text == "WATCHDOG=1") fed.push_back(d.arrived);
        for (std::size_t i = 1; i < fed.size(); ++i)
          EXPECT_LT((fed[i] - fed[i - 1]).count(), 2'000'000) << "the watchdog went hungry";
        EXPECT_EQ(request(R"({"type":"PING"})").value_or("no reply"), R"({"type":"PONG"})");
      },
      60s);
}

TEST(SystemdNotify, AWatchdogMeantForAnotherProcessIsNotFed) {
  in_namespace([] {
    auto inst = install();
    FakeSystemd systemd;
    Core core;
    // A watchdog this short, if taken for ours, would be fed every millisecond.
    ASSERT_TRUE(core.start({inst.core().native(), "-m", "svc"},
                           {"NOTIFY_SOCKET=" + NOTIFY_PATH, "WATCHDOG_USEC=2000", "WATCHDOG_PID=1",
                            "TESSARINE_LOG=debug"}));
    ASSERT_TRUE(systemd.wait_for("READY=1")) << core.err();
    ASSERT_TRUE(wait_for_log("[CORE] Notifying systemd at " + NOTIFY_PATH + ", watchdog off"));
    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(systemd.wait_for("STOPPING=1"));
    ASSERT_TRUE(core.wait_exit());
    EXPECT_EQ(systemd.count("WATCHDOG=1"), 0u) << ::testing::PrintToString(systemd.texts());
  });
}

TEST(SystemdNotify, AnUnusableSocketCostsTheNotificationsNotTheRun) {
  in_namespace([] {
    auto inst = install();
    Core core;
    ASSERT_TRUE(core.start({inst.core().native(), "-m", "svc"},
                           {"NOTIFY_SOCKET=/run/e2e/nobody-listens", "WATCHDOG_USEC=1000000"}));
    ASSERT_TRUE(wait_for_log("Command spawned")) << core.err();
    ASSERT_TRUE(wait_for_log("[CORE] Cannot notify systemd at /run/e2e/nobody-listens: "));
    EXPECT_EQ(request(R"({"type":"PING"})").value_or("no reply"), R"({"type":"PONG"})");
    // One line for the streak, however many messages went unheard.
    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(core.wait_exit());
    EXPECT_EQ(count_log("Cannot notify systemd"), 1u);
  });
}

}  // namespace
