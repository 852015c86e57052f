// Supervision end to end: the real binary with its fixed paths and timings, in a private
// namespace, supervising the scriptable fake Command.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "swap/self_update.hpp"

namespace {

using namespace e2e;
using nlohmann::json;

// Arguments for a Core in svc mode; the executable's path goes first, where argv[0] belongs.
std::vector<std::string> svc(const Install& inst) {
  return {inst.core().native(), "-m", "svc"};
}

// A missing file gives a null json, and indexing that by key gives null, so a poll such as
// state()["command_pid"] == pid is merely false until the file appears. With the third argument
// false, text that does not parse gives a discarded value instead of an exception from parse.
json state() {
  auto text = read_file(STATE_FILE);
  return text ? json::parse(*text, nullptr, false) : json();
}

// Signal 0 delivers nothing and just checks that the pid exists and may be signalled. A killed
// process that has not been reaped still passes, so a test expecting false depends on the parent,
// or PID 1 of the namespace, having collected it.
bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// Starts a fake Command that no Core owns: double-forked, so that PID 1 of the namespace
// adopts (and later reaps) it.
pid_t start_orphan(const fs::path& exe) {
  // The orphan's pid is known only inside the middle process, so it travels back through this
  // pipe. O_CLOEXEC keeps the descriptors from leaking into the fake Command across exec.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    // If this fork fails, the -1 it returns is what gets written to the pipe, so the caller sees
    // the failure as a pid of -1.
    const pid_t orphan = ::fork();
    if (orphan == 0) {
      ::execl(exe.c_str(), exe.c_str(), "orphan", nullptr);
      ::_exit(127);
    }
    (void)!::write(fds[1], &orphan, sizeof orphan);
    ::_exit(0);
  }
  ::close(fds[1]);
  // Stays -1 when the middle process could not be forked or wrote nothing: with the parent's own
  // write end closed first, the read meets end of file instead of blocking.
  pid_t orphan = -1;
  (void)!::read(fds[0], &orphan, sizeof orphan);
  ::close(fds[0]);
  ::waitpid(middle, nullptr, 0);
  // The middle process has been reaped by now, so the orphan already has its new parent when the
  // caller gets the pid.
  return orphan;
}

// Starts a fake Command as PID 1 of a PID namespace nested in the test's, as a container on
// the host would run it; adopted by PID 1 of the test's namespace like start_orphan's. Returns
// its PID as the test's namespace numbers it.
pid_t start_nested_orphan(const fs::path& exe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(126);
    const pid_t nested = ::fork();
    if (nested == 0) {
      ::execl(exe.c_str(), exe.c_str(), "nested", nullptr);
      ::_exit(127);
    }
    (void)!::write(fds[1], &nested, sizeof nested);
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t nested = -1;
  (void)!::read(fds[0], &nested, sizeof nested);
  ::close(fds[0]);
  ::waitpid(middle, nullptr, 0);
  return nested;
}

// What the host's pgrep lists for the Command's kernel name, as the sweeps run it.
std::string pgrep_command() {
  const auto run = e2e::run_ctl("/usr/bin/pgrep", {"-U", "0", "-x", "tessarine-comma"});
  return run.out;
}

// Counts the recorded starts whose tag equals `tag`; it is no prefix test. A record without a tag
// counts as "", and each comparison adds 0 or 1.
std::size_t starts_with_tag(const Install& inst, const std::string& tag) {
  std::size_t n = 0;
  for (auto& s : inst.starts())
    n += s.value("tag", "") == tag;
  return n;
}

