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
using Stage = UpdateWatch::Stage;

// Checks the watch's reading of the Core's log without a running Core. Shared sample lines are
// combined into a table of cases; the first test feeds each case to a fresh watch line by line,
// then compares the stage, PID, outcome and printed sentence. The second test covers the one
// outcome that the caller, not the log, brings about, and the third pins the exit statuses and the
// JSON form. The constants build on one another, and namespace-scope objects in one source file
// are initialised in the order of their definitions, so the path has to stay above the lines that
// append it.
const std::string PATH = "/opt/t/next";

// The two parts of a log line that differ between samples. The tests fill in the remaining fields
// of log::LogLine with fixed values when they feed it.
struct Line {
  Level level;
  std::string message;
};

// One row of the table, filled by position: a field added or moved here means changing every row
// in cases().
struct Case {
  // Added to each failure message, since all rows run inside a single TEST and the source line
  // alone would not tell which row failed.
  const char* name;
  UpdateKind kind;
  // Changes what the same lines mean: after SPAWNED, a watch without grace stands in CrashWindow,
  // while one with grace stands in Grace and waits for the Core's verdict.
  bool grace;
  // Fed in this order and to the end, even past the outcome. Lines placed before the request or
  // after the deciding line are there to show that they have no effect.
  std::vector<Line> lines;
  Stage stage;                         // where the watch stands after the last line
  std::optional<OutcomeKind> outcome;  // nullopt: still waiting after the last line
  // Compared with watch.pid() in every row, and with the outcome's own PID where there is one. It
  // stays nullopt when the new Command never started, even if the backup did.
  std::optional<pid_t> pid;
  // The exact sentence from describe(). Rows that are still waiting leave it empty, and it is not
  // compared for them.
  std::string printed;
};

// The request line that anchors a Command watch. The path has to match as a whole: the row with
// "/opt/t/next2" starts with the same characters as PATH, yet must leave the watch Unanchored, so
// a prefix comparison would not do.
const Line RECEIVED{Level::Info, "[CORE] APPLY_UPDATE received: " + PATH};
// Takes the request from Requested to Starting. From here on a start line concerns the new
// Command, where the same line ahead of the request is ignored.
const Line SWAPPED{Level::Info, "[CORE] Binary swap succeeded — entering 45s grace window"};
// Supplies the PID that the watch reports. A later start before the outcome replaces it: in the
// row where another request restarts the Command, 4242 becomes 4300 and the crash window begins
// again.
const Line SPAWNED{Level::Info, "[CORE] Command spawned: PID=4242"};
// Does not decide anything by itself, because the Core may roll back or simply restart the
// Command. The watch stays in Crashed until the next line tells which.
const Line CRASHED{Level::Warn, "[CORE] Command crashed (code=1 count=1) — restart in 0s"};
// Following CRASHED, this turns the crash into a rollback. When "Restarting Command in 5s" comes
// in its place, the outcome is Failed, not RolledBack.
const Line ROLLING_BACK{Level::Warn, "[CORE] Crash after update detected — rolling back"};
// Still no outcome: the watch remains in RollingBack after this line, and RolledBack is reported
// only once the Core goes on to start the backup.
const Line ROLLBACK{Level::Info,
                    "[CORE] Rollback: \"/opt/t/tessarine-command.old\" → "
                    "\"/opt/t/tessarine-command\""};
// Means different things by stage. After a swap it is merely a step towards SPAWNED; after a
// rollback it is the line that decides RolledBack, so the grace crash row can end here without a
// PID for the backup.
const Line SPAWNING{Level::Info, "[CORE] Spawning Command: \"/opt/t/tessarine-command\" (epoch=3)"};
// The anchor for a Core update. Its wording differs from RECEIVED, so each kind of watch needs its
// own request line.
const Line CORE_RECEIVED{Level::Info, "[CORE] CORE_UPDATE received: " + PATH};
// A start line does not prove which executable is running, so it settles nothing: the watch stays
// in Requested when it comes before the swap and in Swapped when it comes after.
const Line CORE_START{Level::Info,
                      "[CORE] tessarine-core v2.2.16 (0a6938b, built 1774253798) starting "
                      "(mode=svc)"};

