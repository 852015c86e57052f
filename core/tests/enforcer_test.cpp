// Tests of the orphan sweeps: pgrep output parsing, the pgrep call itself (with a scripted
// pgrep and with the real one), which PIDs may be targets, holding a process by its pidfd, the
// two sweeps, and terminate_processes on real children.
#include "enforcer/enforcer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "common/spawn.hpp"
#include "log/log.hpp"
#include "test_support.hpp"

namespace tessarine {
namespace {

using namespace std::chrono_literals;
using testing_support::describe;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::wait_until;

constexpr std::string_view TEMP_PREFIX = "enforcer_test";
using Pids = std::vector<std::uint32_t>;

std::uint32_t self() {
  return static_cast<std::uint32_t>(::getpid());
}

TEST(ParsePidLines, ReadsDecimalPidsAndSkipsEverythingElse) {
  const std::uint32_t own = 999;
  struct Case {
    std::string name;
    std::string text;
    Pids expected;
  };
  const std::vector<Case> cases = {
      {"plain lines", "123\n456\n", {123, 456}},
      {"order kept", "9\n3\n7\n", {9, 3, 7}},
      {"no final line feed", "12\n34", {12, 34}},
      {"carriage return", "12\r\n34\r\n", {12, 34}},
      {"surrounding spaces", "  12 \n\t34\t\n", {12, 34}},
      {"unicode white space",
       "\xc2\xa0"
       "56\xe3\x80\x80\n\xe2\x80\x83"
       "78\n",
       {56, 78}},
      {"leading plus", "+42\n", {42}},
      {"leading zeros", "007\n", {7}},
      {"largest u32", "4294967295\n", {4294967295u}},
      {"above u32", "4294967296\n99999999999999999999\n5\n", {5}},
      {"own pid dropped", "1\n999\n2\n", {1, 2}},
      {"empty lines", "\n\n \n3\n", {3}},
      {"sign only", "+\n-\n4\n", {4}},
      {"negative", "-5\n-0\n6\n", {6}},
      {"letters", "abc\n12a\n0x10\n7\n", {7}},
      {"inner space", "1 2\n8\n", {8}},
      {"double sign", "++1\n+-1\n9\n", {9}},
      {"non-ascii digits", "\xd9\xa1\xd9\xa2\n10\n", {10}},
      {"invalid utf-8",
       "\xff"
       "12\n12\xfe\n11\n",
       {11}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_pid_lines(c.text, own), c.expected) << c.name;
}

// A scripted `pgrep` that records its arguments and its environment.
class FakePgrep {
 public:
  explicit FakePgrep(const std::string& body) {
    std::filesystem::create_directories(bin());
    std::ofstream(program()) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '"
                             << args_file().string() << "'\n/usr/bin/env > '" << env_file().string()
                             << "'\n"
                             << body << "\n";
    std::filesystem::permissions(program(), std::filesystem::perms(0755));
  }
  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path program() const { return bin() / "pgrep"; }
  std::filesystem::path args_file() const { return dir_.path() / "args"; }
  std::filesystem::path env_file() const { return dir_.path() / "env"; }
  PgrepOptions options(std::chrono::milliseconds limit = PGREP_TIME_LIMIT) const {
    return PgrepOptions{program(), limit};
  }

 private:
  TempDir dir_{TEMP_PREFIX};
};

TEST(FindCommandPids, RunsPgrepByPathWithTheKernelNameAFixedEnvironmentAndDropsItsOwnPid) {
  // $PPID is the process that started pgrep: the test itself.
  FakePgrep fake("printf ' 42\\r\\n+43\\nnot a pid\\n%s\\n44' \"$PPID\"\nexit 0");
  // Nothing of the caller's environment reaches pgrep, and no PATH of its picks the program.
  ::setenv("TESSARINE_PROBE", "leaked", 1);
  log::Capture capture;
  const auto found = find_command_pids(fake.options());
  ::unsetenv("TESSARINE_PROBE");
  EXPECT_EQ(found, (Pids{42, 43, 44}));
  EXPECT_EQ(read_file(fake.args_file()), "4\n-U\n0\n-x\ntessarine-comma\n");
  const auto env = read_file(fake.env_file());
  EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << env;
  EXPECT_NE(env.find("LC_ALL=C\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("TESSARINE_PROBE"), std::string::npos) << env;
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(PgrepOptions{}.program, "/usr/bin/pgrep");
}

TEST(FindCommandPids, EveryFailureYieldsAnEmptyListAndOneDebugLine) {
  struct Case {
    std::string name;
    std::optional<std::string> script;  // nullopt: no pgrep at the path
  };
  const std::vector<Case> cases = {
      {"no match (status 1)", "exit 1"},
      {"output but non-zero status", "echo 77\nexit 2"},
      {"killed by a signal", "echo 77\nkill -9 $$"},
      {"pgrep missing", std::nullopt},
  };
  for (const auto& c : cases) {
    FakePgrep fake(c.script.value_or(""));
    if (!c.script) std::filesystem::remove(fake.program());
    log::Capture capture;
    EXPECT_EQ(find_command_pids(fake.options()), Pids{}) << c.name;
    EXPECT_EQ(capture.events().size(), 1u) << c.name;
    EXPECT_TRUE(
        capture.has(log::Level::Debug, log::target::enforcer, "[CORE] pgrep returned no results"))
        << c.name;
  }
}

TEST(FindCommandPids, APgrepThatDoesNotAnswerIsKilledAtTheLimitWithOneWarning) {
  struct Case {
    std::string name;
    std::string script;
    std::chrono::milliseconds limit;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Part of a list came: still nothing is taken from it.
      {"silent after one line", "echo 77\nsleep 30", 200ms,
       "[CORE] pgrep did not answer within 200ms — killed; trying again at the next pass"},
      {"output closed, still running", "exec >&-\nsleep 30", 1s,
       "[CORE] pgrep did not answer within 1s — killed; trying again at the next pass"},
  };
  for (const auto& c : cases) {
    FakePgrep fake(c.script);
    log::Capture capture;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(find_command_pids(fake.options(c.limit)), Pids{}) << c.name;
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, c.limit) << c.name;
    EXPECT_LT(took, 10s) << c.name;
    EXPECT_EQ(capture.events().size(), 1u) << c.name;
    EXPECT_TRUE(capture.has(log::Level::Warn, log::target::enforcer, c.message)) << c.name;
  }
  EXPECT_EQ(PgrepOptions{}.time_limit, 5s);
}

// Starts `exe` with `args` as `uid` (real, effective and saved), in a group of its own.
pid_t start_as(uid_t uid, const std::filesystem::path& exe, const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// Starts `exe` with `args` as root in a PID namespace nested in ours (it is PID 1 there),
// through a middle process that stays in ours and waits for it. Returns the nested process's
// PID as this namespace numbers it, and the middle one's in `middle`.
pid_t start_nested(const std::filesystem::path& exe, const std::vector<std::string>& args,
                   pid_t& middle) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  middle = ::fork();
  if (middle == 0) {
    ::close(fds[0]);
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(126);
    const pid_t nested = start_as(0, exe, args);
    (void)!::write(fds[1], &nested, sizeof nested);
    ::close(fds[1]);
    ::_exit(nested > 0 && wait_child(nested).ok() ? 0 : 1);
  }
  ::close(fds[1]);
  pid_t nested = -1;
  if (::read(fds[0], &nested, sizeof nested) != sizeof nested) nested = -1;
  ::close(fds[0]);
  return nested;
}

// The name the kernel shows for `pid`, once its exec has happened.
bool has_name(pid_t pid, std::string_view name) {
  return read_file("/proc/" + std::to_string(pid) + "/comm") == std::string(name) + "\n";
}

// Processes that look like the Command: a copy of sleep called tessarine-command run as root,
// as nobody and as root in a nested PID namespace, and sleep under its own name as root. Killed
// and reaped on the way out.
class LookAlikes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    const auto exe = dir_.path() / "tessarine-command";
    std::filesystem::copy_file("/bin/sleep", exe);
    std::filesystem::permissions(exe, std::filesystem::perms(0755));
    root_ = start_as(0, exe, {"30"});
    nobody_ = start_as(65534, exe, {"30"});
    other_ = start_as(0, "/bin/sleep", {"30"});
    nested_ = start_nested(exe, {"30"}, middle_);
    ASSERT_GT(root_, 0);
    ASSERT_GT(nobody_, 0);
    ASSERT_GT(other_, 0);
    ASSERT_GT(nested_, 0);
    ASSERT_TRUE(wait_until(
        [&] {
          return has_name(root_, COMMAND_PROCESS_NAME) && has_name(nobody_, COMMAND_PROCESS_NAME) &&
                 has_name(other_, "sleep") && has_name(nested_, COMMAND_PROCESS_NAME);
        },
        5s));
  }
  void TearDown() override {
    // The nested one is the middle one's child: it goes first, then the middle one ends.
    if (nested_ > 0) ::kill(nested_, SIGKILL);
    for (const pid_t pid : {root_, nobody_, other_, middle_}) {
      if (pid <= 0) continue;
      if (pid != middle_) ::kill(pid, SIGKILL);
      (void)wait_child(pid);
    }
  }
  static bool contains(const Pids& pids, pid_t pid) {
    return std::find(pids.begin(), pids.end(), static_cast<std::uint32_t>(pid)) != pids.end();
  }

  TempDir dir_{TEMP_PREFIX};
  pid_t root_ = -1;
  pid_t nobody_ = -1;
  pid_t other_ = -1;
  pid_t nested_ = -1;
  pid_t middle_ = -1;
};

TEST_F(LookAlikes, PgrepFindsOnlyRootsCopyOfTheCommand) {
  Pids found;
  const bool seen = wait_until([&] { return contains(found = find_command_pids(), root_); }, 5s);
  EXPECT_TRUE(seen) << "pid " << root_ << " not among " << found.size() << " found";
  EXPECT_FALSE(contains(found, nobody_)) << "a copy run by uid 65534 was listed";
  EXPECT_FALSE(contains(found, other_)) << "a process of another name was listed";
  EXPECT_FALSE(contains(found, ::getpid()));
}

TEST_F(LookAlikes, OnlyRootsCopyOfTheCommandIsHeld) {
  struct Case {
    std::string name;
    std::uint32_t pid;
    bool held;
  };
  const std::vector<Case> cases = {
      {"root's copy", static_cast<std::uint32_t>(root_), true},
      {"nobody's copy", static_cast<std::uint32_t>(nobody_), false},
      {"another name", static_cast<std::uint32_t>(other_), false},
      {"root's copy in a nested PID namespace", static_cast<std::uint32_t>(nested_), false},
      {"this test", self(), false},
      {"pid 0", 0, false},
      {"beyond pid_t", 4294967295u, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<bool>(hold_command_process(c.pid)), c.held) << c.name;

  // Once the process has ended, its PID holds nothing, even before it is reaped.
  ::kill(root_, SIGKILL);
  ASSERT_TRUE(wait_until(
      [&] {
        return read_file("/proc/" + std::to_string(root_) + "/stat").find(") Z ") !=
               std::string::npos;
      },
      5s));
  EXPECT_FALSE(hold_command_process(static_cast<std::uint32_t>(root_))) << "a zombie was held";
}

TEST_F(LookAlikes, ASweepReportsAndCountsOnlyTheProcessesItHolds) {
  const auto pid = [](pid_t p) { return static_cast<std::uint32_t>(p); };
  EnforcerOptions options;
  options.find = [&] { return Pids{pid(nested_), pid(root_), pid(nobody_), pid(other_)}; };
  Pids ended;
  options.terminate = [&](std::span<SweepTarget> targets) {
    for (const auto& t : targets)
      ended.push_back(t.pid);
  };
  log::Capture capture;
  EXPECT_EQ(kill_all_orphans(options), 1u);
  EXPECT_EQ(ended, Pids{pid(root_)});
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"[CORE] Killing orphan Command process PID=" +
                                     std::to_string(root_)});
  ended.clear();
  capture.clear();
  EXPECT_EQ(enforce(pid(root_), options), 0u);
  EXPECT_TRUE(ended.empty());
  EXPECT_TRUE(capture.messages().empty());
}

TEST(SweepTargets, NeverZeroInitTheCoreOrASparedPid) {
  const std::uint32_t own = 500;
  const std::uint32_t spared[] = {600, 700};
  struct Case {
    std::string name;
    std::uint32_t pid;
    bool target;
  };
  const std::vector<Case> cases = {
      {"pid 0", 0, false},
      {"pid 1", 1, false},
      {"the Core", own, false},
      {"spared", 600, false},
      {"second spared", 700, false},
      {"largest pid_t", 2147483647u, true},
      {"beyond pid_t", 2147483648u, false},
      {"largest u32", 4294967295u, false},
      {"pid 2", 2, true},
      {"another", 601, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_sweep_target(c.pid, own, spared), c.target) << c.name;
  EXPECT_TRUE(is_sweep_target(600, own)) << "nothing spared";
}

// ---------------------------------------------------------------------------------------------
// The sweeps, with an injected finder and terminator

// Holds every PID but those in `unheld` by a descriptor that is no pidfd, and terminates
// nothing: no real process is ever signalled. Records what reached each step.
struct Recorder {
  Pids found;
  Pids unheld;
  Pids held;
  std::vector<Pids> passes;  // the targets of each call of terminate, in order
  std::size_t max_targets = MAX_SWEEP_TARGETS;
  EnforcerOptions options() {
    return EnforcerOptions{[this] { return found; },
                           [this](std::uint32_t pid) {
                             held.push_back(pid);
                             if (std::find(unheld.begin(), unheld.end(), pid) != unheld.end())
                               return UniqueFd();
                             return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                           },
                           [this](std::span<SweepTarget> targets) {
                             Pids pids;
                             for (const auto& t : targets)
                               pids.push_back(t.pid);
                             passes.push_back(pids);
                           },
                           max_targets};
  }
  Pids terminated() const { return passes.empty() ? Pids{} : passes.back(); }
};

TEST(Sweeps, KillAllOrphansTargetsEveryCommandButTheCore) {
  Recorder r;
  r.found = {0, 11, 1, self(), 22};
  log::Capture capture;
  EXPECT_EQ(kill_all_orphans(r.options()), 2u);
  // Held first, then ended in one call: one shared pause for the whole pass.
  EXPECT_EQ(r.held, (Pids{11, 22}));
  EXPECT_EQ(r.passes, std::vector<Pids>{(Pids{11, 22})});
  EXPECT_EQ(capture.messages(log::Level::Info),
            (std::vector<std::string>{"[CORE] Killing orphan Command process PID=11",
                                      "[CORE] Killing orphan Command process PID=22"}));
  for (const auto& e : capture.events())
    EXPECT_EQ(e.target, log::target::enforcer);
  EXPECT_EQ(capture.events().size(), 2u);
}

TEST(Sweeps, EnforceSparesTheOwnedCommand) {
  Recorder r;
  r.found = {1234, 5678};
  log::Capture capture;
  EXPECT_EQ(enforce(1234, r.options()), 1u);
  EXPECT_EQ(r.terminated(), Pids{5678});
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_TRUE(capture.has(log::Level::Warn, log::target::enforcer,
                          "[CORE] Enforcement: killing orphan Command PID=5678 (owned=1234)"));
}

TEST(Sweeps, EnforceSkipsTheCoreAndKeepsPgrepOrder) {
  Recorder r;
  r.found = {30, self(), 10, 1, 7, 0, 20};
  log::Capture capture;
  EXPECT_EQ(enforce(7, r.options()), 3u);
  EXPECT_EQ(r.passes, std::vector<Pids>{(Pids{30, 10, 20})});
  EXPECT_EQ(
      capture.messages(log::Level::Warn),
      (std::vector<std::string>{"[CORE] Enforcement: killing orphan Command PID=30 (owned=7)",
                                "[CORE] Enforcement: killing orphan Command PID=10 (owned=7)",
                                "[CORE] Enforcement: killing orphan Command PID=20 (owned=7)"}));
}

TEST(Sweeps, APidThatCannotBeHeldIsNeitherReportedNorCounted) {
  Recorder r;
  r.found = {11, 12, 13};
  r.unheld = {12};  // gone since pgrep listed it, or not ours to end
  log::Capture capture;
  EXPECT_EQ(kill_all_orphans(r.options()), 2u);
  EXPECT_EQ(r.passes, std::vector<Pids>{(Pids{11, 13})});
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"[CORE] Killing orphan Command process PID=11",
                                      "[CORE] Killing orphan Command process PID=13"}));
  capture.clear();
  EXPECT_EQ(enforce(11, r.options()), 1u);
  EXPECT_EQ(r.terminated(), Pids{13});
  EXPECT_EQ(
      capture.messages(),
      std::vector<std::string>{"[CORE] Enforcement: killing orphan Command PID=13 (owned=11)"});

  r.found = {12};
  r.passes.clear();
  capture.clear();
  EXPECT_EQ(kill_all_orphans(r.options()), 0u);
  EXPECT_EQ(enforce(11, r.options()), 0u);
  EXPECT_TRUE(r.passes.empty()) << "nothing held, nothing to end";
  EXPECT_TRUE(capture.events().empty());
}

