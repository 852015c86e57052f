// The real Core against what a root service meets on a shared machine: look-alike processes of
// other users and many orphans deaf to SIGTERM, a second Core started beside it, signals in
// bursts, SIGCHLD inherited as ignored, and a flood of idle connections.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"

namespace {

using namespace e2e;
using nlohmann::json;

const std::string PONG = "{\"type\":\"PONG\"}";
const fs::path STRAY_DIR = "/run/e2e/stray";
const fs::path STRAY = STRAY_DIR / "tessarine-command";
const std::string LIMIT_WARNING =
    "[CORE] IPC connection limit reached \u2014 closing new connections";

std::vector<std::string> svc(const Install& inst) {
  return {inst.core().native(), "-m", "svc"};
}

// How many log messages are exactly `message` (PIDs inside messages make substrings ambiguous).
std::size_t count_exact(const std::string& message) {
  const auto all = log_messages();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
}

// Whether any sweep line names `pid`.
bool swept(pid_t pid) {
  const auto id = std::to_string(pid);
  for (const auto& m : log_messages()) {
    // The first wording ends with the PID, so the whole message is compared. The second goes on
    // after it, so the trailing space closes the number. Without these, a search for PID 12 would
    // also accept a line about 123.
    if (m == "[CORE] Killing orphan Command process PID=" + id ||
        m.starts_with("[CORE] Enforcement: killing orphan Command PID=" + id + " ")) {
      return true;
    }
  }
  return false;
}

// Signal 0 delivers nothing and only checks that the process can be signalled. A dead process that
// has not been reaped still counts as alive, which is why callers poll this after a kill instead
// of checking once.
bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// Wall-clock milliseconds, because the result is subtracted from the `time_ms` that a started
// Command records in another process. Both sides must use the same clock. For example, 5 s and
// 250,000,000 ns give 5250.
long long realtime_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One line of /proc/<pid>/status, without its key; empty when there is none.
std::string proc_status(pid_t pid, const std::string& key) {
  const auto text = read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
  // The newline in front ties the key to the start of a line, so a key that is the tail of a
  // longer one does not match. A process that is already gone gives empty text and ends in the
  // empty result below.
  const auto at = text.find("\n" + key + ":\t");
  if (at == std::string::npos) return "";
  // The 3 skips the newline, the colon and the tab around the key: for `SigIgn` the value begins 6
  // + 3 = 9 characters after the match.
  const auto begin = at + key.size() + 3;
  return text.substr(begin, text.find('\n', begin) - begin);
}

// Has exec'ed the stray Command (and, when asked, set SIGTERM to ignored).
bool stray_ready(pid_t pid, bool deaf) {
  // The kernel keeps 15 characters of a process name, so `tessarine-command` shows up cut to
  // `tessarine-comma`. Before the exec the child still carries the test's own name, so a match
  // also proves that the exec has happened.
  if (read_file("/proc/" + std::to_string(pid) + "/comm") != "tessarine-comma\n") return false;
  if (!deaf) return true;
  // SigIgn is a hexadecimal mask in which signal n has bit n - 1: SIGTERM is 15, so bit 14, or
  // 0x4000. The leading "0" turns an empty value into zero, where `stoull` would otherwise throw.
  const auto ignored = std::stoull("0" + proc_status(pid, "SigIgn"), nullptr, 16);
  return (ignored >> (SIGTERM - 1)) & 1;
}

// A stray copy of the fake Command that no Core owns, run as `uid`: double-forked, so that
// PID 1 of the namespace adopts (and later reaps) it.
pid_t start_stray(uid_t uid) {
  int fds[2];
  // Close-on-exec keeps the stray from carrying the pipe into the program it becomes.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    // The middle process sends this PID through the pipe and exits at once, which orphans the
    // stray. If this fork fails, the -1 is sent and reaches the caller the same way.
    const pid_t stray = ::fork();
    if (stray == 0) {
      // The group goes first, since a process that has given up root may no longer change it.
      // Setting the real, effective and saved ids together leaves no way back to root.
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(126);
      ::execl(STRAY.c_str(), STRAY.c_str(), "stray", nullptr);
      ::_exit(127);
    }
    (void)!::write(fds[1], &stray, sizeof stray);
    ::_exit(0);
  }
  ::close(fds[1]);
  // Stays -1 when the read gets nothing, for instance because the first fork failed and no writer
  // is left.
  pid_t stray = -1;
  (void)!::read(fds[0], &stray, sizeof stray);
  ::close(fds[0]);
  ::waitpid(middle, nullptr, 0);
  // The stray may not have reached its exec yet, so a caller that depends on its name or signal
  // settings has to poll `stray_ready` first.
  return stray;
}

