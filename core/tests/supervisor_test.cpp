// The supervision loop driven for real: shell-script Commands in a temporary install
// directory, a temporary state file and socket, millisecond timings.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "common/quoted_path.hpp"
#include "shared/async.hpp"
#include "supervisor/supervisor.hpp"
#include "test_runtime.hpp"
#include "test_support.hpp"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::wait_until;
using namespace std::chrono_literals;
using log::Level;
// Passed to has() where a test pins the level and target of a line as well as its text. The orphan
// sweeps log some of their lines under the enforcer target instead.
constexpr auto SUP = log::target::supervisor;

// Core files for the Core update's steps (the try is a stand-in here): scripts, as the checks
// of an update file take them, told apart by their second line.
constexpr const char* OLD_CORE = "#!/bin/sh\n# old core\n";
constexpr const char* NEW_CORE = "#!/bin/sh\n# new core\n";

// Signal 0 delivers nothing and just checks that the PID exists. A process that has ended but has
// not been collected by its parent still exists, so this turns false after the reaping, which is
// why tests poll it.
bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// Whether `pid` has ended: gone, or a zombie that its new parent has not reaped yet.
bool ended(pid_t pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  return stat.empty() || stat.find(") Z ") != std::string::npos;
}

class SupervisorTest : public ::testing::Test {
 protected:
  // The runtime is stopped before `starts` is read, so that the loop does not add a Command after
  // the list was taken. The negative PID addresses the process group; for a group that is already
  // gone, kill just fails, and the result is ignored.
  void TearDown() override {
    runtime_.stop();
    // Commands left running by a test die with their process group.
    for (pid_t pid : start_pids())
      ::kill(-pid, SIGKILL);
  }

  SupervisorOptions options() {
    SupervisorOptions o;
    o.state_path = dir_ / "state" / "core-state.json";
    o.install_dir = [d = dir_] { return d; };
    o.ipc.socket_path = dir_ / "ctl.sock";
    o.timings.healthy_uptime = 10s;
    o.timings.reinstall_poll = 20ms;
    o.timings.spawn_retry = 20ms;
    o.timings.restart_delays = {0ms, 0ms, 5ms, 10ms, 15ms};
    o.timings.orphan_pause = 5ms;
    o.timings.grace_window = 300ms;
    o.timings.ping_freshness = 200ms;
    o.timings.sweep_period = 50ms;
    o.timings.discard = {0ms, 5ms, 5ms, 5ms};
    o.enforcer.find = [] { return std::vector<std::uint32_t>{}; };
    // Every listed PID is held by a descriptor that is no pidfd; terminate signals nothing.
    o.enforcer.hold = [](std::uint32_t) {
      return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    };
    o.enforcer.terminate = [](std::span<SweepTarget>) {};
    o.self_update.install_dir = [d = dir_] { return d; };
    o.self_update.exit = [this](int status) { exit_status_ = status; };
    // The Core files here are scripts, no Cores: the try of a file has tests of its own.
    o.self_update.try_file = [](int) {
      return Result<std::string>(std::string("tessarine-core v9"));
    };
    return o;
  }

  fs::path command() const { return dir_ / "tessarine-command"; }

  // A Command script: records its pid and arguments, then runs `body`.
  void write_script(const fs::path& path, const std::string& body, mode_t mode = 0755) {
    // The PID line is written before the body runs, so a body that counts the lines of `starts`
    // includes its own start. A body that uses exec keeps the same PID, so the recorded number
    // stays valid for kill. The stream is a temporary and closes at the end of this statement,
    // before the mode is set.
    std::ofstream(path) << "#!/bin/sh\necho \"$$ $*\" >> " << (dir_ / "starts").native() << "\n"
                        << body << "\n";
    // A file made by ofstream is not executable, so the mode is set explicitly. Tests pass 0644 to
    // get a Command that is present but cannot be started.
    fs::permissions(path, static_cast<fs::perms>(mode));
  }

  // In order of starting: the first entry is the first Command and back() is the newest.
  std::vector<pid_t> start_pids() const {
    std::vector<pid_t> pids;
    std::istringstream in(read_file(dir_ / "starts"));
    std::string line;
    // stoi stops at the first character that is not a digit, so "1234 -m agentsvc --epoch 42"
    // gives 1234 and the arguments are dropped.
    while (std::getline(in, line))
      pids.push_back(std::stoi(line));
    return pids;
  }

  // Counts starts by the supervisor's own log lines. Unlike start_pids(), this includes a Command
  // that was killed before its script could write its line.
  std::size_t spawned() const {
    std::size_t n = 0;
    // rfind with position 0 matches at the start of the message alone, and the comparison adds 1
    // or 0 to the count.
    for (auto& m : capture_.messages())
      n += m.rfind("[CORE] Command spawned: PID=", 0) == 0;
    return n;
  }

  // Returns at once while the loop runs on the runtime's threads. The coroutine uses `sup`, so
  // `sup` has to outlive the run; tests normally make sure of that by calling finish() before
  // leaving scope.
  std::future<Result<void>> start(Supervisor& sup) { return runtime_.spawn(sup.run()); }

  // Bounds the wait, so that a loop that never stops becomes a failed test and not a hung one. The
  // future can be read once, so a run is finished once.
  Result<void> finish(std::future<Result<void>>& f, std::chrono::seconds timeout = 20s) {
    if (f.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "supervisor run did not end";
      return Error("timeout");
    }
    return f.get();
  }

  // Has to come before start(), because the record is what the loop picks up at start-up. An
  // ofstream does not create directories, hence the explicit one.
  void write_state(const PersistedState& s) {
    fs::create_directories(dir_ / "state");
    std::ofstream(dir_ / "state" / "core-state.json") << render_state(s);
  }

  // A record that does not parse is reported as a failure and replaced by a default one, so the
  // caller's remaining checks still run. Saves are made beside the loop, so the file can lag
  // behind a log line; where that matters the tests poll this.
  PersistedState saved_state() {
    auto parsed = parse_state(read_file(dir_ / "state" / "core-state.json"));
    EXPECT_TRUE(parsed.ok());
    return parsed ? *parsed : PersistedState{};
  }

  // What the sweeps targeted, recorded instead of signalling.
  struct Targets {
    // The sweeps append from the runtime's threads while the test thread counts.
    std::mutex mu;
    std::vector<std::uint32_t> pids;
    // Counts repeats too: a PID targeted in three sweeps gives 3.
    std::size_t count(std::uint32_t pid) {
      std::lock_guard lock(mu);
      return static_cast<std::size_t>(std::count(pids.begin(), pids.end(), pid));
    }
  };

  // A stale PID in the state file and a long-running Command; the sweeps record their targets.
  SupervisorOptions stale_pid_setup(Targets& targets) {
    // No Command of this test owns PID 999999. Until a later save replaces it, a sweep that
    // trusted the file alone would take the running Command for an orphan.
    write_state({.epoch = 3,
                 .command_pid = 999999,
                 .last_spawn_ts = 0,
                 .crash_count = 0,
                 .distress = false,
                 .command_version = ""});
    write_script(command(), "exec sleep 30");
    auto o = options();
    // Holds a reference, so the Targets object has to be declared before the Supervisor that uses
    // these options and outlive it.
    o.enforcer.terminate = [&targets](std::span<SweepTarget> found) {
      std::lock_guard lock(targets.mu);
      for (const auto& t : found)
        targets.pids.push_back(t.pid);
    };
    return o;
  }

  // Stands in for a Command's PINGs: records a heartbeat from process `from()` every 20 ms
  // until destroyed (the control socket's own check is tested with the socket).
  class Pinger {
   public:
    // `from` is called again for each ping, on this thread. A callback returning
    // start_pids().back() thus follows the Command across restarts, but needs at least one
    // recorded start, since back() on an empty vector is undefined.
    Pinger(SharedState& shared, std::function<pid_t()> from)
        : thread_([this, &shared, from = std::move(from)] {
            while (!stop_) {
              shared.heartbeat.record_from(from());
              std::this_thread::sleep_for(20ms);
            }
          }) {}
    // Joins before the references held by the thread can go stale. The thread may first finish its
    // current sleep of 20 ms.
    ~Pinger() {
      stop_ = true;
      thread_.join();
    }

   private:
    // Declared before thread_ so that it is initialised before the thread starts to read it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };

