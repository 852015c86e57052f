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

constexpr FileIdentity NEW{1, 10};
constexpr FileIdentity PREVIOUS{1, 20};
constexpr FileIdentity OTHER{1, 30};
constexpr FileIdentity NONE{};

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
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
    auto parsed = parse_mark(text);
    ASSERT_TRUE(parsed) << describe(parsed.error());
    EXPECT_EQ(*parsed, mark) << text;
  }
}

TEST(CoreMark, RefusesWhatItWouldNotWrite) {
  const std::string good = render_mark(trial_mark(1));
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
    EXPECT_EQ(parsed ? "parsed" : parsed.error().message(), c.error) << c.text;
  }
}

TEST(CoreMark, WhatTheStepAfterAStopDoes) {
  // How the stop ended and how long after the update it came.
  enum class Stop { Failed, Clean, Late, ClockBack };
  struct Case {
    const char* name;
    std::optional<CoreMark> mark;
    FileIdentity current, old;
    AfterStop expected;
    Stop stop = Stop::Failed;
  };
  const Case cases[] = {
      {"an ordinary stop", std::nullopt, PREVIOUS, NONE, AfterStop::Nothing},
      {"the handover", trial_mark(0), NEW, PREVIOUS, AfterStop::Count},
      {"first failed start", trial_mark(1), NEW, PREVIOUS, AfterStop::Count},
      {"second failed start", trial_mark(2), NEW, PREVIOUS, AfterStop::Count},
      {"third failed start", trial_mark(3), NEW, PREVIOUS, AfterStop::RollBack},
      {"a count past the limit", trial_mark(9), NEW, PREVIOUS, AfterStop::RollBack},
      {"an ordinary stop on trial", trial_mark(3), NEW, PREVIOUS, AfterStop::Nothing, Stop::Clean},
      {"a failed start after the trial", trial_mark(3), NEW, PREVIOUS, AfterStop::Expire,
       Stop::Late},
      {"a clean stop after the trial", trial_mark(1), NEW, PREVIOUS, AfterStop::Expire, Stop::Late},
      {"the clock set back", trial_mark(1), NEW, PREVIOUS, AfterStop::Expire, Stop::ClockBack},
      {"the rename never came", trial_mark(0), PREVIOUS, PREVIOUS, AfterStop::Drop},
      {"another file put in place", trial_mark(2), OTHER, PREVIOUS, AfterStop::Drop},
      {"no Core at all", trial_mark(2), NONE, PREVIOUS, AfterStop::Drop},
      {"the backup is gone", trial_mark(3), NEW, NONE, AfterStop::Nothing},
      {"the backup is another file", trial_mark(3), NEW, OTHER, AfterStop::Nothing},
      {"rolled back, rename pending", rolled_back_mark(), NEW, PREVIOUS, AfterStop::RollBack},
      {"rolled back, rename pending, late", rolled_back_mark(), NEW, PREVIOUS, AfterStop::RollBack,
       Stop::Late},
      {"rolled back and renamed", rolled_back_mark(), PREVIOUS, NONE, AfterStop::Nothing},
      {"rolled back, then replaced", rolled_back_mark(), OTHER, PREVIOUS, AfterStop::Nothing},
  };
  const std::int64_t written = trial_mark(0).written;
  for (const auto& c : cases) {
    const std::int64_t now = c.stop == Stop::Late        ? written + TRIAL_SECONDS + 1
                             : c.stop == Stop::ClockBack ? written - TRIAL_SECONDS - 1
                                                         : written + 30;
    EXPECT_EQ(decide_after_stop(c.mark, c.current, c.old, c.stop == Stop::Clean, now), c.expected)
        << c.name;
  }
}

TEST(CoreMark, WhatAStartingCoreDoes) {
  struct Case {
    const char* name;
    std::optional<CoreMark> mark;
    FileIdentity self;
    AtStart expected;
  };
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
  void SetUp() override {
    SelfUpdateTest::SetUp();
    mark_ = base_ / "core-update.mark";
    options_.mark_path = mark_;
    after_.mark_path = mark_;
    after_.install_dir = dir_;
    after_.service_result = "exit-code";
    after_.exit_code = "exited";
    after_.exit_status = "1";
  }

  void update() {
    write_file(current_, "running", fs::perms(0755));
    write_file(staged_, program("fresh"), fs::perms(0755));
    ASSERT_EQ(describe(core_self_update(staged_.string(), std::nullopt, options_)), "ok");
  }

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

  std::optional<CoreMark> mark() {
    auto read = read_mark(mark_);
    EXPECT_TRUE(read) << describe(read.error());
    return read ? *read : std::nullopt;
  }

  fs::path mark_;
  AfterStopOptions after_;
};