// The stray Command's file, executable by every user.
void install_stray(const std::string& behaviour) {
  fs::create_directories(STRAY_DIR);
  // Another user needs search permission on each directory down to the file, or the exec in
  // `start_stray` fails for uid 65534. The mode is set explicitly because the umask can narrow
  // what `create_directories` makes.
  for (const fs::path& dir : {fs::path("/run/e2e"), STRAY_DIR})
    fs::permissions(dir, fs::perms(0755));
  install_fake(STRAY, "stray");
  write_file(STRAY_DIR / "behaviour", behaviour);
}

// ---- Sweeps -----------------------------------------------------------------------------------

TEST(Sweeps, ACopyRunByAnotherUserSurvivesTheSweepsWhileRootsCopiesAreKilled) {
  in_namespace(
      [] {
        auto inst = install();
        install_stray("");
        const pid_t nobody = start_stray(65534);
        const pid_t root = start_stray(0);
        // Both copies must be past their exec before the Core starts. Until then they are forks of
        // the test under its own name, and the first sweep could miss them.
        ASSERT_TRUE(
            wait_until([&] { return stray_ready(nobody, false) && stray_ready(root, false); }));

        Core core;
        ASSERT_TRUE(core.start(svc(inst)));
        ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }));
        EXPECT_TRUE(wait_until([&] { return !alive(root); })) << "root's copy survived";
        EXPECT_EQ(count_log("[CORE] Killing orphan Command process PID=" + std::to_string(root)),
                  1u);
        // The total of 1 shows that the other user's copy was not even counted as killed.
        EXPECT_EQ(count_log("[CORE] Killed 1 orphan Command process(es) — sleeping 1s for cleanup"),
                  1u);
        // This PID tells the Command the Core owns from the strays, and the enforcement line below
        // has to name it as owned.
        const auto owned = inst.starts()[0]["pid"].get<pid_t>();

        // Another copy of root's appears: the periodic pass (within 30 s) ends it, and again
        // leaves the other user's copy alone.
        const pid_t second = start_stray(0);
        ASSERT_TRUE(wait_for_log(
            "[CORE] Enforcement: killing orphan Command PID=" + std::to_string(second) +
                " (owned=" + std::to_string(owned) + ")",
            40s));
        EXPECT_TRUE(wait_until([&] { return !alive(second); }));
        EXPECT_TRUE(alive(nobody)) << "the copy of uid 65534 was killed";
        // A live PID alone would not show that it is still the same program, so the name is
        // checked again.
        EXPECT_TRUE(stray_ready(nobody, false));
        EXPECT_FALSE(swept(nobody));
        // The owned Command must outlast both passes, and a single recorded start rules out that
        // it was killed and replaced.
        EXPECT_TRUE(alive(owned));
        EXPECT_EQ(inst.starts().size(), 1u);
        ASSERT_TRUE(core.signal(SIGTERM));
        ASSERT_TRUE(core.wait_exit());
      },
      90s);
}

TEST(Sweeps, FortyCopiesDeafToSigtermCostTheFirstStartOnePauseNotForty) {
  in_namespace([] {
    constexpr int COPIES = 40;
    auto inst = install();
    install_stray("ignore_term=1\n");
    std::vector<pid_t> strays;
    for (int i = 0; i < COPIES; ++i)
      strays.push_back(start_stray(0));
    // Every copy must already ignore SIGTERM when the Core starts. One caught earlier would die
    // from the first signal and make the sweep look cheaper than it is.
    ASSERT_TRUE(wait_until([&] {
      for (const pid_t pid : strays)
        if (!stray_ready(pid, true)) return false;
      return true;
    }));

    const long long begin = realtime_ms();
    Core core;
    ASSERT_TRUE(core.start(svc(inst)));
    // The wait is longer than the 20 s that one pause per copy would take, so a slow sweep fails
    // below with a measured time instead of a timeout here.
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }, 30s));
    const long long took = inst.starts()[0]["time_ms"].get<long long>() - begin;
    std::printf("[robustness] first Command start %lld ms after the Core's, past %d deaf orphans\n",
                took, COPIES);
    // One 500 ms pause for the whole pass and the 1 s cleanup pause; one pause per copy would
    // take 20 s.
    EXPECT_LT(took, 3000);
    EXPECT_EQ(count_log("[CORE] Killed 40 orphan Command process(es) — sleeping 1s for cleanup"),
              1u);
    for (const pid_t pid : strays) {
      EXPECT_EQ(count_exact("[CORE] Killing orphan Command process PID=" + std::to_string(pid)),
                1u);
      EXPECT_TRUE(wait_until([&] { return !alive(pid); })) << "stray " << pid << " survived";
    }
    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(core.wait_exit());
  });
}