// Expected by two rows, with and without grace. Of the crash line only "crashed (code=1)" is kept;
// the count and the restart delay are dropped. The PID is that of the Command that crashed, even
// where the backup has since started as 4300.
const std::string CRASH_ROLLED_BACK =
    "update rolled back: the new Command (PID 4242) crashed (code=1); the previous Command is back "
    "in place";

// Builds the table when called, by which time the constants above are initialised. Most rows stop
// at or just after the line of interest, so that the final stage shows what that line did.
std::vector<Case> cases() {
  // Some rows come in pairs that differ in one respect. "Command exited (code=2) after 10s"
  // decides Installed without grace, as the Command outlived its crash window; with grace a
  // similar line leaves the verdict open and the next start becomes the watched PID. "Core update
  // rolled back" counts only after the swap; before it, the line belongs to an earlier update. In
  // the hash mismatch row the failure ahead of the request (aa, bb) is skipped, and so is the
  // spawn error after it; the second mismatch (00, ff) decides.
  return {
      {"running: the crash window is still open",
       UpdateKind::Command,
       false,
       {{Level::Info, "[CORE] Command spawned: PID=11"},  // before the request: another start
        RECEIVED,
        {Level::Info, "[CORE] UPGRADE: Applying update from: " + PATH},
        SWAPPED,
        {Level::Info, "[CORE] Killing Command process for binary swap restart"},
        SPAWNING,
        SPAWNED},
       Stage::CrashWindow,
       std::nullopt,
       4242,
       ""},
      {"another path's request is not ours",
       UpdateKind::Command,
       false,
       {{Level::Info, "[CORE] APPLY_UPDATE received: /opt/t/next2"}, SWAPPED, SPAWNED},
       Stage::Unanchored,
       std::nullopt,
       std::nullopt,
       ""},
      {"refused by the Core",
       UpdateKind::Command,
       false,
       {RECEIVED, {Level::Error, "[CORE] Update refused: \"" + PATH + "\": it has 2 links, not 1"}},
       Stage::Done,
       OutcomeKind::Refused,
       std::nullopt,
       "update refused: \"" + PATH + "\": it has 2 links, not 1"},
      {"stage failed",
       UpdateKind::Command,
       false,
       {RECEIVED,
        {Level::Error,
         "[CORE] Failed to stage new binary: Invalid cross-device link (os error 18)"}},
       Stage::Done,
       OutcomeKind::Failed,
       std::nullopt,
       "update failed: Failed to stage new binary: Invalid cross-device link (os error 18)"},
      {"swap failed",
       UpdateKind::Command,
       true,
       {RECEIVED,
        {Level::Error, "[CORE] Binary swap failed: failed to back up current command binary"}},
       Stage::Done,
       OutcomeKind::Failed,
       std::nullopt,
       "update failed: Binary swap failed: failed to back up current command binary"},
      {"the Core stopped before it carried out the update",
       UpdateKind::Command,
       false,
       {RECEIVED, {Level::Info, "[CORE] Supervisor stopped"}},
       Stage::Done,
       OutcomeKind::Failed,
       std::nullopt,
       "update failed: the Core stopped before it carried out the update"},
      {"could not start: rolled back once the backup is started",
       UpdateKind::Command,
       false,
       {RECEIVED,
        SWAPPED,
        {Level::Warn,
         "[CORE] New Command could not be started: spawn: Exec format error (os error 8) — "
         "rolling back"},
        ROLLBACK,
        SPAWNING,
        SPAWNED},
       Stage::Done,
       OutcomeKind::RolledBack,
       std::nullopt,
       "update rolled back: the new Command could not be started: spawn: Exec format error (os "
       "error 8); the previous Command is back in place"},
      {"could not start: the rollback announced, not yet done",
       UpdateKind::Command,
       false,
       {RECEIVED,
        SWAPPED,
        {Level::Warn,
         "[CORE] New Command could not be started: spawn: Exec format error (os error 8) — "
         "rolling back"},
        ROLLBACK},
       Stage::RollingBack,
       std::nullopt,
       std::nullopt,
       ""},
      {"could not start, and the rollback failed",
       UpdateKind::Command,
       false,
       {RECEIVED,
        SWAPPED,
        {Level::Warn,
         "[CORE] New Command could not be started: spawn: Exec format error (os error 8) — "
         "rolling back"},
        {Level::Error, "[CORE] Rollback failed: rollback rename failed"},
        SPAWNING},
       Stage::Done,
       OutcomeKind::Failed,
       std::nullopt,
       "update failed: Rollback failed: rollback rename failed"},
      {"a start that failed is retried: no outcome yet",
       UpdateKind::Command,
       false,
       {RECEIVED,
        SWAPPED,
        {Level::Error, "[CORE] Failed to spawn Command: spawn: Text file busy (os error 26)"}},
       Stage::Starting,
       std::nullopt,
       std::nullopt,
       ""},
      {"a start that failed, then the retry runs",
       UpdateKind::Command,
       false,
       {RECEIVED,
        SWAPPED,
        {Level::Error, "[CORE] Failed to spawn Command: spawn: Text file busy (os error 26)"},
        SPAWNING,
        SPAWNED},
       Stage::CrashWindow,
       std::nullopt,
       4242,
       ""},
      {"late crash: rolled back",
       UpdateKind::Command,
       false,
       {RECEIVED,
        SWAPPED,
        SPAWNED,
        CRASHED,
        ROLLING_BACK,
        ROLLBACK,
        SPAWNING,
        {Level::Info, "[CORE] Command spawned: PID=4300"}},
       Stage::Done,
       OutcomeKind::RolledBack,
       4242,
       CRASH_ROLLED_BACK},
      {"crash: the Core's next line is awaited",
       UpdateKind::Command,
       false,
       {RECEIVED, SWAPPED, SPAWNED, CRASHED},
       Stage::Crashed,
       std::nullopt,
       4242,
       ""},
      {"crash without a rollback",
       UpdateKind::Command,
       false,
       {RECEIVED,
        SWAPPED,
        SPAWNED,
        {Level::Warn, "[CORE] Command crashed (code=139 count=3) — restart in 5s"},
        {Level::Info, "[CORE] Restarting Command in 5s"}},
       Stage::Done,
       OutcomeKind::Failed,
       4242,
       "update failed: the new Command (PID 4242) crashed and the Core did not roll it back: "
       "Command crashed (code=139 count=3) — restart in 5s"},
      {"clean exit inside the crash window",
       UpdateKind::Command,
       false,
       {RECEIVED,
        SWAPPED,
        SPAWNED,
        {Level::Info, "[CORE] Command exited cleanly — stopping supervisor"},
        {Level::Info, "[CORE] Supervisor stopped"}},
       Stage::Done,
       OutcomeKind::Exited,
       4242,
       "update ended: the new Command (PID 4242) exited with status 0 before its outcome, and the "
       "Core stopped supervising"},
      {"an exit after the crash window is no crash",
       UpdateKind::Command,
       false,
       {RECEIVED,
        SWAPPED,
        SPAWNED,
        {Level::Info, "[CORE] Command exited (code=2) after 10s — resetting crash count"}},
       Stage::Done,
       OutcomeKind::Installed,
       4242,
       "update installed: the new Command (PID 4242) ran through its crash window; since then, "
       "Command exited (code=2) after 10s — resetting crash count"},
      {"another request restarts it: the window begins again",
       UpdateKind::Command,
       false,
       {RECEIVED,
        SWAPPED,
        SPAWNED,
        {Level::Info, "[CORE] CLEAR_DISTRESS received"},
        {Level::Info, "[CORE] Killing Command process for binary swap restart"},
        SPAWNING,
        {Level::Info, "[CORE] Command spawned: PID=4300"}},
       Stage::CrashWindow,
       std::nullopt,
       4300,
       ""},
      {"a later update replaces it",
       UpdateKind::Command,
       false,
       {RECEIVED, SWAPPED, SPAWNED, {Level::Info, "[CORE] APPLY_UPDATE received: /opt/t/other"}},
       Stage::Done,
       OutcomeKind::Failed,
       4242,
       "update failed: a later update replaced the new Command before it ran through its crash "
       "window"},
      {"Core stopped in the crash window",
       UpdateKind::Command,
       false,
       {RECEIVED, SWAPPED, SPAWNED, {Level::Info, "[CORE] Supervisor stopped"}},
       Stage::Done,
       OutcomeKind::Failed,
       4242,
       "update failed: the Core stopped before the new Command ran through its crash window"},
      {"grace: a crash is rolled back",
       UpdateKind::Command,
       true,
       {RECEIVED, SWAPPED, SPAWNED, CRASHED, ROLLING_BACK, ROLLBACK, SPAWNING},
       Stage::Done,
       OutcomeKind::RolledBack,
       4242,
       CRASH_ROLLED_BACK},
      {"grace: healthy",
       UpdateKind::Command,
       true,
       {RECEIVED,
        SWAPPED,
        SPAWNED,
        {Level::Info, "[CORE] Grace window passed — Command healthy, cleaning up .old"}},
       Stage::Done,
       OutcomeKind::Healthy,
       4242,
       "update installed: the new Command (PID 4242) passed the grace window; the backup is "
       "removed"},
      {"grace: not healthy",
       UpdateKind::Command,
       true,
       {RECEIVED,
        SWAPPED,
        SPAWNED,
        {Level::Warn,
         "[CORE] Grace window passed but Command is NOT healthy — keeping .old for rollback"}},
       Stage::Done,
       OutcomeKind::Unhealthy,
       4242,
       "update installed, but the new Command (PID 4242) did not ping through the grace window; "
       "tessarine-command.old is kept for rollback"},
      {"grace: still open past the crash window",
       UpdateKind::Command,
       true,
       {RECEIVED,
        SWAPPED,
        SPAWNED,
        {Level::Info, "[CORE] Command exited (code=2) after 12s — resetting crash count"},
        {Level::Info, "[CORE] Command spawned: PID=4300"}},
       Stage::Grace,
       std::nullopt,
       4300,
       ""},
      {"grace: clean exit",
       UpdateKind::Command,
       true,
       {RECEIVED,
        SWAPPED,
        SPAWNED,
        {Level::Info, "[CORE] Command exited cleanly — stopping supervisor"}},
       Stage::Done,
       OutcomeKind::Exited,
       4242,
       "update ended: the new Command (PID 4242) exited with status 0 before its outcome, and the "
       "Core stopped supervising"},
      {"grace: Core stopped in the window",
       UpdateKind::Command,
       true,
       {RECEIVED, SWAPPED, SPAWNED, {Level::Info, "[CORE] Supervisor stopped"}},
       Stage::Done,
       OutcomeKind::Failed,
       4242,
       "update failed: the Core stopped before the grace window's verdict"},
      {"core update swapped: the Core that answers next settles it",
       UpdateKind::Core,
       false,
       {CORE_RECEIVED,
        {Level::Info, "[CORE] Hash verified: 00ff"},
        {Level::Info, "[CORE] Core self-update: \"" + PATH + "\" → \"/opt/t/tessarine-core\""},
        {Level::Info, "[CORE] Core binary swapped. Triggering service restart via exit."},
        CORE_START,
        {Level::Error, "[CORE] Core update failed: hash mismatch (expected=aa actual=bb)"}},
       Stage::Swapped,
       std::nullopt,
       std::nullopt,
       ""},
      {"core update rolled back by the step after a stop",
       UpdateKind::Core,
       false,
       {CORE_RECEIVED,
        {Level::Info, "[CORE] Core binary swapped. Triggering service restart via exit."},
        // Before the swap, a rollback line is another update's.
        {Level::Warn, "[CORE] Core starting again"},
        {Level::Warn,
         "[CORE] Core update rolled back: tessarine-core v9.9.9 → tessarine-core v2.2.16: it "
         "stopped 3 times before it had supervised a Command for a while; the last stop: exit "
         "status 1"}},
       Stage::Done,
       OutcomeKind::RolledBack,
       std::nullopt,
       "core update rolled back: tessarine-core v9.9.9 → tessarine-core v2.2.16: it stopped 3 "
       "times before it had supervised a Command for a while; the last stop: exit status 1; the "
       "previous Core is back in place"},
      {"core update: a rollback line before the swap is not this update's",
       UpdateKind::Core,
       false,
       {CORE_RECEIVED, {Level::Warn, "[CORE] Core update rolled back: a → b: earlier"}},
       Stage::Requested,
       std::nullopt,
       std::nullopt,
       ""},
      {"core update: a Core's start line alone settles nothing",
       UpdateKind::Core,
       false,
       {CORE_RECEIVED, CORE_START},
       Stage::Requested,
       std::nullopt,
       std::nullopt,
       ""},
      {"core update hash mismatch",
       UpdateKind::Core,
       false,
       {{Level::Error, "[CORE] Core update failed: hash mismatch (expected=aa actual=bb)"},
        CORE_RECEIVED,
        {Level::Error, "[CORE] Failed to spawn Command: nothing"},
        {Level::Error, "[CORE] Core update failed: hash mismatch (expected=00 actual=ff)"}},
       Stage::Done,
       OutcomeKind::Failed,
       std::nullopt,
       "core update failed: hash mismatch (expected=00 actual=ff)"},
      {"core update refused",
       UpdateKind::Core,
       false,
       {CORE_RECEIVED,
        {Level::Error, "[CORE] Core update refused: \"" + PATH + "\": it is a symbolic link"}},
       Stage::Done,
       OutcomeKind::Refused,
       std::nullopt,
       "core update refused: \"" + PATH + "\": it is a symbolic link"},
      {"core update abandoned by a stop",
       UpdateKind::Core,
       false,
       {CORE_RECEIVED,
        {Level::Warn,
         "[CORE] Core update abandoned: \"" + PATH + "\": the Core was stopped by a signal"},
        {Level::Info, "[CORE] Supervisor stopped"}},
       Stage::Done,
       OutcomeKind::Failed,
       std::nullopt,
       "core update failed: the Core abandoned it: \"" + PATH +
           "\": the Core was stopped by a signal"},
      {"core update promote failed",
       UpdateKind::Core,
       false,
       {CORE_RECEIVED,
        {Level::Error,
         "[CORE] Core update: failed to promote new binary: Invalid cross-device link (os error "
         "18)"}},
       Stage::Done,
       OutcomeKind::Failed,
       std::nullopt,
       "core update failed: failed to promote new binary: Invalid cross-device link (os error 18)"},
  };
}