  // Members are destroyed in reverse order, so the runtime goes before the temporary directory,
  // and the directory before this capture. Keep that order when adding members.
  log::Capture capture_;
  testing_support::TempDir temp_{"supervisor-test", "/tmp"};
  const fs::path dir_ = temp_.path();
  testing_support::Runtime runtime_;
  // -1 means the exit hook has not been called. Atomic because the hook runs on the runtime while
  // the test polls the value.
  std::atomic<int> exit_status_{-1};
};

// One whole run from a saved record to a clean stop. Epoch 41 becomes 42 and the crash count of 3
// goes to 0, while the distress flag and the version are carried over unchanged.
TEST_F(SupervisorTest, CleanExitStopsTheRunInOrder) {
  write_state({.epoch = 41,
               .command_pid = 0,
               .last_spawn_ts = 0,
               .crash_count = 3,
               .distress = true,
               .command_version = "7.1"});
  write_script(command(), "exit 0");
  Supervisor sup(runtime_.executor(), options());
  auto run = start(sup);
  ASSERT_TRUE(finish(run).ok());

  const std::vector<std::string> expected = {
      "[CORE] ========================================",
      "[CORE] Supervisor starting",
      "[CORE] ========================================",
      "[CORE] Epoch → 42",
  };
  auto infos = capture_.messages(Level::Info);
  // Asserted, not just expected, because begin() + 4 below would run past the end of a shorter
  // list.
  ASSERT_GE(infos.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(infos.begin(), infos.begin() + 4), expected);
  EXPECT_TRUE(capture_.has(Level::Info, SUP,
                           "[CORE] Spawning Command: " + quoted_path(command()) + " (epoch=42)"));
  EXPECT_TRUE(
      capture_.has(Level::Info, SUP, "[CORE] Command exited cleanly — stopping supervisor"));
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back(), "[CORE] Supervisor stopped");
  // The socket server has stopped (and removed its file) before the supervisor's last line.
  auto all = capture_.messages();
  auto server_stopped = std::find(all.begin(), all.end(), "[CORE] IPC server stopped");
  EXPECT_NE(server_stopped, all.end());
  EXPECT_FALSE(fs::exists(dir_ / "ctl.sock"));

  // The exact command line, once.
  auto pids = start_pids();
  ASSERT_EQ(pids.size(), 1u);
  // The script logs "$$ $*", so this compares the PID and the full argument list of the single
  // start. The supervisor runs inside the test process, so the core PID is getpid().
  EXPECT_EQ(read_file(dir_ / "starts"),
            fmt::format("{} -m agentsvc --epoch 42 --core-pid {}\n", pids[0], ::getpid()));

  auto state = saved_state();
  EXPECT_EQ(state.epoch, 42u);
  EXPECT_EQ(state.crash_count, 0u);
  EXPECT_EQ(state.command_pid, 0u);
  // A clean exit resets the count but does not clear distress; a rollback or a ClearDistress
  // request does that in the tests below.
  EXPECT_TRUE(state.distress);
  EXPECT_EQ(state.command_version, "7.1");
  // A loose lower bound in Unix seconds. The record was written with 0, so passing shows that the
  // spawn stamped it with a real time.
  EXPECT_GT(state.last_spawn_ts, 1700000000u);
}

// Each start exits 3 far below the 10 s limit, so the count climbs from 1 to 5. Distress is raised
// at the fourth crash, and the fifth ends the run. Giving up is a normal end: the run still
// returns ok.
TEST_F(SupervisorTest, CrashSeriesRaisesDistressAndGivesUpAtTheFifth) {
  write_script(command(), "exit 3");
  Supervisor sup(runtime_.executor(), options());
  auto run = start(sup);
  ASSERT_TRUE(finish(run).ok());

  // Both kinds of warning are kept in one list so that their order is checked too: the distress
  // line comes before the crash line of the same count.
  std::vector<std::string> warns;
  for (auto& m : capture_.messages(Level::Warn))
    if (m.find("Distress") != std::string::npos || m.find("crashed") != std::string::npos)
      warns.push_back(m);
  const std::vector<std::string> expected = {
      "[CORE] Command crashed (code=3 count=1) — restart in 0s",
      "[CORE] Command crashed (code=3 count=2) — restart in 0s",
      "[CORE] Command crashed (code=3 count=3) — restart in 0s",
      "[CORE] Distress threshold reached (crashes=4) — setting distress flag",
      "[CORE] Command crashed (code=3 count=4) — restart in 0s",
      "[CORE] Distress threshold reached (crashes=5) — setting distress flag",
      "[CORE] Command crashed (code=3 count=5) — restart in 0s",
  };
  EXPECT_EQ(warns, expected);
  EXPECT_TRUE(capture_.has(Level::Error, SUP,
                           "[CORE] Max crash count (5) reached — stopping restart attempts"));
  EXPECT_EQ(capture_.count("[CORE] Restarting Command in 0s"), 3u);  // counts 2, 3 and 4
  // One first start and four restarts. Three of those restarts print the line counted above; the
  // restart after the first crash goes without it.
  EXPECT_EQ(start_pids().size(), 5u);
  auto state = saved_state();
  EXPECT_EQ(state.crash_count, 5u);
  EXPECT_TRUE(state.distress);
  EXPECT_EQ(state.command_pid, 0u);
}

// The script picks its ending from the number of lines in `starts`, which already includes its
// own. Death by a signal has no exit code and is reported as -1.
TEST_F(SupervisorTest, HealthyExitAndSignalDeathAreClassified) {
  // First start dies by SIGKILL, second exits 5, third exits 0.
  write_script(command(), "n=$(wc -l < " + (dir_ / "starts").native() +
                              ")\n"
                              "[ \"$n\" -eq 1 ] && kill -9 $$\n"
                              "[ \"$n\" -eq 2 ] && exit 5\n"
                              "exit 0");
  auto o = options();
  Supervisor sup(runtime_.executor(), o);
  auto run = start(sup);
  ASSERT_TRUE(finish(run).ok());
  EXPECT_TRUE(capture_.has("[CORE] Command crashed (code=-1 count=1) — restart in 0s"));
  EXPECT_TRUE(capture_.has("[CORE] Command crashed (code=5 count=2) — restart in 0s"));

  // With a healthy uptime of zero every exit resets the count.
  capture_.clear();
  // Makes the script count from 1 again, so the second run goes through the same three endings.
  // The log was cleared for the same reason: the lines checked below can then come from that run
  // alone.
  fs::remove(dir_ / "starts");
  o.timings.healthy_uptime = 0ms;
  Supervisor again(runtime_.executor(), o);
  auto run2 = start(again);
  ASSERT_TRUE(finish(run2).ok());
  EXPECT_TRUE(capture_.has("[CORE] Command exited (code=-1) after 0s — resetting crash count"));
  EXPECT_TRUE(capture_.has("[CORE] Command exited (code=5) after 0s — resetting crash count"));
  EXPECT_EQ(saved_state().crash_count, 0u);
}

// The uptime comes from the injected wall clock: the spawn stamp and the start read it first,
// every later reading is `uptime` further on. An exit at exactly the healthy uptime is healthy.
TEST_F(SupervisorTest, UptimeAtTheHealthyBoundaryIsReadFromTheWallClock) {
  // A fixed base keeps the real clock out of the result.
  const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  struct Case {
    std::chrono::milliseconds uptime;
    std::string message;
  };
  const std::vector<Case> cases = {
      {10s, "[CORE] Command exited (code=7) after 10s — resetting crash count"},
      {9999ms, "[CORE] Command crashed (code=7 count=1) — restart in 0s"},
  };
  for (const auto& c : cases) {
    capture_.clear();
    fs::remove(dir_ / "starts");
    write_script(command(), "n=$(wc -l < " + (dir_ / "starts").native() +
                                ")\n"
                                "[ \"$n\" -eq 1 ] && exit 7\n"
                                "exit 0");
    auto o = options();
    // Takes the built-in default back in place of the fixture's value, so the two cases on either
    // side of 10 s also pin that default.
    o.timings.healthy_uptime = SupervisorTimings{}.healthy_uptime;
    // Shared through a pointer because the options, and the clock function in them, may be copied;
    // the copies then go on counting the same readings.
    auto readings = std::make_shared<std::atomic<int>>(0);
    o.wall_clock = [base, readings, uptime = c.uptime] {
      // Readings 1 and 2 give the base, so the first Command starts at 0. From reading 3 on the
      // clock stands at base + uptime: 10 s reaches the limit and resets the count, 9999 ms falls
      // 1 ms short and counts as a crash.
      return ++*readings <= 2 ? base : base + uptime;
    };
    Supervisor sup(runtime_.executor(), o);
    auto run = start(sup);
    ASSERT_TRUE(finish(run).ok()) << c.message;
    EXPECT_TRUE(capture_.has(c.message)) << c.message;
  }
}

