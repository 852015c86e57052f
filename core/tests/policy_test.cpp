// The supervision policy as tables: what an exit is, what follows a crash, when supervision
// ends, the restart delays, the grace window's health test and the start-up recovery for every
// layout of the Command's files. Plus the production values operators rely on, as written.
#include <array>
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
  const SupervisorTimings t;
  EXPECT_EQ(t.healthy_uptime, 10s);
  EXPECT_EQ(t.reinstall_poll, 30s);
  EXPECT_EQ(t.spawn_retry, 5s);
  EXPECT_EQ(t.restart_delays, (std::array<milliseconds, 5>{0s, 0s, 5s, 30s, 300s}));
  EXPECT_EQ(t.orphan_pause, 1s);
  EXPECT_EQ(t.grace_window, 45s);
  EXPECT_EQ(t.ping_freshness, 15s);
  EXPECT_EQ(t.heartbeat_timeout, 45s);
  EXPECT_EQ(t.sweep_period, 30s);
  EXPECT_EQ(t.discard, (DiscardSchedule{0s, 1s, 5s, 10s}));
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
  const auto healthy = SupervisorTimings{}.healthy_uptime;
  const ExitStatus code0{true, 0}, code3{true, 3}, sigkill{false, 9}, sigterm{false, 15};
  struct Case {
    const char* name;
    ExitStatus exit;
    milliseconds uptime;
    ExitKind kind;
  };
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
    EXPECT_EQ(gives_up(outcome.crash_count), c.give_up) << name;
  }
  EXPECT_FALSE(gives_up(0));
  EXPECT_FALSE(gives_up(4));
  EXPECT_TRUE(gives_up(5));
}

TEST(RestartPolicy, DelaysFollowTheCrashCount) {
  SupervisorTimings t;
  const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> cases = {
      {0, 0s}, {1, 0s}, {2, 5s}, {3, 30s}, {4, 300s}, {5, 300s}, {100, 300s}};
  for (auto [count, delay] : cases)
    EXPECT_EQ(restart_delay(t, count), delay) << count;
}

TEST(GraceWindowHealth, PingFreshness) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    std::optional<std::chrono::steady_clock::time_point> ping;
    bool healthy;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false}, {now, true},        {now - 14s, true}, {now - 14999ms, true},
      {now - 15s, false},    {now - 60s, false}, {now + 1s, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(is_healthy(cases[i].ping, now, 15s), cases[i].healthy) << i;
}

TEST(StartupRecovery, EveryLayoutOfTheCommandFiles) {
  struct Case {
    CommandPresence presence;  // current, old, new
    Recovery recovery;
  };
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