// Seeds a state file left by an earlier run and checks which fields a new Core carries over and
// which it resets.
TEST(Supervision, StartupIncrementsTheEpochAndStartsTheCommandInItsOwnGroup) {
  in_namespace([] {
    auto inst = install();
    // Each seeded value differs from a fresh default, so the checks below can tell kept from
    // reset: epoch 41 must become 42, crash_count 3 must fall to 0, distress and command_version
    // must survive.
    write_file(STATE_FILE, R"({"epoch":41,"command_pid":0,"crash_count":3,"distress":true,)"
                           R"("command_version":"9"})");
    Core core;
    ASSERT_TRUE(core.start(svc(inst)));
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }));
    // The fake's own record and the Core's log line are written by different processes in no fixed
    // order, so both are awaited before the log lines are counted.
    ASSERT_TRUE(wait_for_log("Command spawned"));
    const auto start = inst.starts()[0];
    // The whole vector is compared, so order matters as well as content; 42 is the seeded 41 plus
    // one.
    const std::vector<std::string> argv = {
        inst.command().native(),   "-m", "agentsvc", "--epoch", "42", "--core-pid",
        std::to_string(core.pid())};
    EXPECT_EQ(start["argv"].get<std::vector<std::string>>(), argv);
    // A pgid equal to the pid makes the Command the leader of its own process group, so a signal
    // sent to the Core's group does not reach it.
    EXPECT_EQ(start["pgid"], start["pid"]);
    // The Command is a direct child of the Core, which is what lets the Core wait for it and read
    // its exit code.
    EXPECT_EQ(start["ppid"], core.pid());

    // The spawn's save is written beside the loop: it may land just after the log line.
    EXPECT_TRUE(wait_until([&] { return state()["command_pid"] == start["pid"]; }));
    auto st = state();
    EXPECT_EQ(st["epoch"], 42);
    EXPECT_EQ(st["crash_count"], 0);
    EXPECT_EQ(st["distress"], true);
    EXPECT_EQ(st["command_version"], "9");
    EXPECT_EQ(st["command_pid"], start["pid"]);
    EXPECT_EQ(count_log("[CORE] Epoch → 42"), 1u);
    EXPECT_EQ(count_log("[CORE] Command spawned: PID=" + std::to_string(start["pid"].get<int>())),
              1u);
    EXPECT_EQ(count_log("orphan"), 0u);  // nothing to sweep: no pause line

    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(core.wait_exit());
  });
}

// The command exits with 7 on each start, so the restart schedule can be read from the log:
// count=1 gives 0 s, count=2 gives 5 s.
TEST(Supervision, FirstCrashRestartsAtOnceAndTheSecondWaitsFiveSeconds) {
  in_namespace([] {
    auto inst = install();
    inst.set_behaviour("exit=7");
    Core core;
    ASSERT_TRUE(core.start(svc(inst)));
    // This line appears after the second crash, which opens a five-second window in which exactly
    // two starts exist; the checks up to the next wait rely on it.
    ASSERT_TRUE(wait_for_log("[CORE] Restarting Command in 5s"));
    EXPECT_EQ(count_log("[CORE] Command crashed (code=7 count=1) — restart in 0s"), 1u);
    EXPECT_EQ(count_log("[CORE] Command crashed (code=7 count=2) — restart in 5s"), 1u);
    const auto starts = inst.starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_TRUE(wait_until([] { return state()["crash_count"] == 2; }));
    // No Command lives during the delay, so the recorded pid is 0 instead of that of the crashed
    // process.
    EXPECT_EQ(state()["command_pid"], 0);

    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 3; }, 15s));
    const auto third = inst.starts()[2];
    // Measured from start to start: the second run's own uptime adds to the 5 s delay, so 5000 ms
    // is a true lower bound, while an upper bound would depend on the machine's load.
    EXPECT_GE(third["time_ms"].get<long long>() - starts[1]["time_ms"].get<long long>(), 5000);
    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(core.wait_exit());
  });
}

// Exit code 0 from the Command ends the Core too. No signal is sent here: the Core has to finish
// by itself, with status 0.
TEST(Supervision, CleanExitEndsTheRunWithNoCommandRecorded) {
  in_namespace([] {
    auto inst = install();
    inst.set_behaviour("exit=0 delay_ms=200");
    Core core;
    ASSERT_TRUE(core.start(svc(inst)));
    auto status = core.wait_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_code(*status), 0);
    // The final line is awaited before the log is read as a whole, so that the check on the last
    // message does not run too early.
    EXPECT_TRUE(wait_for_log("[CORE] Supervisor stopped"));
    auto messages = log_messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "[CORE] Supervisor stopped");
    EXPECT_EQ(count_log("[CORE] Command exited cleanly — stopping supervisor"), 1u);
    EXPECT_EQ(count_log("[CORE] IPC server stopped"), 1u);
    EXPECT_EQ(state()["command_pid"], 0);
    EXPECT_FALSE(fs::exists(SOCKET_PATH));
  });
}