TEST(Sweeps, APassEndsAtMostItsCapAndSumsUpTheRestInOneLine) {
  struct Case {
    std::string name;
    std::size_t cap;
    std::uint32_t found;  // PIDs 100, 101, ... are found; 100 is the owned one when enforcing
    std::size_t startup_targets;
    std::string startup_rest;  // "": no summary line
    std::size_t periodic_targets;
    std::string periodic_rest;
  };
  const std::vector<Case> cases = {
      {"the default cap", MAX_SWEEP_TARGETS, 70, 64,
       "[CORE] 6 more orphan Command process(es) found — left for the next pass", 64,
       "[CORE] Enforcement: 5 more orphan(s) found — left for the next pass"},
      {"exactly the cap", 3, 3, 3, "", 2, ""},
      {"one over", 3, 4, 3,
       "[CORE] 1 more orphan Command process(es) found — left for the next pass", 3, ""},
      {"two over", 3, 5, 3,
       "[CORE] 2 more orphan Command process(es) found — left for the next pass", 3,
       "[CORE] Enforcement: 1 more orphan(s) found — left for the next pass"},
  };
  EXPECT_EQ(MAX_SWEEP_TARGETS, 64u);
  for (const auto& c : cases) {
    Recorder r;
    r.max_targets = c.cap;
    for (std::uint32_t i = 0; i < c.found; ++i)
      r.found.push_back(100 + i);
    log::Capture capture;
    EXPECT_EQ(kill_all_orphans(r.options()), c.startup_targets) << c.name;
    // Only the targets of this pass are held: the first ones in pgrep's order.
    EXPECT_EQ(r.held.size(), c.startup_targets) << c.name;
    ASSERT_EQ(r.terminated().size(), c.startup_targets) << c.name;
    EXPECT_EQ(r.terminated().back(), 100 + c.startup_targets - 1) << c.name;
    EXPECT_EQ(capture.messages().size(), c.startup_targets + !c.startup_rest.empty()) << c.name;
    if (!c.startup_rest.empty()) {
      EXPECT_TRUE(capture.has(log::Level::Info, log::target::enforcer, c.startup_rest)) << c.name;
    }

    // The owned Command takes no place of a target.
    capture.clear();
    EXPECT_EQ(enforce(100, r.options()), c.periodic_targets) << c.name;
    EXPECT_EQ(r.terminated().front(), 101u) << c.name;
    EXPECT_EQ(capture.messages().size(), c.periodic_targets + !c.periodic_rest.empty()) << c.name;
    if (!c.periodic_rest.empty()) {
      EXPECT_TRUE(capture.has(log::Level::Warn, log::target::enforcer, c.periodic_rest)) << c.name;
    }
  }
}

