// The grace window as the loop drives it: the verdict at the deadline from the last heartbeat,
// then the attempts at removing the backup on their schedule, on a simulated monotonic clock.
#include "supervisor/grace_window.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/quoted_path.hpp"
#include "log/log.hpp"
#include "test_support.hpp"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using log::Level;
using namespace std::chrono_literals;

class GraceWindowTest : public ::testing::Test {
 protected:
  static constexpr DiscardSchedule SCHEDULE = {0ms, 1s, 5s, 10s};
  static constexpr GraceOptions OPTIONS = {45s, 15s, SCHEDULE};

  // Opens a window at t0 and steps it at each of its deadlines, as the loop does, with a
  // heartbeat `ping_age` old at the verdict; `between` runs after each step. Returns the
  // times of the steps, relative to t0.
  std::vector<std::chrono::milliseconds> drive(std::chrono::milliseconds ping_age,
                                               std::function<void(GraceWindow&)> between = {}) {
    GraceWindow window(OPTIONS);
    window.open(t0_);
    std::vector<std::chrono::milliseconds> steps;
    while (auto due = window.deadline()) {
      steps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*due - t0_));
      window.step(*due, t0_ + OPTIONS.window - ping_age, paths_);
      if (between) between(window);
    }
    return steps;
  }

  std::string old_backup_line() const {
    return "[CORE] Removed old backup: " + quoted_path(paths_.old);
  }

  testing_support::TempDir temp_{"grace-window-test", "/tmp"};
  CommandPaths paths_ = CommandPaths::make(temp_.path());
  const MonoTime t0_ = std::chrono::steady_clock::now();
  log::Capture capture_;
};

TEST_F(GraceWindowTest, HealthyCommandLosesItsBackupAtTheDeadline) {
  std::ofstream(paths_.old) << "prev";
  EXPECT_EQ(drive(14s), std::vector<std::chrono::milliseconds>{45s})
      << "verdict and removal at once";
  EXPECT_FALSE(fs::exists(paths_.old));
  EXPECT_EQ(
      capture_.messages(),
      (std::vector<std::string>{"[CORE] Grace window passed — Command healthy, cleaning up .old",
                                old_backup_line()}));
  EXPECT_TRUE(capture_.has(Level::Info, log::target::swap, old_backup_line()));
}

TEST_F(GraceWindowTest, SilentOrStaleCommandKeepsItsBackup) {
  std::ofstream(paths_.old) << "prev";
  for (auto age : {15s, 60s}) {
    capture_.clear();
    EXPECT_EQ(drive(age), std::vector<std::chrono::milliseconds>{45s});
    EXPECT_EQ(capture_.messages(),
              std::vector<std::string>{"[CORE] Grace window passed but Command is NOT healthy — "
                                       "keeping .old for rollback"});
  }
  GraceWindow never_pinged(OPTIONS);
  never_pinged.open(t0_);
  never_pinged.step(t0_ + 45s, std::nullopt, paths_);
  EXPECT_FALSE(never_pinged.deadline().has_value());
  EXPECT_TRUE(fs::exists(paths_.old));
}

TEST_F(GraceWindowTest, RemovalRetriesOnTheScheduleThenGivesUp) {
  fs::create_directories(paths_.old / "inside");
  EXPECT_EQ(drive(0s), (std::vector<std::chrono::milliseconds>{45s, 46s, 51s, 61s}));
  const std::string error = "Is a directory (os error 21)";
  EXPECT_EQ(
      capture_.messages(Level::Debug),
      (std::vector<std::string>{"[CORE] .old cleanup attempt 1 failed (retrying): " + error,
                                "[CORE] .old cleanup attempt 2 failed (retrying): " + error,
                                "[CORE] .old cleanup attempt 3 failed (retrying): " + error}));
  EXPECT_EQ(capture_.messages(Level::Warn),
            std::vector<std::string>{"[CORE] .old cleanup failed after 4 attempts: " + error});
  EXPECT_TRUE(fs::is_directory(paths_.old));
}

TEST_F(GraceWindowTest, RemovalEndsSilentlyWhenTheBackupIsAbsentOrVanishes) {
  fs::create_symlink(temp_.path() / "gone", paths_.old);
  EXPECT_EQ(drive(0s).size(), 1u);
  EXPECT_TRUE(fs::is_symlink(paths_.old)) << "a dangling link is left where it is";
  EXPECT_EQ(capture_.messages().size(), 1u) << "the verdict only";

  fs::remove(paths_.old);
  fs::create_directories(paths_.old / "inside");
  capture_.clear();
  int stepped = 0;
  drive(0s, [&](GraceWindow&) {
    if (++stepped == 1) fs::remove_all(paths_.old);  // gone after the first attempt
  });
  EXPECT_EQ(capture_.messages(Level::Debug).size(), 1u);
  EXPECT_TRUE(capture_.messages(Level::Warn).empty());
}

// A later update or a rollback closes the window: neither the verdict nor a pending retry
// touches `.old` afterwards.
TEST_F(GraceWindowTest, ClosingEndsTheWindowAndPendingRetriesWithoutTouchingTheBackup) {
  fs::create_directories(paths_.old / "inside");
  std::size_t steps = drive(0s, [&](GraceWindow& w) {
                        if (capture_.messages(Level::Debug).size() == 1) w.close("a later update");
                      }).size();
  EXPECT_EQ(steps, 1u) << "the verdict and the first attempt, then nothing";
  EXPECT_TRUE(capture_.has(Level::Debug, log::target::supervisor,
                           "[CORE] Grace window closed by a later update — leaving .old alone"));

  capture_.clear();
  GraceWindow window(OPTIONS);
  window.open(t0_);
  window.close("the rollback");
  EXPECT_FALSE(window.deadline().has_value());
  window.step(t0_ + 45s, t0_ + 45s, paths_);
  window.close("the rollback");  // closing a closed window says nothing
  EXPECT_EQ(
      capture_.messages(),
      std::vector<std::string>{"[CORE] Grace window closed by the rollback — leaving .old alone"});
  EXPECT_TRUE(fs::is_directory(paths_.old));
}

}  // namespace
}  // namespace tessarine
