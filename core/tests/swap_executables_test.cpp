// The executable layout and the Command swap on real directories: missing files, dangling links,
// directories in the way, a rename across file systems (/dev/shm against /tmp), no hard links,
// and a read-only mount in a private mount namespace.
#include "swap/executables.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "swap/recovery.hpp"
#include "swap/self_update.hpp"
#include "swap_fixtures.hpp"
#include "test_support.hpp"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using testing_support::deny_hard_links;
using testing_support::mount_tmpfs;
using namespace swap_testing;

// Started through a symbolic link by InstallDir.FollowsLinksToTheExecutable, this binary
// only prints what it takes for its install directory.
const bool PRINT_INSTALL_DIR_ONLY = [] {
  // Without the variable the initializer returns false and the tests run as usual. With it the
  // process ends while its globals are still being initialized, so gtest never runs and prints
  // nothing into the pipe the parent reads.
  if (std::getenv("SWAP_TEST_PRINT_INSTALL_DIR") == nullptr) return false;
  const auto dir = install_dir().string();
  // Written straight to descriptor 1 and without a line feed: the parent compares the bytes as
  // they come, and _exit would not flush a stdio buffer.
  static_cast<void>(::write(1, dir.data(), dir.size()));
  ::_exit(0);
}();

TEST(InstallDir, IsTheDirectoryOfTheRunningExecutableWhateverTheWorkingDirectory) {
  // The kernel's own link to the running binary gives the expected directory without argv[0] or
  // the working directory, so neither can mislead both sides of the comparison alike.
  const auto expected = fs::canonical("/proc/self/exe").parent_path();
  EXPECT_EQ(install_dir(), expected);
  const auto cwd = fs::current_path();
  fs::current_path("/");
  EXPECT_EQ(install_dir(), expected);
  // The working directory belongs to the whole process: left at "/", it would carry over into the
  // tests that run after this one.
  fs::current_path(cwd);
}

TEST(InstallDir, FollowsLinksToTheExecutable) {
  const TempDir temp("install_dir_test");
  const auto& dir = temp.path();
  ASSERT_FALSE(dir.empty());
  const auto link = dir / "linked-core";
  // The link lies in a directory of its own, so following it and not following it give two
  // different answers. The last two checks tell them apart.
  fs::create_symlink(fs::canonical("/proc/self/exe"), link);

  // Close-on-exec drops both pipe ends at the exec, but the copy dup2 makes on descriptor 1 does
  // not inherit the flag. That copy is then the only write end the new program holds, and its exit
  // ends the stream.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The environment variable and the working directory are set in the child alone, after the fork,
  // so the test process keeps its own. If the exec fails, the child leaves with 127 and writes
  // nothing, and the comparison with the expected directory fails.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::setenv("SWAP_TEST_PRINT_INSTALL_DIR", "1", 1);
    ::chdir(dir.c_str());
    ::execl(link.c_str(), link.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's write end has to be closed before this, or the read would wait for an end of file
  // that never comes. Reading before waitpid also means the child cannot hang on a full pipe while
  // the parent waits for it.
  const std::string out = testing_support::read_to_end_and_close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(out, fs::canonical("/proc/self/exe").parent_path().string());
  EXPECT_NE(out, dir.string());
}

TEST(CommandPaths, JoinsTheThreeNamesToTheDirectory) {
  // Nothing is created under /opt/t: the names are joined as text, whether or not the files exist.
  const auto paths = CommandPaths::make("/opt/t");
  EXPECT_EQ(paths.current, "/opt/t/tessarine-command");
  EXPECT_EQ(paths.old, "/opt/t/tessarine-command.old");
  EXPECT_EQ(paths.new_, "/opt/t/tessarine-command.new");
}

// The three flags stand for current, old and new, in that order.
TEST_F(SwapTest, PresenceFollowsLinksAndCountsEveryFailureAsAbsent) {
  EXPECT_EQ(paths_.presence(), (CommandPresence{false, false, false}));
  write_file(dir_ / "target", "x");
  fs::create_symlink(dir_ / "target", paths_.current);
  fs::create_symlink(dir_ / "gone", paths_.old);
  // A directory counts as present too, for presence asks whether the name leads to something and
  // not what kind of thing it is. So the link to a file gives true, the dangling link false and
  // the directory true.
  fs::create_directory(paths_.new_);
  EXPECT_EQ(paths_.presence(), (CommandPresence{true, false, true}));

  // A path component that is not a directory.
  const auto through_file = CommandPaths::make(dir_ / "target");
  // Below a regular file the lookup fails with ENOTDIR instead of ENOENT, and that must read as
  // absent as well.
  EXPECT_EQ(through_file.presence(), (CommandPresence{false, false, false}));
  EXPECT_FALSE(path_exists(dir_ / "target" / "x"));
}

TEST_F(SwapTest, SwapKeepsTheBackupPromotesTheStagedFileAndSetsTheMode) {
  // Neither 0700 here nor 0600 on the staged file is the 0755 expected at the end, so the mode
  // check proves that the swap sets the mode and does not carry one over.
  write_file(paths_.current, "prev", fs::perms(0700));
  write_file(paths_.old, "stale");
  write_file(paths_.new_, "next", fs::perms(0600));
  log::Capture capture;
  EXPECT_EQ(describe(swap_command_binary(paths_, paths_.new_.string())), "ok");
  // The backup holds what was current just before the swap: "stale" is overwritten by "prev", not
  // kept beside it.
  EXPECT_EQ(layout(), "current=next old=prev new=-");
  EXPECT_EQ(mode_of(paths_.current), fs::perms(0755));
  // The whole list is compared, so an extra line or another order fails too. The two steps are
  // Debug and only the completion is Info.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "[CORE] Backup: " + q("tessarine-command") + " → " + q("tessarine-command.old"),
                "[CORE] Promote: " + q("tessarine-command.new") + " → " + q("tessarine-command"),
                "[CORE] Binary swap complete"}));
  EXPECT_TRUE(capture.has(Level::Info, log::target::swap, "[CORE] Binary swap complete"));
  EXPECT_EQ(capture.events()[0].level, Level::Debug);
  EXPECT_EQ(capture.events()[1].level, Level::Debug);
}