TEST(Sweeps, NothingFoundMeansNothingTargetedOrLogged) {
  Recorder r;
  log::Capture capture;
  EXPECT_EQ(kill_all_orphans(r.options()), 0u);
  EXPECT_EQ(enforce(5, r.options()), 0u);
  EXPECT_TRUE(r.passes.empty());
  EXPECT_TRUE(capture.events().empty());
}

TEST(Sweeps, EnforceTargetsSparesTheOwnedAndTheRunningCommand) {
  Recorder r;
  r.found = {40, 41, 42, 43};
  log::Capture capture;
  const std::uint32_t running[] = {42};
  const auto targets = enforce_targets(41, running, r.options());
  Pids pids;
  for (const auto& t : targets)
    pids.push_back(t.pid);
  EXPECT_EQ(pids, (Pids{40, 43}));
  EXPECT_TRUE(r.passes.empty()) << "listing alone must not terminate";
  EXPECT_EQ(
      capture.messages(log::Level::Warn),
      (std::vector<std::string>{"[CORE] Enforcement: killing orphan Command PID=40 (owned=41)",
                                "[CORE] Enforcement: killing orphan Command PID=43 (owned=41)"}));
}

// ---------------------------------------------------------------------------------------------
// terminate_processes on real processes

// Reads a whole pid_t from a pipe, or -1.
pid_t read_pid(int fd) {
  pid_t pid = -1;
  char* p = reinterpret_cast<char*>(&pid);
  std::size_t got = 0;
  while (got < sizeof pid) {
    const ssize_t n = ::read(fd, p + got, sizeof pid - got);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return -1;
    }
    got += static_cast<std::size_t>(n);
  }
  return pid;
}