// ---- One Core at a time -----------------------------------------------------------------------

TEST(OneCore, ASecondCoreExitsWithOneAndTouchesNothingOfTheFirst) {
  in_namespace([] {
    auto inst = install();
    Core first;
    ASSERT_TRUE(first.start(svc(inst)));
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }));
    ASSERT_TRUE(wait_for_log("Command spawned"));
    ASSERT_TRUE(wait_until([] { return request("{\"type\":\"PING\"}") == PONG; }));
    const auto command = inst.starts()[0]["pid"].get<pid_t>();
    // Taken only after the spawn is logged and the socket answers, so that the first Core's own
    // start-up writes are less likely to be mistaken for a change by the second.
    const auto state_before = read_file(STATE_FILE);
    EXPECT_EQ(read_file("/run/tessarine-core.lock"), std::to_string(first.pid()) + "\n");

    const std::string line = "[CORE] Another tessarine-core is running (pid " +
                             std::to_string(first.pid()) + ") — exiting";
    // The two modes differ in the log target and in the stream that carries the log line. The
    // plain "Error:" line is expected on stderr in both.
    struct Case {
      const char* mode;
      const char* target;
      bool on_stdout;
    };
    for (const auto c : {Case{"svc", "tessarine_core::platform::unix", false},
                         Case{"debug", "tessarine_core", true}}) {
      // NO_COLOR keeps colour codes out of the output, which would otherwise break up the text
      // searched for below.
      const auto run = run_core({inst.core().native(), "-m", c.mode}, {"NO_COLOR=1"}, 10s);
      EXPECT_EQ(run.code(), 1) << c.mode;
      const std::string text = std::string("ERROR ") + c.target + ": " + line + "\n";
      EXPECT_NE((c.on_stdout ? run.out : run.err).find(text), std::string::npos)
          << c.mode << ": " << run.out << run.err;
      EXPECT_NE(run.err.find("Error: another tessarine-core is running (pid " +
                             std::to_string(first.pid()) + ")"),
                std::string::npos)
          << c.mode << ": " << run.err;
    }
    // Two lines are expected, one from each refused run.
    EXPECT_TRUE(wait_for_log(line, 10s, 2));
    // No sweep, no socket change, no state change, no second supervisor.
    EXPECT_TRUE(alive(command));
    EXPECT_EQ(inst.starts().size(), 1u);
    EXPECT_EQ(read_file(STATE_FILE), state_before);
    // The bare word is part of the wordings of both the first sweep and the periodic one, so this
    // covers either kind.
    EXPECT_EQ(count_log("orphan"), 0u);
    EXPECT_EQ(count_log("[CORE] Supervisor starting"), 1u);
    EXPECT_EQ(count_log("[CORE] IPC server listening"), 1u);
    EXPECT_EQ(request("{\"type\":\"PING\"}"), PONG);
    EXPECT_TRUE(first.running());

    // Once the first is gone, a new Core starts as usual.
    ASSERT_TRUE(first.signal(SIGTERM));
    // The first Core must be gone before the next one starts, or the next would be refused like
    // the two above.
    ASSERT_TRUE(first.wait_exit());
    Core next;
    ASSERT_TRUE(next.start(svc(inst)));
    EXPECT_TRUE(wait_for_log("[CORE] Supervisor starting", 10s, 2));
    EXPECT_TRUE(wait_until([] { return request("{\"type\":\"PING\"}") == PONG; }));
    ASSERT_TRUE(next.signal(SIGTERM));
    ASSERT_TRUE(next.wait_exit());
  });
}

// ---- Signals and children ---------------------------------------------------------------------

TEST(Signals, ABurstOfSigintsEndsWithStatusZero) {
  in_namespace([] {
    auto inst = install();
    Core core;
    ASSERT_TRUE(core.start({inst.core().native(), "-m", "debug"}, {"NO_COLOR=1"}));
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }));
    ASSERT_TRUE(wait_for_log("Command spawned"));
    // Signals keep coming through the whole shutdown, until the process is gone: back to back,
    // since a shutdown can take less than a millisecond, with a short pause now and then so that
    // a slow one sees them spread over its whole length.
    int sent = 0;
    while (sent < 5000 && core.signal(SIGINT)) {
      ++sent;
      if (sent % 100 == 0) std::this_thread::sleep_for(1ms);
      if (!core.running()) break;
    }
    const auto status = core.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_code(*status), 0) << describe_status(*status) << " after " << sent << " SIGINTs";
    EXPECT_GT(sent, 1);
    EXPECT_EQ(count_log("[CORE] SIGINT received — shutting down"), 1u);
  });
}