// Expects three starts in the order v1, v2, v1: the original, the update, and the original again
// after the update's first crash.
TEST(Supervision, UpdateSwapsAndTheFirstCrashRollsBack) {
  in_namespace([] {
    auto inst = install();
    Core core;
    ASSERT_TRUE(core.start(svc(inst)));
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }));
    // The Command's start does not imply that the socket is there, so the request waits for the
    // socket separately.
    ASSERT_TRUE(wait_until([] { return fs::exists(SOCKET_PATH); }));

    install_fake(inst.dir / "next", "v2");
    // Behaviour is set per tag: v2 exits with 1 after 300 ms, while v1 keeps its default and stays
    // up after the rollback. It is set before the request because v2 may start at once.
    inst.set_behaviour("exit=1 delay_ms=300", "v2");
    auto reply =
        request(R"({"type":"APPLY_UPDATE","path":")" + (inst.dir / "next").native() + R"("})");
    EXPECT_EQ(reply, R"({"type":"OK"})");
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 3; }, 15s));
    const auto starts = inst.starts();
    EXPECT_EQ(starts[1]["tag"], "v2");
    EXPECT_EQ(starts[2]["tag"], "v1");
    EXPECT_TRUE(wait_for_log("[CORE] Crash after update detected — rolling back"));
    EXPECT_EQ(count_log("[CORE] Binary swap succeeded — entering 45s grace window"), 1u);
    // After the rollback neither the backup nor the staged file is left, so the next update starts
    // from a clean directory.
    EXPECT_FALSE(fs::exists(inst.command_old()));
    EXPECT_FALSE(fs::exists(inst.dir / "next"));
    // The crash that triggers a rollback is not charged to the restored Command: its count stays
    // 0, so no restart delay builds up.
    EXPECT_TRUE(wait_until([] { return state()["crash_count"] == 0; }));
    EXPECT_EQ(state()["distress"], false);
    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(core.wait_exit());
  });
}

// The 45-second window with the fixed timings: slow, both cases run side by side.
class GraceWindow : public ::testing::TestWithParam<bool> {};

// The parameter decides whether v2 sends PINGs. Both cases start the same way, with a swap and a
// backup present, and differ in the verdict when the window closes.
TEST_P(GraceWindow, PingingCommandLosesItsBackupSilentOneKeepsIt) {
  const bool pings = GetParam();
  in_namespace(
      [pings] {
        auto inst = install();
        Core core;
        ASSERT_TRUE(core.start(svc(inst)));
        ASSERT_TRUE(wait_until([] { return fs::exists(SOCKET_PATH); }));
        install_fake(inst.dir / "next", "v2");
        // Without this line v2 keeps its default behaviour, which is the silent case.
        if (pings) inst.set_behaviour("ping_ms=1000 version=2.0", "v2");
        EXPECT_EQ(
            request(R"({"type":"APPLY_UPDATE","path":")" + (inst.dir / "next").native() + R"("})"),
            R"({"type":"OK"})");
        ASSERT_TRUE(wait_until([&] { return starts_with_tag(inst, "v2") == 1; }));
        // While the window is open the backup must exist, since it is what a rollback would
        // restore.
        EXPECT_TRUE(fs::exists(inst.command_old()));
        if (pings) {
          // 60 s covers the 45 s window with 15 s to spare for a loaded machine.
          ASSERT_TRUE(wait_for_log("[CORE] Removed old backup", 60s));
          EXPECT_EQ(count_log("[CORE] Grace window passed — Command healthy, cleaning up .old"),
                    1u);
          EXPECT_FALSE(fs::exists(inst.command_old()));
          // The version is the one v2 was told to report, 2.0, so this also shows that its
          // messages reached the Core.
          EXPECT_EQ(request(R"({"type":"STATUS"})"), R"({"type":"STATUS","version":"2.0"})");
        } else {
          // A monitoring client pings all along: it is answered, but it is not the Command.
          auto stranger_pings = [] {
            EXPECT_EQ(request(R"({"type":"PING"})"), R"({"type":"PONG"})");
            return count_log("NOT healthy") > 0;
          };
          // Each poll sends one more PING, so the stranger is active right up to the verdict; were
          // its PINGs credited to the Command, the window would pass as healthy.
          ASSERT_TRUE(wait_until(stranger_pings, 60s));
          EXPECT_EQ(count_log("[CORE] Grace window passed but Command is NOT healthy — keeping "
                              ".old for rollback"),
                    1u);
          EXPECT_TRUE(fs::exists(inst.command_old()));
        }
        ASSERT_TRUE(core.signal(SIGTERM));
        ASSERT_TRUE(core.wait_exit());
      },
      150s);
}

