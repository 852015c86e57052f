// The Core's self-update on real directories: the digest check, the backup of the running
// executable, the promote, the refusals, and a running executable that never goes missing.
#include "swap/self_update.hpp"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "swap_fixtures.hpp"
#include "test_support.hpp"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using namespace swap_testing;

// SHA-256 of zero bytes: a file without content still has a digest, and hashing it is no error.
constexpr const char* SHA256_EMPTY =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST_F(SelfUpdateTest, Sha256OfKnownInputs) {
  struct Case {
    std::string content;
    const char* digest;
  };
  // The last input tests the read loop: 1,000,000 bytes are 122 full pieces of 8192 (999,424
  // bytes) and a rest of 576, so a piece dropped, or a last one hashed at full length, changes the
  // digest.
  const Case cases[] = {
      {"", SHA256_EMPTY},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Many 8192-byte pieces and a partial last one.
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    write_file(staged_, c.content);
    auto digest = sha256_file(staged_.string());
    // Stops the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(digest) << describe(digest.error());
    EXPECT_EQ(*digest, c.digest) << c.content.size() << " bytes";
  }
  // A file that cannot be opened gives an error in two parts: the message names the file, and the
  // system's reason is kept apart as a cause.
  auto missing = sha256_file((dir_ / "nothing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot open file for hashing: " + q("nothing"));
  EXPECT_EQ(missing.error().causes(),
            std::vector<std::string>{"No such file or directory (os error 2)"});
}

// The staged file starts as 0600 and an older backup is already there, so the test shows both that
// the promoted file ends as 0755 and that "ancient" gives way to "running".
TEST_F(SelfUpdateTest, VerifiedUpdateKeepsTheBackupAndExitsWithStatusOne) {
  write_file(current_, program("running"), fs::perms(0755));
  write_file(old_, program("ancient"));
  write_file(staged_, program("fresh"), fs::perms(0600));
  // Taken before the update, because afterwards this name belongs to another file. Finding the
  // same inode at the backup name shows that the backup is the running file itself and not a copy
  // of its bytes.
  const auto running_inode = inode_of(current_);
  auto digest = sha256_file(staged_.string());
  ASSERT_TRUE(digest);
  log::Capture capture;
  EXPECT_EQ(describe(core_self_update(staged_.string(), *digest, options_)), "ok");
  // The exit request is recorded here instead of ending the process, which lets the test look at
  // the layout after it.
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_EQ(core_layout(), "current=fresh old=running staged=-");
  EXPECT_EQ(inode_of(old_), running_inode);
  EXPECT_EQ(mode_of(current_), fs::perms(0755));
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "[CORE] Hash verified: " + *digest,
                "[CORE] Core self-update: " + q("staged") + " → " + q("tessarine-core"),
                "[CORE] Core binary swapped. Triggering service restart via exit."}));
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.level, Level::Info);
    EXPECT_EQ(event.target, log::target::swap);
  }
}

TEST_F(SelfUpdateTest, UncheckedUpdateAndUpdateWithoutACurrentExecutable) {
  write_file(current_, program("running"));
  write_file(staged_, program("fresh"));
  log::Capture capture;
  EXPECT_EQ(describe(core_self_update(staged_.string(), std::nullopt, options_)), "ok");
  EXPECT_EQ(core_layout(), "current=fresh old=running staged=-");
  EXPECT_EQ(capture.messages().size(), 2u) << "no hash line";

  // With both names cleared there is nothing to back up. The update must still succeed, and
  // "old=-" below shows that it makes no backup.
  fs::remove(current_);
  fs::remove(old_);
  write_file(staged_, program("fresher"), fs::perms(0600));
  EXPECT_EQ(describe(core_self_update(staged_.string(), std::nullopt, options_)), "ok");
  EXPECT_EQ(core_layout(), "current=fresher old=- staged=-");
  EXPECT_EQ(mode_of(current_), fs::perms(0755));
  // The list spans both updates, so each of them asked for exactly one exit.
  EXPECT_EQ(exits_, (std::vector<int>{1, 1}));
}

TEST_F(SelfUpdateTest, RefusedUpdatesChangeNothingAndDoNotExit) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::optional<std::string> hash;
    std::string error;
  };
  // Written here only to get the digest. The loop writes the same content again for each case, so
  // the digest still fits there.
  write_file(staged_, program("fresh"));
  const auto digest = sha256_file(staged_.string());
  ASSERT_TRUE(digest);
  const auto lower = *digest;
  std::string upper = lower;
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto not_found = "Core update failed: new binary not found at " + q("staged");
  // The hash is compared as exact text: case counts and nothing is trimmed. An empty string is a
  // hash that was given and so mismatches, while nullopt skips the check. In the message for the
  // digest with a space, the first of the two spaces before "actual" belongs to the digest.
  const Case cases[] = {
      {"missing file", [&] { fs::remove(staged_); }, std::nullopt, not_found},
      {"dangling link",
       [&] {
         fs::remove(staged_);
         fs::create_symlink(dir_ / "gone", staged_);
       },
       std::nullopt, not_found},
      {"upper-case digest", [] {}, upper,
       "Core update failed: hash mismatch (expected=" + upper + " actual=" + lower + ")"},
      {"empty digest", [] {}, "",
       "Core update failed: hash mismatch (expected= actual=" + lower + ")"},
      {"digest with a space", [] {}, lower + " ",
       "Core update failed: hash mismatch (expected=" + lower + "  actual=" + lower + ")"},
      // Refused before any read, by the checks on the open file.
      {"directory to hash",
       [&] {
         fs::remove(staged_);
         fs::create_directory(staged_);
       },
       lower, "Core update refused: " + q("staged") + ": it is not a regular file"},
  };
  for (const auto& c : cases) {
    // A case may leave a link, a directory or nothing at this name. Removing whatever is there
    // keeps the next write from following the dangling link or failing on a directory.
    fs::remove_all(staged_);
    write_file(staged_, program("fresh"));
    write_file(current_, program("running"));
    write_file(old_, program("ancient"));
    c.prepare();
    // Taken after prepare, which itself changes the layout, so that only the update's own doing is
    // compared.
    const auto before = core_layout();
    log::Capture capture;
    EXPECT_EQ(describe(core_self_update(staged_.string(), c.hash, options_)), c.error) << c.name;
    EXPECT_TRUE(capture.events().empty()) << c.name;
    EXPECT_EQ(core_layout(), before) << c.name;
  }
  EXPECT_TRUE(exits_.empty());
}

