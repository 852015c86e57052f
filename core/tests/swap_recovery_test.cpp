// The recovery operations on real directories: finishing an interrupted upgrade, the rollback to
// the backup and the emergency restore, with the files each finds in its way.
#include "swap/recovery.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "swap_fixtures.hpp"
#include "test_support.hpp"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using namespace swap_testing;

TEST_F(SwapTest, CompleteInterruptedUpgrade) {
  write_file(paths_.old, program("prev"));
  write_file(paths_.new_, program("next"), fs::perms(0600));
  log::Capture capture;
  EXPECT_EQ(describe(complete_interrupted_upgrade(paths_)), "ok");
  EXPECT_EQ(layout(), "current=next old=prev new=-");
  EXPECT_EQ(mode_of(paths_.current), fs::perms(0755)) << "made runnable before the rename";
  EXPECT_TRUE(capture.has(Level::Info, log::target::swap,
                          "[CORE] Completing interrupted upgrade: " + q("tessarine-command.new") +
                              " → " + q("tessarine-command")));

  // Nothing staged (also a dangling link), or a rename that fails.
  fs::create_symlink(dir_ / "gone", paths_.new_);
  EXPECT_EQ(describe(complete_interrupted_upgrade(paths_)),
            "cannot complete install: " + q("tessarine-command.new") + " does not exist");
  fs::remove(paths_.new_);
  fs::remove(paths_.current);
  fs::create_directories(paths_.current / "inside");
  write_file(paths_.new_, program("next"));
  EXPECT_EQ(describe(complete_interrupted_upgrade(paths_)),
            "complete new install failed <- Is a directory (os error 21)");
  EXPECT_EQ(layout(), "current=dir old=prev new=next");
}

TEST_F(SwapTest, RollbackPutsTheBackupBack) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string result;
    std::vector<std::string> messages;
    std::string layout_after;
  };
  const auto removing = "[CORE] Removing failed binary: " + q("tessarine-command");
  const auto rolling =
      "[CORE] Rollback: " + q("tessarine-command.old") + " → " + q("tessarine-command");
  const auto missing = "cannot rollback: " + q("tessarine-command.old") + " does not exist";
  const Case cases[] = {
      {"current present",
       [&] {
         write_file(paths_.current, program("bad"));
         write_file(paths_.old, program("good"), fs::perms(0700));
       },
       "ok",
       {removing, rolling},
       "current=good old=- new=-"},
      {"current absent",
       [&] { write_file(paths_.old, program("good")); },
       "ok",
       {rolling},
       "current=good old=- new=-"},
      {"no backup",
       [&] { write_file(paths_.current, program("bad")); },
       missing,
       {},
       "current=bad old=- new=-"},
      {"backup is a dangling link",
       [&] {
         write_file(paths_.current, program("bad"));
         fs::create_symlink(dir_ / "gone", paths_.old);
       },
       missing,
       {},
       "current=bad old=link new=-"},
      {"current cannot be removed",
       [&] {
         fs::create_directories(paths_.current / "inside");
         write_file(paths_.old, program("good"));
       },
       "rollback rename failed <- Is a directory (os error 21)",
       {removing, rolling},
       "current=dir old=good new=-"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    c.prepare();
    log::Capture capture;
    EXPECT_EQ(describe(rollback(paths_)), c.result) << c.name;
    EXPECT_EQ(capture.messages(), c.messages) << c.name;
    EXPECT_EQ(layout(), c.layout_after) << c.name;
  }
}

TEST_F(SwapTest, EmergencyRestoreMakesTheBackupRunnable) {
  write_file(paths_.old, program("good"), fs::perms(0600));
  log::Capture capture;
  EXPECT_EQ(describe(emergency_restore(paths_)), "ok");
  EXPECT_EQ(layout(), "current=good old=- new=-");
  EXPECT_EQ(mode_of(paths_.current), fs::perms(0755));
  EXPECT_EQ(capture.events().size(), 1u);
  EXPECT_TRUE(capture.has(
      Level::Warn, log::target::swap,
      "[CORE] Emergency restore: " + q("tessarine-command.old") + " → " + q("tessarine-command")));

  EXPECT_EQ(describe(emergency_restore(paths_)),
            "cannot emergency restore: " + q("tessarine-command.old") + " does not exist");
  fs::remove(paths_.current);
  fs::create_directories(paths_.current / "inside");
  write_file(paths_.old, program("good"));
  EXPECT_EQ(describe(emergency_restore(paths_)),
            "emergency restore failed <- Is a directory (os error 21)");
  EXPECT_EQ(layout(), "current=dir old=good new=-");
}

}  // namespace
}  // namespace tessarine
