// The recovery operations on real directories: finishing an interrupted upgrade, the rollback to
// the backup and the emergency restore, with the files each finds in its way.
#include "swap/recovery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "log/log.hpp"
#include "swap_fixtures.hpp"
#include "test_support.hpp"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using namespace swap_testing;

TEST_F(SwapTest, CompleteInterruptedUpgrade) {
  // The state an interrupted swap leaves: a backup and a staged file, but no current one. The
  // completion promotes .new and leaves the backup alone.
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
  // The existence check follows links, so a dangling .new is reported as missing and not refused
  // as a symbolic link.
  EXPECT_EQ(describe(complete_interrupted_upgrade(paths_)),
            "cannot complete install: " + q("tessarine-command.new") + " does not exist");
  fs::remove(paths_.new_);
  // The first completion left a file under this name, and it has to go before a directory can take
  // its place. The rename then fails with EISDIR, and the staged file stays for another attempt.
  fs::remove(paths_.current);
  fs::create_directories(paths_.current / "inside");
  write_file(paths_.new_, program("next"));
  EXPECT_EQ(describe(complete_interrupted_upgrade(paths_)),
            "complete new install failed <- Is a directory (os error 21)");
  EXPECT_EQ(layout(), "current=dir old=prev new=next");
}

// The completion and the emergency restore promote a file no check of this run has seen: one
// that would be refused as an update stays where it is, with no line of theirs.
TEST_F(SwapTest, StartUpPromotionsRefuseWhatAnUpdateWouldNotBe) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  // Keeps the descriptor of the last case open while the operation runs. Closed at the end of the
  // lambda, it would leave nothing to refuse.
  std::vector<UniqueFd> writers;
  const Case cases[] = {
      {"a data file", [](const fs::path& p) { write_file(p, "key=value\n", fs::perms(0644)); },
       "it is not a program"},
      {"owned by uid 65534",
       [](const fs::path& p) {
         write_file(p, program("x"), fs::perms(0755));
         // Content and mode would pass, so the owner is the only ground left for a refusal. Giving
         // a file away takes root.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "it is owned by uid 65534, not by root"},
      {"writable by others",
       [](const fs::path& p) { write_file(p, program("x"), fs::perms(0757)); },
       "it is writable by group or others (mode 0757)"},
      {"a second link",
       [this](const fs::path& p) {
         write_file(p, program("x"), fs::perms(0755));
         // The second name lies outside the install directory, so layout() does not show it, but
         // it raises the link count of the file to 2.
         fs::create_hard_link(p, base_ / "second");
       },
       "it has 2 links, not 1"},
      {"a link to a program",
       [this](const fs::path& p) {
         // The target itself would pass every check. The refusal shows that the name is judged and
         // not what it leads to.
         write_file(base_ / "target", program("x"), fs::perms(0755));
         fs::create_symlink(base_ / "target", p);
       },
       "it is a symbolic link"},
      {"held open for writing",
       [&](const fs::path& p) {
         write_file(p, program("x"), fs::perms(0755));
         // The writer is the test process itself: an open descriptor is enough, no byte has to be
         // written through it.
         writers.emplace_back(::open(p.c_str(), O_WRONLY | O_CLOEXEC));
       },
       "it is open for writing by another process"},
  };
  for (const auto& c : cases) {
    // Both operations must refuse for the same reason, the completion with the file as .new and
    // the restore with it as .old.
    for (const bool restore : {false, true}) {
      const auto label = std::string(c.name) + (restore ? ", .old" : ", .new");
      writers.clear();
      // Clears base_ and not just dir_, since two cases put "second" and "target" there. Left
      // over, "second" would make the next round's hard link fail with EEXIST.
      fs::remove_all(base_);
      fs::create_directories(dir_);
      const auto& file = restore ? paths_.old : paths_.new_;
      c.make(file);
      // Taken after the file is made, because each case looks different in a layout: a data file
      // shows its content, a program its tag.
      const auto before = layout();
      log::Capture capture;
      const auto result =
          restore ? emergency_restore(paths_) : complete_interrupted_upgrade(paths_);
      EXPECT_EQ(describe(result), "refused: " + c.reason) << label;
      EXPECT_EQ(layout(), before) << label;
      EXPECT_FALSE(path_exists(paths_.current)) << label;
      // The refusal travels in the result alone. Even the line that announces the promotion must
      // not appear, so the check comes before it.
      EXPECT_TRUE(capture.events().empty()) << label;
    }
  }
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
         // The rollback renames the backup instead of copying it, so .old is gone afterwards and a
         // second rollback would find nothing.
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
         // The backup is looked for before current is removed. Were it the other way round, a
         // dangling .old would cost the install its only binary.
         write_file(paths_.current, program("bad"));
         fs::create_symlink(dir_ / "gone", paths_.old);
       },
       missing,
       {},
       "current=bad old=link new=-"},
      {"current cannot be removed",
       [&] {
         // The directory is not empty, so it cannot simply be removed. The rollback goes on to the
         // rename all the same, and it is the rename's error, EISDIR, that is reported. Both lines
         // are logged by then, and "good" stays in .old.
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
    // An empty list is a check as well: without a usable backup not even the removal is announced.
    EXPECT_EQ(capture.messages(), c.messages) << c.name;
    EXPECT_EQ(layout(), c.layout_after) << c.name;
  }
}

TEST_F(SwapTest, EmergencyRestoreMakesTheBackupRunnable) {
  // A backup without an execute bit, so the 0755 below can only come from the restore.
  write_file(paths_.old, program("good"), fs::perms(0600));
  log::Capture capture;
  EXPECT_EQ(describe(emergency_restore(paths_)), "ok");
  EXPECT_EQ(layout(), "current=good old=- new=-");
  EXPECT_EQ(mode_of(paths_.current), fs::perms(0755));
  // One event in all: the restore is a single warning, with no Debug or Info line beside it.
  EXPECT_EQ(capture.events().size(), 1u);
  EXPECT_TRUE(capture.has(
      Level::Warn, log::target::swap,
      "[CORE] Emergency restore: " + q("tessarine-command.old") + " → " + q("tessarine-command")));

  // The first restore moved .old away, so the same call now finds no backup.
  EXPECT_EQ(describe(emergency_restore(paths_)),
            "cannot emergency restore: " + q("tessarine-command.old") + " does not exist");
  fs::remove(paths_.current);
  // A directory in the way of current again makes the rename fail, and the backup must outlive
  // that.
  fs::create_directories(paths_.current / "inside");
  write_file(paths_.old, program("good"));
  EXPECT_EQ(describe(emergency_restore(paths_)),
            "emergency restore failed <- Is a directory (os error 21)");
  EXPECT_EQ(layout(), "current=dir old=good new=-");
}

}  // namespace
}  // namespace tessarine