TEST_F(SelfUpdateTest, FailedPromoteLeavesTheRunningExecutableInPlace) {
  write_file(current_, program("running"));
  write_file(old_, program("ancient"));
  const auto running_inode = inode_of(current_);
  // A rename cannot cross file systems. The source therefore passes the digest check and fails
  // only at the promote, with EXDEV (18).
  const auto source = other_file_system() / "staged";
  write_file(source, program("fresh"));
  const auto digest = sha256_file(source.string());
  ASSERT_TRUE(digest);
  EXPECT_EQ(describe(core_self_update(source.string(), *digest, options_)),
            "Core update: failed to promote new binary: Invalid cross-device link (os error 18)");
  EXPECT_EQ(core_layout(), "current=running old=- staged=-") << "the earlier backup is gone";
  EXPECT_EQ(inode_of(current_), running_inode);
  EXPECT_EQ(show(source), "fresh");
  EXPECT_EQ(mode_of(source), fs::perms(0644)) << "a file that did not go in keeps its mode";
  EXPECT_TRUE(exits_.empty());
}

// The try runs the file as it came: its mode changes in the promote alone, to 0755.
TEST_F(SelfUpdateTest, TheTryLeavesTheModeAndOnlyThePromoteMakesTheFileRunnable) {
  if (::geteuid() != 0) GTEST_SKIP() << "update files must be owned by root";
  options_.try_file = {};  // the real try
  write_file(current_, program("running"), fs::perms(0755));
  // Answers as a Core only while its own mode is still 0600.
  write_file(staged_,
             "#!/bin/sh\n[ \"$(stat -c %a '" + staged_.string() +
                 "')\" = 600 ] || exit 6\necho 'tessarine-core v9.9.9 (t, built 1)'\n",
             fs::perms(0600));
  const auto digest = sha256_file(staged_.string());
  ASSERT_TRUE(digest);
  log::Capture capture;
  // "ok" depends on the script's own check: had the mode been changed before the try, stat would
  // not print 600 and the script would exit with 6 without its version line.
  EXPECT_EQ(describe(core_self_update(staged_.string(), *digest, options_)), "ok");
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_EQ(mode_of(current_), fs::perms(0755));
  EXPECT_EQ(show(old_), "running");
}

TEST_F(SelfUpdateTest, FailedBackupStopsBeforeThePromote) {
  write_file(current_, program("running"));
  // The entry inside keeps the directory from being removed as an empty one would be, so the
  // backup name stays taken and the backup fails with EEXIST (17).
  fs::create_directories(old_ / "inside");
  write_file(staged_, program("fresh"));
  EXPECT_EQ(describe(core_self_update(staged_.string(), std::nullopt, options_)),
            "Core update: failed to rename current binary <- File exists (os error 17)");
  EXPECT_EQ(core_layout(), "current=running old=dir staged=fresh");
  EXPECT_TRUE(exits_.empty());
}

// The running executable is replaced in one step: a watcher never finds "tessarine-core"
// missing while updates go on.
TEST_F(SelfUpdateTest, CoreExecutableNeverGoesMissing) {
  write_file(current_, program("0"));
  // Both are shared with the watcher thread, hence atomic.
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::thread watcher([&] {
    while (!stop.load()) {
      if (!path_exists(current_)) misses.fetch_add(1);
    }
  });
  log::Capture capture;
  for (int i = 1; i <= 300; ++i) {
    write_file(staged_, program(std::to_string(i)));
    const auto result = core_self_update(staged_.string(), std::nullopt, options_);
    // Records the failure and goes on. An ASSERT would return from the test with the watcher still
    // joinable, and destroying such a thread ends the whole process.
    if (!result) ADD_FAILURE() << describe(result.error());
  }
  stop = true;
  // Joined before the count is read, so that no miss can be added afterwards.
  watcher.join();
  EXPECT_EQ(misses.load(), 0);
  // Each pass backs up what the pass before it promoted, so after pass 300 the backup holds 299.
  EXPECT_EQ(core_layout(), "current=300 old=299 staged=-");
}

}  // namespace
}  // namespace tessarine
