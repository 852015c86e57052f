// The mark of a Core update and the step after each stop of the service: the pure decisions by
// tables, and the whole road on a real directory (the update leaves the mark, the stops are
// counted, the previous executable comes back), including a step cut short at each point.
#include "swap/core_mark.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/quoted_path.hpp"
#include "swap/after_stop.hpp"
#include "swap_fixtures.hpp"
#include "test_support.hpp"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using namespace swap_testing;

// Each pair is a device and an inode number, so these name three different files on one device.
// NONE, the default value, stands in the tables for a path with no file behind it.
constexpr FileIdentity NEW{1, 10};
constexpr FileIdentity PREVIOUS{1, 20};
constexpr FileIdentity OTHER{1, 30};
constexpr FileIdentity NONE{};

// The stage and the reason keep their defaults, and the other tests rely on the default stage
// being the trial. The time is fixed so that the tables can place a stop before or after it by
// plain arithmetic.
CoreMark trial_mark(int stops) {
  CoreMark mark;
  mark.new_core = NEW;
  mark.previous = PREVIOUS;
  mark.new_version = "tessarine-core v3.0.0";
  mark.previous_version = "tessarine-core v2.2.16";
  mark.written = 1774253798;
  mark.stops = stops;
  return mark;
}

// Four stops are the handover from the previous Core plus three failed starts, which is why the
// reason speaks of 3.
CoreMark rolled_back_mark() {
  auto mark = trial_mark(4);
  mark.stage = CoreMark::Stage::RolledBack;
  mark.reason = "it stopped 3 times";
  return mark;
}

TEST(CoreMark, RendersAndParsesBack) {
  for (const auto& mark : {trial_mark(0), trial_mark(3), rolled_back_mark()}) {
    const auto text = render_mark(mark);
    EXPECT_EQ(text.back(), '\n');
    // The first newline found must also be the last character, so a newline inside a field would
    // fail here.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
    auto parsed = parse_mark(text);
    ASSERT_TRUE(parsed) << describe(parsed.error());
    EXPECT_EQ(*parsed, mark) << text;
  }
}

