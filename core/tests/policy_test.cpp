// The supervision policy as tables: what an exit is, what follows a crash, when supervision
// ends, the restart delays, the grace window's health test and the start-up recovery for every
// layout of the Command's files. Plus the production values operators rely on, as written.
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "enforcer/enforcer.hpp"
#include "ipc/server.hpp"
#include "supervisor/policy.hpp"
#include "supervisor/timings.hpp"
#include "swap/recovery.hpp"

namespace tessarine {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Every other test sets its own timings, so only this one notices a changed production value.
TEST(ProductionValues, AreTheOnesOperatorsRelyOn) {
  // Default construction yields the production settings. They are compared with literals here, so
  // a changed default fails this test even where the rest of the suite still passes.
  const SupervisorTimings t;
  EXPECT_EQ(t.healthy_uptime, 10s);
  EXPECT_EQ(t.reinstall_poll, 30s);
  EXPECT_EQ(t.spawn_retry, 5s);
  // The slot number is the crash count the delay belongs to: counts 0 and 1 restart at once, 2
  // waits 5s, 3 waits 30s and 4 waits 300s. Higher counts stay on the last slot, as RestartPolicy
  // below shows.
  EXPECT_EQ(t.restart_delays, (std::array<milliseconds, 5>{0s, 0s, 5s, 30s, 300s}));
  EXPECT_EQ(t.orphan_pause, 1s);
  EXPECT_EQ(t.grace_window, 45s);
  EXPECT_EQ(t.ping_freshness, 15s);
  EXPECT_EQ(t.heartbeat_timeout, 45s);
  EXPECT_EQ(t.exit_recheck, 100ms);
  EXPECT_EQ(t.sweep_period, 30s);
  EXPECT_EQ(t.discard, (DiscardSchedule{0s, 1s, 5s, 10s}));
  // These two limits lie one crash apart: the fourth quick crash raises distress while restarts go
  // on, and the fifth ends them.
  EXPECT_EQ(DISTRESS_THRESHOLD, 4u);
  EXPECT_EQ(MAX_CRASH_COUNT, 5u);
  EXPECT_EQ(KILL_PAUSE, 500ms);

  const IpcOptions ipc;
  EXPECT_EQ(ipc.socket_path, "/var/run/tessarine-core.sock");
  EXPECT_EQ(ipc.max_line, 65536u);
  EXPECT_EQ(ipc.accept_backoff_min, 100ms);
  EXPECT_EQ(ipc.accept_backoff_max, 1000ms);
  EXPECT_EQ(ipc.max_connections, 512u);
  EXPECT_EQ(ipc.descriptor_reserve, 64u);
  EXPECT_EQ(ipc.limit_warn_interval, 60s);
}

TEST(ExitPolicy, ClassifiesByStatusAndUptime) {
  // The threshold comes from the defaults while the rows use fixed times around 10s, so changing
  // healthy_uptime breaks this table as well as the production values above.
  const auto healthy = SupervisorTimings{}.healthy_uptime;
  // The first member tells how to read the number: true makes it an exit status, false a signal
  // number.
  const ExitStatus code0{true, 0}, code3{true, 3}, sigkill{false, 9}, sigterm{false, 15};
  struct Case {
    const char* name;
    ExitStatus exit;
    milliseconds uptime;
    ExitKind kind;
  };
  // Status 0 is clean at any uptime. For the rest only uptime matters, and the threshold belongs
  // to the healthy side: 9999ms is a quick crash, 10s is healthy.
  const std::vector<Case> cases = {
      {"status 0 at once", code0, 0ms, ExitKind::Clean},
      {"status 0 after an hour", code0, 1h, ExitKind::Clean},
      {"status 3 at once", code3, 0ms, ExitKind::QuickCrash},
      {"status 3 just under the healthy uptime", code3, 9999ms, ExitKind::QuickCrash},
      {"status 3 at exactly the healthy uptime", code3, 10s, ExitKind::Healthy},
      {"status 3 just over", code3, 10001ms, ExitKind::Healthy},
      {"SIGKILL at once", sigkill, 0ms, ExitKind::QuickCrash},
      {"SIGKILL just under", sigkill, 9999ms, ExitKind::QuickCrash},
      {"SIGKILL at exactly the healthy uptime", sigkill, 10s, ExitKind::Healthy},
      {"SIGTERM (signal 15, not a status) at once", sigterm, 0ms, ExitKind::QuickCrash},
      // A signal number that happens to be 0 is still not a clean exit.
      {"ended by a signal with code 0", ExitStatus{false, 0}, 0ms, ExitKind::QuickCrash},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_exit(c.exit, c.uptime, healthy), c.kind) << c.name;

  // A real status is reported as it is. A death by signal is reported as -1, so signal 9 cannot be
  // mistaken for exit status 9.
  EXPECT_EQ(code3.reported_code(), 3);
  EXPECT_EQ(sigkill.reported_code(), -1);
}

TEST(CrashPolicy, CountDistressRollbackAndGivingUp) {
  struct Case {
    std::uint32_t before;
    bool backup;
    std::uint32_t after;
    bool distress;
    bool roll_back;
    bool give_up;
  };
  // The count goes up by one in each row, with or without a backup. Rollback needs both a count of
  // 0 before the crash and a backup, so a second crash in a row never asks for it. Before 3 gives
  // 4: distress, but not yet giving up. Before 4 gives 5: both.
  const std::vector<Case> cases = {
      {0, false, 1, false, false, false}, {0, true, 1, false, true, false},
      {1, false, 2, false, false, false}, {1, true, 2, false, false, false},
      {2, false, 3, false, false, false}, {2, true, 3, false, false, false},
      {3, false, 4, true, false, false},  {3, true, 4, true, false, false},
      {4, false, 5, true, false, true},   {4, true, 5, true, false, true},
      {5, false, 6, true, false, true},   {5, true, 6, true, false, true},
      {6, false, 7, true, false, true},   {6, true, 7, true, false, true},
  };
  for (const auto& c : cases) {
    const auto name =
        "count " + std::to_string(c.before) + (c.backup ? " with" : " without") + " a backup";
    const auto outcome = after_crash(c.before, c.backup);
    EXPECT_EQ(outcome.crash_count, c.after) << name;
    EXPECT_EQ(outcome.raise_distress, c.distress) << name;
    EXPECT_EQ(outcome.roll_back, c.roll_back) << name;
    // gives_up takes the count after the crash. Given the old count, it would allow one crash more
    // than the limit.
    EXPECT_EQ(gives_up(outcome.crash_count), c.give_up) << name;
  }
  EXPECT_FALSE(gives_up(0));
  EXPECT_FALSE(gives_up(4));
  EXPECT_TRUE(gives_up(5));
}

TEST(RestartPolicy, DelaysFollowTheCrashCount) {
  SupervisorTimings t;
  // The count serves as an index that stops at the last slot: 5 and 100 both give 300s although
  // the array has only five entries.
  const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> cases = {
      {0, 0s}, {1, 0s}, {2, 5s}, {3, 30s}, {4, 300s}, {5, 300s}, {100, 300s}};
  for (auto [count, delay] : cases)
    EXPECT_EQ(restart_delay(t, count), delay) << count;
}

// One exit, decided whole: timings whose every delay differs, so that a row names the count the
// delay was taken for.
TEST(ExitDecisionPolicy, OneDecisionPerExit) {
  SupervisorTimings t;
  // The production array has 0s for both count 0 and count 1, so it could not tell them apart.
  // Here 1s can only mean count 0 and 2s only count 1.
  t.restart_delays = {1s, 2s, 3s, 4s, 5s};
  // The empty optional stands for an exit whose status could not be collected. That is neither a
  // crash nor a clean end, and decide_exit reports it as Unknown.
  const std::optional<ExitStatus> code0{ExitStatus{true, 0}}, code3{ExitStatus{true, 3}},
      sigkill{ExitStatus{false, 9}}, lost{std::nullopt};
  using D = std::optional<milliseconds>;
  struct Case {
    const char* name;
    std::optional<ExitStatus> status;
    milliseconds uptime;
    std::uint32_t before;
    bool backup;
    ExitKind kind;
    std::uint32_t after;
    bool distress;
    bool roll_back;
    // The announced delay is the one for the raised crash count. It can differ from the delay
    // really used: after a rollback the restart is timed as for count 0, and after giving up there
    // is no restart at all.
    milliseconds announced;
    // An empty value means no restart. That is different from a delay of 0, which would mean
    // restarting at once.
    D restart;
  };
  // Take the first crash with a backup: the count goes from 0 to 1, 2s is announced for count 1,
  // but the restart uses 1s, the slot for count 0, because the restored Command starts afresh. An
  // unknown exit leaves the count alone: before 2 stays 2 and waits 3s.
  const std::vector<Case> cases = {
      {"clean exit ends supervision", code0, 0ms, 2, true, ExitKind::Clean, 2, false, false, 0ms,
       std::nullopt},
      {"clean exit after an hour", code0, 1h, 0, false, ExitKind::Clean, 0, false, false, 0ms,
       std::nullopt},
      {"healthy exit resets the count", code3, 10s, 3, true, ExitKind::Healthy, 0, false, false,
       0ms, D{1s}},
      {"healthy signal death resets the count", sigkill, 1h, 4, false, ExitKind::Healthy, 0, false,
       false, 0ms, D{1s}},
      {"uncollected exit keeps the count", lost, 0ms, 2, true, ExitKind::Unknown, 2, false, false,
       0ms, D{3s}},
      {"uncollected exit with a fresh count", lost, 1h, 0, false, ExitKind::Unknown, 0, false,
       false, 0ms, D{1s}},
      {"first crash without a backup", code3, 0ms, 0, false, ExitKind::QuickCrash, 1, false, false,
       2s, D{2s}},
      {"first crash with a backup rolls back, count afresh", code3, 0ms, 0, true,
       ExitKind::QuickCrash, 1, false, true, 2s, D{1s}},
      {"first signal death with a backup rolls back", sigkill, 9999ms, 0, true,
       ExitKind::QuickCrash, 1, false, true, 2s, D{1s}},
      {"second crash with a backup does not roll back", code3, 0ms, 1, true, ExitKind::QuickCrash,
       2, false, false, 3s, D{3s}},
      {"third crash", sigkill, 0ms, 2, false, ExitKind::QuickCrash, 3, false, false, 4s, D{4s}},
      {"fourth crash raises distress", code3, 0ms, 3, false, ExitKind::QuickCrash, 4, true, false,
       5s, D{5s}},
      {"fourth crash with a backup raises distress, no rollback", code3, 0ms, 3, true,
       ExitKind::QuickCrash, 4, true, false, 5s, D{5s}},
      {"fifth crash gives up", code3, 0ms, 4, false, ExitKind::QuickCrash, 5, true, false, 5s,
       std::nullopt},
      {"fifth crash with a backup gives up", sigkill, 0ms, 4, true, ExitKind::QuickCrash, 5, true,
       false, 5s, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto d = decide_exit(c.status, c.uptime, c.before, c.backup, t);
    EXPECT_EQ(d.kind, c.kind) << c.name;
    EXPECT_EQ(d.crash_count, c.after) << c.name;
    EXPECT_EQ(d.raise_distress, c.distress) << c.name;
    EXPECT_EQ(d.roll_back, c.roll_back) << c.name;
    // Only quick crashes have a meaningful announced delay. The 0ms in the other rows is a filler
    // and is not compared.
    if (c.kind == ExitKind::QuickCrash) {
      EXPECT_EQ(d.announced_delay, c.announced) << c.name;
    }
    EXPECT_EQ(d.restart, c.restart) << c.name;
  }
}

TEST(HeartbeatPolicy, SilenceAfterAPingIsHung) {
  // One reading of the clock serves all rows, so the offsets are exact and the boundary rows do
  // not depend on how fast the test runs.
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    std::optional<std::chrono::steady_clock::time_point> ping;
    bool hung;
  };
  // A Command that never pinged is not hung, however long it has run; silence counts only after a
  // first ping. The timeout itself already counts as hung: 44999ms is fine, 45s is not. A ping
  // stamped later than now gives a negative age and must not look like a long silence.
  const std::vector<Case> cases = {
      {"never pinged", std::nullopt, false},
      {"pinged just now", now, false},
      {"silent just under the timeout", now - 44999ms, false},
      {"silent exactly the timeout", now - 45s, true},
      {"silent for longer", now - 10min, true},
      {"ping stamped after now", now + 1s, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_hung(c.ping, now, 45s), c.hung) << c.name;
}

TEST(UnstartableUpdatePolicy, RollsBackOnlyAFreshUpdateForALastingReason) {
  struct Case {
    const char* name;
    bool fresh;
    int os_errno;
    bool backup;
    bool roll_back;
  };
  const std::vector<Case> cases = {
      {"fresh update, not executable, backup", true, EACCES, true, true},
      {"fresh update, bad format, backup", true, ENOEXEC, true, true},
      {"fresh update, no OS error, backup", true, 0, true, true},
      {"fresh update, text busy (passing)", true, ETXTBSY, true, false},
      {"fresh update, out of processes (passing)", true, EAGAIN, true, false},
      {"fresh update, out of memory (passing)", true, ENOMEM, true, false},
      {"fresh update, the Core out of descriptors (passing)", true, EMFILE, true, false},
      {"fresh update, the host out of open files (passing)", true, ENFILE, true, false},
      {"fresh update without a backup", true, EACCES, false, false},
      {"a Command that has run before", false, EACCES, true, false},
      {"neither fresh nor backed up", false, ENOEXEC, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rolls_back_failed_spawn(c.fresh, c.os_errno, c.backup), c.roll_back) << c.name;
}

TEST(GraceWindowHealth, PingFreshness) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    std::optional<std::chrono::steady_clock::time_point> ping;
    bool healthy;
  };
  // Here a missing ping is unhealthy, the opposite of the hung test above, where it is not held
  // against the Command. The limit is exclusive: 14999ms is fresh, exactly 15s is stale.
  const std::vector<Case> cases = {
      {std::nullopt, false}, {now, true},        {now - 14s, true}, {now - 14999ms, true},
      {now - 15s, false},    {now - 60s, false}, {now + 1s, true},
  };
  // The rows carry no names, so the index is printed to find a failing one.
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(is_healthy(cases[i].ping, now, 15s), cases[i].healthy) << i;
}

TEST(StartupRecovery, EveryLayoutOfTheCommandFiles) {
  struct Case {
    CommandPresence presence;  // current, old, new
    Recovery recovery;
  };
  // All eight combinations of three flags are listed. A present current file means nothing to do,
  // whatever lies beside it. Without it, a new file wins over an old one, so {false, true, true}
  // completes the upgrade; the old file is restored only when it is the only one left.
  const std::vector<Case> cases = {
      {{false, false, false}, Recovery::AwaitReinstall},
      {{false, false, true}, Recovery::CompleteUpgrade},
      {{false, true, false}, Recovery::EmergencyRestore},
      {{false, true, true}, Recovery::CompleteUpgrade},
      {{true, false, false}, Recovery::None},
      {{true, false, true}, Recovery::None},
      {{true, true, false}, Recovery::None},
      {{true, true, true}, Recovery::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recovery_for(c.presence), c.recovery)
        << "current=" << c.presence.current << " old=" << c.presence.old
        << " new=" << c.presence.new_;
  }
}

}  // namespace
}  // namespace tessarine