// Makes this process the reaper of its orphaned descendants while the object lives, so a test
// can wait for a grandchild.
class Subreaper {
 public:
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// A target held by a pidfd taken directly, whatever the process is called.
SweepTarget held(pid_t pid) {
  return SweepTarget{static_cast<std::uint32_t>(pid),
                     UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))};
}

// Forks a child that runs `body` and never returns; the parent gets its PID once `body` has
// signalled readiness by writing one byte to the given descriptor.
template <class Body>
pid_t fork_ready(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    body(fds[1]);
    for (;;)
      ::pause();
  }
  ::close(fds[1]);
  char ready = 0;
  const bool ok = ::read(fds[0], &ready, 1) == 1;
  ::close(fds[0]);
  return ok ? child : -1;
}

bool killed_by(const Result<int>& status, int sig) {
  return status.ok() && WIFSIGNALED(*status) && WTERMSIG(*status) == sig;
}

TEST(TerminateProcesses, KillsALeaderThatIgnoresSigtermAndItsGroup) {
  Subreaper reaper;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    // Leader of its own group, ignoring SIGTERM, with a member of the group beneath it.
    ::setpgid(0, 0);
    ::signal(SIGTERM, SIG_IGN);
    const pid_t member = ::fork();
    if (member == 0) {
      for (;;)
        ::pause();
    }
    (void)!::write(fds[1], &member, sizeof member);
    for (;;)
      ::pause();
  }
  ::close(fds[1]);
  const pid_t member = read_pid(fds[0]);
  ::close(fds[0]);
  ASSERT_GT(member, 0);

  SweepTarget targets[] = {held(leader)};
  terminate_processes(targets, 50ms);

  auto leader_status = wait_child(leader);
  EXPECT_TRUE(killed_by(leader_status, SIGKILL)) << "leader status " << *leader_status;
  // The member was reparented to us when the leader died.
  auto member_status = wait_child(member);
  ASSERT_TRUE(member_status.ok()) << describe(member_status.error());
  EXPECT_TRUE(killed_by(member_status, SIGKILL)) << "member status " << *member_status;
}

