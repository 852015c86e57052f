// Tests of what tessarine-ctl makes of the Core's log after an update request: sequences of the
// Core's own lines, with what came before the request and what comes after the outcome.
#include "update_watch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tessarine {
namespace {

using log::Level;

const std::string PATH = "/opt/t/next";

struct Line {
  Level level;
  std::string message;
};

struct Case {
  const char* name;
  UpdateKind kind;
  bool grace;
  std::vector<Line> lines;
  std::optional<OutcomeKind> outcome;  // nullopt: still waiting after the last line
  std::optional<pid_t> pid;
  std::string printed;
};

const Line RECEIVED{Level::Info, "[CORE] APPLY_UPDATE received: " + PATH};
const Line SWAPPED{Level::Info, "[CORE] Binary swap succeeded — entering 45s grace window"};
const Line SPAWNED{Level::Info, "[CORE] Command spawned: PID=4242"};

std::vector<Case> cases() {
  return {
      {"started",
       UpdateKind::Command,
       false,
       {{Level::Info, "[CORE] Command spawned: PID=11"},  // before the request: another start
        RECEIVED,
        {Level::Info, "[CORE] UPGRADE: Applying update from: " + PATH},
        SWAPPED,
        {Level::Info, "[CORE] Killing Command process for binary swap restart"},
        {Level::Info, "[CORE] Spawning Command: \"/opt/t/tessarine-command\" (epoch=3)"},
        SPAWNED,
        {Level::Warn, "[CORE] Crash after update detected — rolling back"}},
       OutcomeKind::Started,
       4242,
       "update installed: the new Command runs as PID 4242"},
      {"another path's request is not ours",
       UpdateKind::Command,
       false,
       {{Level::Info, "[CORE] APPLY_UPDATE received: /opt/t/next2"}, SWAPPED, SPAWNED},
       std::nullopt,
       std::nullopt,
       ""},
      {"refused by the Core",
       UpdateKind::Command,
       false,
       {RECEIVED, {Level::Error, "[CORE] Update refused: \"" + PATH + "\": it has 2 links, not 1"}},
       OutcomeKind::Refused,
       std::nullopt,
       "update refused: \"" + PATH + "\": it has 2 links, not 1"},
      {"stage failed",
       UpdateKind::Command,
       false,
       {RECEIVED,
        {Level::Error,
         "[CORE] Failed to stage new binary: Invalid cross-device link (os error 18)"}},
       OutcomeKind::Failed,
       std::nullopt,
       "update failed: Failed to stage new binary: Invalid cross-device link (os error 18)"},
      {"swap failed",
       UpdateKind::Command,
       true,
       {RECEIVED,
        {Level::Error, "[CORE] Binary swap failed: failed to back up current command binary"}},
       OutcomeKind::Failed,
       std::nullopt,
       "update failed: Binary swap failed: failed to back up current command binary"},
      {"could not start: rolled back",
       UpdateKind::Command,
       false,
       {RECEIVED,
        SWAPPED,
        {Level::Warn,
         "[CORE] New Command could not be started: spawn: Exec format error (os error 8) — "
         "rolling back"},
        SPAWNED},
       OutcomeKind::RolledBack,
       std::nullopt,
       "update rolled back: the new Command could not be started: spawn: Exec format error (os "
       "error 8); the previous Command is back in place"},
      {"crash in the grace window",
       UpdateKind::Command,
       true,
       {RECEIVED,
        SWAPPED,
        SPAWNED,
        {Level::Warn, "[CORE] Command crashed (code=1 count=1) — restart in 0s"},
        {Level::Warn, "[CORE] Crash after update detected — rolling back"}},
       OutcomeKind::RolledBack,
       4242,
       "update rolled back: the new Command (PID 4242) crashed (code=1); the previous Command is "
       "back in place"},
      {"healthy",
       UpdateKind::Command,
       true,
       {RECEIVED,
        SWAPPED,
        SPAWNED,
        {Level::Info, "[CORE] Grace window passed — Command healthy, cleaning up .old"}},
       OutcomeKind::Healthy,
       4242,
       "update installed: the new Command (PID 4242) passed the grace window; the backup is "
       "removed"},
      {"not healthy",
       UpdateKind::Command,
       true,
       {RECEIVED,
        SWAPPED,
        SPAWNED,
        {Level::Warn,
         "[CORE] Grace window passed but Command is NOT healthy — keeping .old for rollback"}},
       OutcomeKind::Unhealthy,
       4242,
       "update installed, but the new Command (PID 4242) did not ping through the grace window; "
       "tessarine-command.old is kept for rollback"},
      {"grace still open",
       UpdateKind::Command,
       true,
       {RECEIVED, SWAPPED, SPAWNED},
       std::nullopt,
       4242,
       ""},
      {"Core stopped in the window",
       UpdateKind::Command,
       true,
       {RECEIVED, SWAPPED, SPAWNED, {Level::Info, "[CORE] Supervisor stopped"}},
       OutcomeKind::Failed,
       4242,
       "update failed: the Core stopped before the grace window's verdict"},
      {"core update installed",
       UpdateKind::Core,
       false,
       {{Level::Info, "[CORE] CORE_UPDATE received: " + PATH},
        {Level::Info, "[CORE] Hash verified: 00ff"},
        {Level::Info, "[CORE] Core self-update: \"" + PATH + "\" → \"/opt/t/tessarine-core\""},
        {Level::Info, "[CORE] Core binary swapped. Triggering service restart via exit."}},
       OutcomeKind::Installed,
       std::nullopt,
       "core update installed; the Core is restarting"},
      {"core update: the next Core's start line",
       UpdateKind::Core,
       false,
       {{Level::Info, "[CORE] CORE_UPDATE received: " + PATH},
        {Level::Info,
         "[CORE] tessarine-core v2.2.16 (0a6938b, built 1774253798) starting (mode=svc)"}},
       OutcomeKind::Installed,
       std::nullopt,
       "core update installed; the Core is restarting"},
      {"core update hash mismatch",
       UpdateKind::Core,
       false,
       {{Level::Error, "[CORE] Core update failed: hash mismatch (expected=aa actual=bb)"},
        {Level::Info, "[CORE] CORE_UPDATE received: " + PATH},
        {Level::Error, "[CORE] Failed to spawn Command: nothing"},
        {Level::Error, "[CORE] Core update failed: hash mismatch (expected=00 actual=ff)"}},
       OutcomeKind::Failed,
       std::nullopt,
       "core update failed: hash mismatch (expected=00 actual=ff)"},
      {"core update refused",
       UpdateKind::Core,
       false,
       {{Level::Info, "[CORE] CORE_UPDATE received: " + PATH},
        {Level::Error, "[CORE] Core update refused: \"" + PATH + "\": it is a symbolic link"}},
       OutcomeKind::Refused,
       std::nullopt,
       "core update refused: \"" + PATH + "\": it is a symbolic link"},
      {"core update promote failed",
       UpdateKind::Core,
       false,
       {{Level::Info, "[CORE] CORE_UPDATE received: " + PATH},
        {Level::Error,
         "[CORE] Core update: failed to promote new binary: Invalid cross-device link (os error "
         "18)"}},
       OutcomeKind::Failed,
       std::nullopt,
       "core update failed: failed to promote new binary: Invalid cross-device link (os error 18)"},
  };
}

TEST(UpdateWatch, TellsTheOutcomeFromTheCoresLines) {
  for (const auto& c : cases()) {
    UpdateWatch watch(c.kind, PATH, c.grace);
    std::optional<Outcome> outcome;
    for (const auto& line : c.lines) {
      auto decided = watch.feed(log::LogLine{{}, line.level, "t", line.message});
      if (decided) {
        EXPECT_FALSE(outcome) << c.name << ": decided twice";
        outcome = decided;
      }
    }
    ASSERT_EQ(outcome.has_value(), c.outcome.has_value()) << c.name;
    EXPECT_EQ(watch.pid(), c.pid) << c.name;
    if (!outcome) continue;
    EXPECT_EQ(outcome->kind, *c.outcome) << c.name;
    EXPECT_EQ(outcome->pid, c.pid) << c.name;
    EXPECT_EQ(describe(*outcome, c.kind), c.printed) << c.name;
  }
}

TEST(UpdateWatch, ExitStatusesAndJson) {
  const std::vector<std::pair<OutcomeKind, int>> statuses = {
      {OutcomeKind::Started, 0},    {OutcomeKind::Healthy, 0},  {OutcomeKind::Installed, 0},
      {OutcomeKind::Refused, 2},    {OutcomeKind::Failed, 2},   {OutcomeKind::Unhealthy, 2},
      {OutcomeKind::RolledBack, 3}, {OutcomeKind::TimedOut, 4},
  };
  for (const auto& [kind, status] : statuses)
    EXPECT_EQ(outcome_exit_status(kind), status) << outcome_name(kind);

  EXPECT_EQ(outcome_json(Outcome{OutcomeKind::Started, 7, ""}, UpdateKind::Command, PATH),
            R"({"outcome":"started","update":"command","path":"/opt/t/next","pid":7,)"
            R"("exit_status":0})");
  // A reason with bytes that are not UTF-8 still gives one valid object.
  const auto j = nlohmann::json::parse(outcome_json(
      Outcome{OutcomeKind::RolledBack, std::nullopt, "bad \xff byte"}, UpdateKind::Core, PATH));
  EXPECT_EQ(j["outcome"], "rolled_back");
  EXPECT_EQ(j["update"], "core");
  EXPECT_FALSE(j.contains("pid"));
  EXPECT_EQ(j["reason"], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(j["exit_status"], 3);
}

}  // namespace
}  // namespace tessarine
