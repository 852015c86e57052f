// Tests of what tessarine-ctl makes of the Core's log after an update request: sequences of the
// Core's own lines, with what came before the request and what comes after the outcome; and
// which logs it reads them from at all, in temporary directories with files of other owners,
// modes and links.
#include "update_watch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "log/format.hpp"
#include "log/reader.hpp"

namespace tessarine {
namespace {

using log::Level;
using Stage = UpdateWatch::Stage;

// Namespace-scope constants are initialised in the order they are written, so PATH has to stay
// above RECEIVED and CORE_RECEIVED, whose text is built from it. It is also a prefix of
// /opt/t/next2 in the second case, so a watch that compared only the beginning of the path would
// anchor on a foreign request and fail there.
const std::string PATH = "/opt/t/next";

// Holds just the two parts of a log line that the scripts vary; the tests fill in the other fields
// of log::LogLine with the same values when they feed it.
struct Line {
  Level level;
  std::string message;
};

// One scripted log and what is expected of it. The lines go in order into a fresh watch, and the
// four fields after them describe the state once the last line is in, not after each line.
struct Case {
  const char* name;
  UpdateKind kind;
  // Decides which line ends the wait. With false, an exit with code=2 after 10s already gives
  // Installed; with true, an exit with code=2 after 12s leaves the watch in Stage::Grace until the
  // grace verdict comes.
  bool grace;
  std::vector<Line> lines;
  Stage stage;                         // where the watch stands after the last line
  std::optional<OutcomeKind> outcome;  // nullopt: still waiting after the last line
  // Compared with both the watch's PID and the outcome's. It is the PID the outcome is about, not
  // the last one logged: the late crash case ends with a spawn of 4300 and still expects 4242.
  std::optional<pid_t> pid;
  // The exact text of describe(). It is compared only when an outcome is expected, so the waiting
  // cases leave it empty and nothing checks it.
  std::string printed;
};

const Line RECEIVED{Level::Info, "[CORE] APPLY_UPDATE received: " + PATH};
// Used in cases with and without grace alike, so the grace window in its text must not make the
// watch wait for one; that comes from the constructor's argument.
const Line SWAPPED{Level::Info, "[CORE] Binary swap succeeded — entering 45s grace window"};
// The PID here returns in the expected texts and in Case::pid, so a change of 4242 has to be made
// in all of them.
const Line SPAWNED{Level::Info, "[CORE] Command spawned: PID=4242"};
// Decides nothing by itself: the case that ends here expects Stage::Crashed. With ROLLING_BACK
// next, the result is a rollback; with a plain restart line next, it is a failure.
const Line CRASHED{Level::Warn, "[CORE] Command crashed (code=1 count=1) — restart in 0s"};
const Line ROLLING_BACK{Level::Warn, "[CORE] Crash after update detected — rolling back"};
const Line ROLLBACK{Level::Info,
                    "[CORE] Rollback: \"/opt/t/tessarine-command.old\" → "
                    "\"/opt/t/tessarine-command\""};
// Serves both as the start of the new Command and as the start of the restored one, so its meaning
// depends on what came before. The grace crash case ends on this line and already expects
// RolledBack, so the restored Command's PID is not waited for.
const Line SPAWNING{Level::Info, "[CORE] Spawning Command: \"/opt/t/tessarine-command\" (epoch=3)"};
const Line CORE_RECEIVED{Level::Info, "[CORE] CORE_UPDATE received: " + PATH};
// Placed once after the core swap and once without any swap. In neither place may it bring an
// outcome, since a starting Core does not show by this line that the update held.
const Line CORE_START{Level::Info,
                      "[CORE] tessarine-core v2.2.16 (0a6938b, built 1774253798) starting "
                      "(mode=svc)"};

// Joins values from two lines: the PID from SPAWNED and code=1 from CRASHED. The cases with and
// without grace share it, because a crash that is rolled back reads the same in both.
const std::string CRASH_ROLLED_BACK =
    "update rolled back: the new Command (PID 4242) crashed (code=1); the previous Command is back "
    "in place";

// Many cases differ from a neighbour by one line or by the grace flag, which pins down the line
// that decides. For example, a Command that could not start is still Stage::RollingBack after
// ROLLBACK, and becomes Done with RolledBack when SPAWNING and SPAWNED follow. When adding a case,
// keep the Core's wording exact, dashes and arrows included, since parts of it come back in the
// expected text.
std::vector<Case> cases() {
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

// Runs each script to its end through feed(), keeps the outcome it returns, then compares stage,
// PID and printed text. It covers only what the lines decide; outcomes that come from time running
// out are not reached through feed() here.
TEST(UpdateWatch, TellsTheOutcomeFromTheCoresLines) {
  for (const auto& c : cases()) {
    // A watch remembers its anchor, stage and PID, so each case needs its own; a shared one would
    // start the next script already past its request.
    UpdateWatch watch(c.kind, PATH, c.grace);
    std::optional<Outcome> outcome;
    // Feeding goes on after a decision on purpose. In the clean exit case the outcome comes before
    // "Supervisor stopped", and that last line must not turn Exited into Failed or decide a second
    // time.
    for (const auto& line : c.lines) {
      // The first field stays empty and the target is an arbitrary "t", so the outcomes expected
      // here have to come from level and message alone.
      auto decided = watch.feed(log::LogLine{{}, line.level, "t", line.message});
      if (decided) {
        // EXPECT lets the loop go on, so after a second decision the checks below also show how
        // the later outcome differs from the expected one.
        EXPECT_FALSE(outcome) << c.name << ": decided twice";
        outcome = decided;
      }
    }
    EXPECT_EQ(watch.stage(), c.stage) << c.name;
    // This has to be an ASSERT: the lines below dereference both optionals, and only equal
    // has_value() results make that valid. On failure it leaves the whole test, so the cases after
    // this one are not run.
    ASSERT_EQ(outcome.has_value(), c.outcome.has_value()) << c.name;
    EXPECT_EQ(watch.pid(), c.pid) << c.name;
    // A case that is still waiting has no outcome to compare; its stage and PID were checked
    // above.
    if (!outcome) continue;
    EXPECT_EQ(outcome->kind, *c.outcome) << c.name;
    EXPECT_EQ(outcome->pid, c.pid) << c.name;
    // The kind is passed along because the opening words depend on it: the same
    // OutcomeKind::Failed prints "update failed" for a Command and "core update failed" for a
    // Core.
    EXPECT_EQ(describe(*outcome, c.kind), c.printed) << c.name;
  }
}

// Only a Command seen alive through its crash window is installed, and only once.
TEST(UpdateWatch, RanThroughTheWindowOnlyWhileTheNewCommandRuns) {
  // Returns the watch by value in the state the lines left it, ready to be asked about the window.
  // The results of feed() are dropped, which is fine only for scripts that stop short of a
  // decision.
  const auto fed = [](bool grace, const std::vector<Line>& lines) {
    UpdateWatch watch(UpdateKind::Command, PATH, grace);
    for (const auto& line : lines)
      watch.feed(log::LogLine{{}, line.level, "t", line.message});
    return watch;
  };
  auto running = fed(false, {RECEIVED, SWAPPED, SPAWNED});
  // Asked straight after the spawn line, with no time gone by, and it still answers Installed. The
  // watch therefore does not measure the window itself: the caller must call this only once the
  // window has really passed.
  const auto installed = running.ran_through_window();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->kind, OutcomeKind::Installed);
  // Without an exit line there is no "; since then, ..." tail, unlike the table's case where the
  // Command left after 10s.
  EXPECT_EQ(describe(*installed, UpdateKind::Command),
            "update installed: the new Command (PID 4242) ran through its crash window");
  // The first call settled the watch, so neither a second call nor a later crash line may produce
  // another outcome; a caller that polls in a loop would otherwise report twice.
  EXPECT_FALSE(running.ran_through_window());
  EXPECT_FALSE(running.feed(log::LogLine{{}, CRASHED.level, "t", CRASHED.message}));

  // Three states in which the end of the window proves nothing: no PID has been seen yet, the
  // Command is already down, or the grace verdict from the Core is still to come.
  const std::vector<std::pair<const char*, UpdateWatch>> not_yet = {
      {"not started", fed(false, {RECEIVED, SWAPPED})},
      {"crashed", fed(false, {RECEIVED, SWAPPED, SPAWNED, CRASHED})},
      {"grace", fed(true, {RECEIVED, SWAPPED, SPAWNED})},
  };
  // Takes each pair by value because not_yet is const, while the call may move the watch on to
  // Done.
  for (auto [name, watch] : not_yet)
    EXPECT_FALSE(watch.ran_through_window()) << name;
}

// Fixes what scripts see: the exit status of each outcome, and the JSON object with its rounding
// and its optional keys.
TEST(UpdateWatch, ExitStatusesAndJson) {
  // Refused, Failed and Unhealthy share status 2, so a caller that must tell them apart needs the
  // outcome name in the JSON.
  const std::vector<std::pair<OutcomeKind, int>> statuses = {
      {OutcomeKind::Installed, 0}, {OutcomeKind::Healthy, 0},   {OutcomeKind::Refused, 2},
      {OutcomeKind::Failed, 2},    {OutcomeKind::Unhealthy, 2}, {OutcomeKind::RolledBack, 3},
      {OutcomeKind::TimedOut, 4},  {OutcomeKind::Exited, 5},    {OutcomeKind::Unjudged, 1},
  };
  for (const auto& [kind, status] : statuses)
    EXPECT_EQ(outcome_exit_status(kind), status) << outcome_name(kind);

  // The whole string is compared, so key order counts too. 11049 ms is 11.049 s and is written
  // with one decimal as 11.0, and an empty reason leaves the "reason" key out altogether.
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
  // A PID of nullopt drops the key instead of writing null, so readers have to test for its
  // presence.
  EXPECT_FALSE(j.contains("pid"));
  // The byte 0xff can occur nowhere in UTF-8 and is replaced by U+FFFD, which is the three bytes
  // EF BF BD. The space after \xBD matters in the literal: without it the "b" of "byte" would be
  // read as another hex digit.
  EXPECT_EQ(j["reason"], "bad \xEF\xBF\xBD byte");
  // 4250 ms is exactly 4.25 s, a tie at one decimal. The expected 4.3 means ties go up; rounding
  // half to even, as printf's %.1f commonly does, would give 4.2.
  EXPECT_DOUBLE_EQ(j["waited_seconds"].get<double>(), 4.3);
  EXPECT_EQ(j["exit_status"], 3);
}

// A log that is not root's alone gives no outcome, only the error, before or after the request.
TEST(UpdateWatch, UnjudgedIsAnErrorNotAnOutcome) {
  // Written by hand in the form the log reader gives its refusals; no file is opened, as only the
  // wording around the reason is tested here.
  const std::string why =
      "the day file /l/core.2026-03-23.log cannot be trusted: it is owned by "
      "uid 1000, not by root";
  // The flag says whether the request had already gone out. It changes only the opening words, but
  // they matter to the user: after false nothing has happened, after true the update may well be
  // under way.
  const auto before = unjudged(why, false);
  EXPECT_EQ(before.kind, OutcomeKind::Unjudged);
  EXPECT_EQ(describe(before, UpdateKind::Command),
            "nothing was sent: " + why +
                "; --wait takes the outcome only from a log that root alone can write");
  EXPECT_EQ(describe(unjudged(why, true), UpdateKind::Core),
            "the request was taken, but its outcome cannot be read: " + why +
                "; --wait takes the outcome only from a log that root alone can write");
  // This object has "error" where the others have "outcome", and neither a PID nor a waiting time.
  // The text is pasted in without escaping, which works because this reason holds no quotes or
  // backslashes.
  EXPECT_EQ(outcome_json(before, UpdateKind::Core, PATH),
            R"({"error":")" + describe(before, UpdateKind::Core) +
                R"(","update":"core","path":"/opt/t/next","exit_status":1})");
}