// On a first install there is nothing to back up: no Backup line is logged and no .old appears.
TEST_F(SwapTest, SwapWithoutCurrentSkipsTheBackup) {
  write_file(paths_.new_, "next", fs::perms(0600));
  log::Capture capture;
  EXPECT_EQ(describe(swap_command_binary(paths_, paths_.new_.string())), "ok");
  EXPECT_EQ(layout(), "current=next old=- new=-");
  EXPECT_EQ(mode_of(paths_.current), fs::perms(0755));
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "[CORE] Promote: " + q("tessarine-command.new") + " → " + q("tessarine-command"),
                "[CORE] Binary swap complete"}));
}

TEST_F(SwapTest, FailedPromoteRestoresFromTheBackup) {
  struct Case {
    const char* name;
    // The path returned becomes the swap's second argument, which need not be the .new name: the
    // last case passes a file in another directory.
    std::function<std::string()> prepare;  // returns the source path
    std::string os_error;
    // True when a backup exists at the moment the promotion fails, whether this swap made it or an
    // earlier one left it.
    bool restores;
    std::string layout_after;
  };
  const std::string enoent = "No such file or directory (os error 2)";
  const Case cases[] = {
      {"staged file missing",
       [&] {
         // Traced: "prev" is backed up to .old, the promotion finds no .new and fails with ENOENT,
         // and .old goes back to current. That leaves current=prev and no backup.
         write_file(paths_.current, "prev");
         return paths_.new_.string();
       },
       enoent, true, "current=prev old=- new=-"},
      {"stale backup, no current",
       [&] {
         // With no current file the backup step is skipped, so .old still holds "stale", and the
         // restore puts that in place.
         write_file(paths_.old, "stale");
         return paths_.new_.string();
       },
       enoent, true, "current=stale old=- new=-"},
      {"nothing at all", [&] { return paths_.new_.string(); }, enoent, false,
       "current=- old=- new=-"},
      {"source on another file system",
       [&] {
         write_file(paths_.current, "prev");
         // rename(2) cannot move a file between file systems and fails with EXDEV, which is error
         // 18.
         const auto source = other_file_system() / "update";
         write_file(source, "next");
         return source.string();
       },
       "Invalid cross-device link (os error 18)", true, "current=prev old=- new=-"},
  };
  for (const auto& c : cases) {
    // paths_ holds names and not open descriptors, so the directory can be removed and made again
    // under the same name for each case.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const auto source = c.prepare();
    // Noted before the swap, because the source is there in the cross-device case only. A failed
    // promotion must not use it up.
    const bool source_existed = path_exists(source);
    log::Capture capture;
    EXPECT_EQ(describe(swap_command_binary(paths_, source)),
              "failed to promote new command binary: " + c.os_error)
        << c.name;
    // Compared with the flag instead of just expected: with nothing to restore, the warning must
    // be missing.
    EXPECT_EQ(capture.has(Level::Warn, log::target::swap,
                          "[CORE] Swap failed, restoring from .old: " + c.os_error),
              c.restores)
        << c.name;
    EXPECT_EQ(layout(), c.layout_after) << c.name;
    EXPECT_EQ(path_exists(source), source_existed) << c.name << ": the source stays";
  }
}

TEST_F(SwapTest, FailedBackupChangesNothing) {
  write_file(paths_.current, "prev");
  // A file cannot be renamed over a directory, so the backup cannot take the .old name. The swap
  // stops there, before the promotion, and .new stays staged.
  fs::create_directories(paths_.old / "inside");
  write_file(paths_.new_, "next");
  log::Capture capture;
  EXPECT_EQ(describe(swap_command_binary(paths_, paths_.new_.string())),
            "failed to back up current command binary <- Is a directory (os error 21)");
  EXPECT_EQ(layout(), "current=prev old=dir new=next");
  EXPECT_EQ(capture.messages(Level::Info).size(), 0u);
  EXPECT_EQ(capture.messages(Level::Warn).size(), 0u);
}