// With a backup beside the executable, a single crash is enough to roll back. The restored script
// exits 0 and so ends the run: two starts in all, the backup used up, and both the crash count and
// the distress flag cleared.
TEST_F(SupervisorTest, FirstCrashWithBackupRollsBack) {
  write_state({.epoch = 1,
               .command_pid = 0,
               .last_spawn_ts = 0,
               .crash_count = 0,
               .distress = true,
               .command_version = ""});
  write_script(command(), "exit 1");
  write_script(dir_ / "tessarine-command.old", "exit 0");
  Supervisor sup(runtime_.executor(), options());
  auto run = start(sup);
  ASSERT_TRUE(finish(run).ok());
  EXPECT_TRUE(capture_.has(Level::Warn, SUP, "[CORE] Crash after update detected — rolling back"));
  EXPECT_FALSE(fs::exists(dir_ / "tessarine-command.old"));
  EXPECT_EQ(start_pids().size(), 2u);
  auto state = saved_state();
  EXPECT_EQ(state.crash_count, 0u);
  EXPECT_FALSE(state.distress);
}

// Follows one update from request to clean-up: the new file takes the Command's place, the old one
// becomes the backup, the running process is killed, and pings during the grace window let the
// backup go.
TEST_F(SupervisorTest, ApplyUpdateSwapsRestartsAndAHealthyGraceWindowDiscardsTheBackup) {
  write_script(command(), "exec sleep 30");
  Supervisor sup(runtime_.executor(), options());
  auto shared = sup.shared();
  auto run = start(sup);
  ASSERT_TRUE(wait_until([&] { return start_pids().size() == 1; }));
  const pid_t first = start_pids()[0];

  const auto update = dir_ / "update.bin";
  // Sleeps 31 s where the first script sleeps 30 s, so the two files differ in content; other
  // tests tell them apart by that number.
  write_script(update, "exec sleep 31");
  shared->requests.submit(ApplyUpdate{update.native()});
  ASSERT_TRUE(wait_until([&] { return start_pids().size() == 2; }));
  // Polled because the PID disappears when the killed process has been collected, not at the
  // moment of the signal.
  EXPECT_TRUE(wait_until([&] { return !alive(first); }));
  EXPECT_TRUE(capture_.has("[CORE] UPGRADE: Applying update from: " + update.native()));
  // The 45s is part of the message; the window that applies here is the fixture's 300 ms.
  EXPECT_TRUE(capture_.has("[CORE] Binary swap succeeded — entering 45s grace window"));
  EXPECT_TRUE(capture_.has("[CORE] Killing Command process for binary swap restart"));
  EXPECT_TRUE(fs::exists(dir_ / "tessarine-command.old"));
  EXPECT_FALSE(fs::exists(update));
  EXPECT_EQ(fs::status(command()).permissions(), static_cast<fs::perms>(0755));
  EXPECT_FALSE(shared->status.is_busy());

  // The new Command pings; after the window the backup goes.
  {
    // Started straight after the second Command, so that pings from its PID are fresh when the 300
    // ms window ends. Without them the backup would be kept, as the next test shows.
    Pinger pinger(*shared, [&] { return start_pids().back(); });
    EXPECT_TRUE(wait_until([&] { return !fs::exists(dir_ / "tessarine-command.old"); }));
  }
  EXPECT_TRUE(capture_.has(Level::Info, SUP,
                           "[CORE] Grace window passed — Command healthy, cleaning up .old"));

  // The scripts sleep for about 30 s, so a run with such a Command is ended through the token.
  // finish() then returns after the Command was killed, and the checks below need no polling.
  sup.shutdown_token().cancel();
  ASSERT_TRUE(finish(run).ok());
  EXPECT_TRUE(capture_.has("[CORE] Shutdown requested — killing Command, exiting"));
  EXPECT_FALSE(alive(start_pids()[1]));
  EXPECT_EQ(saved_state().command_pid, 0u);
}

// Nothing pings here, so at the end of the window there is no heartbeat to call the Command
// healthy. The backup stays, with a warning.
TEST_F(SupervisorTest, SilentCommandKeepsTheBackupAndShutdownEndsTheWindowQuietly) {
  write_script(command(), "exec sleep 30");
  Supervisor sup(runtime_.executor(), options());
  auto run = start(sup);
  ASSERT_TRUE(wait_until([&] { return start_pids().size() == 1; }));
  const auto update = dir_ / "update.bin";
  write_script(update, "exec sleep 31");
  sup.shared()->requests.submit(ApplyUpdate{update.native()});
  const std::string kept =
      "[CORE] Grace window passed but Command is NOT healthy — keeping .old for rollback";
  EXPECT_TRUE(wait_until([&] { return capture_.has(Level::Warn, SUP, kept); }));
  EXPECT_TRUE(fs::exists(dir_ / "tessarine-command.old"));

  // A second update whose window is cut short by the shutdown.
  write_script(update, "exec sleep 32");
  sup.shared()->requests.submit(ApplyUpdate{update.native()});
  // Cancelling once the third start is seen puts the shutdown inside the second window of 300 ms.
  ASSERT_TRUE(wait_until([&] { return start_pids().size() == 3; }));
  sup.shutdown_token().cancel();
  ASSERT_TRUE(finish(run).ok());
  std::this_thread::sleep_for(400ms);  // past the second window: it must have ended silently
  // Still the one line from the first window. A second would mean that the window of the cancelled
  // run had gone on to judge its Command.
  EXPECT_EQ(capture_.count(kept), 1u);
  EXPECT_TRUE(fs::exists(dir_ / "tessarine-command.old"));
}

// Neither request brings a new executable into use, yet both restart the Command: one start at
// first, one after the failed staging and one after ClearDistress make the three spawns awaited
// below.
TEST_F(SupervisorTest, FailedStagingAndClearDistressRestartTheCommand) {
  write_state({.epoch = 1,
               .command_pid = 0,
               .last_spawn_ts = 0,
               .crash_count = 2,
               .distress = true,
               .command_version = ""});
  write_script(command(), "exec sleep 30");
  Supervisor sup(runtime_.executor(), options());
  auto shared = sup.shared();
  auto run = start(sup);
  ASSERT_TRUE(wait_until([&] { return start_pids().size() == 1; }));

  // Both requests are submitted without waiting in between, so this also shows that the second is
  // not lost while the first is carried out.
  shared->requests.submit(ApplyUpdate{(dir_ / "missing.bin").native()});
  shared->requests.submit(ClearDistress{});
  // The second Command may be killed before its script records itself: count the spawns.
  ASSERT_TRUE(wait_until([&] { return spawned() == 3; }));
  EXPECT_TRUE(
      capture_.has(Level::Error, SUP,
                   "[CORE] Failed to stage new binary: No such file or directory (os error 2)"));
  EXPECT_TRUE(capture_.has(Level::Info, SUP, "[CORE] Clearing distress flag"));
  EXPECT_EQ(capture_.count("[CORE] Killing Command process for binary swap restart"), 2u);
  // Polled because the save is made beside the loop and may land after the third spawn is logged.
  EXPECT_TRUE(wait_until([&] { return !saved_state().distress; }));
  EXPECT_EQ(saved_state().crash_count, 0u);

  sup.shutdown_token().cancel();
  ASSERT_TRUE(finish(run).ok());
}

TEST_F(SupervisorTest, CoreUpdateFailureIsLoggedAndSuccessExitsWithOne) {
  write_script(command(), "exec sleep 30");
  std::ofstream(dir_ / "tessarine-core") << OLD_CORE;
  std::ofstream(dir_ / "core.new") << NEW_CORE;
  Supervisor sup(runtime_.executor(), options());
  auto run = start(sup);
  ASSERT_TRUE(wait_until([&] { return start_pids().size() == 1; }));

  sup.shared()->requests.submit(CoreUpdate{(dir_ / "core.new").native(), std::string("00")});
  ASSERT_TRUE(wait_until([&] { return start_pids().size() == 2; }));
  const auto digest = sha256_file((dir_ / "core.new").native());
  ASSERT_TRUE(digest.ok());
  EXPECT_TRUE(capture_.has(
      Level::Error, SUP,
      "[CORE] Core update failed: hash mismatch (expected=00 actual=" + *digest + ")"));
  EXPECT_EQ(exit_status_, -1);

  sup.shared()->requests.submit(CoreUpdate{(dir_ / "core.new").native(), *digest});
  ASSERT_TRUE(wait_until([&] { return exit_status_ == 1; }));
  EXPECT_EQ(read_file(dir_ / "tessarine-core"), NEW_CORE);
  sup.shutdown_token().cancel();
  ASSERT_TRUE(finish(run).ok());
}