TEST_F(CoreRollbackTest, ThreeFailedStartsBringThePreviousExecutableBack) {
  update();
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
  for (const char* expected : {"count", "count", "count"})
    EXPECT_EQ(step(), expected);
  EXPECT_EQ(mark()->stops, 3);
  EXPECT_EQ(core_layout(), "current=fresh old=running staged=-");
  EXPECT_TRUE(capture.events().empty()) << "counting is quiet";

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

  EXPECT_EQ(step(), "nothing");
  EXPECT_EQ(core_layout(), "current=running old=- staged=-");
}

TEST_F(CoreRollbackTest, AStepCutShortIsFinishedByTheNext) {
  update();
  const auto running = identity_at(old_);
  // Killed after the mark said "rolled back" and before the rename.
  auto marked = *mark();
  marked.stage = CoreMark::Stage::RolledBack;
  marked.stops = 4;
  marked.reason = "it stopped 3 times";
  ASSERT_TRUE(write_mark(mark_, marked));
  EXPECT_EQ(step(), "roll back");
  EXPECT_EQ(core_layout(), "current=running old=- staged=-");
  EXPECT_EQ(identity_at(current_), running);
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
         fs::rename(current_, staged_);
         fs::copy_file(old_, current_);
       },
       "drop", false, "current=running old=running staged=fresh"},
      {"the backup was removed", [&] { fs::remove(old_); }, "nothing", true,
       "current=fresh old=- staged=-"},
      {"the mark is unreadable", [&] { write_file(mark_, "{"); },
       "cannot read " + quoted_path(base_ / "core-update.mark") + ": not a JSON object", true,
       "current=fresh old=running staged=-"},
      // A restart, a shutdown: no failed start, however many of them come.
      {"an ordinary stop on trial", [&] { after_.service_result = "success"; }, "nothing", true,
       "current=fresh old=running staged=-"},
      // A Core that never confirms (a build from before the mark, no Command to supervise) is
      // not rolled back by stops long after its update.
      {"a stop after the trial",
       [&] {
         auto marked = *mark();
         marked.written -= TRIAL_SECONDS + 1;
         ASSERT_TRUE(write_mark(mark_, marked));
       },
       "expire", false, "current=fresh old=running staged=-"},
  };
  for (const auto& c : cases) {
    fs::remove(old_);
    fs::remove(staged_);
    after_.service_result = "exit-code";
    update();
    // Past the handover and two failed starts: one more would roll back.
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(step(), "count") << c.name;
    c.after_update();
    EXPECT_EQ(step(), c.expected) << c.name;
    EXPECT_EQ(fs::exists(mark_), c.mark_remains) << c.name;
    EXPECT_EQ(core_layout(), c.layout) << c.name;
    fs::remove(mark_);
  }
}

TEST_F(CoreRollbackTest, AnOrdinaryStopDoesNothing) {
  write_file(current_, "running");
  EXPECT_EQ(step(), "nothing");
  EXPECT_FALSE(fs::exists(mark_));
  EXPECT_EQ(core_layout(), "current=running old=- staged=-");
}

TEST_F(CoreRollbackTest, AFailedPromoteOrAnUpdateWithoutBackupLeavesNoMark) {
  write_file(current_, "running");
  const auto source = other_file_system() / "staged";
  write_file(source, program("fresh"));
  EXPECT_NE(describe(core_self_update(source.string(), std::nullopt, options_)), "ok");
  EXPECT_FALSE(fs::exists(mark_)) << "cross-device promote";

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
  write_file(staged_, broken, fs::perms(0600));
  EXPECT_EQ(
      describe(core_self_update(staged_.string(), std::nullopt, options_)),
      "Core update refused: " + q("staged") + ": it does not run: Exec format error (os error 8)");
  EXPECT_EQ(core_layout(), "current=running old=- staged=" + broken);
  EXPECT_EQ(mode_of(staged_), fs::perms(0600));
  EXPECT_FALSE(fs::exists(mark_));
  EXPECT_TRUE(exits_.empty());

  write_file(staged_, "#!/bin/sh\necho 'tessarine-core v9.9.9 (t, built 1)'\n", fs::perms(0700));
  EXPECT_EQ(describe(core_self_update(staged_.string(), std::nullopt, options_)), "ok");
  EXPECT_EQ(mode_of(current_), fs::perms(0755));
  ASSERT_TRUE(fs::exists(mark_));
  EXPECT_EQ(mark()->new_version, "tessarine-core v9.9.9");
}

}  // namespace
}  // namespace tessarine