// ---- Which log --wait reads -------------------------------------------------------------------

namespace fs = std::filesystem;

// A log directory of its own, root's and closed to others as the Core's is, with day files
// planted in it. Root only: the files are given other owners.
class WaitLogTest : public ::testing::Test {
 protected:
  // Each early return here, by skip or by failed assertion, leaves base_ empty. TearDown still
  // runs after that and relies on it.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the files must be root's";
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable string, and it
    // holds the real name only after the call.
    std::string tmpl = (fs::temp_directory_path() / "update_watch_test.XXXXXX").native();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    // The log directory sits one level below base_ so that tests can place things beside it on the
    // same file system, which the hard link and the rename need.
    dir_ = base_ / "log";
    fs::create_directory(dir_);
    // Set explicitly because the mode given by create_directory depends on the umask.
    fs::permissions(dir_, fs::perms(0755));
  }
  // Removes base_ rather than dir_, so a second link or a renamed log directory goes too.
  void TearDown() override {
    if (!base_.empty()) fs::remove_all(base_);
  }

  // A day file with `lines` (the Core's JSON lines of these messages), owner and mode.
  fs::path plant(const std::string& name, const std::vector<std::string>& lines, uid_t uid = 0,
                 mode_t mode = 0644) {
    const auto file = dir_ / name;
    // Append mode makes a second plant() of the same name add lines, as the Core does to its day
    // file. Tests that want a fresh file have to clear the directory first.
    std::ofstream out(file, std::ios::app);
    for (const auto& message : lines)
      out << line(message);
    out.close();
    // These are EXPECTs because fatal assertions can only be used in functions returning void. The
    // chmod is needed since the umask would otherwise cut a mode such as 0664 down when the file
    // is created.
    EXPECT_EQ(::chown(file.c_str(), uid, 0), 0);
    EXPECT_EQ(::chmod(file.c_str(), mode), 0);
    return file;
  }
  // The time is fixed, so the same message always gives the same bytes. The offset check depends
  // on that when it takes line(INSTALLED).size() as the length of the file.
  static std::string line(const std::string& message) {
    return log::format_json_line(std::chrono::system_clock::time_point{}, log::Level::Info,
                                 "tessarine_core", message);
  }
  static std::vector<std::string> messages(const std::vector<std::string>& raw) {
    std::vector<std::string> out;
    for (const auto& r : raw) {
      // A line that does not parse is kept raw, so it shows up in the failed comparison instead of
      // vanishing from it.
      auto parsed = log::parse_json_line(r);
      out.push_back(parsed ? parsed->message : r);
    }
    return out;
  }

  fs::path base_;
  fs::path dir_;
};