// Holds a Core update's digest back until opened, or until the digest is cancelled (as a real
// one ends then); opens when it goes, so no helper thread is left waiting after a failed test.
class DigestGate {
 public:
  ~DigestGate() { open(); }
  std::function<Result<std::string>(int, const Cancel&)> digest() {
    return [this](int fd, const Cancel& cancel) -> Result<std::string> {
      {
        std::unique_lock lock(mu_);
        asked_ = true;
        cv_.notify_all();
        while (!open_) {
          if (cancel.cancelled()) {
            cancelled_ = true;
            return os_error(ECANCELED);
          }
          cv_.wait_for(lock, 5ms);
        }
      }
      return sha256_fd(fd);
    };
  }
  bool asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // The digest ended on its cancel, before the gate opened.
  bool cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;
  bool open_ = false;
  bool cancelled_ = false;
};

// How many captured messages contain `text`.
std::size_t mentions(const log::Capture& capture, std::string_view text) {
  // Matches part of a message, for lines with a variable tail: "[CORE] Command crashed" finds a
  // crash line whatever its code and count.
  std::size_t n = 0;
  for (const auto& m : capture.messages())
    n += m.find(text) != std::string::npos;
  return n;
}

// True once `pid` has ended and waits for its parent to collect it.
bool is_zombie(pid_t pid) {
  // The line looks like "1234 (sh) Z 1 ...". The name in parentheses may itself contain spaces or
  // parentheses, so the search is for the last one. Here it is at index 8, and the state letter
  // follows two places on, at index 10.
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// An accepted Core update is carried out whatever the Command does while its digest is made:
// its exit is not classified (no clean stop, no crash counted), and the Command restarts after
// the update as after any request.
TEST_F(SupervisorTest, ACoreUpdateIsCarriedOutWhileTheCommandExits) {
  struct Case {
    const char* name;
    int code;
  };
  const std::vector<Case> cases = {{"a clean exit", 0}, {"a quick crash", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "starts");
    fs::remove(dir_ / "flag");
    // Only the first start exits, and only once the digest is being made.
    write_script(command(), "[ \"$(wc -l < " + (dir_ / "starts").native() +
                                ")\" -eq 1 ] || exec sleep 30\n"
                                "while [ ! -e " +
                                (dir_ / "flag").native() + " ]; do sleep 0.01; done\nexit " +
                                std::to_string(c.code));
    std::ofstream(dir_ / "tessarine-core") << OLD_CORE;
    std::ofstream(dir_ / "core.new") << NEW_CORE;
    const auto digest = sha256_file((dir_ / "core.new").native());
    ASSERT_TRUE(digest.ok());
    capture_.clear();
    exit_status_ = -1;

    DigestGate gate;
    auto o = options();
    o.core_digest = gate.digest();
    Supervisor sup(runtime_.executor(), o);
    auto run = start(sup);
    ASSERT_TRUE(wait_until([&] { return start_pids().size() == 1; }));
    const pid_t first = start_pids()[0];

    sup.shared()->requests.submit(CoreUpdate{(dir_ / "core.new").native(), *digest});
    ASSERT_TRUE(wait_until([&] { return gate.asked(); }));
    std::ofstream(dir_ / "flag") << "";
    ASSERT_TRUE(wait_until([&] { return is_zombie(first); }));
    gate.open();

    ASSERT_TRUE(wait_until([&] { return exit_status_ == 1; }));
    EXPECT_EQ(read_file(dir_ / "tessarine-core"), NEW_CORE);
    ASSERT_TRUE(wait_until([&] { return start_pids().size() == 2; }));
    EXPECT_NE(run.wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(capture_.has("[CORE] Command exited cleanly — stopping supervisor"));
    EXPECT_EQ(mentions(capture_, "[CORE] Command crashed"), 0u);
    EXPECT_EQ(capture_.count("[CORE] Killing Command process for binary swap restart"), 1u);
    EXPECT_EQ(saved_state().crash_count, 0u);
    sup.shutdown_token().cancel();
    ASSERT_TRUE(finish(run).ok());
    EXPECT_EQ(mentions(capture_, "[CORE] Core update abandoned"), 0u);
    for (pid_t pid : start_pids())
      ::kill(-pid, SIGKILL);
  }
}

// A stop is the one thing that cuts an accepted Core update short, and it says so; the digest
// beside the loop is cancelled with it, so that the helper thread the runner waits for ends at
// once.
TEST_F(SupervisorTest, AStopDuringACoreUpdatesDigestAbandonsItOutLoud) {
  write_script(command(), "exec sleep 30");
  std::ofstream(dir_ / "tessarine-core") << OLD_CORE;
  std::ofstream(dir_ / "core.new") << NEW_CORE;
  const auto digest = sha256_file((dir_ / "core.new").native());
  ASSERT_TRUE(digest.ok());
  DigestGate gate;
  auto o = options();
  o.core_digest = gate.digest();
  Supervisor sup(runtime_.executor(), o);
  auto run = start(sup);
  ASSERT_TRUE(wait_until([&] { return start_pids().size() == 1; }));
  sup.shared()->requests.submit(CoreUpdate{(dir_ / "core.new").native(), *digest});
  ASSERT_TRUE(wait_until([&] { return gate.asked(); }));
  sup.shutdown_token().cancel();
  ASSERT_TRUE(finish(run).ok());
  EXPECT_TRUE(wait_until([&] { return gate.cancelled(); })) << "the digest went on";
  gate.open();
  EXPECT_TRUE(capture_.has(Level::Warn, SUP,
                           "[CORE] Core update abandoned: " + quoted_path(dir_ / "core.new") +
                               ": the Core was stopped by a signal"));
  EXPECT_EQ(read_file(dir_ / "tessarine-core"), OLD_CORE);
  EXPECT_EQ(exit_status_, -1);
}

// While a Core update's checks hold the Command's exit back, the figures count from the exit
// itself: the Command is down at once, and an update whose Command ended inside its crash window
// is not installed by the window's end passing meanwhile. Its next run decides.
TEST_F(SupervisorTest, AnExitHeldBackByACoreUpdateIsCountedAsItHappened) {
  write_script(command(), "exec sleep 30");
  std::ofstream(dir_ / "tessarine-core") << OLD_CORE;
  std::ofstream(dir_ / "core.new") << NEW_CORE;
  // The update's first run ends when told to, well inside its crash window; later runs go on.
  const auto update = dir_ / "update.bin";
  const auto ran = (dir_ / "ran").native();
  write_script(update, "[ -e " + ran + " ] && exec sleep 30\ntouch " + ran + "\nwhile [ ! -e " +
                           (dir_ / "flag").native() + " ]; do sleep 0.01; done\nexit 3");
  DigestGate gate;
  auto o = options();
  o.timings.healthy_uptime = 2s;
  // No verdict of the grace window publishes the figures meanwhile.
  o.timings.grace_window = 1min;
  o.figures_dir = dir_ / "prom";
  fs::create_directories(o.figures_dir);
  o.core_digest = gate.digest();
  const auto figures = [path = o.figures_dir / FIGURES_FILE]() -> std::optional<Figures> {
    auto parsed = parse_figures(read_file(path));
    if (!parsed) return std::nullopt;
    return *parsed;
  };
  Supervisor sup(runtime_.executor(), o);
  auto run = start(sup);
  ASSERT_TRUE(wait_until([&] { return start_pids().size() == 1; }));
  sup.shared()->requests.submit(ApplyUpdate{update.native()});
  ASSERT_TRUE(wait_until([&] { return start_pids().size() == 2; }));
  const pid_t updated = start_pids()[1];
  ASSERT_TRUE(wait_until([&] {
    const auto f = figures();
    return f && f->command_up && f->command_starts == 2;
  }));

  // A Core update whose digest is held; meanwhile the updated Command crashes.
  sup.shared()->requests.submit(CoreUpdate{(dir_ / "core.new").native(), std::string("00")});
  ASSERT_TRUE(wait_until([&] { return gate.asked(); }));
  std::ofstream(dir_ / "flag") << "";
  ASSERT_TRUE(wait_until([&] { return is_zombie(updated); }));
  EXPECT_TRUE(wait_until([&] {
    const auto f = figures();
    return f && !f->command_up;
  })) << "a Command that has exited is counted as up";
  // Past the end of its crash window, the exit still held back.
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(is_zombie(updated));
  ASSERT_TRUE(figures());
  EXPECT_EQ(figures()->updates[UpdateLabel::Installed], 0u)
      << "an exit inside the crash window made the update installed";

  // The Core update fails (its digest does not match); the Command starts afresh, and this run
  // of the update goes through its window.
  gate.open();
  ASSERT_TRUE(wait_until([&] { return start_pids().size() == 3; }));
  EXPECT_TRUE(wait_until([&] {
    const auto f = figures();
    return f && f->command_up && f->updates[UpdateLabel::Installed] == 1;
  }));
  EXPECT_EQ(figures()->updates[UpdateLabel::RolledBack], 0u);
  EXPECT_EQ(figures()->core_updates[UpdateLabel::Failed], 1u);
  EXPECT_EQ(mentions(capture_, "[CORE] Command crashed"), 0u) << "a held-back exit is not judged";
  sup.shutdown_token().cancel();
  ASSERT_TRUE(finish(run).ok());
}

// Walks one run through three conditions: no executable, one that cannot be executed, and a
// working one. The loop has to stay alive through the first two and pick up each change by itself.
TEST_F(SupervisorTest, MissingAndUnstartableExecutablesAreWaitedFor) {
  Supervisor sup(runtime_.executor(), options());
  auto run = start(sup);
  // Two occurrences show that the loop looks again and does not just log once; the fixture sets a
  // poll of 20 ms.
  EXPECT_TRUE(wait_until([&] {
    return capture_.count("[CORE] Command binary not found — waiting for reinstall") >= 2;
  }));
  EXPECT_TRUE(
      capture_.has(Level::Error, SUP, "[CORE] No Command binary available — awaiting reinstall"));

  write_script(command(), "exit 0", 0644);  // present but not executable
  EXPECT_TRUE(wait_until([&] {
    return capture_.count("[CORE] Failed to spawn Command: failed to spawn tessarine-command") >= 2;
  }));
  // No request is sent: the next retry finds the file executable, the script exits 0, and the run
  // ends.
  fs::permissions(command(), static_cast<fs::perms>(0755));
  ASSERT_TRUE(finish(run).ok());
  // The failed attempts never reached the script, so they left no line in `starts`.
  EXPECT_EQ(start_pids().size(), 1u);
}

TEST_F(SupervisorTest, UnstartableUpdatesRollBackAndTheBackupStartsAtOnce) {
  write_script(command(), "exec sleep 30");
  Supervisor sup(runtime_.executor(), options());
  auto run = start(sup);
  ASSERT_TRUE(wait_until([&] { return start_pids().size() == 1; }));
  // Kept to show that the rollback restores the same content, not merely some file that starts.
  const auto original = read_file(command());

  struct Case {
    const char* name;
    std::string content;
    std::string cause;
  };
  // The first content is given with its length of 13 because it contains a zero byte, at which a
  // plain C string would end. The two causes come from different exec errors, and both count as
  // permanent.
  const std::vector<Case> cases = {
      {"garbage bytes", std::string("\x7f\x45\x4c\x46garbage\0\x01", 13),
       "Exec format error (os error 8)"},
      {"a script whose interpreter is missing", "#!/nonexistent/interpreter\nexit 0\n",
       "No such file or directory (os error 2)"},
  };
  const auto update = dir_ / "update.bin";
  // Counts the scripts that really ran. An unstartable update writes no line, so each case adds
  // exactly one: the restored Command.
  std::size_t starts = 1;
  for (const auto& c : cases) {
    std::ofstream(update, std::ios::binary) << c.content;
    fs::permissions(update, static_cast<fs::perms>(0755));
    sup.shared()->requests.submit(ApplyUpdate{update.native()});
    // The previous Command starts again: no retry of the unstartable one.
    ASSERT_TRUE(wait_until([&] { return start_pids().size() == starts + 1; }, 3s)) << c.name;
    ++starts;
    EXPECT_TRUE(capture_.has(Level::Warn, SUP,
                             "[CORE] New Command could not be started: failed to spawn "
                             "tessarine-command: " +
                                 c.cause + " — rolling back"))
        << c.name;
    EXPECT_EQ(read_file(command()), original) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "tessarine-command.old")) << c.name;
    // None of these lines may appear: a failed start right after an update takes the rollback path
    // and not the retry path, which would try the same file again.
    EXPECT_EQ(capture_.count("[CORE] Failed to spawn Command: failed to spawn tessarine-command"),
              0u)
        << c.name;
    // The update never ran, so its failure counts neither as a crash nor towards distress.
    EXPECT_EQ(saved_state().crash_count, 0u) << c.name;
    EXPECT_FALSE(saved_state().distress) << c.name;
  }
  sup.shutdown_token().cancel();
  ASSERT_TRUE(finish(run).ok());
}