// Bool() yields false and true: the silent case and the pinging one.
INSTANTIATE_TEST_SUITE_P(Supervision, GraceWindow, ::testing::Bool());

// A missing reply becomes "", which no comparison with the OK reply can match. The path goes into
// the JSON unescaped, so it must hold no quotes or backslashes.
std::string apply_update(const fs::path& path) {
  return request(R"({"type":"APPLY_UPDATE","path":")" + path.native() + R"("})").value_or("");
}

// Both files carry the executable bit but fail at exec, so the failure shows up when the new
// Command is launched, after the request was answered with OK.
TEST(Supervision, AnUpdateThatCannotStartIsRolledBackAtOnce) {
  in_namespace([] {
    auto inst = install();
    Core core;
    ASSERT_TRUE(core.start(svc(inst)));
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }));
    ASSERT_TRUE(wait_until([] { return fs::exists(SOCKET_PATH); }));
    const auto v1 = read_file(inst.command());

    // The first literal is split because \x takes as many hex digits as follow, and the E of ELF
    // would be read as one. The explicit length is 1 + 3 + 2 + 7 = 13 bytes.
    const std::vector<std::pair<std::string, std::string>> updates = {
        {"garbage bytes", std::string("\x7f"
                                      "ELF\x02\x01garbage",
                                      13)},
        {"a script whose interpreter is missing", "#!/nonexistent/interpreter\nexit 0\n"},
    };
    // A file that cannot be executed records no start, so each round adds just the restored v1:
    // the total is 2 after round 0 and 3 after round 1, that is i + 2.
    for (std::size_t i = 0; i < updates.size(); ++i) {
      SCOPED_TRACE(updates[i].first);
      write_file(inst.dir / "next", updates[i].second, fs::perms(0755));
      EXPECT_EQ(apply_update(inst.dir / "next"), R"({"type":"OK"})");
      // The previous Command is back within a few seconds, not retried every 5 s.
      ASSERT_TRUE(wait_until([&] { return inst.starts().size() == i + 2; }, 3s));
      EXPECT_EQ(inst.starts().back()["tag"], "v1");
      // The line from an earlier round is still in the log, so round i asks for i + 1 occurrences.
      EXPECT_TRUE(wait_for_log("[CORE] New Command could not be started: ", 10s, i + 1));
      // Compares the bytes, not just the tag: the restored executable must be the very content
      // that was there before the update.
      EXPECT_EQ(read_file(inst.command()), v1);
      EXPECT_FALSE(fs::exists(inst.command_old()));
    }
    // A failed update takes the rollback path alone; neither the ordinary spawn failure message
    // nor the crash counter is touched.
    EXPECT_EQ(count_log("[CORE] Failed to spawn Command"), 0u);
    EXPECT_EQ(state()["crash_count"], 0);
    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(core.wait_exit());
  });
}

