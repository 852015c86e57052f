// Tests of the orphan sweeps: pgrep output parsing, the pgrep call itself (with a scripted
// pgrep and with the real one), the two sweeps, and terminate_process on real children.
#include "enforcer/enforcer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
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

// Replaces PATH for the life of the object.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A directory holding a scripted `pgrep` that records its arguments.
class FakePgrep {
 public:
  explicit FakePgrep(const std::string& body) {
    std::filesystem::create_directories(bin());
    const auto script = bin() / "pgrep";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << args_file().string()
                          << "'\n"
                          << body << "\n";
    std::filesystem::permissions(script, std::filesystem::perms(0755));
  }
  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path args_file() const { return dir_.path() / "args"; }

 private:
  TempDir dir_{TEMP_PREFIX};
};

TEST(FindCommandPids, RunsPgrepWithTheKernelNameAndDropsItsOwnPid) {
  // $PPID is the process that started pgrep: the test itself.
  FakePgrep fake("printf ' 42\\r\\n+43\\nnot a pid\\n%s\\n44' \"$PPID\"\nexit 0");
  ScopedPath path(fake.bin().string() + ":/usr/bin:/bin");
  log::Capture capture;
  EXPECT_EQ(find_command_pids(), (Pids{42, 43, 44}));
  EXPECT_EQ(read_file(fake.args_file()), "1\ntessarine-comma\n");
  EXPECT_TRUE(capture.messages().empty());
}

TEST(FindCommandPids, EveryFailureYieldsAnEmptyListAndOneDebugLine) {
  struct Case {
    std::string name;
    std::optional<std::string> script;  // nullopt: no pgrep on PATH at all
  };
  const std::vector<Case> cases = {
      {"no match (status 1)", "exit 1"},
      {"output but non-zero status", "echo 77\nexit 2"},
      {"killed by a signal", "echo 77\nkill -9 $$"},
      {"pgrep missing", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<FakePgrep> fake;
    TempDir empty(TEMP_PREFIX);
    if (c.script) fake.emplace(*c.script);
    ScopedPath path(c.script ? fake->bin().string() + ":/usr/bin:/bin" : empty.path().string());
    log::Capture capture;
    EXPECT_EQ(find_command_pids(), Pids{}) << c.name;
    EXPECT_EQ(capture.events().size(), 1u) << c.name;
    EXPECT_TRUE(
        capture.has(log::Level::Debug, log::target::enforcer, "[CORE] pgrep returned no results"))
        << c.name;
  }
}

TEST(FindCommandPids, FindsARealProcessStartedFromTheCommandsFileName) {
  TempDir dir(TEMP_PREFIX);
  const auto exe = dir.path() / "tessarine-command";
  std::filesystem::copy_file("/bin/sleep", exe);
  std::filesystem::permissions(exe, std::filesystem::perms(0755));
  SpawnOptions options;
  options.new_process_group = true;
  auto pid = spawn_process(exe.string(), {exe.string(), "30"}, options);
  ASSERT_TRUE(pid.ok()) << describe(pid.error());
  const auto target = static_cast<std::uint32_t>(*pid);

  Pids found;
  const bool seen = wait_until(
      [&] {
        found = find_command_pids();
        return std::find(found.begin(), found.end(), target) != found.end();
      },
      5s);
  ::kill(*pid, SIGKILL);
  auto status = wait_child(*pid);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(seen) << "pid " << target << " not among " << found.size() << " found";
  EXPECT_EQ(std::find(found.begin(), found.end(), self()), found.end());
}

// ---------------------------------------------------------------------------------------------
// The sweeps, with an injected finder and terminator

struct Recorder {
  Pids found;
  Pids terminated;
  EnforcerOptions options() {
    return EnforcerOptions{[this] { return found; },
                           [this](std::uint32_t pid) { terminated.push_back(pid); }};
  }
};

TEST(Sweeps, KillAllOrphansTargetsEveryCommandButTheCore) {
  Recorder r;
  r.found = {11, self(), 22};
  log::Capture capture;
  EXPECT_EQ(kill_all_orphans(r.options()), 2u);
  EXPECT_EQ(r.terminated, (Pids{11, 22}));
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
  EXPECT_EQ(r.terminated, Pids{5678});
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_TRUE(capture.has(log::Level::Warn, log::target::enforcer,
                          "[CORE] Enforcement: killing orphan Command PID=5678 (owned=1234)"));
}

TEST(Sweeps, EnforceSkipsTheCoreAndKeepsPgrepOrder) {
  Recorder r;
  r.found = {30, self(), 10, 7, 20};
  log::Capture capture;
  EXPECT_EQ(enforce(7, r.options()), 3u);
  EXPECT_EQ(r.terminated, (Pids{30, 10, 20}));
  EXPECT_EQ(
      capture.messages(log::Level::Warn),
      (std::vector<std::string>{"[CORE] Enforcement: killing orphan Command PID=30 (owned=7)",
                                "[CORE] Enforcement: killing orphan Command PID=10 (owned=7)",
                                "[CORE] Enforcement: killing orphan Command PID=20 (owned=7)"}));
}

TEST(Sweeps, NothingFoundMeansNothingTargetedOrLogged) {
  Recorder r;
  log::Capture capture;
  EXPECT_EQ(kill_all_orphans(r.options()), 0u);
  EXPECT_EQ(enforce(5, r.options()), 0u);
  EXPECT_TRUE(r.terminated.empty());
  EXPECT_TRUE(capture.events().empty());
}

// ---------------------------------------------------------------------------------------------
// terminate_process on real processes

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

TEST(TerminateProcess, KillsALeaderThatIgnoresSigtermAndItsGroup) {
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

  terminate_process(static_cast<std::uint32_t>(leader), 50ms);

  auto leader_status = wait_child(leader);
  ASSERT_TRUE(leader_status.ok());
  EXPECT_TRUE(WIFSIGNALED(*leader_status) && WTERMSIG(*leader_status) == SIGKILL)
      << "leader status " << *leader_status;
  // The member was reparented to us when the leader died.
  auto member_status = wait_child(member);
  ASSERT_TRUE(member_status.ok()) << describe(member_status.error());
  EXPECT_TRUE(WIFSIGNALED(*member_status) && WTERMSIG(*member_status) == SIGKILL)
      << "member status " << *member_status;
}

TEST(TerminateProcess, AProcessThatHonoursSigtermEndsBySigterm) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    const char ready = 'r';
    (void)!::write(fds[1], &ready, 1);
    for (;;)
      ::pause();
  }
  ::close(fds[1]);
  char ready = 0;
  ASSERT_EQ(::read(fds[0], &ready, 1), 1);
  ::close(fds[0]);

  terminate_process(static_cast<std::uint32_t>(child), 50ms);

  auto status = wait_child(child);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status;
}

TEST(TerminateProcess, PidZeroSignalsNothing) {
  // kill(0, ...) would hit the caller's own group: try it in a child that leads its own group.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    terminate_process(0, 1ms);
    ::_exit(0);
  }
  auto status = wait_child(child);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

}  // namespace
}  // namespace tessarine