TEST(TerminateProcesses, AProcessThatHonoursSigtermEndsBySigterm) {
  const pid_t child = fork_ready([](int ready) {
    ::setpgid(0, 0);
    (void)!::write(ready, "r", 1);
  });
  ASSERT_GT(child, 0);
  SweepTarget targets[] = {held(child)};
  terminate_processes(targets, 50ms);
  auto status = wait_child(child);
  EXPECT_TRUE(killed_by(status, SIGTERM)) << "status " << *status;
}

TEST(TerminateProcesses, ASurvivorThatDoesNotLeadItsGroupIsKilledAloneAndNothingUnheldIsHit) {
  // A leader that is not targeted and exits with the signal that ended its member, and a
  // member of its group that ignores SIGTERM and is targeted. Killed with the group, the leader
  // would end by SIGKILL itself.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    ::setpgid(0, 0);
    const pid_t member = ::fork();
    if (member == 0) {
      ::signal(SIGTERM, SIG_IGN);
      const pid_t self = ::getpid();
      (void)!::write(fds[1], &self, sizeof self);
      for (;;)
        ::pause();
    }
    int status = 0;
    while (::waitpid(member, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFSIGNALED(status) ? WTERMSIG(status) : 100);
  }
  ::close(fds[1]);
  const pid_t member = read_pid(fds[0]);
  ::close(fds[0]);
  // A third process, listed without a pidfd: it must not be signalled at all.
  const pid_t unheld = fork_ready([](int ready) { (void)!::write(ready, "r", 1); });
  if (member > 0 && unheld > 0) {
    SweepTarget targets[] = {held(member), SweepTarget{static_cast<std::uint32_t>(unheld), {}}};
    terminate_processes(targets, 50ms);
  } else {
    ::kill(leader, SIGKILL);
  }
  const bool unheld_alive = unheld > 0 && ::kill(unheld, 0) == 0;
  if (unheld > 0) ::kill(unheld, SIGKILL);
  if (unheld > 0) (void)wait_child(unheld);
  auto leader_status = wait_child(leader);
  ASSERT_GT(member, 0);
  ASSERT_GT(unheld, 0);
  ASSERT_TRUE(leader_status.ok());
  EXPECT_TRUE(WIFEXITED(*leader_status) && WEXITSTATUS(*leader_status) == SIGKILL)
      << "leader status " << *leader_status
      << " (the member must end by SIGKILL, the leader must not be hit)";
  EXPECT_TRUE(unheld_alive) << "a target without a pidfd was signalled";
}

TEST(TerminateProcesses, ManyTargetsDeafToSigtermShareOnePause) {
  constexpr int COUNT = 8;
  constexpr auto PAUSE = 300ms;
  std::vector<pid_t> children;
  std::vector<SweepTarget> targets;
  for (int i = 0; i < COUNT; ++i) {
    const pid_t child = fork_ready([](int ready) {
      ::setpgid(0, 0);
      ::signal(SIGTERM, SIG_IGN);
      (void)!::write(ready, "r", 1);
    });
    ASSERT_GT(child, 0);
    children.push_back(child);
    targets.push_back(held(child));
  }
  const auto begin = std::chrono::steady_clock::now();
  terminate_processes(targets, PAUSE);
  const auto took = std::chrono::steady_clock::now() - begin;
  for (const pid_t child : children) {
    auto status = wait_child(child);
    EXPECT_TRUE(killed_by(status, SIGKILL)) << "child " << child << " status " << *status;
  }
  // One pause for the pass, not one per target (which would be COUNT times as long).
  EXPECT_GE(took, PAUSE);
  EXPECT_LT(took, PAUSE * (COUNT / 2))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
}  // namespace tessarine