// An update ends the wait for a missing executable and a 30-second restart delay alike: the new
// Command starts within a second or two, with its grace window.
TEST(Supervision, AnUpdateIsCarriedOutDuringAnyWait) {
  in_namespace([] {
    // With no executable in place the Core stays up and still opens its socket, which is how the
    // first Command can arrive as an update.
    auto inst = install(/*with_command=*/false);
    Core core;
    ASSERT_TRUE(core.start(svc(inst)));
    ASSERT_TRUE(wait_for_log("[CORE] Command binary not found — waiting for reinstall"));
    ASSERT_TRUE(wait_until([] { return fs::exists(SOCKET_PATH); }));

    // The v1 Command crashes at once: after three crashes the loop waits 30 s.
    inst.set_behaviour("exit=3", "v1");
    install_fake(inst.dir / "next", "v1");
    EXPECT_EQ(apply_update(inst.dir / "next"), R"({"type":"OK"})");
    // v1 crashes at once and its first crash restarts it at once: a second start may follow
    // within a millisecond, so only the first one is waited for.
    ASSERT_TRUE(wait_until([&] { return !inst.starts().empty(); }, 3s))
        << "a reinstall waits for no poll";
    // The three crashes give delays of 0, 5 and 30 s. The 20 s limit covers the one real wait on
    // the way here, the 5 s one.
    ASSERT_TRUE(wait_for_log("[CORE] Restarting Command in 30s", 20s));
    // Starts so far: the install, the immediate restart and the one after 5 s. With no executable
    // before the first swap there was nothing to roll back to, so v1's crashes followed the
    // ordinary schedule.
    ASSERT_EQ(inst.starts().size(), 3u);

    install_fake(inst.dir / "next", "v2");
    EXPECT_EQ(apply_update(inst.dir / "next"), R"({"type":"OK"})");
    // The fourth start has to come within 3 s although the delay just begun runs for 30, so it can
    // only come from the update.
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 4; }, 3s))
        << "an update waits for no restart delay";
    EXPECT_EQ(inst.starts().back()["tag"], "v2");
    // Two swaps are counted: putting a Command where none was takes the same path as replacing
    // one.
    EXPECT_EQ(count_log("[CORE] Binary swap succeeded — entering 45s grace window"), 2u);
    // No Command was running at either update, first for lack of an executable and then between
    // restarts, so there was no process to kill.
    EXPECT_EQ(count_log("[CORE] Killing Command process for binary swap restart"), 0u);
    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(core.wait_exit());
  });
}

// Two updates 38 s apart; the second crashes 9 s after its start. The first update's window,
// had it run on, would have seen the second one's PINGs at 45 s and removed its backup.
TEST(Supervision, EachGraceWindowJudgesOnlyItsOwnUpdate) {
  in_namespace(
      [] {
        auto inst = install();
        Core core;
        ASSERT_TRUE(core.start(svc(inst)));
        ASSERT_TRUE(wait_until([] { return fs::exists(SOCKET_PATH); }));
        inst.set_behaviour("ping_ms=1000", "v2");
        // v3 pings like a healthy Command until it exits with 1 after 9 s. On a clock started at
        // v2's swap, that is PINGs from about 38 s and a crash at about 47 s, either side of the
        // 45 s mark.
        inst.set_behaviour("ping_ms=1000 exit=1 delay_ms=9000", "v3");

        install_fake(inst.dir / "next", "v2");
        EXPECT_EQ(apply_update(inst.dir / "next"), R"({"type":"OK"})");
        ASSERT_TRUE(wait_until([&] { return starts_with_tag(inst, "v2") == 1; }));
        // Must stay below 45 s so that the first window is still open when v3 arrives, and long
        // enough that its end would fall within v3's 9 s of life.
        std::this_thread::sleep_for(38s);
        install_fake(inst.dir / "next", "v3");
        EXPECT_EQ(apply_update(inst.dir / "next"), R"({"type":"OK"})");
        ASSERT_TRUE(wait_until([&] { return starts_with_tag(inst, "v3") == 1; }));

        ASSERT_TRUE(wait_for_log("[CORE] Crash after update detected — rolling back", 20s));
        // The second start of v2 shows that the rollback goes back one update, to the Command v3
        // replaced, and not to v1.
        ASSERT_TRUE(wait_until([&] { return starts_with_tag(inst, "v2") == 2; }));
        EXPECT_EQ(inst.starts().back()["tag"], "v2");
        // Neither window may reach a verdict: the first was superseded after 38 s and the second
        // was cut short by the crash after 9 s.
        EXPECT_EQ(count_log("[CORE] Removed old backup"), 0u);
        EXPECT_EQ(count_log("[CORE] Grace window passed"), 0u);
        ASSERT_TRUE(core.signal(SIGTERM));
        ASSERT_TRUE(core.wait_exit());
      },
      150s);
}