TEST(CoreMark, RefusesWhatItWouldNotWrite) {
  const std::string good = render_mark(trial_mark(1));
  // Replaces the first match in a good mark, so each row breaks one thing and leaves the rest
  // valid. The quotes in the patterns matter: "new" with its closing quote cannot match the key
  // new_version. A pattern that is not found is reported, and then replace throws, so a renamed
  // field cannot turn a row into a test of the unchanged text.
  const auto with = [&](const std::string& from, const std::string& to) {
    auto text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    std::string error;
  };
  // The expected texts keep a missing or mistyped field apart from a bad value: stops as the
  // string "1" gives "no count", while -1 is a number out of range and gives "bad count". The
  // reason is required even on trial, where it is empty, so its key has to be written in each mark
  // rendered here.
  const Case cases[] = {
      {"", "not a JSON object"},
      {good.substr(0, good.size() / 2), "not a JSON object"},
      {"[]", "not a JSON object"},
      {with("\"trial\"", "\"maybe\""), "unknown stage \"maybe\""},
      {with("\"stage\"", "\"stag\""), "no stage"},
      {with("\"new\"", "\"newer\""), "no identity of the new Core"},
      {with("\"previous\":{\"dev\"", "\"previous\":{\"de\""), "no identity of the previous Core"},
      {with("\"ino\":10", "\"ino\":-10"), "no identity of the new Core"},
      {with("\"reason\"", "\"why\""), "a text field is missing"},
      {with("\"stops\":1", "\"stops\":-1"), "bad count of stops"},
      {with("\"stops\":1", "\"stops\":\"1\""), "no count of stops"},
      {with("\"written\":1774253798", "\"written\":1.5"), "no time"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_mark(c.text);
    // Text that is accepted by mistake yields "parsed", which equals none of the expected errors,
    // so the row fails and prints the text.
    EXPECT_EQ(parsed ? "parsed" : parsed.error().message(), c.error) << c.text;
  }
}

TEST(CoreMark, WhatTheStepAfterAStopDoes) {
  // How the stop ended and how long after the update it came.
  enum class When { Soon, Late, ClockBack };
  // The last two fields have defaults, so a row that leaves them out means a failed stop soon
  // after the update.
  struct Case {
    const char* name;
    std::optional<CoreMark> mark;
    FileIdentity current, old;
    AfterStop expected;
    StopCause stop = StopCause::Failure;
    When when = When::Soon;
  };
  // The mark holds the stops counted before this one. With 0, 1 and 2 the stop is counted (the
  // handover and two failed starts); with 3 it is the third failed start and rolls back. On trial,
  // a current file other than the new Core drops the mark, and a missing or foreign backup leaves
  // nothing to do. Once the mark says rolled back, neither the age nor the cause matters: while
  // the new Core is still in place the rollback goes on, otherwise it is over.
  const Case cases[] = {
      {"an ordinary stop", std::nullopt, PREVIOUS, NONE, AfterStop::Nothing},
      {"the handover", trial_mark(0), NEW, PREVIOUS, AfterStop::Count},
      {"first failed start", trial_mark(1), NEW, PREVIOUS, AfterStop::Count},
      {"second failed start", trial_mark(2), NEW, PREVIOUS, AfterStop::Count},
      {"third failed start", trial_mark(3), NEW, PREVIOUS, AfterStop::RollBack},
      {"a count past the limit", trial_mark(9), NEW, PREVIOUS, AfterStop::RollBack},
      {"a stop asked on trial", trial_mark(3), NEW, PREVIOUS, AfterStop::Nothing, StopCause::Asked},
      // systemd calls these a success; the Core on trial has not proved anything.
      {"an exit by itself on trial", trial_mark(1), NEW, PREVIOUS, AfterStop::Count,
       StopCause::ByItself},
      {"the third exit by itself", trial_mark(3), NEW, PREVIOUS, AfterStop::RollBack,
       StopCause::ByItself},
      {"an exit by itself once confirmed", std::nullopt, NEW, NONE, AfterStop::Nothing,
       StopCause::ByItself},
      {"an exit by itself after the trial", trial_mark(3), NEW, PREVIOUS, AfterStop::Expire,
       StopCause::ByItself, When::Late},
      {"a failed start after the trial", trial_mark(3), NEW, PREVIOUS, AfterStop::Expire,
       StopCause::Failure, When::Late},
      {"a stop asked after the trial", trial_mark(1), NEW, PREVIOUS, AfterStop::Expire,
       StopCause::Asked, When::Late},
      {"the clock set back", trial_mark(1), NEW, PREVIOUS, AfterStop::Expire, StopCause::Failure,
       When::ClockBack},
      {"the rename never came", trial_mark(0), PREVIOUS, PREVIOUS, AfterStop::Drop},
      {"another file put in place", trial_mark(2), OTHER, PREVIOUS, AfterStop::Drop},
      {"no Core at all", trial_mark(2), NONE, PREVIOUS, AfterStop::Drop},
      {"the backup is gone", trial_mark(3), NEW, NONE, AfterStop::Nothing},
      {"the backup is another file", trial_mark(3), NEW, OTHER, AfterStop::Nothing},
      {"rolled back, rename pending", rolled_back_mark(), NEW, PREVIOUS, AfterStop::RollBack},
      {"rolled back, rename pending, late", rolled_back_mark(), NEW, PREVIOUS, AfterStop::RollBack,
       StopCause::Failure, When::Late},
      {"rolled back, rename pending, a stop asked", rolled_back_mark(), NEW, PREVIOUS,
       AfterStop::RollBack, StopCause::Asked},
      {"rolled back and renamed", rolled_back_mark(), PREVIOUS, NONE, AfterStop::Nothing},
      {"rolled back, then replaced", rolled_back_mark(), OTHER, PREVIOUS, AfterStop::Nothing},
  };
  const std::int64_t written = trial_mark(0).written;
  for (const auto& c : cases) {
    // Late is one second past the trial period and Soon is 30 seconds after the update. ClockBack
    // lies before the update by more than a whole period; the mark's age then means nothing, and
    // the table expects it to expire rather than to be counted for ever.
    const std::int64_t now = c.when == When::Late        ? written + TRIAL_SECONDS + 1
                             : c.when == When::ClockBack ? written - TRIAL_SECONDS - 1
                                                         : written + 30;
    EXPECT_EQ(decide_after_stop(c.mark, c.current, c.old, c.stop, now), c.expected) << c.name;
  }
}

// An exit with status 0 is a success to systemd whether it was asked for or not; the note of the
// stop signal tells them apart, and only a note of this run for this Core counts.
TEST(CoreMark, HowTheStopEnded) {
  // The matching note: it names the new Core of trial_mark and the same run that the loop below
  // passes in.
  const StopNote note{NEW, "run-2"};
  struct Case {
    const char* name;
    const char* result;
    const char* code;
    std::optional<StopNote> note;
    std::optional<CoreMark> mark;
    StopCause expected;
  };
  // A result other than success is a failure even with a matching note, and so is an empty result.
  // Among successes, "killed" means SIGTERM ended the process before its handler was in place, so
  // the stop was asked for although no note could be written. An exit with status 0 needs a note
  // whose Core equals the mark's new Core and whose run is this one; without a mark there is no
  // Core to compare with, so the note does not count.
  const Case cases[] = {
      {"a stop asked, noted", "success", "exited", note, trial_mark(1), StopCause::Asked},
      {"exit 0 without a note", "success", "exited", std::nullopt, trial_mark(1),
       StopCause::ByItself},
      {"killed by SIGTERM before it took the signal", "success", "killed", std::nullopt,
       trial_mark(1), StopCause::Asked},
      {"a failure, noted", "exit-code", "exited", note, trial_mark(1), StopCause::Failure},
      {"killed by SIGSEGV", "signal", "killed", std::nullopt, trial_mark(1), StopCause::Failure},
      {"a stop that timed out after the signal", "timeout", "killed", note, trial_mark(1),
       StopCause::Failure},
      {"nothing told", "", "", note, trial_mark(1), StopCause::Failure},
      {"a note of an earlier run", "success", "exited", StopNote{NEW, "run-1"}, trial_mark(1),
       StopCause::ByItself},
      {"a note of a Core run by hand", "success", "exited", StopNote{NEW, ""}, trial_mark(1),
       StopCause::ByItself},
      {"a note of another Core", "success", "exited", StopNote{PREVIOUS, "run-2"}, trial_mark(1),
       StopCause::ByItself},
      {"a note without a mark", "success", "exited", note, std::nullopt, StopCause::ByItself},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stop_cause(c.result, c.code, c.note, c.mark, "run-2"), c.expected) << c.name;
}

TEST(CoreMark, StopNoteRendersAndParsesBack) {
  const StopNote note{NEW, "0123456789abcdef0123456789abcdef"};
  const auto text = render_stop_note(note);
  // The exact bytes are pinned, not just the round trip, so a change of key names or order shows
  // up here.
  EXPECT_EQ(text, "{\"core\":{\"dev\":1,\"ino\":10},\"invocation\":\"" + note.invocation + "\"}\n");
  auto parsed = parse_stop_note(text);
  ASSERT_TRUE(parsed) << describe(parsed.error());
  EXPECT_EQ(*parsed, note);
  struct Case {
    std::string text;
    std::string error;
  };
  // A negative inode is refused like a missing identity, and an invocation of the wrong type like
  // a missing one, so half a note can never pass for a stop that was asked for.
  const Case cases[] = {
      {"", "not a JSON object"},
      {text.substr(0, text.size() / 2), "not a JSON object"},
      {"{\"invocation\":\"x\"}", "no identity of the Core"},
      {"{\"core\":{\"dev\":1,\"ino\":-1},\"invocation\":\"x\"}", "no identity of the Core"},
      {"{\"core\":{\"dev\":1,\"ino\":10}}", "no invocation"},
      {"{\"core\":{\"dev\":1,\"ino\":10},\"invocation\":7}", "no invocation"},
  };
  for (const auto& c : cases) {
    const auto got = parse_stop_note(c.text);
    EXPECT_EQ(got ? "parsed" : got.error().message(), c.error) << c.text;
  }
}

TEST(CoreMark, WhatAStartingCoreDoes) {
  struct Case {
    const char* name;
    std::optional<CoreMark> mark;
    FileIdentity self;
    AtStart expected;
  };
  // While the mark is on trial, a Core other than the new one takes the mark as stale. After a
  // rollback the previous Core gets Counted, and the new Core, still in place because the rename
  // has not happened yet, does nothing and leaves the rest to the step after its stop.
  const Case cases[] = {
      {"no mark", std::nullopt, PREVIOUS, AtStart::Nothing},
      {"the new Core", trial_mark(1), NEW, AtStart::Trial},
      {"the update never landed", trial_mark(1), PREVIOUS, AtStart::Stale},
      {"another Core", trial_mark(1), OTHER, AtStart::Stale},
      {"the previous Core, put back", rolled_back_mark(), PREVIOUS, AtStart::Counted},
      {"the new Core before the rename back", rolled_back_mark(), NEW, AtStart::Nothing},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_at_start(c.mark, c.self), c.expected) << c.name;
}

TEST(CoreMark, RollbackReasonFromWhatSystemdTells) {
  struct Case {
    const char* result;
    const char* code;
    const char* status;
    std::string last;
  };
  // With an exit code, the text comes from the code and the status; without one, the bare result
  // is used, and with nothing told the tail is left out. The watchdog is named in brackets because
  // signal ABRT alone would not show that it was the cause.
  const Case cases[] = {
      {"exit-code", "exited", "1", "; the last stop: exit status 1"},
      {"signal", "killed", "SEGV", "; the last stop: killed by signal SEGV"},
      {"core-dump", "dumped", "ABRT", "; the last stop: dumped core on signal ABRT"},
      {"watchdog", "killed", "ABRT", "; the last stop: killed by signal ABRT (watchdog)"},
      {"timeout", "", "", "; the last stop: timeout"},
      {"success", "exited", "0", "; the last stop: exit status 0"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    // Four stops go in and "3 times" comes out: the first counted stop is the handover, which is
    // no failed start of the new Core.
    EXPECT_EQ(rollback_reason(4, c.result, c.code, c.status),
              "it stopped 3 times before it had supervised a Command for a while" + c.last)
        << c.result;
  }
}

// The whole road on a real directory: the update (with the real promote) leaves the mark, each
// stop after it is counted, the third failed start brings the previous executable back, and
// the step has nothing more to do after that.
class CoreRollbackTest : public SelfUpdateTest {
 protected:
  // The update and the step must share one mark path, since the mark is the only thing the one
  // passes to the other. The run is "run-2", so a note for another run does not match. A test that
  // sets nothing else sees failed starts.
  void SetUp() override {
    SelfUpdateTest::SetUp();
    mark_ = base_ / "core-update.mark";
    note_ = base_ / "stop-asked";
    options_.mark_path = mark_;
    after_.mark_path = mark_;
    after_.install_dir = dir_;
    after_.note_path = note_;
    after_.invocation = "run-2";
    failed_stop();
  }

  // As systemd tells the step of a start that failed, and of an exit with status 0.
  void failed_stop() {
    after_.service_result = "exit-code";
    after_.exit_code = "exited";
    after_.exit_status = "1";
  }
  // These values alone mean an exit by itself. To make it a stop that was asked for, a test also
  // leaves a matching note or sets the exit code to "killed".
  void clean_exit() {
    after_.service_result = "success";
    after_.exit_code = "exited";
    after_.exit_status = "0";
  }

  // Puts "running" in place and installs "fresh" over it by the real update, which moves the old
  // file to old_. An ASSERT here leaves only this helper, not the calling test. Tests that update
  // in a loop clear old_ first.
  void update() {
    write_file(current_, "running", fs::perms(0755));
    write_file(staged_, program("fresh"), fs::perms(0755));
    ASSERT_EQ(describe(core_self_update(staged_.string(), std::nullopt, options_)), "ok");
  }

  // Runs the step once and turns its outcome into a word, or into the error's message, so that
  // tests compare both as text. The switch has no default, which lets the compiler warn when a new
  // outcome is added.
  std::string step() {
    auto done = after_stop(after_);
    if (!done) return done.error().message();
    switch (*done) {
      case AfterStop::Nothing:
        return "nothing";
      case AfterStop::Count:
        return "count";
      case AfterStop::RollBack:
        return "roll back";
      case AfterStop::Drop:
        return "drop";
      case AfterStop::Expire:
        return "expire";
    }
    return "?";
  }

  // A missing mark reads as an empty optional without an error; an unreadable one fails the test
  // and also comes back empty. Callers that dereference the result at once need the mark to be
  // there.
  std::optional<CoreMark> mark() {
    auto read = read_mark(mark_);
    EXPECT_TRUE(read) << describe(read.error());
    return read ? *read : std::nullopt;
  }

  fs::path mark_;
  fs::path note_;
  AfterStopOptions after_;
};

TEST_F(CoreRollbackTest, ThreeFailedStartsBringThePreviousExecutableBack) {
  update();
  // Taken after the update, when the previous executable lies at old_. A rename keeps the inode,
  // so finding this identity at current_ later proves that the file itself came back.
  const auto running = identity_at(old_);
  auto marked = mark();
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->stage, CoreMark::Stage::Trial);
  EXPECT_EQ(marked->new_core, identity_at(current_));
  EXPECT_EQ(marked->previous, running);
  EXPECT_EQ(marked->new_version, "tessarine-core v9.9.9");
  EXPECT_EQ(marked->previous_version, std::string("tessarine-core ") + TESSARINE_VERSION);
  EXPECT_EQ(marked->stops, 0);

  log::Capture capture;
  // The handover and two failed starts, which take the count from 0 to 3.
  for (const char* expected : {"count", "count", "count"})
    EXPECT_EQ(step(), expected);
  EXPECT_EQ(mark()->stops, 3);
  EXPECT_EQ(core_layout(), "current=fresh old=running staged=-");
  EXPECT_TRUE(capture.events().empty()) << "counting is quiet";

  // The fourth stop is the third failed start. The backup goes back over the new Core, so old_ is
  // empty afterwards, and the mark stays with its stage changed so that the returning Core can
  // tell what happened.
  EXPECT_EQ(step(), "roll back");
  EXPECT_EQ(core_layout(), "current=running old=- staged=-");
  EXPECT_EQ(identity_at(current_), running) << "the previous executable itself, not a copy";
  marked = mark();
  ASSERT_TRUE(marked) << "the Core that comes back reads it";
  EXPECT_EQ(marked->stage, CoreMark::Stage::RolledBack);
  const std::string reason =
      "it stopped 3 times before it had supervised a Command for a while; the last stop: exit "
      "status 1";
  EXPECT_EQ(marked->reason, reason);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].level, Level::Warn);
  EXPECT_EQ(capture.messages()[0],
            "[CORE] Core update rolled back: tessarine-core v9.9.9 → "
            "tessarine-core " +
                std::string(TESSARINE_VERSION) + ": " + reason);

  // The mark still exists, but its stage is rolled back and the new Core is no longer in place, so
  // a further stop neither counts nor renames.
  EXPECT_EQ(step(), "nothing");
  EXPECT_EQ(core_layout(), "current=running old=- staged=-");
}