// Runs the whole table. Checks with EXPECT let the remaining rows run after a failure, whereas the
// one ASSERT ends the test at that row.
TEST(UpdateWatch, TellsTheOutcomeFromTheCoresLines) {
  for (const auto& c : cases()) {
    // A new watch for each row, since a decided one takes no further lines into account.
    UpdateWatch watch(c.kind, PATH, c.grace);
    std::optional<Outcome> outcome;
    for (const auto& line : c.lines) {
      // The first field is left empty and the third is the same "t" throughout, so only the level
      // and the message can make a difference between lines.
      auto decided = watch.feed(log::LogLine{{}, line.level, "t", line.message});
      if (decided) {
        // The loop does not stop at the outcome. Feeding the rest shows that feed() returns an
        // outcome once and nullopt from then on.
        EXPECT_FALSE(outcome) << c.name << ": decided twice";
        outcome = decided;
      }
    }
    EXPECT_EQ(watch.stage(), c.stage) << c.name;
    // Has to be an ASSERT: the checks below dereference both optionals, and this equality together
    // with the continue guarantees that both hold a value.
    ASSERT_EQ(outcome.has_value(), c.outcome.has_value()) << c.name;
    // Also shows that the PID is frozen by the outcome: in the late crash row "PID=4300" follows
    // the decision, and 4242 must remain.
    EXPECT_EQ(watch.pid(), c.pid) << c.name;
    if (!outcome) continue;
    EXPECT_EQ(outcome->kind, *c.outcome) << c.name;
    EXPECT_EQ(outcome->pid, c.pid) << c.name;
    EXPECT_EQ(describe(*outcome, c.kind), c.printed) << c.name;
  }
}