TEST(Signals, ACoreStartedWithSigchldIgnoredStillCountsCrashes) {
  in_namespace([] {
    auto inst = install();
    inst.set_behaviour("exit=7");
    StartOptions options;
    // An ignored SIGCHLD survives exec. While it is ignored, the kernel discards the status of
    // ended children and waiting for them fails, so the exit code 7 expected below could not be
    // read.
    options.sigchld_ignored = true;
    Core core;
    ASSERT_TRUE(core.start({"-m", "svc"}, {}, options));
    // The 5 s delay belongs to the second crash, as the first restart comes after 0 s. Once this
    // line is there, both crash lines can be counted.
    ASSERT_TRUE(wait_for_log("[CORE] Restarting Command in 5s"));
    EXPECT_EQ(count_log("[CORE] Command crashed (code=7 count=1) — restart in 0s"), 1u);
    EXPECT_EQ(count_log("[CORE] Command crashed (code=7 count=2) — restart in 5s"), 1u);
    EXPECT_EQ(count_log("[CORE] Failed to wait for Command"), 0u);
    EXPECT_TRUE(wait_until([] {
      const auto text = read_file(STATE_FILE);
      return text && json::parse(*text, nullptr, false).value("crash_count", -1) == 2;
    }));
    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(core.wait_exit());
  });
}

// ---- Descriptors ------------------------------------------------------------------------------

// A connection that is never used; -1 when connect fails.
int idle_connection() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short, so the path stays terminated even if
  // it is cut.
  std::strncpy(addr.sun_path, SOCKET_PATH.c_str(), sizeof addr.sun_path - 1);
  // The connection succeeds once it is queued at the listener, before the Core accepts it. The
  // socket is blocking, so a full queue makes this wait instead of failing.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Descriptors, FifteenHundredIdleConnectionsDoNotHoldUpARespawn) {
  in_namespace([] {
    constexpr int CONNECTIONS = 1500;
    auto inst = install();
    // The Core gets the service manager's default of 1,024 descriptors; this test needs more.
    StartOptions options;
    // `prlimit` sets the limit and then execs the Core in its place, so the process started here
    // is the Core itself and signals sent to it arrive there.
    options.exe = "/usr/bin/prlimit";
    Core core;
    ASSERT_TRUE(core.start({"--nofile=1024:1024", inst.core().native(), "-m", "svc"}, {}, options));
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 4096);
    // The hard limit may not be below the soft one. With 1024 and 524288 the result is 4096 and
    // 524288; with 1024 for both, both become 4096.
    limit.rlim_max = std::max(limit.rlim_max, limit.rlim_cur);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }));
    ASSERT_TRUE(wait_until([] { return request("{\"type\":\"PING\"}") == PONG; }));

    std::vector<int> held;
    for (int i = 0; i < CONNECTIONS; ++i) {
      const int fd = idle_connection();
      if (fd >= 0) held.push_back(fd);
    }
    // Counts connects that succeeded on this side. A descriptor stays open here even after the
    // Core has closed its end, so the full 1500 is expected despite the limit.
    EXPECT_EQ(held.size(), static_cast<std::size_t>(CONNECTIONS));
    // The kill below has to come after the limit is reached, or the respawn would not be tested
    // under a shortage of connections.
    EXPECT_TRUE(wait_for_log(LIMIT_WARNING));

    const auto first = inst.starts()[0]["pid"].get<pid_t>();
    const long long killed_at = realtime_ms();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // The 15 s wait is wider than the 2 s bound below, so a late respawn is reported with its
    // duration.
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 2; }, 15s))
        << "no respawn; the Core logged spawn failures: " << count_log("Failed to spawn");
    const long long took = inst.starts()[1]["time_ms"].get<long long>() - killed_at;
    std::printf("[robustness] respawn %lld ms after the kill, %d idle connections open\n", took,
                CONNECTIONS);
    EXPECT_LT(took, 2000);
    EXPECT_EQ(count_log("Failed to spawn"), 0u);
    EXPECT_EQ(count_log(LIMIT_WARNING), 1u) << "one warning per minute at most";

    for (const int fd : held)
      ::close(fd);
    // Closing the held connections must make room again. This is polled because the Core notices
    // the hang-ups in its own time.
    EXPECT_TRUE(wait_until([] { return request("{\"type\":\"PING\"}") == PONG; }));
    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(core.wait_exit());
  });
}

}  // namespace