// A spawn that fails for a passing reason (here ETXTBSY: the new file is still open for
// writing) says nothing about the update: it is retried like any failed spawn, the newer
// executable stays, and it starts once the writer lets go.
// A writer that held the update file open before root's checks could change it after them:
// the update is refused with nothing moved, and goes in once the writer has let go.
TEST_F(SupervisorTest, AnUpdateHeldOpenForWritingIsRefusedUntilTheWriterLetsGo) {
  write_script(command(), "exec sleep 30");
  Supervisor sup(runtime_.executor(), options());
  auto run = start(sup);
  ASSERT_TRUE(wait_until([&] { return start_pids().size() == 1; }));
  const auto original = read_file(command());

  const auto update = dir_ / "update.bin";
  write_script(update, "# the update\nexec sleep 30");
  const auto updated = read_file(update);
  UniqueFd writer(::open(update.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer);
  sup.shared()->requests.submit(ApplyUpdate{update.native()});
  ASSERT_TRUE(wait_until([&] { return start_pids().size() == 2; }));
  EXPECT_TRUE(capture_.has(Level::Error, SUP,
                           "[CORE] Update refused: " + quoted_path(update) +
                               ": it is open for writing by another process"));
  EXPECT_EQ(read_file(command()), original);
  EXPECT_EQ(read_file(update), updated);
  EXPECT_FALSE(fs::exists(dir_ / "tessarine-command.old"));
  EXPECT_FALSE(fs::exists(dir_ / "tessarine-command.new"));

  writer.reset();
  sup.shared()->requests.submit(ApplyUpdate{update.native()});
  ASSERT_TRUE(wait_until([&] { return start_pids().size() == 3; }));
  EXPECT_EQ(read_file(command()), updated);
  EXPECT_EQ(read_file(dir_ / "tessarine-command.old"), original);
  EXPECT_EQ(capture_.count("[CORE] Binary swap succeeded — entering 45s grace window"), 1u);
  sup.shutdown_token().cancel();
  ASSERT_TRUE(finish(run).ok());
}

// A request ends whatever wait the loop is in and is carried out at once.
TEST_F(SupervisorTest, RequestsEndEveryWaitAtOnce) {
  struct Case {
    const char* name;
    std::function<void(SupervisorOptions&)> setup;  // sets the loop up to wait 30 s
    std::string waiting;                            // the line that says it waits
    SupervisorRequest request;
  };
  // One path serves all the cases. The loop below writes the file anew for each, after emptying
  // the directory.
  const auto update = dir_ / "update.bin";
  const std::vector<Case> cases = {
      {"for a missing executable", [](SupervisorOptions& o) { o.timings.reinstall_poll = 30s; },
       "[CORE] Command binary not found — waiting for reinstall", ApplyUpdate{update.native()}},
      {"for a spawn retry",
       [this](SupervisorOptions& o) {
         o.timings.spawn_retry = 30s;
         // Present but not executable, so the spawn fails and the loop waits for its retry. The
         // update then replaces this file with one that starts.
         write_script(command(), "exec sleep 30", 0644);
       },
       "[CORE] Failed to spawn Command: failed to spawn tessarine-command",
       ApplyUpdate{update.native()}},
      {"in a restart delay",
       [this](SupervisorOptions& o) {
         // The first start leaves the `crashed` marker and exits 3, which puts the loop into the
         // 30 s delay. The next start finds the marker and sleeps, so the Command stays up once
         // the request has ended the wait.
         o.timings.restart_delays = {30s, 30s, 30s, 30s, 30s};
         write_script(command(), "[ -e " + (dir_ / "crashed").native() +
                                     " ] && exec sleep 30; touch " + (dir_ / "crashed").native() +
                                     "; exit 3");
       },
       "[CORE] Restarting Command in 30s", ClearDistress{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the executable, the state, `starts` and the marker of the previous case, whose run
    // and process groups were ended at the bottom of the loop.
    for (const auto& entry : fs::directory_iterator(dir_))
      fs::remove_all(entry.path());
    capture_.clear();
    auto o = options();
    // Runs after options(), so that its 30 s replaces the short timing, and before the Supervisor
    // receives the options.
    c.setup(o);
    write_script(update, "exec sleep 31");
    Supervisor sup(runtime_.executor(), o);
    auto run = start(sup);
    ASSERT_TRUE(wait_until([&] { return capture_.has(c.waiting); }));
    // 0 in the first two cases, where nothing could start, and 1 in the third, where the crashed
    // Command left its line. One more start is expected in each.
    const auto before = start_pids().size();
    const auto asked = std::chrono::steady_clock::now();
    sup.shared()->requests.submit(c.request);
    ASSERT_TRUE(wait_until([&] { return start_pids().size() == before + 1; }));
    // The wait in progress lasts 30 s, so a start within 5 s can come from the request alone, with
    // plenty of room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    if (std::holds_alternative<ApplyUpdate>(c.request)) {
      EXPECT_TRUE(capture_.has("[CORE] Binary swap succeeded — entering 45s grace window"));
      EXPECT_NE(read_file(command()).find("sleep 31"), std::string::npos);
    }
    // In the third case this is a real reset: one crash had been counted before the request.
    EXPECT_EQ(saved_state().crash_count, 0u);
    EXPECT_EQ(capture_.count("[CORE] Killing Command process for binary swap restart"), 0u)
        << "no Command ran to be killed";
    sup.shutdown_token().cancel();
    ASSERT_TRUE(finish(run).ok());
    for (pid_t pid : start_pids())
      ::kill(-pid, SIGKILL);
  }
}

// Each update's window judges only that update: a later update closes the earlier window,
// whose end would otherwise have removed the later update's backup.
TEST_F(SupervisorTest, ALaterUpdateClosesTheEarlierGraceWindow) {
  write_script(command(), "exec sleep 30");
  auto o = options();
  // Timeline from the first update: its window would end at 4 s, the second update arrives at
  // about 2 s with a window to about 6 s, and the kill comes at 4.5 s. That is after the first
  // window and inside the second.
  o.timings.grace_window = 4000ms;
  Supervisor sup(runtime_.executor(), o);
  auto shared = sup.shared();
  auto run = start(sup);
  ASSERT_TRUE(wait_until([&] { return start_pids().size() == 1; }));
  // Follows the newest Command, so both updates look healthy. Had the first window stayed open, it
  // would have passed at 4 s and removed the backup needed for the rollback.
  Pinger pinger(*shared, [&] { return start_pids().back(); });

  const auto update = dir_ / "update.bin";
  write_script(update, "exec sleep 31");
  shared->requests.submit(ApplyUpdate{update.native()});
  ASSERT_TRUE(wait_until([&] { return start_pids().size() == 2; }));
  const auto first_window_opened = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2000ms);
  write_script(update, "exec sleep 32");
  shared->requests.submit(ApplyUpdate{update.native()});
  ASSERT_TRUE(wait_until([&] { return start_pids().size() == 3; }));
  // The second update has to be in place before the first window's 4 s are over. If the machine
  // lags, the test stops here with its own message, since the later checks would mean nothing.
  ASSERT_LT(std::chrono::steady_clock::now() - first_window_opened, 3500ms)
      << "the machine is too slow for this test's timings";
  // The second update crashes after the first window's end and before its own.
  std::this_thread::sleep_until(first_window_opened + 4500ms);
  // Killed from outside the supervisor, so the loop sees an unexpected death, finds the backup and
  // rolls back. The fourth start is the restored Command.
  ASSERT_EQ(::kill(start_pids().back(), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return start_pids().size() == 4; }));
  EXPECT_TRUE(capture_.has(Level::Debug, SUP,
                           "[CORE] Grace window closed by a later update — leaving .old alone"));
  EXPECT_TRUE(capture_.has(Level::Warn, SUP, "[CORE] Crash after update detected — rolling back"));
  EXPECT_NE(read_file(command()).find("sleep 31"), std::string::npos) << "the first update runs";
  EXPECT_EQ(capture_.count("[CORE] Grace window passed — Command healthy, cleaning up .old"), 0u);
  sup.shutdown_token().cancel();
  ASSERT_TRUE(finish(run).ok());
}