// A Command that pinged and then fell silent (alive, but hung) is restarted 45 s later; its
// exit is handled like any other (a long uptime: not a crash). This one has also moved to
// another process group after its last PING, leaving a helper in the one it was started in: it
// is killed itself, and so is what it left behind, while the group it moved to is not the
// Core's to signal.
TEST(Supervision, ACommandThatStopsPingingIsRestarted) {
  in_namespace(
      [] {
        auto inst = install();
        inst.set_behaviour("ping_ms=500 ping_for_ms=2000 leave_group_ms=3000");
        Core core;
        ASSERT_TRUE(core.start(svc(inst)));
        ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }));
        const pid_t first = inst.starts()[0]["pid"];
        std::string groups;
        ASSERT_TRUE(wait_until([&] {
          groups = read_file(inst.dir / "groups.log").value_or("");
          return groups.find('\n') != std::string::npos;
        }));
        const auto moved = json::parse(groups.substr(0, groups.find('\n')), nullptr, false);
        ASSERT_EQ(moved["pid"], first);
        const pid_t leader = moved["leader"];
        const pid_t kept = moved["kept"];
        ASSERT_EQ(moved["pgid"], leader) << "the Command did not leave its group";
        ASSERT_EQ(::getpgid(kept), first);
        EXPECT_EQ(count_log("[CORE] Command stopped pinging"), 0u);
        ASSERT_TRUE(wait_for_log("[CORE] Command stopped pinging (45s) — restarting it", 70s));
        ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 2; }));
        EXPECT_FALSE(alive(first));
        EXPECT_TRUE(wait_until([&] { return !alive(kept); })) << "its first group was spared";
        EXPECT_TRUE(alive(leader)) << "the group it moved to was signalled";
        EXPECT_TRUE(wait_for_log("— resetting crash count"));
        EXPECT_EQ(state()["crash_count"], 0);
        const auto starts = inst.starts();
        const auto silent_ms =
            starts[1]["time_ms"].get<long long>() - starts[0]["time_ms"].get<long long>();
        EXPECT_GE(silent_ms, 46000);
        EXPECT_LE(silent_ms, 52000);
        ASSERT_TRUE(core.signal(SIGTERM));
        ASSERT_TRUE(core.wait_exit());
      },
      150s);
}

// The flag is seeded as true because a cleared flag would prove nothing if it had been false from
// the start.
TEST(Supervision, ClearDistressRestartsTheCommandWithTheFlagCleared) {
  in_namespace([] {
    auto inst = install();
    write_file(STATE_FILE, R"({"epoch":1,"distress":true})");
    Core core;
    ASSERT_TRUE(core.start(svc(inst)));
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }));
    ASSERT_TRUE(wait_until([] { return fs::exists(SOCKET_PATH); }));
    EXPECT_EQ(request(R"({"type":"CLEAR_DISTRESS"})"), R"({"type":"OK"})");
    // Clearing the flag replaces the running Command; the second start record is the evidence, and
    // the first pid must be gone by the end.
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 2; }));
    EXPECT_TRUE(wait_until([] { return state()["distress"] == false; }));
    EXPECT_TRUE(wait_for_log("[CORE] Clearing distress flag"));
    EXPECT_FALSE(alive(inst.starts()[0]["pid"].get<pid_t>()));
    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(core.wait_exit());
  });
}

