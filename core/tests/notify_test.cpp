// The systemd notify sender against real datagram sockets (a path in a temporary directory and an
// abstract name), and the reading of systemd's variables.
#include "platform/unix/notify.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "common/spawn.hpp"
#include "log/log.hpp"
#include "test_support.hpp"

namespace tessarine {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using testing_support::TempDir;

// A bound datagram socket standing in for systemd's notify socket.
class Receiver {
 public:
  // `address` as NOTIFY_SOCKET would hold it.
  explicit Receiver(const std::string& address) : address_(address) { bind_now(); }

  // Kept apart from the constructor because the ASSERT macros return from the function on failure,
  // which works only in a function returning void. The address must not be empty and must fit in
  // sun_path.
  void bind_now() {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd_) << std::strerror(errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address_.data(), address_.size());
    // The length decides what the kernel takes as the name. For an abstract name the "@" turns
    // into a NUL and just the bytes given count, so "@ab" has 3 bytes of sun_path. A path also
    // counts its closing NUL, already there from the zeroed struct, so "/ab" has 4.
    socklen_t len = offsetof(sockaddr_un, sun_path) + address_.size();
    if (address_.front() == '@') {
      addr.sun_path[0] = '\0';
    } else {
      len += 1;
    }
    ASSERT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0)
        << address_ << ": " << std::strerror(errno);
  }

  // Closes the socket and removes its file: systemd gone.
  void close() {
    fd_.reset();
    // The file of a bound socket outlives the descriptor, and a later bind to the same path would
    // fail with EADDRINUSE. An abstract name vanishes with its socket and needs no such step.
    if (address_.front() == '/') ::unlink(address_.c_str());
  }

  // The next datagram, or nullopt when none comes within `timeout`.
  std::optional<std::string> next(milliseconds timeout = milliseconds(5000)) {
    pollfd p{fd_.get(), POLLIN, 0};
    // A timeout and a poll error both end as nullopt. A datagram of length zero would still be
    // returned, as an empty string.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // Every datagram already queued.
  std::vector<std::string> drain() {
    std::vector<std::string> all;
    // No waiting is needed: a local datagram is in the receiver's queue by the time the send
    // returns, so a timeout of 0 sees all that was sent before.
    while (auto d = next(milliseconds(0)))
      all.push_back(*d);
    return all;
  }

  // Makes the receive queue as small as the kernel allows, so that it fills quickly.
  void shrink() {
    // The kernel raises a value that is too small to its own minimum, so 1 is accepted and means
    // the least possible.
    const int size = 1;
    ASSERT_EQ(::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
  }

 private:
  std::string address_;
  UniqueFd fd_;
};

std::string abstract_name(std::string_view what) {
  // Abstract names are not confined to a temporary directory, so the process ID keeps test runs
  // side by side from binding the same name.
  return "@tessarine-notify-test-" + std::to_string(::getpid()) + "-" + std::string(what);
}

Notifier open_or_fail(const std::string& address) {
  // EXPECT is used since a function that returns a value cannot use ASSERT. After a failure the
  // caller gets a default Notifier, so the test goes on without reading a value that is not there.
  auto opened = Notifier::open(address);
  EXPECT_TRUE(opened) << address << ": " << (opened ? "" : opened.error().message());
  return opened ? std::move(opened.value()) : Notifier();
}

TEST(NotifyEnvironmentTest, WatchdogTimeoutOnlyForUsAndOnlyWhenItParses) {
  // The process ID is passed in as an argument, so a fixed number serves and the result does not
  // depend on the real one.
  const pid_t self = 4242;
  struct Case {
    const char* name;
    NotifyEnvironment env;
    std::optional<microseconds> expected;
  };
  // An empty process ID means the watchdog is meant for whoever reads it, while one that differs
  // or does not parse turns it off. The last case, 2^64 - 1, fits an unsigned 64-bit number but
  // not the signed count of a duration, so it needs a range check beyond the parsing.
  const Case cases[] = {
      {"unset", {"/run/systemd/notify", "", ""}, std::nullopt},
      {"no pid given", {"", "30000000", ""}, microseconds(30'000'000)},
      {"our pid", {"", "30000000", "4242"}, microseconds(30'000'000)},
      {"another process's pid", {"", "30000000", "4243"}, std::nullopt},
      {"pid that does not parse", {"", "30000000", "42x"}, std::nullopt},
      {"zero", {"", "0", ""}, std::nullopt},
      {"negative", {"", "-30000000", ""}, std::nullopt},
      {"signed", {"", "+30000000", ""}, std::nullopt},
      {"blank inside", {"", "30000 000", ""}, std::nullopt},
      {"trailing text", {"", "30s", ""}, std::nullopt},
      {"beyond 64 bits", {"", "99999999999999999999999", ""}, std::nullopt},
      {"beyond the duration's range", {"", "18446744073709551615", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watchdog_timeout(c.env, self), c.expected) << c.name;
  }
}

TEST(NotifyEnvironmentTest, WatchdogIsFedAtHalfItsTimeoutButNotInATightLoop) {
  struct Case {
    microseconds timeout;
    microseconds expected;
  };
  // Half is rounded down, so 3000001 us gives 1500000 us. Half of 1 us would be 0, and a timer of
  // 0 would spin, so the result never drops below 1000 us.
  const Case cases[] = {
      {microseconds(30'000'000), microseconds(15'000'000)},
      {microseconds(3'000'001), microseconds(1'500'000)},
      {microseconds(1), microseconds(1000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watchdog_interval(c.timeout), c.expected) << c.timeout.count() << " us";
  }
}

TEST(NotifyEnvironmentTest, TakenOutOfTheEnvironmentThatChildrenGet) {
  ::setenv("NOTIFY_SOCKET", "@tessarine-taken", 1);
  ::setenv("WATCHDOG_USEC", "3000000", 1);
  ::setenv("WATCHDOG_PID", "17", 1);
  const auto env = take_notify_environment();
  EXPECT_EQ(env.socket, "@tessarine-taken");
  EXPECT_EQ(env.watchdog_usec, "3000000");
  EXPECT_EQ(env.watchdog_pid, "17");

  auto run = run_capture("/usr/bin/env", {"env"});
  ASSERT_TRUE(run) << run.error().message();
  for (const char* name : {"NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID="}) {
    EXPECT_EQ(run->out.find(name), std::string::npos) << name << " reached a child:\n" << run->out;
  }
  // Taken once: a second look finds nothing.
  const auto again = take_notify_environment();
  EXPECT_TRUE(again.socket.empty() && again.watchdog_usec.empty() && again.watchdog_pid.empty());
}

TEST(NotifierTest, OpensPathsAndAbstractNamesOnly) {
  struct Case {
    const char* name;
    std::string address;
    bool opens;
    bool enabled;
  };
  // sun_path has 108 bytes on Linux. A path needs one for its NUL, so 107 characters is the
  // longest; an abstract name has no NUL and may use all 108, its "@" included. No socket is bound
  // at these long names, so opening checks the address and does not need a listener. An empty
  // address opens too, but stays disabled.
  const Case cases[] = {
      {"unset: sends nothing", "", true, false},
      {"path", "/run/systemd/notify", true, true},
      {"abstract", "@systemd-notify", true, true},
      {"longest path", "/" + std::string(106, 'p'), true, true},
      {"path too long for its NUL", "/" + std::string(107, 'p'), false, false},
      {"longest abstract name", "@" + std::string(107, 'a'), true, true},
      {"abstract name too long", "@" + std::string(108, 'a'), false, false},
      {"relative path", "run/notify", false, false},
      {"other address family", "vsock:2:1234", false, false},
  };
  for (const auto& c : cases) {
    auto opened = Notifier::open(c.address);
    ASSERT_EQ(opened.ok(), c.opens) << c.name;
    if (opened) {
      EXPECT_EQ(opened->enabled(), c.enabled) << c.name;
    }
  }
}

TEST(NotifierTest, SendsEachMessageToAPathAndToAnAbstractSocket) {
  TempDir dir;
  for (const std::string& address : {(dir.path() / "notify").string(), abstract_name("kinds")}) {
    // Bound before the first send, since a datagram to an address nobody has bound fails and is
    // not kept for later.
    Receiver systemd(address);
    auto notifier = open_or_fail(address);
    notifier.ready();
    notifier.status("supervising PID 1234 (epoch 7), 0 crashes");
    notifier.watchdog();
    notifier.stopping();
    const std::vector<std::string> expected = {
        "READY=1", "STATUS=supervising PID 1234 (epoch 7), 0 crashes", "WATCHDOG=1", "STOPPING=1"};
    // Local datagrams arrive in the order they were sent, so a swapped or doubled message shows up
    // as a mismatch.
    for (const auto& message : expected) {
      EXPECT_EQ(systemd.next(), message) << address;
    }
  }
}

TEST(NotifierTest, StatusOnlyWhenItChangesAndOnOneLine) {
  TempDir dir;
  const auto address = (dir.path() / "notify").string();
  Receiver systemd(address);
  auto notifier = open_or_fail(address);
  notifier.status("waiting 30 s before restart");
  notifier.status("waiting 30 s before restart");
  // The protocol separates assignments by line feeds, so a raw one in the text would let "in a
  // row" be read as an assignment of its own. It is sent as a space.
  notifier.status("distress: 4 quick crashes\nin a row");
  // This text went out before, but it is compared with the last one sent only, so it is sent
  // again. Four calls give three datagrams.
  notifier.status("waiting 30 s before restart");
  EXPECT_EQ(systemd.drain(), (std::vector<std::string>{"STATUS=waiting 30 s before restart",
                                                       "STATUS=distress: 4 quick crashes in a row",
                                                       "STATUS=waiting 30 s before restart"}));
}

TEST(NotifierTest, StopIsSentOnceAndNotUndoneByALateReady) {
  TempDir dir;
  const auto address = (dir.path() / "notify").string();
  Receiver systemd(address);
  auto notifier = open_or_fail(address);
  notifier.stopping();
  // Once stopping has been sent, ready is dropped, so a start that finishes late cannot tell
  // systemd that the service is up again.
  notifier.ready();
  notifier.stopping();
  EXPECT_EQ(systemd.drain(), std::vector<std::string>{"STOPPING=1"});
}

TEST(NotifierTest, AFullSocketNeitherBlocksNorFloodsTheLog) {
  TempDir dir;
  const auto address = (dir.path() / "notify").string();
  Receiver systemd(address);
  systemd.shrink();
  auto notifier = open_or_fail(address);
  log::Capture capture;
  const auto warnings = [&] { return capture.messages(log::Level::Warn).size(); };

  // A send that blocked would hang here; each must fail at once once the queue is full.
  auto fill = [&] {
    Result<void> sent = success();
    // Sends until the first failure and returns its errno. The queue has to fill for the loop to
    // end, which the small buffer brings about sooner.
    while ((sent = notifier.send("WATCHDOG=1"))) {
    }
    return sent.error().os_errno();
  };
  // EAGAIN is what a non-blocking send reports when the receiver's queue is full.
  EXPECT_EQ(fill(), EAGAIN);
  for (int i = 0; i < 10; ++i)
    EXPECT_FALSE(notifier.send("WATCHDOG=1"));
  // Eleven sends have failed by now, the one that ended fill() and the ten after it, and together
  // they count as one streak.
  ASSERT_EQ(warnings(), 1u) << "one WARN for one streak of failures";
  EXPECT_NE(capture.messages(log::Level::Warn)[0].find("Cannot notify systemd at " + address),
            std::string::npos)
      << capture.messages(log::Level::Warn)[0];

  // Drained, it takes messages again; the next streak is reported afresh.
  EXPECT_FALSE(systemd.drain().empty());
  // One success ends the streak, so the failure that ends the next fill() is the first of a new
  // one and brings the second WARN.
  EXPECT_TRUE(notifier.send("WATCHDOG=1"));
  EXPECT_EQ(fill(), EAGAIN);
  EXPECT_EQ(warnings(), 2u);
}

TEST(NotifierTest, ASocketThatWentIsReachedAgainOnceItIsBack) {
  TempDir dir;
  const auto address = (dir.path() / "notify").string();
  auto systemd = std::make_unique<Receiver>(address);
  auto notifier = open_or_fail(address);
  log::Capture capture;

  systemd->close();
  EXPECT_FALSE(notifier.send("WATCHDOG=1"));
  // The second failure falls in the same streak and adds no WARN.
  EXPECT_FALSE(notifier.send("WATCHDOG=1"));
  EXPECT_EQ(capture.messages(log::Level::Warn).size(), 1u);

  // systemd re-executed: a new socket at the same path.
  systemd = std::make_unique<Receiver>(address);
  // The Notifier was not opened again, so it has to find the new socket by its path. Staying tied
  // to the old socket would fail here, although the address is the same.
  notifier.status("supervising PID 1 (epoch 1), 0 crashes");
  EXPECT_EQ(systemd->next(), "STATUS=supervising PID 1 (epoch 1), 0 crashes");
}

TEST(NotifierTest, AStatusLostOnTheWayIsSentAgain) {
  TempDir dir;
  const auto address = (dir.path() / "notify").string();
  auto systemd = std::make_unique<Receiver>(address);
  auto notifier = open_or_fail(address);
  systemd->close();
  notifier.status("waiting 5 s before restart");
  systemd = std::make_unique<Receiver>(address);
  // The text equals the one just lost. It goes out only because a status counts as the last one
  // sent after its send succeeded, not when it was asked for.
  notifier.status("waiting 5 s before restart");
  EXPECT_EQ(systemd->next(), "STATUS=waiting 5 s before restart");
}

TEST(NotifierTest, WithoutASocketNothingIsSentOrLogged) {
  auto notifier = open_or_fail("");
  log::Capture capture;
  notifier.ready();
  notifier.status("anything");
  notifier.watchdog();
  notifier.stopping();
  // Without a socket, send reports success, so callers need not treat running outside systemd as
  // an error.
  EXPECT_TRUE(notifier.send("READY=1"));
  EXPECT_TRUE(capture.messages().empty());
}

}  // namespace
}  // namespace tessarine