// Just a payload that can be recognised when read back; no UpdateWatch sees it in these tests.
const std::string INSTALLED = "[CORE] Command spawned: PID=4242";

// Only root's regular file with one link that group and others cannot write is read to decide,
// judged by the file opened, not its name; `logs` (Trust::Any) still reads the others.
TEST_F(WaitLogTest, DecidesOnlyFromADayFileRootAloneCanHaveWritten) {
  struct Case {
    const char* name;
    // Run inside the loop, after the directory has been reset, and returns the path that the
    // refusal is expected to name.
    std::function<fs::path()> plant;
    std::string reason;  // empty: taken
    // False skips the reading with default trust, which expects INSTALLED back; a FIFO has no
    // stored line to give.
    bool regular = true;
  };
  const std::string day = "core.2026-03-23.log";
  const std::vector<Case> cases = {
      {"root's", [&] { return plant(day, {INSTALLED}); }, ""},
      {"the name without suffix, root's", [&] { return plant("core.2026-03-23", {INSTALLED}); },
       ""},
      {"another owner's", [&] { return plant(day, {INSTALLED}, 1000); },
       "it is owned by uid 1000, not by root"},
      {"writable by group", [&] { return plant(day, {INSTALLED}, 0, 0664); },
       "it is writable by group or others (mode 0664)"},
      {"writable by others", [&] { return plant(day, {INSTALLED}, 0, 0602); },
       "it is writable by group or others (mode 0602)"},
      {"a second link",
       [&] {
         const auto file = plant(day, {INSTALLED});
         // The second name lies outside the log directory, where a listing of it shows nothing
         // odd. The count of 2 belongs to the file itself, so the reader has to take it from
         // there.
         fs::create_hard_link(file, base_ / "elsewhere");
         return file;
       },
       "it has 2 links, not 1"},
      {"a FIFO",
       [&] {
         // Opening a FIFO for reading normally blocks until a writer comes, and there is none
         // here. A reader that opened it that way would hang this test rather than fail it.
         EXPECT_EQ(::mkfifo((dir_ / day).c_str(), 0644), 0);
         return dir_ / day;
       },
       "it is not a regular file", false},
  };
  for (const auto& c : cases) {
    // Nearly all cases use the same day name and plant() appends, so leftovers would double the
    // line or bring the previous case's owner and mode along. The extra link is outside dir_ and
    // has to be removed separately, or creating it again would fail.
    fs::remove_all(dir_);
    fs::remove(base_ / "elsewhere");
    fs::create_directory(dir_);
    fs::permissions(dir_, fs::perms(0755));
    const auto file = c.plant();
    // Two followers, because there are two ways in: skip_to_end() sets the starting point, and
    // poll() reads from the beginning. Both must come to the same verdict on the file.
    log::Follower wait(dir_, {}, log::Trust::RootOnly);
    const auto end = wait.skip_to_end();
    auto from_start = log::Follower(dir_, {}, log::Trust::RootOnly);
    const auto read = from_start.poll();
    if (c.reason.empty()) {
      ASSERT_TRUE(end.ok()) << c.name << ": " << end.error().message();
      EXPECT_EQ(wait.position().file, file) << c.name;
      // The file holds one line, so the end is exactly that line's length; an offset of 0 would
      // make a later poll return what was logged before the request.
      EXPECT_EQ(wait.position().offset, static_cast<off_t>(line(INSTALLED).size())) << c.name;
      ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().message();
      EXPECT_EQ(messages(*read), std::vector<std::string>{INSTALLED}) << c.name;
      continue;
    }
    const auto refusal = "the day file " + file.native() + " cannot be trusted: " + c.reason;
    ASSERT_FALSE(end.ok()) << c.name;
    EXPECT_EQ(end.error().message(), refusal) << c.name;
    // The same text must come from refused(), which is how a caller tells a refusal from an
    // ordinary read error.
    EXPECT_EQ(wait.refused(), refusal) << c.name;
    EXPECT_TRUE(wait.position().file.empty()) << c.name << ": the position stays";
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(from_start.refused(), refusal) << c.name;
    // `logs` is for reading: it shows such a file as it is (and warns of the directory).
    if (c.regular) {
      log::Follower logs(dir_, {});
      const auto shown = logs.poll();
      ASSERT_TRUE(shown.ok()) << c.name << ": " << shown.error().message();
      EXPECT_EQ(messages(*shown), std::vector<std::string>{INSTALLED}) << c.name;
    }
  }

  // A link at the name is no file root made there: it cannot be read, which is no refusal.
  fs::remove_all(dir_);
  fs::create_directory(dir_);
  fs::permissions(dir_, fs::perms(0755));
  // The link's target is root's own file with good modes and would be taken by itself, so the
  // error below can only come from the link. The link carries the later date because skip_to_end()
  // goes to the newest day.
  plant("core.2026-03-22.log", {});
  fs::create_symlink(dir_ / "core.2026-03-22.log", dir_ / day);
  log::Follower wait(dir_, {}, log::Trust::RootOnly);
  const auto end = wait.skip_to_end();
  ASSERT_FALSE(end.ok());
  // ELOOP is what open() reports for a symbolic link when told not to follow it, so this also
  // shows that the link was not followed.
  EXPECT_EQ(end.error().chain(),
            "cannot read " + (dir_ / day).native() + ": " + os_error_text(ELOOP));
  EXPECT_EQ(wait.refused(), std::nullopt);
}