// Pings come for about 100 ms and then stop. After 300 ms of silence the loop must restart the
// Command and take the helper in its group down with it.
TEST_F(SupervisorTest, ACommandThatStopsPingingIsRestartedWithItsGroup) {
  // The Command starts a helper in its process group and records the helper's PID.
  write_script(command(),
               "sleep 60 & echo $! >> " + (dir_ / "helpers").native() + "\nexec sleep 30");
  auto o = options();
  o.timings.heartbeat_timeout = 300ms;
  Supervisor sup(runtime_.executor(), o);
  auto shared = sup.shared();
  auto run = start(sup);
  ASSERT_TRUE(wait_until([&] { return start_pids().size() == 1; }));
  const pid_t first = start_pids()[0];
  {
    // Bound to the first PID and not to the newest, so the second Command never gets a heartbeat.
    // The last part of the test depends on that.
    Pinger pinger(*shared, [first] { return first; });
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(wait_until([&] { return start_pids().size() == 2; }));
  EXPECT_TRUE(
      capture_.has(Level::Warn, SUP, "[CORE] Command stopped pinging (0s) — restarting it"));
  EXPECT_TRUE(wait_until([&] { return !alive(first); }));
  // stoi reads the first line, which is the first Command's helper; the second Command appends its
  // own below it.
  const pid_t helper = std::stoi(read_file(dir_ / "helpers"));
  // With its parent gone, the helper goes to another process. Should that be the test process, it
  // would stay a zombie and look alive until waitpid collects it; otherwise waitpid fails and
  // alive() decides.
  EXPECT_TRUE(
      wait_until([&] { return !alive(helper) || ::waitpid(helper, nullptr, WNOHANG) > 0; }));
  // Its uptime decides, as for any exit: well under 10 s, a crash.
  EXPECT_TRUE(
      capture_.has(Level::Warn, SUP, "[CORE] Command crashed (code=-1 count=1) — restart in 0s"));

  // The new Command has never pinged: it is never judged hung.
  std::this_thread::sleep_for(1s);
  // A second is more than three times the 300 ms limit, so a Command judged by silence alone would
  // have been restarted by now.
  EXPECT_EQ(start_pids().size(), 2u);
  EXPECT_EQ(capture_.count("[CORE] Command stopped pinging (0s) — restarting it"), 1u);
  sup.shutdown_token().cancel();
  ASSERT_TRUE(finish(run).ok());
}

// The fake Command of the end-to-end tests, told to move to a new process group after its PING
// and to leave a helper in the one it was started in: a kill of that first group alone would
// end the helper and leave the hung Command running, and the loop waiting for its exit.
TEST_F(SupervisorTest, AHungCommandThatLeftItsGroupIsKilledItself) {
  fs::copy_file(FAKE_COMMAND_BIN, dir_ / "fake-command");
  fs::permissions(dir_ / "fake-command", fs::perms(0755));
  std::ofstream(dir_ / "behaviour") << "leave_group_ms=200\n";
  write_script(command(), "exec " + (dir_ / "fake-command").native());
  auto o = options();
  o.timings.heartbeat_timeout = 1s;
  Supervisor sup(runtime_.executor(), o);
  auto shared = sup.shared();
  auto run = start(sup);
  ASSERT_TRUE(wait_until([&] { return start_pids().size() == 1; }));
  const pid_t first = start_pids()[0];
  // One PING from its group while it is still there (PINGs count only from the Command's group).
  ASSERT_TRUE(wait_until([&] { return shared->heartbeat.record_from(first); }));
  // Then it moves: {"pid":N,"pgid":N,"leader":N,"kept":N}.
  std::vector<long> ids;
  ASSERT_TRUE(wait_until([&] {
    const auto text = read_file(dir_ / "groups.log");
    const auto end = text.find('\n');
    if (end == std::string::npos) return false;
    ids.clear();
    for (auto at = text.find(':'); at < end; at = text.find(':', at + 1))
      ids.push_back(std::stol(text.substr(at + 1)));
    return true;
  }));
  ASSERT_EQ(ids.size(), 4u);
  const auto leader = static_cast<pid_t>(ids[2]);
  const auto kept = static_cast<pid_t>(ids[3]);
  EXPECT_EQ(ids[0], first);
  EXPECT_EQ(ids[1], leader) << "the Command did not leave its group";
  EXPECT_EQ(capture_.count("[CORE] Command stopped pinging (1s) — restarting it"), 0u)
      << "judged before it moved: this test shows nothing";

  const bool restarted = wait_until([&] { return start_pids().size() == 2; });
  // The helpers are not the loop's children: they are ended here, whatever happened.
  const bool kept_ended = wait_until([&] { return ended(kept); }, 2s);
  const bool leader_alive = alive(leader);
  ::kill(-leader, SIGKILL);
  ::kill(kept, SIGKILL);
  if (!restarted) {
    std::string said;
    for (const auto& m : capture_.messages())
      said += "\n  " + m;
    FAIL() << "the hung Command still runs and the loop waits for it; the loop logged:" << said;
  }
  EXPECT_TRUE(
      capture_.has(Level::Warn, SUP, "[CORE] Command stopped pinging (1s) — restarting it"));
  EXPECT_FALSE(alive(first));
  EXPECT_TRUE(kept_ended) << "the group it was started in was spared";
  EXPECT_TRUE(leader_alive) << "the group the Command moved to was signalled";
  sup.shutdown_token().cancel();
  ASSERT_TRUE(finish(run).ok());
}

// The start-up promotes `.new` or `.old` only when it would take the file as an update; one
// that fails is named, left where it is and counted as absent.
TEST_F(SupervisorTest, StartupRecoveryPicksTheCaseFromTheLayout) {
  const auto new_ = dir_ / "tessarine-command.new";
  const auto old = dir_ / "tessarine-command.old";
  const auto data = [](const fs::path& path) {
    std::ofstream(path) << "key=value\n";
    fs::permissions(path, fs::perms(0644));
  };
  const auto strangers = [this](const fs::path& path) {
    write_script(path, "exit 0");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  };
  const auto left = [](const fs::path& path, const std::string& reason) {
    return "[CORE] Not promoting " + quoted_path(path) + ": " + reason + " — left in place";
  };
  const std::string completing = "[CORE] Completing interrupted upgrade";
  const std::string restoring = "[CORE] Emergency restore from .old binary";
  const std::string nothing = "[CORE] No Command binary available — awaiting reinstall";
  struct Case {
    const char* name;
    std::function<void()> layout;
    std::vector<std::string> lines;  // in this order
    const fs::path* left_alone;      // a file that stays where it is
  };
  const std::vector<Case> cases = {
      {"new and old",
       [&] {
         write_script(new_, "exit 0");
         write_script(old, "exit 0");
       },
       {completing},
       nullptr},
      {"old only", [&] { write_script(old, "exit 0"); }, {restoring}, nullptr},
      {"new a data file, old good",
       [&] {
         data(new_);
         write_script(old, "exit 0");
       },
       {completing, left(new_, "it is not a program"), restoring},
       &new_},
      {"new of another owner, old good",
       [&] {
         strangers(new_);
         write_script(old, "exit 0");
       },
       {completing, left(new_, "it is owned by uid 65534, not by root"), restoring},
       &new_},
      {"new good, old a data file",
       [&] {
         write_script(new_, "exit 0");
         data(old);
       },
       {completing},
       &old},
      {"both failing",
       [&] {
         data(new_);
         strangers(old);
       },
       {completing, left(new_, "it is not a program"), restoring,
        left(old, "it is owned by uid 65534, not by root"), nothing},
       &new_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    fs::remove(command());
    fs::remove(new_);
    fs::remove(old);
    fs::remove(dir_ / "starts");
    c.layout();
    const auto kept = c.left_alone ? read_file(*c.left_alone) : "";
    Supervisor sup(runtime_.executor(), options());
    auto run = start(sup);
    if (c.lines.back() == nothing) {
      ASSERT_TRUE(wait_until(
          [&] { return capture_.has("[CORE] Command binary not found — waiting for reinstall"); }));
      sup.shutdown_token().cancel();
      ASSERT_TRUE(finish(run).ok());
      EXPECT_FALSE(fs::exists(command()));
      EXPECT_TRUE(fs::exists(old));
    } else {
      ASSERT_TRUE(finish(run).ok());
      EXPECT_TRUE(capture_.has("[CORE] Command exited cleanly — stopping supervisor"));
    }
    std::vector<std::string> seen;
    for (const auto& m : capture_.messages()) {
      if (std::find(c.lines.begin(), c.lines.end(), m) != c.lines.end()) seen.push_back(m);
    }
    EXPECT_EQ(seen, c.lines);
    for (const auto& line : c.lines) {
      if (line.starts_with("[CORE] Not promoting")) {
        EXPECT_TRUE(capture_.has(Level::Warn, SUP, line)) << line;
      }
    }
    if (c.left_alone) {
      EXPECT_EQ(read_file(*c.left_alone), kept) << "left in place";
    }
  }
}

constexpr std::string_view STARTUP_UNSAVED =
    "[CORE] State could not be saved: Not a directory (os error 20) — supervising with the "
    "state in memory";

// A state directory that cannot be written stops nothing: the Command runs with the new epoch,
// one ERROR says the state is in memory, the file catches up once it can, and a later Core of
// the same boot starts above the epoch handed out, which only the live record had.
TEST_F(SupervisorTest, AStateThatCannotBeSavedStillSupervisesAndCatchesUp) {
  std::ofstream(dir_ / "state") << "a file where the state directory should be";
  write_script(command(), "exec sleep 30");
  auto o = options();
  o.live_state_path = dir_ / "live.json";
  o.timings.save_retry = 10ms;
  o.timings.save_retry_max = 20ms;
  {
    Supervisor sup(runtime_.executor(), o);
    auto run = start(sup);
    ASSERT_TRUE(wait_until([&] { return spawned() == 1; }));
    ASSERT_TRUE(wait_until([&] { return capture_.count(STARTUP_UNSAVED) == 1; }));
    EXPECT_NE(read_file(dir_ / "starts").find("--epoch 1 "), std::string::npos);
    const auto live = read_live_state(o.live_state_path);
    ASSERT_TRUE(live) << live.error().message();
    EXPECT_EQ(live->record.epoch, 1u);
    EXPECT_FALSE(live->save.saved);

    fs::remove(dir_ / "state");
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "state" / "core-state.json"); }))
        << "the owed save was never made again";
    EXPECT_EQ(saved_state().epoch, 1u);
    EXPECT_EQ(capture_.count(STARTUP_UNSAVED), 1u) << "said once per streak";
    sup.shutdown_token().cancel();
    ASSERT_TRUE(finish(run).ok());
    // Read on the loop's thread, which owns the figures (a posted publish may still run).
    auto read_figures = [&]() -> asio::awaitable<Figures> { co_return sup.figures(); };
    const auto figures = runtime_.spawn(read_figures()).get();
    EXPECT_TRUE(figures.state_saved);
    EXPECT_GT(figures.state_save_failures, 0u);
  }
  // The file lost the later epoch (a Core of this boot handed out 5 without saving it).
  auto live = read_live_state(o.live_state_path);
  ASSERT_TRUE(live);
  live->record.epoch = 5;
  ASSERT_TRUE(write_live_state(o.live_state_path, *live));
  {
    Supervisor sup(runtime_.executor(), o);
    auto run = start(sup);
    ASSERT_TRUE(wait_until([&] { return spawned() == 2; }));
    EXPECT_NE(read_file(dir_ / "starts").find("--epoch 6 "), std::string::npos);
    sup.shutdown_token().cancel();
    ASSERT_TRUE(finish(run).ok());
  }
}