TEST_F(CoreRollbackTest, AStepCutShortIsFinishedByTheNext) {
  update();
  const auto running = identity_at(old_);
  // Killed after the mark said "rolled back" and before the rename.
  auto marked = *mark();
  // The mark is written before the rename, so a kill between the two leaves this state: rolled
  // back on paper, with the new Core still at current_. The next step must do the rename without
  // counting or deciding again.
  marked.stage = CoreMark::Stage::RolledBack;
  marked.stops = 4;
  marked.reason = "it stopped 3 times";
  ASSERT_TRUE(write_mark(mark_, marked));
  EXPECT_EQ(step(), "roll back");
  EXPECT_EQ(core_layout(), "current=running old=- staged=-");
  EXPECT_EQ(identity_at(current_), running);
  // The step here is told of a failure with status 1, so a reason built anew would be longer than
  // this one.
  EXPECT_EQ(mark()->reason, "it stopped 3 times") << "the first reason stands";
}

TEST_F(CoreRollbackTest, MarksThatDoNotFitAreLeftOrDropped) {
  struct Case {
    const char* name;
    std::function<void()> after_update;
    std::string expected;
    bool mark_remains;
    std::string layout;
  };
  const Case cases[] = {
      {"the rename never came",
       [&] {
         // The copy gets an inode of its own, so current_ is no longer the new Core that the mark
         // names, although its content is that of the previous one. Identity decides, not content.
         fs::rename(current_, staged_);
         fs::copy_file(old_, current_);
       },
       "drop", false, "current=running old=running staged=fresh"},
      {"the backup was removed", [&] { fs::remove(old_); }, "nothing", true,
       "current=fresh old=- staged=-"},
      {"the mark is unreadable", [&] { write_file(mark_, "{"); },
       "cannot read " + quoted_path(base_ / "core-update.mark") + ": not a JSON object", true,
       "current=fresh old=running staged=-"},
      // A restart, a shutdown: no failed start, however many of them come. The Core on trial
      // noted the stop signal.
      {"an ordinary stop on trial",
       [&] {
         // The note is needed here: with three stops already counted, an exit with status 0 and no
         // note would roll back.
         clean_exit();
         ASSERT_EQ(describe(note_stop(mark_, note_, identity_at(current_), "run-2")), "ok");
       },
       "nothing", true, "current=fresh old=running staged=-"},
      // A Core that never confirms (a build from before the mark, no Command to supervise) is
      // not rolled back by stops long after its update.
      {"a stop after the trial",
       [&] {
         auto marked = *mark();
         // Moves the update back in time until the mark's age exceeds the trial period. Without
         // this, the same failed stop would roll back.
         marked.written -= TRIAL_SECONDS + 1;
         ASSERT_TRUE(write_mark(mark_, marked));
       },
       "expire", false, "current=fresh old=running staged=-"},
  };
  for (const auto& c : cases) {
    // Each row needs a fresh start: the backup and the staged file of the row before go away, and
    // failed_stop undoes a clean_exit left in after_.
    fs::remove(old_);
    fs::remove(staged_);
    failed_stop();
    update();
    // Past the handover and two failed starts: one more would roll back.
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(step(), "count") << c.name;
    c.after_update();
    EXPECT_EQ(step(), c.expected) << c.name;
    EXPECT_EQ(fs::exists(mark_), c.mark_remains) << c.name;
    EXPECT_EQ(core_layout(), c.layout) << c.name;
    // Some rows leave a mark, even an unreadable one; the next update must not meet it.
    fs::remove(mark_);
  }
}