// Only a Command seen alive through its crash window is installed, and only once.
TEST(UpdateWatch, RanThroughTheWindowOnlyWhileTheNewCommandRuns) {
  // Returns a watch brought to the stage that the lines lead to. What feed() returns is dropped,
  // as only the resulting state matters here.
  const auto fed = [](bool grace, const std::vector<Line>& lines) {
    UpdateWatch watch(UpdateKind::Command, PATH, grace);
    for (const auto& line : lines)
      watch.feed(log::LogLine{{}, line.level, "t", line.message});
    return watch;
  };
  auto running = fed(false, {RECEIVED, SWAPPED, SPAWNED});
  // Stands for the caller having seen PID 4242 alive past its crash window. No log line says so,
  // which is why feed() alone would leave this watch waiting.
  const auto installed = running.ran_through_window();
  // Stops here if there is no outcome, because the next lines dereference it.
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->kind, OutcomeKind::Installed);
  EXPECT_EQ(describe(*installed, UpdateKind::Command),
            "update installed: the new Command (PID 4242) ran through its crash window");
  // The first call moved the watch to Done, so it is no longer in CrashWindow and a second call
  // yields nothing.
  EXPECT_FALSE(running.ran_through_window());
  // A crash logged after the update counted as installed must not turn it into a failure or a
  // rollback.
  EXPECT_FALSE(running.feed(log::LogLine{{}, CRASHED.level, "t", CRASHED.message}));

  // Three stages in which the call must be refused: Starting, where nothing runs yet; Crashed,
  // where the process has ended; and Grace, where being alive is not enough and the Core's verdict
  // is needed.
  const std::vector<std::pair<const char*, UpdateWatch>> not_yet = {
      {"not started", fed(false, {RECEIVED, SWAPPED})},
      {"crashed", fed(false, {RECEIVED, SWAPPED, SPAWNED, CRASHED})},
      {"grace", fed(true, {RECEIVED, SWAPPED, SPAWNED})},
  };
  // Copies each pair on purpose: ran_through_window() is not const, so it could not be called
  // through a reference into this const vector.
  for (auto [name, watch] : not_yet)
    EXPECT_FALSE(watch.ran_through_window()) << name;
}