// A directory others can write in, by owner or mode, is refused whatever its files are.
TEST_F(WaitLogTest, DecidesOnlyFromADirectoryRootAloneCanWriteIn) {
  struct Case {
    uid_t uid;
    mode_t mode;
    std::string owner_and_mode;  // as the refusal names them; empty: taken
  };
  // Mode 01777 is refused although the sticky bit keeps users from deleting each other's files:
  // they can still create one, such as the next day's log. In the last case the mode is fine, but
  // the owner can write.
  const std::vector<Case> cases = {
      {0, 0755, ""},
      {0, 0700, ""},
      {0, 0775, "uid 0 with mode 0775"},
      {0, 01777, "uid 0 with mode 1777"},
      {1000, 0755, "uid 1000 with mode 0755"},
  };
  // Planted once and acceptable in every pass, so each refusal below is due to the directory
  // alone.
  plant("core.2026-03-23.log", {INSTALLED});
  for (const auto& c : cases) {
    // Owner and mode are both set in every pass, so nothing carries over from the case before.
    ASSERT_EQ(::chown(dir_.c_str(), c.uid, 0), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), c.mode), 0);
    log::Follower wait(dir_, {}, log::Trust::RootOnly);
    const auto end = wait.skip_to_end();
    log::Follower from_start(dir_, {}, log::Trust::RootOnly);
    const auto read = from_start.poll();
    const bool taken = c.owner_and_mode.empty();
    EXPECT_EQ(end.ok(), taken) << c.owner_and_mode;
    EXPECT_EQ(read.ok(), taken) << c.owner_and_mode;
    if (taken) continue;
    const auto refusal = "the log directory " + dir_.native() + " is owned by " + c.owner_and_mode +
                         ": users other than root can write in it";
    EXPECT_EQ(wait.refused(), refusal);
    EXPECT_EQ(from_start.refused(), refusal);
  }
}