// The step after each stop of a new Core on trial, with the note the Core may have left: past
// the handover and two failed starts, one more counted stop brings the previous Core back.
TEST_F(CoreRollbackTest, EveryStopButOneAskedForIsAFailedStart) {
  const auto elsewhere = base_ / "elsewhere";
  const std::string unreadable =
      "[CORE] Stop note " + quoted_path(note_) + " unreadable, removed: ";
  const std::string kept = "trial 3";
  const std::string exit_0 = "rolled back, the last stop: exit status 0";
  struct Case {
    const char* name;
    std::function<void()> stop;  // how systemd tells it, and the note left
    std::string mark;            // "none", "trial N" or "rolled back, the last stop: …"
    std::string warning = {};    // besides the rollback's; empty: nothing
  };
  const Case cases[] = {
      {"a stop asked for, noted",
       [&] {
         clean_exit();
         ASSERT_EQ(describe(note_stop(mark_, note_, identity_at(current_), "run-2")), "ok");
       },
       kept},
      {"killed by SIGTERM before it took the signal",
       [&] {
         clean_exit();
         // A result of success with "killed" is how systemd tells of a death by SIGTERM, so the
         // stop counts as asked for without a note.
         after_.exit_code = "killed";
         after_.exit_status = "TERM";
       },
       kept},
      {"exit 0 without a note", [&] { clean_exit(); }, exit_0},
      {"a failure, noted",
       [&] { ASSERT_EQ(describe(note_stop(mark_, note_, identity_at(current_), "run-2")), "ok"); },
       "rolled back, the last stop: exit status 1"},
      {"a note of an earlier run",
       [&] {
         clean_exit();
         ASSERT_EQ(describe(note_stop(mark_, note_, identity_at(current_), "run-1")), "ok");
       },
       exit_0},
      {"a note of another Core",
       [&] {
         clean_exit();
         // Written by hand because note_stop makes no note for a Core other than the one on trial.
         write_file(note_, render_stop_note({identity_at(old_), "run-2"}));
       },
       exit_0},
      {"a note that is not one",
       [&] {
         clean_exit();
         write_file(note_, "{\"core\":");
       },
       exit_0, unreadable + "not a JSON object"},
      {"a link at the note's name",
       [&] {
         clean_exit();
         // The link's target holds a note that would match. The rollback expected below therefore
         // shows that the link is not followed: opening it fails, and the stop counts as one
         // without a note.
         write_file(elsewhere, render_stop_note({identity_at(current_), "run-2"}));
         fs::create_symlink(elsewhere, note_);
       },
       exit_0, unreadable + "Too many levels of symbolic links (os error 40)"},
      // Confirmed: the mark is gone, and nothing is counted any more.
      {"exit 0 after the confirmation",
       [&] {
         clean_exit();
         fs::remove(mark_);
       },
       "none"},
  };
  // Shortens the mark to what the table compares. The offset of 2 skips "; ", so a reason ending
  // in "; the last stop: exit status 0" becomes "rolled back, the last stop: exit status 0".
  const auto mark_now = [&]() -> std::string {
    const auto m = mark();
    if (!m) return "none";
    if (m->stage == CoreMark::Stage::Trial) return "trial " + std::to_string(m->stops);
    const auto last = m->reason.find("; the last stop: ");
    return "rolled back, " + (last == std::string::npos ? m->reason : m->reason.substr(last + 2));
  };
  for (const auto& c : cases) {
    // The note is not cleared here, because the step itself must have removed it; the check
    // further down holds it to that.
    fs::remove(old_);
    fs::remove(mark_);
    fs::remove(elsewhere);
    failed_stop();
    update();
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(step(), "count") << c.name;
    c.stop();
    // Capturing starts after the update and the three counted stops, so only the messages of the
    // last step are compared.
    log::Capture capture;
    const bool rolled_back = c.mark.starts_with("rolled back");
    EXPECT_EQ(step(), rolled_back ? "roll back" : "nothing") << c.name;
    EXPECT_EQ(mark_now(), c.mark) << c.name;
    EXPECT_EQ(core_layout(),
              rolled_back ? "current=running old=- staged=-" : "current=fresh old=running staged=-")
        << c.name;
    // A step uses up the note whatever it decides, so that it cannot speak for a later stop. The
    // link is tested separately because exists follows links and would miss a dangling one.
    EXPECT_FALSE(fs::is_symlink(note_) || fs::exists(note_)) << c.name << ": the note stays";
    std::vector<std::string> warnings;
    // The order matters: an unreadable note is reported before the rollback, so the rollback's
    // line is the last one and can be cut to the length of its expected start.
    if (!c.warning.empty()) warnings.push_back(c.warning);
    if (rolled_back) warnings.push_back("[CORE] Core update rolled back: ");
    auto said = capture.messages(Level::Warn);
    // The rollback's line by its start; its whole text has a test of its own above.
    if (rolled_back && !said.empty()) said.back().resize(warnings.back().size());
    EXPECT_EQ(said, warnings) << c.name;
    // Removing the note must take away the link and leave its target as it was.
    if (fs::exists(elsewhere)) {
      EXPECT_TRUE(parse_stop_note(read_file(elsewhere))) << c.name << ": the link's target";
    }
  }
}