TEST_F(SupervisorTest, AbandonedRunLeavesTheCommandRunningAndSavesNothing) {
  write_script(command(), "exec sleep 30");
  Supervisor sup(runtime_.executor(), options());
  using namespace asio::experimental::awaitable_operators;
  // The || operator finishes with whichever side ends first and cancels the other, so after 300 ms
  // the run is dropped without a shutdown request. The lambda is a named variable because its
  // coroutine reads the captures from it and it has to live until `done` is ready.
  auto race = [&]() -> asio::awaitable<void> { co_await (sup.run() || sleep_for(300ms)); };
  auto done = runtime_.spawn(race());
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(start_pids().size(), 1u);
  const pid_t pid = start_pids()[0];
  EXPECT_TRUE(alive(pid));
  EXPECT_FALSE(capture_.has("[CORE] Shutdown requested — killing Command, exiting"));
  EXPECT_FALSE(capture_.has("[CORE] Supervisor stopped"));
  // The PID is still on record, whereas an orderly stop saves 0. The Command itself is left to
  // TearDown.
  EXPECT_EQ(saved_state().command_pid, static_cast<std::uint32_t>(pid));
  sup.shutdown_token().cancel();
}

// A task whose wait is cancelled under it ends by Asio's operation_aborted: that is the end its
// owner asked for, not a failure, and only a real failure is logged.
TEST(TaskFailures, AnAbandonedTaskIsNotLoggedAFailedOneIs) {
  struct Case {
    const char* name;
    bool fails;
  };
  const std::vector<Case> cases = {{"cancelled", false}, {"failed", true}};
  for (const auto& c : cases) {
    // A new capture for each case lets the final check count the messages of that case alone.
    log::Capture capture;
    testing_support::Runtime runtime;
    // Shared by the task and the handler that cancels it, as either may finish last. The 30 s are
    // never waited out.
    auto timer = std::make_shared<asio::steady_timer>(runtime.executor(), 30s);
    auto task = [](std::shared_ptr<asio::steady_timer> t, bool fails) -> asio::awaitable<void> {
      if (fails) throw std::runtime_error("boom");
      co_await t->async_wait(asio::use_awaitable);
    };
    auto done = spawn_task(runtime.executor(), task(timer, c.fails), "Test task", SUP);
    // Posted to the executor because an Asio timer must not be used from two threads at once, and
    // the task waits on it there.
    asio::post(runtime.executor(), [timer] { timer->cancel(); });
    // The returned token is cancelled when the task has ended, whether it was aborted or threw, so
    // one wait serves both cases.
    ASSERT_TRUE(wait_until([&] { return done.is_cancelled(); })) << c.name;
    EXPECT_EQ(capture.has(Level::Error, SUP, "[CORE] Test task failed: boom"), c.fails) << c.name;
    // The total is checked as well, so an abandoned task may not be logged under any other wording
    // or level.
    EXPECT_EQ(capture.messages().size(), c.fails ? 1u : 0u) << c.name;
  }
}