// Without hard links the backup is a rename, as in earlier versions, and says so; the swap
// still ends in the same layout. A staged file that cannot be made whole first is never given a
// backup by rename: `tessarine-command` stays where it is.
TEST_F(SwapTest, WithoutHardLinksTheBackupIsARename) {
  // The body gathers its results into one string and the comparison is made outside, so a failed
  // setup step shows up as its own text in the mismatch.
  const auto out = in_private_mounts([&]() -> std::string {
    if (!deny_hard_links()) return "no seccomp filter: " + os_error_text(errno);
    std::string text;
    write_file(paths_.current, "prev");
    write_file(paths_.old, "stale");
    write_file(paths_.new_, "next", fs::perms(0600));
    log::Capture capture;
    text += describe(swap_command_binary(paths_, paths_.new_.string())) + "\n";
    text += layout() + fmt::format(" mode={:o}\n", static_cast<int>(mode_of(paths_.current)));
    // The first swap used up .new, so this one fails with ENOENT. "next" stays current, .old is
    // gone afterwards, and neither the hard link notice nor a restore warning is logged.
    text += describe(swap_command_binary(paths_, paths_.new_.string())) + "\n";
    text += layout() + "\n";
    // One capture spans both swaps: the first gives four lines, the second only Backup and
    // Promote.
    for (const auto& message : capture.messages())
      text += message + "\n";
    return text;
  });
  const auto backup =
      "[CORE] Backup: " + q("tessarine-command") + " → " + q("tessarine-command.old");
  const auto no_link =
      "[CORE] No hard link possible (Operation not permitted (os error 1)): "
      "backup " +
      q("tessarine-command") + " by a rename";
  const auto promote =
      "[CORE] Promote: " + q("tessarine-command.new") + " → " + q("tessarine-command");
  const std::string enoent = "No such file or directory (os error 2)";
  EXPECT_EQ(out,
            "ok\n"
            "current=next old=prev new=- mode=755\n"
            "failed to promote new command binary: " +
                enoent +
                "\n"
                "current=next old=- new=-\n" +
                backup + "\n" + no_link + "\n" + promote + "\n[CORE] Binary swap complete\n" +
                backup + "\n" + promote + "\n");
}

TEST_F(SwapTest, ReadOnlyInstallDirectory) {
  const auto mnt = base_ / "ro";
  const auto out = in_private_mounts([&]() -> std::string {
    if (auto e = mount_tmpfs(mnt, "size=64k"); !e.empty()) return e;
    const auto paths = CommandPaths::make(mnt);
    write_file(paths.current, "cur");
    write_file(paths.old, "old");
    write_file(paths.new_, "new");
    write_file(mnt / "tessarine-core", "core");
    // A program and not plain text, since the self-update checks its file first and would refuse
    // it before it came to the rename.
    write_file(mnt / "staged", program("fresh"));
    // The files must be written before this: from here on every change on the mount fails with
    // EROFS, error 30.
    if (::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return "remount failed: " + os_error_text(errno);
    }
    SelfUpdateOptions options;
    options.install_dir = [&] { return mnt; };
    // Replaced so that the self-update cannot end the process that runs the test.
    options.exit = [](int) {};
    // A script, not a Core: the step under test is the rename.
    options.try_file = [](int) { return Result<std::string>(std::string("tessarine-core v9")); };
    std::string out;
    out += describe(swap_command_binary(paths, paths.new_.string())) + "\n";
    out += describe(rollback(paths)) + "\n";
    out += describe(core_self_update((mnt / "staged").string(), std::nullopt, options)) + "\n";
    // The contents are joined without separators: "cur", "old", "new" and "core" read
    // "curoldnewcore" only if all four files are untouched.
    out += show(paths.current) + show(paths.old) + show(paths.new_) + show(mnt / "tessarine-core");
    return out;
  });
  EXPECT_EQ(out,
            "failed to back up current command binary <- Read-only file system (os error 30)\n"
            "rollback rename failed <- Read-only file system (os error 30)\n"
            "Core update: failed to rename current binary <- Read-only file system (os error 30)\n"
            "curoldnewcore");
}

TEST(SamePath, ComparesComponents) {
  // Doubled slashes, an inner "." and a trailing slash do not count. ".." is not resolved, a
  // leading "./" makes a difference, and a relative path never equals an absolute one.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"/a/b.new", "/a/b.new", true},       {"/a//b.new", "/a/b.new", true},
      {"/a/./b.new", "/a/b.new", true},     {"/a/b.new/", "/a/b.new", true},
      {"/a/../a/b.new", "/a/b.new", false}, {"a/b.new", "/a/b.new", false},
      {"./b.new", "b.new", false},          {"/a/b.new", "/a/b.old", false},
  };
  for (const auto& [a, b, same] : cases)
    EXPECT_EQ(same_path(a, b), same) << a << " vs " << b;
}

}  // namespace
}  // namespace tessarine