TEST(UpdateWatch, ExitStatusesAndJson) {
  // Lists every OutcomeKind. Scripts can branch on these numbers, so a new kind needs a row here
  // as well as a status of its own.
  const std::vector<std::pair<OutcomeKind, int>> statuses = {
      {OutcomeKind::Installed, 0}, {OutcomeKind::Healthy, 0},   {OutcomeKind::Refused, 2},
      {OutcomeKind::Failed, 2},    {OutcomeKind::Unhealthy, 2}, {OutcomeKind::RolledBack, 3},
      {OutcomeKind::TimedOut, 4},  {OutcomeKind::Exited, 5},
  };
  for (const auto& [kind, status] : statuses)
    EXPECT_EQ(outcome_exit_status(kind), status) << outcome_name(kind);

  // Compares the whole text, which fixes the order of the keys as well as their values. An empty
  // reason leaves its key out, and 11049 ms is 11.049 s, written with one decimal as 11.0.
  EXPECT_EQ(outcome_json(Outcome{OutcomeKind::Installed, 7, "", std::chrono::milliseconds(11049)},
                         UpdateKind::Command, PATH),
            R"({"outcome":"installed","update":"command","path":"/opt/t/next","pid":7,)"
            R"("waited_seconds":11.0,"exit_status":0})");
  // A reason with bytes that are not UTF-8 still gives one valid object.
  const auto j =
      nlohmann::json::parse(outcome_json(Outcome{OutcomeKind::RolledBack, std::nullopt,
                                                 "bad \xff byte", std::chrono::milliseconds(4250)},
                                         UpdateKind::Core, PATH));
  EXPECT_EQ(j["outcome"], "rolled_back");
  EXPECT_EQ(j["update"], "core");
  // Without a PID the key is absent rather than null, so a reader has to test for its presence.
  EXPECT_FALSE(j.contains("pid"));
  // The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, whose encoding is EF BF BD; the
  // text around it is kept. The space after the escape matters, as "b" is a hex digit and would
  // otherwise be read as part of it.
  EXPECT_EQ(j["reason"], "bad \xEF\xBF\xBD byte");
  // 4250 ms is 4.25 s, exactly halfway between two tenths, and must round up to 4.3. Cutting off
  // the digits, or rounding halves to even, would give 4.2.
  EXPECT_DOUBLE_EQ(j["waited_seconds"].get<double>(), 4.3);
  EXPECT_EQ(j["exit_status"], 3);
}

}  // namespace
}  // namespace tessarine