TEST(Supervision, CoreUpdateRefusesAWrongDigestAndExitsWithOneAfterTheRightOne) {
  in_namespace([] {
    auto inst = install();
    Core core;
    ASSERT_TRUE(core.start(svc(inst)));
    ASSERT_TRUE(wait_until([] { return fs::exists(SOCKET_PATH); }));
    // The candidate is a copy of the Core's own executable, so the swap can go through without a
    // second build.
    const auto next = inst.dir / "core.next";
    fs::copy_file(inst.core(), next);
    auto digest = tessarine::sha256_file(next.native());
    ASSERT_TRUE(digest.ok());

    // 64 characters is the length of a SHA-256 digest in hex, so the refusal comes from comparing
    // values and not from a malformed field.
    const std::string wrong(64, '0');
    // OK acknowledges the request, not the update: the verdict on the digest follows in the log.
    EXPECT_EQ(request(R"({"type":"CORE_UPDATE","path":")" + next.native() +
                      R"(","expected_hash":")" + wrong + R"("})"),
              R"({"type":"OK"})");
    ASSERT_TRUE(wait_for_log("[CORE] Core update failed: hash mismatch (expected=" + wrong +
                             " actual=" + *digest + ")"));
    // Even a refused update costs the Command a restart, hence a second start, while the Core
    // itself stays up.
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 2; }));
    EXPECT_TRUE(core.running());

    // The same file is offered again, which works because the refusal left it in place.
    EXPECT_EQ(request(R"({"type":"CORE_UPDATE","path":")" + next.native() +
                      R"(","expected_hash":")" + *digest + R"("})"),
              R"({"type":"OK"})");
    auto status = core.wait_exit(20s);
    ASSERT_TRUE(status);
    // The successful update ends the Core with 1, unlike the 0 of an ordinary stop; the log
    // message ties this exit to the service restart.
    EXPECT_EQ(exit_code(*status), 1);
    EXPECT_FALSE(fs::exists(next));
    // The previous Core is kept beside the new one under the .old name, and the staged file is
    // gone because it was moved into place.
    EXPECT_TRUE(fs::exists(inst.dir / "tessarine-core.old"));
    EXPECT_TRUE(
        core.wait_for_output("[CORE] Core binary swapped. Triggering service restart via exit."));
  });
}

// The digest of a Core update is made beside the event loop: a PING sent after the request is
// answered while the digest of a large file is still being made.
TEST(Supervision, TheSocketIsServedWhileACoreUpdateIsHashed) {
  in_namespace([] {
    auto inst = install();
    Core core;
    ASSERT_TRUE(core.start(svc(inst)));
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }));
    ASSERT_TRUE(wait_until([] { return fs::exists(SOCKET_PATH); }));
    // A quarter of a gigabyte: its digest takes about 0.2 s, a PING round trip well under 1 ms.
    // A script by its first bytes, as an update must be.
    const auto big = inst.dir / "core.big";
    {
      const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "#!/bin/sh\n", 10), 10);
      ASSERT_EQ(::ftruncate(fd, off_t{256} << 20), 0);
      ::close(fd);
    }

    const std::string wrong(64, '0');
    const std::string mismatch = "[CORE] Core update failed: hash mismatch";
    EXPECT_EQ(request(R"({"type":"CORE_UPDATE","path":")" + big.native() +
                      R"(","expected_hash":")" + wrong + R"("})"),
              R"({"type":"OK"})");
    EXPECT_EQ(request(R"({"type":"PING"})"), R"({"type":"PONG"})");
    const auto text = core.out() + core.err();
    EXPECT_EQ(text.find(mismatch), std::string::npos) << "the PING waited for the digest";

    ASSERT_TRUE(wait_for_log(mismatch));
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 2; }));
    EXPECT_TRUE(fs::exists(big));
    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(core.wait_exit());
  });
}

// One way of stopping the Core: the signal, the mode it runs in, the log line expected and the
// stream that line must appear on.
struct SignalCase {
  int sig;
  const char* mode;
  const char* line;
  bool on_stdout;
};

class StopSignal : public ::testing::TestWithParam<SignalCase> {};