TEST_F(SupervisorTest, StartupSweepPausesOnlyAfterTargetingAProcess) {
  write_script(command(), "exit 0");
  auto o = options();
  std::vector<std::uint32_t> terminated;
  o.enforcer.find = [] { return std::vector<std::uint32_t>{777001, 777002}; };
  // Needs no lock, unlike Targets, because the vector is read after the run has ended.
  o.enforcer.terminate = [&](std::span<SweepTarget> found) {
    for (const auto& t : found)
      terminated.push_back(t.pid);
  };
  o.timings.sweep_period = 1h;  // only the start-up sweep and the first periodic pass
  Supervisor sup(runtime_.executor(), o);
  auto run = start(sup);
  ASSERT_TRUE(finish(run).ok());
  EXPECT_TRUE(capture_.has(Level::Info, log::target::enforcer,
                           "[CORE] Killing orphan Command process PID=777001"));
  // The text says 1s, while the pause set by the fixture is 5 ms.
  EXPECT_TRUE(capture_.has(Level::Info, SUP,
                           "[CORE] Killed 2 orphan Command process(es) — sleeping 1s for cleanup"));
  // At least 2, since a periodic pass may find the same two PIDs again. The first two entries
  // belong to the start-up sweep.
  ASSERT_GE(terminated.size(), 2u);
  EXPECT_EQ(terminated[0], 777001u);
  EXPECT_EQ(terminated[1], 777002u);
}

// An enforcement pass that has loaded a stale PID must not take the Command that the loop
// starts meanwhile for an orphan: the finder below holds the pass open and reports whatever
// Command the loop has started by then, as pgrep would.
TEST_F(SupervisorTest, EnforcementPassNeverTargetsTheFreshlySpawnedCommand) {
  Targets targets;
  auto o = stale_pid_setup(targets);
  std::atomic<int> passes{0};
  o.enforcer.find = [&]() -> std::vector<std::uint32_t> {
    // Numbers the passes: 0 is the start-up sweep, 1 the first periodic pass. Passes are counted
    // as they begin, not when they end.
    const int pass = passes++;
    if (pass == 0) return {};  // the start-up sweep
    // The first periodic pass stays open a while, giving the loop every chance to spawn.
    if (pass == 1) wait_until([&] { return !start_pids().empty(); }, 300ms);
    // A foreign PID reported in every later pass. Without it, "the child was never targeted" would
    // also hold if the sweeps did nothing at all.
    std::vector<std::uint32_t> found = {4242};
    // Read after the wait above, so a Command that started while the pass was open is among the
    // candidates.
    for (pid_t p : start_pids())
      found.push_back(static_cast<std::uint32_t>(p));
    return found;
  };
  Supervisor sup(runtime_.executor(), o);
  auto run = start(sup);
  // Waits for several passes, so that the running Command has been offered to the sweep more than
  // once before the targets are judged.
  ASSERT_TRUE(wait_until([&] { return passes >= 4 && start_pids().size() == 1; }));
  const auto child = static_cast<std::uint32_t>(start_pids()[0]);
  EXPECT_EQ(targets.count(child), 0u);
  EXPECT_GE(targets.count(4242), 1u);
  EXPECT_TRUE(alive(static_cast<pid_t>(child)));
  EXPECT_TRUE(capture_.has(Level::Warn, log::target::enforcer,
                           fmt::format("[CORE] Enforcement: killing orphan Command PID=4242 "
                                       "(owned={})",
                                       child)));
  // One, although the finder reported two: the loop's own Command was left out, and 4242 was
  // targeted.
  EXPECT_TRUE(capture_.has(Level::Info, SUP, "[CORE] Enforcement: killed 1 orphan(s)"));
  sup.shutdown_token().cancel();
  ASSERT_TRUE(finish(run).ok());
}

// When saves fail after start-up the state file keeps a stale PID; the Command the loop runs
// must still never be targeted.
TEST_F(SupervisorTest, EnforcementSparesTheRunningCommandWhenItsPidCouldNotBeSaved) {
  Targets targets;
  auto o = stale_pid_setup(targets);
  std::atomic<int> passes{0};
  // A directory at the temporary file's path makes a save fail while the state file itself keeps
  // its last record.
  const auto tmp = dir_ / "state" / "core-state.json.tmp";
  o.enforcer.find = [&]() -> std::vector<std::uint32_t> {
    // The start-up sweep comes after the two start-up saves: from here on every save fails.
    if (passes++ == 0) fs::create_directories(tmp);
    std::vector<std::uint32_t> found = {4242};
    for (pid_t p : start_pids())
      found.push_back(static_cast<std::uint32_t>(p));
    return found;
  };
  Supervisor sup(runtime_.executor(), o);
  auto run = start(sup);
  ASSERT_TRUE(wait_until([&] { return passes >= 4 && start_pids().size() == 1; }));
  // Confirms the premise: the saves did fail, and the file still names the stale PID. What spares
  // the Command must therefore be known to the running supervisor and not read from the file.
  EXPECT_EQ(saved_state().command_pid, 999999u);
  const auto child = static_cast<std::uint32_t>(start_pids()[0]);
  EXPECT_EQ(targets.count(child), 0u);
  EXPECT_TRUE(alive(static_cast<pid_t>(child)));
  sup.shutdown_token().cancel();
  ASSERT_TRUE(finish(run).ok());
}

}  // namespace
}  // namespace tessarine