TEST_F(CoreRollbackTest, ACoreNotesAStopSignalOnlyOnItsOwnTrial) {
  update();
  const auto self = identity_at(current_);
  // Kept because some rows remove or overwrite the mark; the loop writes this one back before each
  // row.
  const auto trial = *mark();
  struct Case {
    const char* name;
    std::function<void()> before;
    FileIdentity self;
    std::string expected;  // "noted", "not noted" or the error
  };
  const Case cases[] = {
      {"the new Core on trial", [] {}, self, "noted"},
      {"over a note left before", [&] { write_file(note_, "stale"); }, self, "noted"},
      {"over a leftover temporary file linked elsewhere",
       [&] {
         // The link sits at the temporary name used for writing the note. A write that followed it
         // would overwrite the victim, whose content is checked after the row.
         write_file(base_ / "victim", "victim");
         fs::create_symlink(base_ / "victim", base_ / "stop-asked.tmp");
       },
       self, "noted"},
      {"the previous Core", [] {}, identity_at(old_), "not noted"},
      {"confirmed: no mark", [&] { fs::remove(mark_); }, self, "not noted"},
      {"rolled back",
       [&] {
         auto rolled = trial;
         rolled.stage = CoreMark::Stage::RolledBack;
         ASSERT_TRUE(write_mark(mark_, rolled));
       },
       self, "not noted"},
      {"a mark that is not one", [&] { write_file(mark_, "{"); }, self, "not noted"},
      {"a directory in the way",
       [&] {
         // A file cannot be renamed over a directory, and the entry inside keeps the directory
         // from being removed as an empty one. The error has to reach the caller and the temporary
         // file has to be gone.
         fs::create_directory(note_);
         write_file(note_ / "in the way", "");
       },
       self, "cannot write " + quoted_path(note_) + ": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_mark(mark_, trial));
    c.before();
    auto noted = note_stop(mark_, note_, c.self, "run-2");
    // Three outcomes are kept apart: true means a note was written, false that this Core has no
    // trial to note for, and an error that the write failed.
    EXPECT_EQ(noted ? (*noted ? "noted" : "not noted") : noted.error().message(), c.expected)
        << c.name;
    if (c.expected == "noted") {
      EXPECT_EQ(read_file(note_), render_stop_note({self, "run-2"})) << c.name;
      EXPECT_EQ(mode_of(note_), fs::perms(0600)) << c.name;
      // Taking the note reads it and removes it, which the check after this block relies on for
      // the rows that were noted.
      auto taken = take_stop_note(note_);
      ASSERT_TRUE(taken) << c.name << ": " << describe(taken.error());
      EXPECT_EQ(*taken, StopNote({self, "run-2"})) << c.name;
    }
    EXPECT_FALSE(fs::exists(note_) && !fs::is_directory(note_)) << c.name;
    EXPECT_FALSE(fs::exists(base_ / "stop-asked.tmp")) << c.name << ": the temporary file stays";
    if (fs::exists(base_ / "victim")) {
      EXPECT_EQ(read_file(base_ / "victim"), "victim") << c.name;
      fs::remove(base_ / "victim");
    }
    fs::remove_all(note_);
  }
  // Most stops leave no note, so a missing file is an ordinary empty result and not an error.
  EXPECT_EQ(describe(take_stop_note(note_)), "ok") << "no note is none";
}

// Without a mark the step must neither count nor create one, even though the stop told here is a
// failure.
TEST_F(CoreRollbackTest, AnOrdinaryStopDoesNothing) {
  write_file(current_, "running");
  EXPECT_EQ(step(), "nothing");
  EXPECT_FALSE(fs::exists(mark_));
  EXPECT_EQ(core_layout(), "current=running old=- staged=-");
}

TEST_F(CoreRollbackTest, AFailedPromoteOrAnUpdateWithoutBackupLeavesNoMark) {
  write_file(current_, "running");
  // A rename cannot cross file systems, so a staged file there makes the promote fail after the
  // staged program was found. No mark may remain for an update that did not land.
  const auto source = other_file_system() / "staged";
  write_file(source, program("fresh"));
  EXPECT_NE(describe(core_self_update(source.string(), std::nullopt, options_)), "ok");
  EXPECT_FALSE(fs::exists(mark_)) << "cross-device promote";

  // With no executable in place, the update succeeds but has no previous file to keep. A mark
  // would promise a way back that does not exist.
  fs::remove(current_);
  write_file(staged_, program("fresh"));
  EXPECT_EQ(describe(core_self_update(staged_.string(), std::nullopt, options_)), "ok");
  EXPECT_FALSE(fs::exists(mark_)) << "nothing to go back to";
}

TEST_F(CoreRollbackTest, ARefusedTryMovesNothingAndGivesTheModeBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "update files must be owned by root";
  options_.try_file = {};  // the real try
  write_file(current_, "running", fs::perms(0755));
  // A program by its first bytes, but no image the kernel can load.
  const std::string broken =
      "\x7f"
      "ELF, but not an executable";
  // Mode 0600 has no execute bit, so the try has to set one before the kernel can even answer with
  // a format error. The refusal must put 0600 back, as checked below.
  write_file(staged_, broken, fs::perms(0600));
  EXPECT_EQ(
      describe(core_self_update(staged_.string(), std::nullopt, options_)),
      "Core update refused: " + q("staged") + ": it does not run: Exec format error (os error 8)");
  EXPECT_EQ(core_layout(), "current=running old=- staged=" + broken);
  EXPECT_EQ(mode_of(staged_), fs::perms(0600));
  EXPECT_FALSE(fs::exists(mark_));
  EXPECT_TRUE(exits_.empty());

  // A script the kernel can run through its first line, so the real try succeeds. Its mode 0700
  // becomes 0755 once installed, and the mark keeps only the name and version from its output,
  // without the part in brackets.
  write_file(staged_, "#!/bin/sh\necho 'tessarine-core v9.9.9 (t, built 1)'\n", fs::perms(0700));
  EXPECT_EQ(describe(core_self_update(staged_.string(), std::nullopt, options_)), "ok");
  EXPECT_EQ(mode_of(current_), fs::perms(0755));
  ASSERT_TRUE(fs::exists(mark_));
  EXPECT_EQ(mark()->new_version, "tessarine-core v9.9.9");
}

}  // namespace
}  // namespace tessarine