// Stopping the Core must not stop the Command: it outlives the Core, and the state file still
// names its pid.
TEST_P(StopSignal, LeavesTheCommandRunningAndExitsZero) {
  const auto c = GetParam();
  in_namespace([c] {
    auto inst = install();
    Core core;
    // NO_COLOR asks for output without colour codes, so the expected line can be found as one
    // plain substring.
    ASSERT_TRUE(core.start({"-m", c.mode}, {"NO_COLOR=1"}));
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }));
    ASSERT_TRUE(wait_for_log("Command spawned"));
    const auto pid = inst.starts()[0]["pid"].get<pid_t>();
    ASSERT_TRUE(core.signal(c.sig));
    auto status = core.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_code(*status), 0);
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(count_log(c.line), 1u);
    EXPECT_NE((c.on_stdout ? core.out() : core.err()).find(c.line), std::string::npos);
    EXPECT_EQ(count_log("Shutdown requested"), 0u);
    // The pid stays recorded, in contrast to a clean exit of the Command, which leaves 0.
    EXPECT_EQ(state()["command_pid"], pid);
  });
}

// The cases pair svc mode with stderr and debug mode with stdout, so each signal is tried in one
// mode.
INSTANTIATE_TEST_SUITE_P(
    Supervision, StopSignal,
    ::testing::Values(SignalCase{SIGTERM, "svc", "[CORE] SIGTERM received — shutting down", false},
                      SignalCase{SIGINT, "debug", "[CORE] SIGINT received — shutting down", true}));

// Local strays are killed at start-up and by a periodic pass; a copy that runs in a nested PID
// namespace (a container on the host), which pgrep lists too, is left alone by both.
TEST(Supervision, OrphansAreKilledAtStartupAndByThePeriodicSweepButNotInANestedPidNamespace) {
  in_namespace(
      [] {
        auto inst = install();
        fs::create_directories("/run/e2e/stray");
        const fs::path stray = "/run/e2e/stray/tessarine-command";
        install_fake(stray, "stray");
        const pid_t first = start_orphan(stray);
        const pid_t nested = start_nested_orphan(stray);
        ASSERT_GT(nested, 0);
        ASSERT_TRUE(wait_until([&] {
          return read_file("/run/e2e/stray/starts.log").value_or("").find("\"nested\"") !=
                 std::string::npos;
        }));
        ASSERT_TRUE(wait_until([&] {
          return pgrep_command().find(std::to_string(nested) + "\n") != std::string::npos;
        })) << "pgrep does not list the nested copy: this test shows nothing";

        Core core;
        ASSERT_TRUE(core.start(svc(inst)));
        ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }));
        EXPECT_TRUE(
            wait_for_log("[CORE] Killing orphan Command process PID=" + std::to_string(first)));
        EXPECT_EQ(count_log("[CORE] Killed 1 orphan Command process(es) — sleeping 1s for cleanup"),
                  1u);
        EXPECT_TRUE(wait_until([&] { return !alive(first); }));
        const auto owned = inst.starts()[0]["pid"].get<pid_t>();

        // A second stray appears while the Core runs: the next pass (within 30 s) ends it.
        const pid_t second = start_orphan(stray);
        ASSERT_TRUE(wait_for_log(
            "[CORE] Enforcement: killing orphan Command PID=" + std::to_string(second) +
                " (owned=" + std::to_string(owned) + ")",
            40s));
        EXPECT_TRUE(wait_for_log("[CORE] Enforcement: killed 1 orphan(s)"));
        EXPECT_TRUE(wait_until([&] { return !alive(second); }));
        EXPECT_TRUE(alive(owned));
        EXPECT_EQ(inst.starts().size(), 1u);

        EXPECT_TRUE(alive(nested)) << "the copy in a nested PID namespace was killed";
        for (const auto& m : log_messages()) {
          EXPECT_NE(m, "[CORE] Killing orphan Command process PID=" + std::to_string(nested));
          EXPECT_NE(m, "[CORE] Enforcement: killing orphan Command PID=" + std::to_string(nested) +
                           " (owned=" + std::to_string(owned) + ")");
        }
        EXPECT_EQ(count_log("[CORE] Enforcement: killed"), 1u);
        ASSERT_TRUE(core.signal(SIGTERM));
        ASSERT_TRUE(core.wait_exit());
      },
      90s);
}

}  // namespace