// Every read judges the files anew: a day file that turns bad, or a forged next day's file that
// appears, ends the reading with the refusal; a failure to read is no refusal.
TEST_F(WaitLogTest, ADayFileThatTurnsBadWhileWaitingIsRefused) {
  const auto today = plant("core.2026-03-23.log", {"[CORE] before the request"});
  log::Follower wait(dir_, {}, log::Trust::RootOnly);
  // Puts the position behind the line already there; the poll after the next plant must return
  // only the request.
  ASSERT_TRUE(wait.skip_to_end().ok());
  plant("core.2026-03-23.log", {"[CORE] APPLY_UPDATE received: /opt/t/next"});
  auto read = wait.poll();
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(messages(*read), std::vector<std::string>{"[CORE] APPLY_UPDATE received: /opt/t/next"});

  // Nothing was appended since the last poll, and the read must still fail: the file is judged
  // even when it has no new lines.
  ASSERT_EQ(::chmod(today.c_str(), 0666), 0);
  read = wait.poll();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(wait.refused(), "the day file " + today.native() +
                                " cannot be trusted: it is writable by group or others (mode "
                                "0666)");
  ASSERT_EQ(::chmod(today.c_str(), 0644), 0);
  read = wait.poll();
  ASSERT_TRUE(read.ok()) << read.error().message();
  // A refusal does not stick. Once a poll succeeds, refused() is empty again, so it speaks of the
  // latest read only.
  EXPECT_EQ(wait.refused(), std::nullopt);

  // The next day's file is judged when the reading comes to it.
  const auto tomorrow = plant("core.2026-03-24.log", {INSTALLED}, 1000);
  read = wait.poll();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(wait.refused(), "the day file " + tomorrow.native() +
                                " cannot be trusted: it is owned by uid 1000, not by root");

  fs::remove(tomorrow);
  // Moves the whole directory away so that the next poll finds nothing. The previous poll ended in
  // a refusal, so the checks below also show that a plain read failure clears it.
  fs::rename(dir_, base_ / "gone");
  read = wait.poll();
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().is_not_found()) << read.error().chain();
  EXPECT_EQ(wait.refused(), std::nullopt);
}

}  // namespace
}  // namespace tessarine
