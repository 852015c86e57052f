// The executable layout, the Command swap, the recovery operations and the Core self-update,
// on real directories: missing files, dangling links, directories in the way, a rename across
// file systems (/dev/shm against /tmp) and a read-only mount in a private mount namespace.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/quoted_path.hpp"
#include "log/log.hpp"
#include "swap/executables.hpp"
#include "swap/recovery.hpp"
#include "swap/self_update.hpp"
#include "swap/update_source.hpp"
#include "test_support.hpp"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using log::Level;
using testing_support::describe;
using testing_support::in_private_mounts;
using testing_support::read_file;
using testing_support::TempDir;
using namespace std::chrono_literals;

// Started through a symbolic link by InstallDir.FollowsLinksToTheExecutable, this binary
// only prints what it takes for its install directory.
const bool PRINT_INSTALL_DIR_ONLY = [] {
  // This initializer runs before main. With the variable set, the process ends here and no test
  // starts; without it the constant is false and the tests run as usual.
  if (std::getenv("SWAP_TEST_PRINT_INSTALL_DIR") == nullptr) return false;
  const auto dir = install_dir().string();
  // write(2) goes straight to descriptor 1, so no stdio buffer is left for _exit to drop.
  static_cast<void>(::write(1, dir.data(), dir.size()));
  ::_exit(0);
}();

// The temporary stream is closed at the end of its statement, so the content is on the file before
// the mode changes. Setting the mode explicitly makes it exact whatever the umask, also for a file
// that already existed with another mode.
void write_file(const fs::path& path, std::string_view content, fs::perms mode = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, mode);
}

// fs::status follows links, so for a link this is the mode of its target.
fs::perms mode_of(const fs::path& path) {
  return fs::status(path).permissions();
}

// Follows links, and gives 0 when stat fails. A test that compares two inodes should therefore
// take the first from a file it has just written.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// "-" for absent, "link" for a dangling link, "dir" for a directory, else the content.
std::string show(const fs::path& path) {
  // path_exists looks through links, so a link that reaches this branch has no target. A link with
  // a target falls through and is shown as the directory or the content behind it.
  if (!path_exists(path)) return fs::is_symlink(path) ? "link" : "-";
  if (fs::is_directory(path)) return "dir";
  return read_file(path);
}

// ---------------------------------------------------------------------------------------------

TEST(InstallDir, IsTheDirectoryOfTheRunningExecutableWhateverTheWorkingDirectory) {
  const auto expected = fs::canonical("/proc/self/exe").parent_path();
  EXPECT_EQ(install_dir(), expected);
  const auto cwd = fs::current_path();
  // An answer built from the working directory would change here. The old directory is put back
  // below, as the setting is shared by the whole process and later tests.
  fs::current_path("/");
  EXPECT_EQ(install_dir(), expected);
  fs::current_path(cwd);
}

TEST(InstallDir, FollowsLinksToTheExecutable) {
  const TempDir temp("install_dir_test");
  const auto& dir = temp.path();
  ASSERT_FALSE(dir.empty());
  const auto link = dir / "linked-core";
  fs::create_symlink(fs::canonical("/proc/self/exe"), link);

  // O_CLOEXEC closes both pipe ends at the exec in the child. The copy that dup2 puts on
  // descriptor 1 does not carry the flag, so it alone stays open and the pipe reaches its end when
  // the child exits.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  // The child moves into the link's directory and starts the link, so both the working directory
  // and the path it was started by point to the wrong answer. Status 127 marks an exec that
  // failed, and then the output is empty.
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::setenv("SWAP_TEST_PRINT_INSTALL_DIR", "1", 1);
    ::chdir(dir.c_str());
    ::execl(link.c_str(), link.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  // Reading to the end works only because the parent has closed its own write end above; with it
  // open the read would wait for good.
  const std::string out = testing_support::read_to_end_and_close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(out, fs::canonical("/proc/self/exe").parent_path().string());
  EXPECT_NE(out, dir.string());
}

TEST(CommandPaths, JoinsTheThreeNamesToTheDirectory) {
  const auto paths = CommandPaths::make("/opt/t");
  EXPECT_EQ(paths.current, "/opt/t/tessarine-command");
  EXPECT_EQ(paths.old, "/opt/t/tessarine-command.old");
  EXPECT_EQ(paths.new_, "/opt/t/tessarine-command.new");
}

// ---------------------------------------------------------------------------------------------

class SwapTest : public ::testing::Test {
 protected:
  // dir_ is a subdirectory of base_, which leaves room for files that are outside the install
  // directory and still on its file system. UpdateSourceTest keeps its update files there.
  void SetUp() override {
    // With an empty base_ the paths below would be relative and the test would write into the
    // working directory.
    ASSERT_FALSE(base_.empty());
    // A quote in the directory name shows that every message quotes its paths.
    dir_ = base_ / "in\"stall";
    fs::create_directory(dir_);
    paths_ = CommandPaths::make(dir_);
  }

  // A directory on another file system than dir_.
  fs::path other_file_system() {
    // Kept in the fixture, so the directory lives until the test ends and a second call in the
    // same test returns the same path.
    if (!shm_) shm_.emplace("swap_test", "/dev/shm");
    struct stat a {
    }, b{};
    ::stat(shm_->path().c_str(), &a);
    ::stat(dir_.c_str(), &b);
    // The cross-device cases depend on this: on one shared device the rename would succeed and
    // those tests would fail for an unrelated reason.
    EXPECT_NE(a.st_dev, b.st_dev) << "/dev/shm and the temporary directory share a device";
    return shm_->path();
  }

  // One string for the three names lets a test compare the whole outcome at once, for example
  // "current=next old=prev new=-".
  std::string layout() const {
    return "current=" + show(paths_.current) + " old=" + show(paths_.old) +
           " new=" + show(paths_.new_);
  }

  // The quoted form of a name in dir_, spelled out.
  std::string q(std::string_view name) const {
    // The inner quote of the directory name comes out as a backslash and a quote. Building the
    // text by hand keeps the expectation independent of the quoting code that the messages go
    // through.
    return "\"" + base_.string() + "/in\\\"stall/" + std::string(name) + "\"";
  }

  // Declared before base_, which is initialized from it: members are initialized in the order of
  // declaration.
  TempDir temp_{"swap_test"};
  const fs::path base_ = temp_.path();
  fs::path dir_;
  std::optional<TempDir> shm_;  // made by the first test that asks for it
  CommandPaths paths_;
};

TEST_F(SwapTest, PresenceFollowsLinksAndCountsEveryFailureAsAbsent) {
  // The second and third checks below differ in cause only: a link without a target and a name
  // under a regular file both count as absent, while a directory counts as present, because
  // presence is about the name resolving and not about the file type.
  EXPECT_EQ(paths_.presence(), (CommandPresence{false, false, false}));
  write_file(dir_ / "target", "x");
  fs::create_symlink(dir_ / "target", paths_.current);
  fs::create_symlink(dir_ / "gone", paths_.old);
  fs::create_directory(paths_.new_);
  EXPECT_EQ(paths_.presence(), (CommandPresence{true, false, true}));

  // A path component that is not a directory.
  const auto through_file = CommandPaths::make(dir_ / "target");
  // Looking up a name below a regular file fails with ENOTDIR and not ENOENT, and it must still
  // read as absent.
  EXPECT_EQ(through_file.presence(), (CommandPresence{false, false, false}));
  EXPECT_FALSE(path_exists(dir_ / "target" / "x"));
}

TEST_F(SwapTest, SwapKeepsTheBackupPromotesTheStagedFileAndSetsTheMode) {
  // Three contents and three modes make the files traceable: "prev" has to turn up as the backup,
  // "stale" has to vanish, and 0600 on the staged file has to become 0755.
  write_file(paths_.current, "prev", fs::perms(0700));
  write_file(paths_.old, "stale");
  write_file(paths_.new_, "next", fs::perms(0600));
  log::Capture capture;
  EXPECT_EQ(describe(swap_command_binary(paths_, paths_.new_.string())), "ok");
  EXPECT_EQ(layout(), "current=next old=prev new=-");
  EXPECT_EQ(mode_of(paths_.current), fs::perms(0755));
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "[CORE] Backup: " + q("tessarine-command") + " → " + q("tessarine-command.old"),
                "[CORE] Promote: " + q("tessarine-command.new") + " → " + q("tessarine-command"),
                "[CORE] Binary swap complete"}));
  EXPECT_TRUE(capture.has(Level::Info, log::target::swap, "[CORE] Binary swap complete"));
  // The two steps are logged at Debug and only the completion at Info, so a log at Info shows one
  // line for a good swap.
  EXPECT_EQ(capture.events()[0].level, Level::Debug);
  EXPECT_EQ(capture.events()[1].level, Level::Debug);
}

TEST_F(SwapTest, SwapWithoutCurrentSkipsTheBackup) {
  // No current file means no backup, so the message list below starts at the promote and the
  // backup name stays empty.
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

// The swap reports the promote's error even when the restore succeeds. The restore moves the
// backup to the current name, which is why the backup name is empty after it.
TEST_F(SwapTest, FailedPromoteRestoresFromTheBackup) {
  struct Case {
    const char* name;
    std::function<std::string()> prepare;  // returns the source path
    std::string os_error;
    // Whether the restore warning is expected. It is false only for the case with neither a
    // current file nor a backup, where there is nothing to put back.
    bool restores;
    std::string layout_after;
  };
  const std::string enoent = "No such file or directory (os error 2)";
  const Case cases[] = {
      {"staged file missing",
       [&] {
         // The backup is made from "prev", the promote finds no staged file, and the restore
         // brings "prev" back under its own name.
         write_file(paths_.current, "prev");
         return paths_.new_.string();
       },
       enoent, true, "current=prev old=- new=-"},
      {"stale backup, no current",
       [&] {
         // Without a current file no new backup is made, so the restore takes the one already
         // there and "stale" becomes the current executable.
         write_file(paths_.old, "stale");
         return paths_.new_.string();
       },
       enoent, true, "current=stale old=- new=-"},
      {"nothing at all", [&] { return paths_.new_.string(); }, enoent, false,
       "current=- old=- new=-"},
      {"source on another file system",
       [&] {
         write_file(paths_.current, "prev");
         const auto source = other_file_system() / "update";
         write_file(source, "next");
         return source.string();
       },
       "Invalid cross-device link (os error 18)", true, "current=prev old=- new=-"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so that a backup left by one cannot feed the restore of the
    // next. The directory on the other file system lies outside and is not cleared.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const auto source = c.prepare();
    // In the first three cases there is no source at all and in the last there is one, so the
    // check after the swap compares with this instead of demanding a file.
    const bool source_existed = path_exists(source);
    log::Capture capture;
    EXPECT_EQ(describe(swap_command_binary(paths_, source)),
              "failed to promote new command binary: " + c.os_error)
        << c.name;
    // Comparing with the flag tests both directions: the warning has to be there when a restore is
    // due and must not be there otherwise.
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
  // A file cannot take the place of a directory, so the backup fails. The swap has to stop there:
  // the current file and the staged one keep their names and contents.
  fs::create_directories(paths_.old / "inside");
  write_file(paths_.new_, "next");
  log::Capture capture;
  EXPECT_EQ(describe(swap_command_binary(paths_, paths_.new_.string())),
            "failed to back up current command binary <- Is a directory (os error 21)");
  EXPECT_EQ(layout(), "current=prev old=dir new=next");
  // No Info line means no completion was announced, and no Warn line means no restore was tried,
  // as the restore logs at Warn. Debug lines are left open.
  EXPECT_EQ(capture.messages(Level::Info).size(), 0u);
  EXPECT_EQ(capture.messages(Level::Warn).size(), 0u);
}

// From here on link(2) and linkat(2) fail with EPERM in this process, as on a file system
// without hard links. False when the filter cannot be installed.
bool deny_hard_links() {
  // The jump counts are relative to the next instruction. On link, index 1 skips two and lands on
  // index 4, the EPERM return; on linkat, index 2 skips one and lands there too. Other calls fall
  // through to index 3 and are allowed. An instruction added in between changes both counts.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_link, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
  };
  struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  // Without CAP_SYS_ADMIN the kernel accepts a filter only after no_new_privs is set, so the order
  // matters. A filter cannot be taken off again, so call this only in a process that needs no hard
  // links afterwards.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Without hard links the backup is a rename, as in earlier versions, and says so; the swap
// still ends in the same layout. A staged file that cannot be made whole first is never given a
// backup by rename: `tessarine-command` stays where it is.
TEST_F(SwapTest, WithoutHardLinksTheBackupIsARename) {
  // The callback reports through the text it returns, and the single comparison at the end covers
  // results, layouts, mode and log lines in order.
  const auto out = in_private_mounts([&]() -> std::string {
    // Returning the reason makes the comparison fail with the cause in its output, instead of
    // running the swap with links still allowed.
    if (!deny_hard_links()) return "no seccomp filter: " + os_error_text(errno);
    std::string text;
    write_file(paths_.current, "prev");
    write_file(paths_.old, "stale");
    write_file(paths_.new_, "next", fs::perms(0600));
    log::Capture capture;
    text += describe(swap_command_binary(paths_, paths_.new_.string())) + "\n";
    text += layout() + fmt::format(" mode={:o}\n", static_cast<int>(mode_of(paths_.current)));
    // The first swap used up the staged file, so this one fails at the promote. "next" stays
    // current, the backup name ends empty, and the trace holds neither a second rename notice nor
    // a restore warning.
    text += describe(swap_command_binary(paths_, paths_.new_.string())) + "\n";
    text += layout() + "\n";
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

// ---------------------------------------------------------------------------------------------

TEST_F(SwapTest, CompleteInterruptedUpgrade) {
  // A backup and a staged file but no current one: the state between the two steps of a swap.
  // Completing it promotes the staged file and leaves the backup where it is for a later rollback.
  write_file(paths_.old, "prev");
  write_file(paths_.new_, "next", fs::perms(0600));
  log::Capture capture;
  EXPECT_EQ(describe(complete_interrupted_upgrade(paths_)), "ok");
  EXPECT_EQ(layout(), "current=next old=prev new=-");
  EXPECT_EQ(mode_of(paths_.current), fs::perms(0755)) << "made runnable before the rename";
  EXPECT_TRUE(capture.has(Level::Info, log::target::swap,
                          "[CORE] Completing interrupted upgrade: " + q("tessarine-command.new") +
                              " → " + q("tessarine-command")));

  // Nothing staged (also a dangling link), or a rename that fails.
  fs::create_symlink(dir_ / "gone", paths_.new_);
  // The name is taken by a link without a target. Existence is judged through the link, so the
  // answer is the same as for an empty name.
  EXPECT_EQ(describe(complete_interrupted_upgrade(paths_)),
            "cannot complete install: " + q("tessarine-command.new") + " does not exist");
  fs::remove(paths_.new_);
  fs::remove(paths_.current);
  // The entry inside keeps the directory from being removed as empty, and a rename of a file onto
  // a directory fails. The staged file must survive that, so the step can be tried again.
  fs::create_directories(paths_.current / "inside");
  write_file(paths_.new_, "next");
  EXPECT_EQ(describe(complete_interrupted_upgrade(paths_)),
            "complete new install failed <- Is a directory (os error 21)");
  EXPECT_EQ(layout(), "current=dir old=prev new=next");
}

TEST_F(SwapTest, RollbackPutsTheBackupBack) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string result;
    // Compared as a complete list, so it fixes the order as well: the removal of the failed file
    // comes before the rename, and it is logged only when there is a current file.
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
         write_file(paths_.current, "bad");
         write_file(paths_.old, "good", fs::perms(0700));
       },
       "ok",
       {removing, rolling},
       "current=good old=- new=-"},
      {"current absent",
       [&] { write_file(paths_.old, "good"); },
       "ok",
       {rolling},
       "current=good old=- new=-"},
      {"no backup",
       [&] { write_file(paths_.current, "bad"); },
       missing,
       {},
       "current=bad old=- new=-"},
      {"backup is a dangling link",
       [&] {
         // The backup is looked for before anything is removed. In the other order this case would
         // lose the bad executable and end with none.
         write_file(paths_.current, "bad");
         fs::create_symlink(dir_ / "gone", paths_.old);
       },
       missing,
       {},
       "current=bad old=link new=-"},
      {"current cannot be removed",
       [&] {
         // A failed removal does not stop the rollback: the rename is still logged and tried, and
         // the error returned is the rename's. The backup keeps its name.
         fs::create_directories(paths_.current / "inside");
         write_file(paths_.old, "good");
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
  // The mode 0600 shows that the restore sets 0755 itself and does not carry over what the backup
  // had.
  write_file(paths_.old, "good", fs::perms(0600));
  log::Capture capture;
  EXPECT_EQ(describe(emergency_restore(paths_)), "ok");
  EXPECT_EQ(layout(), "current=good old=- new=-");
  EXPECT_EQ(mode_of(paths_.current), fs::perms(0755));
  // One event only: unlike rollback, this path logs no separate removal, and its line is a
  // warning.
  EXPECT_EQ(capture.events().size(), 1u);
  EXPECT_TRUE(capture.has(
      Level::Warn, log::target::swap,
      "[CORE] Emergency restore: " + q("tessarine-command.old") + " → " + q("tessarine-command")));

  // The restore moved the backup instead of copying it, so a second call finds none and says so.
  EXPECT_EQ(describe(emergency_restore(paths_)),
            "cannot emergency restore: " + q("tessarine-command.old") + " does not exist");
  fs::remove(paths_.current);
  fs::create_directories(paths_.current / "inside");
  write_file(paths_.old, "good");
  EXPECT_EQ(describe(emergency_restore(paths_)),
            "emergency restore failed <- Is a directory (os error 21)");
  EXPECT_EQ(layout(), "current=dir old=good new=-");
}

// ---------------------------------------------------------------------------------------------

class SelfUpdateTest : public SwapTest {
 protected:
  // The base SetUp has to run first, because it fills in dir_, from which the three paths are
  // built.
  void SetUp() override {
    SwapTest::SetUp();
    current_ = dir_ / "tessarine-core";
    old_ = dir_ / "tessarine-core.old";
    staged_ = dir_ / "staged";
    // Points the update at the test directory in place of the directory of the test binary. The
    // lambda reads dir_ when it is called, so it needs the fixture to be alive.
    options_.install_dir = [this] { return dir_; };
    // Records the status and returns, so core_self_update comes back to the test and its result
    // can be checked. An empty exits_ means that no exit was asked for.
    options_.exit = [this](int status) { exits_.push_back(status); };
  }

  // The counterpart of layout() for the Core's own names, with the file handed in as the third
  // entry.
  std::string core_layout() const {
    return "current=" + show(current_) + " old=" + show(old_) + " staged=" + show(staged_);
  }

  fs::path current_, old_, staged_;
  SelfUpdateOptions options_;
  std::vector<int> exits_;
};

constexpr const char* SHA256_EMPTY =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST_F(SelfUpdateTest, Sha256OfKnownInputs) {
  struct Case {
    std::string content;
    const char* digest;
  };
  // The contents cover no data, less than one piece, and 122 full pieces followed by one of 576
  // bytes.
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
    ASSERT_TRUE(digest) << describe(digest.error());
    EXPECT_EQ(*digest, c.digest) << c.content.size() << " bytes";
  }
  auto missing = sha256_file((dir_ / "nothing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot open file for hashing: " + q("nothing"));
  // The system's text is kept as a cause and not merged into the message, so the two are compared
  // separately.
  EXPECT_EQ(missing.error().causes(),
            std::vector<std::string>{"No such file or directory (os error 2)"});
}

TEST_F(SelfUpdateTest, VerifiedUpdateKeepsTheBackupAndExitsWithStatusOne) {
  write_file(current_, "running", fs::perms(0755));
  write_file(old_, "ancient");
  write_file(staged_, "fresh", fs::perms(0600));
  // The same inode at the backup name later means that the running file kept its identity and only
  // its name changed.
  const auto running_inode = inode_of(current_);
  auto digest = sha256_file(staged_.string());
  ASSERT_TRUE(digest);
  log::Capture capture;
  EXPECT_EQ(describe(core_self_update(staged_.string(), *digest, options_)), "ok");
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_EQ(core_layout(), "current=fresh old=running staged=-");
  EXPECT_EQ(inode_of(old_), running_inode);
  EXPECT_EQ(mode_of(current_), fs::perms(0755));
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "[CORE] Hash verified: " + *digest,
                "[CORE] Core self-update: " + q("staged") + " → " + q("tessarine-core"),
                "[CORE] Core binary swapped. Triggering service restart via exit."}));
  // Unlike the Command swap, which logs its steps at Debug, the self-update logs its lines at
  // Info.
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.level, Level::Info);
    EXPECT_EQ(event.target, log::target::swap);
  }
}

// The two updates share one fixture, so exits_ grows from one entry to two and the log capture
// spans both.
TEST_F(SelfUpdateTest, UncheckedUpdateAndUpdateWithoutACurrentExecutable) {
  write_file(current_, "running");
  write_file(staged_, "fresh");
  log::Capture capture;
  EXPECT_EQ(describe(core_self_update(staged_.string(), std::nullopt, options_)), "ok");
  EXPECT_EQ(core_layout(), "current=fresh old=running staged=-");
  EXPECT_EQ(capture.messages().size(), 2u) << "no hash line";

  fs::remove(current_);
  fs::remove(old_);
  write_file(staged_, "fresher", fs::perms(0600));
  EXPECT_EQ(describe(core_self_update(staged_.string(), std::nullopt, options_)), "ok");
  EXPECT_EQ(core_layout(), "current=fresher old=- staged=-");
  EXPECT_EQ(mode_of(current_), fs::perms(0755));
  EXPECT_EQ(exits_, (std::vector<int>{1, 1}));
}

TEST_F(SelfUpdateTest, RefusedUpdatesChangeNothingAndDoNotExit) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::optional<std::string> hash;
    std::string error;
  };
  write_file(staged_, "fresh");
  const auto digest = sha256_file(staged_.string());
  ASSERT_TRUE(digest);
  const auto lower = *digest;
  // The same digest in capitals has to be refused: the expected text must match the lower-case
  // output exactly, and an empty string or a trailing space is a mismatch as well, not a request
  // to skip the check.
  std::string upper = lower;
  for (auto& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto not_found = "Core update failed: new binary not found at " + q("staged");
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
    // The staged name may hold a link, a directory or nothing after the last case; clearing it
    // first stops write_file from writing through a link.
    fs::remove_all(staged_);
    write_file(staged_, "fresh");
    write_file(current_, "running");
    write_file(old_, "ancient");
    c.prepare();
    // The comparison is with the state that prepare left, since two of the cases remove the staged
    // file on purpose.
    const auto before = core_layout();
    log::Capture capture;
    EXPECT_EQ(describe(core_self_update(staged_.string(), c.hash, options_)), c.error) << c.name;
    EXPECT_TRUE(capture.events().empty()) << c.name;
    EXPECT_EQ(core_layout(), before) << c.name;
  }
  EXPECT_TRUE(exits_.empty());
}

TEST_F(SelfUpdateTest, FailedPromoteLeavesTheRunningExecutableInPlace) {
  write_file(current_, "running");
  write_file(old_, "ancient");
  const auto running_inode = inode_of(current_);
  // The source can be read and hashed from another file system, so the failure comes at the rename
  // and not at the checks.
  const auto source = other_file_system() / "staged";
  write_file(source, "fresh");
  const auto digest = sha256_file(source.string());
  ASSERT_TRUE(digest);
  EXPECT_EQ(describe(core_self_update(source.string(), *digest, options_)),
            "Core update: failed to promote new binary: Invalid cross-device link (os error 18)");
  // Both possible backups are gone: "ancient" was given up before the promote, and no second name
  // for the running file is left over.
  EXPECT_EQ(core_layout(), "current=running old=- staged=-") << "the earlier backup is gone";
  EXPECT_EQ(inode_of(current_), running_inode);
  EXPECT_EQ(read_file(source), "fresh");
  EXPECT_TRUE(exits_.empty());
}

TEST_F(SelfUpdateTest, FailedBackupStopsBeforeThePromote) {
  write_file(current_, "running");
  // The failure comes from making the backup, so the update must return before it touches the
  // current or the staged name, and without asking for an exit.
  fs::create_directories(old_ / "inside");
  write_file(staged_, "fresh");
  EXPECT_EQ(describe(core_self_update(staged_.string(), std::nullopt, options_)),
            "Core update: failed to rename current binary <- File exists (os error 17)");
  EXPECT_EQ(core_layout(), "current=running old=dir staged=fresh");
  EXPECT_TRUE(exits_.empty());
}

// The running executable is replaced in one step: a watcher never finds "tessarine-core"
// missing while updates go on.
TEST_F(SelfUpdateTest, CoreExecutableNeverGoesMissing) {
  write_file(current_, "0");
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::thread watcher([&] {
    while (!stop.load()) {
      if (!path_exists(current_)) misses.fetch_add(1);
    }
  });
  log::Capture capture;
  // Update i promotes the text i and keeps i-1 as the backup, so starting from "0" the last one
  // leaves 300 as current and 299 as old.
  for (int i = 1; i <= 300; ++i) {
    write_file(staged_, std::to_string(i));
    const auto result = core_self_update(staged_.string(), std::nullopt, options_);
    // Not a fatal assertion: leaving the test here would destroy a thread that has not been joined
    // and end the process.
    if (!result) ADD_FAILURE() << describe(result.error());
  }
  stop = true;
  watcher.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(core_layout(), "current=300 old=299 staged=-");
}

// ---------------------------------------------------------------------------------------------
// Update files are judged by what they are: every file below is refused by the staging of a
// Command update, by the Core self-update and by open_update_source itself, and none of them
// moves, changes mode or loses a name.

// Every entry under `root` (links not followed) with its type, owner, mode and content.
std::string snapshot(const fs::path& root) {
  // Directory iteration has no fixed order, so the paths are collected and sorted first. Two equal
  // trees then give equal strings.
  std::string out;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  for (const auto& path : entries) {
    // lstat describes a link itself, so a link replaced by its target would show up as a change.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // st_mode holds the file type along with the permission bits: a regular file with 0755 prints
    // as mode=100755.
    out += fmt::format("{} uid={} mode={:o}", fs::relative(path, root).string(), st.st_uid,
                       st.st_mode);
    // Only regular files are read. Opening a FIFO for reading would wait for a writer that never
    // comes.
    if (S_ISREG(st.st_mode)) out += " " + read_file(path);
    if (S_ISLNK(st.st_mode)) out += " -> " + fs::read_symlink(path).string();
    out += "\n";
  }
  return out;
}

// Runs one list of unacceptable update files against three entry points. bad_sources describes the
// files, and for_each_bad_source builds each in a fresh tree, hands its path to the attempt given
// by the test and compares result, tree and log. The good update file lies in base_, outside the
// install directory, and the bad cases change it or point to it.
class UpdateSourceTest : public SelfUpdateTest {
 protected:
  void SetUp() override {
    SelfUpdateTest::SetUp();
    // Each of these files holds its own name as content, so layout() shows which file has ended up
    // where.
    for (const char* name : OWN_NAMES)
      write_file(dir_ / name, name, fs::perms(0755));
    write_file(good_, "update", fs::perms(0755));
  }

  // make is called only after the tree has been rebuilt, so it can create files at paths that the
  // reset would otherwise have wiped.
  struct Bad {
    const char* name;
    std::function<std::string()> make;  // returns the path to hand in
    std::string reason;
  };

  std::vector<Bad> bad_sources() {
    // Gives back a closure that holds its own copy of the mode, because it runs long after this
    // call has returned. chmod(2) ignores the umask, so the mode is exactly the one named in the
    // reason.
    auto chmod_good = [this](mode_t mode) {
      return [this, mode] {
        ::chmod(good_.c_str(), mode);
        return good_.string();
      };
    };
    std::vector<Bad> cases = {
        {"symbolic link to a good file",
         [this] {
           fs::create_symlink(good_, base_ / "link");
           return (base_ / "link").string();
         },
         "it is a symbolic link"},
        {"owned by uid 65534",
         [this] {
           // Giving a file away needs privilege, so this case relies on the tests running as root.
           EXPECT_EQ(::chown(good_.c_str(), 65534, 65534), 0);
           return good_.string();
         },
         "it is owned by uid 65534, not by root"},
        {"mode 0777", chmod_good(0777), "it is writable by group or others (mode 0777)"},
        {"group-writable", chmod_good(0775), "it is writable by group or others (mode 0775)"},
        {"other-writable, not executable", chmod_good(0602),
         "it is writable by group or others (mode 0602)"},
        {"a second link",
         [this] {
           // The file itself is unchanged apart from its link count, which goes from 1 to 2. The
           // other name would still reach the file after a move.
           fs::create_hard_link(good_, base_ / "second");
           return good_.string();
         },
         "it has 2 links, not 1"},
        {"FIFO",
         [this] {
           // A plain blocking open would hang here until a writer came, so this case also shows
           // that the check returns.
           EXPECT_EQ(::mkfifo((base_ / "fifo").c_str(), 0600), 0);
           return (base_ / "fifo").string();
         },
         "it is not a regular file"},
        {"directory",
         [this] {
           fs::create_directory(base_ / "d");
           return (base_ / "d").string();
         },
         "it is not a regular file"},
        // Cut at the NUL, the path would name the good file.
        {"NUL in the path", [this] { return good_.string() + std::string("\0.x", 3); },
         "the path contains a NUL byte"},
        {"own name through a linked directory",
         [this] {
           // The path text differs from the install directory, yet it leads to the Core's own
           // file. Comparing the spelling alone would miss it.
           fs::create_directory_symlink(dir_, base_ / "alias");
           return (base_ / "alias" / "tessarine-core").string();
         },
         "it is the Core's own tessarine-core"},
        {"own name spelt with ..",
         [this] { return (dir_ / ".." / "in\"stall" / "tessarine-command").string(); },
         "it is the Core's own tessarine-command"},
    };
    for (const char* name : OWN_NAMES) {
      cases.push_back({name, [this, name] { return (dir_ / name).string(); },
                       std::string("it is the Core's own ") + name});
    }
    return cases;
  }

  // Runs `attempt` on each bad source in a fresh layout and checks that nothing changed.
  void for_each_bad_source(const std::function<std::string(const std::string& path)>& attempt,
                           const std::function<std::string(const std::string& path,
                                                           const std::string& reason)>& expected) {
    // The list is made once and its closures hold only the fixture pointer and plain values, so
    // they remain usable across the resets below.
    for (const auto& c : bad_sources()) {
      // The fixture is reset by hand within one test. SetUp creates dir_ inside base_, so base_
      // has to be emptied and made again first. exits_ is not cleared, so a check after the loop
      // covers the whole run.
      TearDown();
      fs::remove_all(base_);
      fs::create_directory(base_);
      SetUp();
      const auto path = c.make();
      // Taken after make, so that the bad file itself is part of the state that must not change.
      const auto before = snapshot(base_);
      log::Capture capture;
      EXPECT_EQ(attempt(path), expected(path, c.reason)) << c.name;
      EXPECT_EQ(snapshot(base_), before) << c.name;
      EXPECT_TRUE(capture.events().empty()) << c.name;
    }
  }

  fs::path good_ = base_ / "update";
};

// The result has three outcomes: an open checked file, an error for a failed system call, and a
// refusal with its reason. The bad sources must end in a refusal, while an absent path must end in
// an error.
TEST_F(UpdateSourceTest, ChecksTheOpenFile) {
  for_each_bad_source(
      [this](const std::string& path) {
        auto checked = open_update_source(path, dir_);
        if (checked) return std::string("ok");
        if (checked.error()) return describe(*checked.error());
        return checked.refusal()->reason;
      },
      [](const std::string&, const std::string& reason) { return reason; });

  // A root-owned file with one link passes whatever its exec bits, and so does the staging
  // name; the descriptor is the file's.
  for (const auto& [path, mode] :
       std::vector<std::pair<fs::path, int>>{{good_, 0755}, {good_, 0600}, {paths_.new_, 0700}}) {
    write_file(path, "x", fs::perms(mode));
    auto checked = open_update_source(path.string(), dir_);
    ASSERT_TRUE(checked) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The identity is the pair of device and inode, since an inode number alone is unique only
    // within one file system.
    EXPECT_EQ(checked->identity, (FileIdentity{st.st_dev, st.st_ino})) << path;
    EXPECT_EQ(identity_at(path), checked->identity);
    struct stat by_fd {};
    ASSERT_EQ(::fstat(checked->fd.get(), &by_fd), 0);
    EXPECT_EQ(by_fd.st_ino, st.st_ino);
    // The descriptor must not be inherited by a program started later.
    EXPECT_NE(::fcntl(checked->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
  auto missing = open_update_source((base_ / "nothing").string(), dir_);
  ASSERT_NE(missing.error(), nullptr);
  EXPECT_EQ(missing.error()->message(), "No such file or directory (os error 2)");
  // Callers can tell an absent file from other failures by this, without looking at the text.
  EXPECT_TRUE(missing.error()->is_not_found());
  // A name that cannot be looked up gives the default identity and no error.
  EXPECT_EQ(identity_at(base_ / "nothing"), FileIdentity{});
}

TEST_F(UpdateSourceTest, StagingRefusesAndMovesNothing) {
  for_each_bad_source(
      [this](const std::string& path) {
        // Staging passes on the same three outcomes, so the reasons are compared without any text
        // added around them.
        auto staged = stage_command_binary(paths_, path);
        if (staged) return std::string("staged");
        if (staged.error()) return describe(*staged.error());
        return staged.refusal()->reason;
      },
      [](const std::string&, const std::string& reason) { return reason; });
}

TEST_F(UpdateSourceTest, SelfUpdateRefusesMovesNothingAndDoesNotExit) {
  for_each_bad_source(
      [this](const std::string& path) {
        return describe(core_self_update(path, std::nullopt, options_));
      },
      [](const std::string& path, const std::string& reason) {
        return "Core update refused: " + quoted_bytes(path) + ": " + reason;
      });
  // Checked once after the loop: the list is kept through the resets, so a single exit in one of
  // the cases would show here.
  EXPECT_TRUE(exits_.empty());
}

TEST_F(UpdateSourceTest, StagedSwapSetsTheModeThroughTheDescriptor) {
  // 0500 passes the checks, as only write access for group or others is refused, and it has to
  // come out as 0755.
  write_file(good_, "next", fs::perms(0500));
  auto staged = stage_command_binary(paths_, good_.string());
  ASSERT_TRUE(staged);
  // Staging only moves the file to the staging name; the current executable and the backup are
  // untouched until the swap.
  EXPECT_EQ(layout(), "current=tessarine-command old=tessarine-command.old new=next");
  auto swapped = swap_staged_command_binary(paths_, *staged);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(layout(), "current=next old=tessarine-command new=-");
  EXPECT_EQ(mode_of(paths_.current), fs::perms(0755));
  // The same device and inode from staging to the final name: the checked file was moved, not
  // copied.
  EXPECT_EQ(identity_at(paths_.current), staged->identity);

  // The staging name itself is swapped without a rename.
  write_file(paths_.new_, "newer", fs::perms(0700));
  auto again = stage_command_binary(paths_, paths_.new_.string());
  ASSERT_TRUE(again);
  ASSERT_TRUE(swap_staged_command_binary(paths_, *again));
  // The second swap moves "next" to the backup and drops the older one, so just one earlier
  // version is kept.
  EXPECT_EQ(layout(), "current=newer old=next new=-");
}

// The checks and the rename go through different routes (descriptor, name): a file put at the
// name in between is moved back and the update refused, with the layout as before.
TEST_F(UpdateSourceTest, FileReplacedBeforeTheMoveIsPutBackAndRefused) {
  // Plays another process that replaces the file between the checks and the rename. Removing first
  // makes it a new file with its own identity, where writing over the old one would keep it.
  const auto swap_in_stranger = [this] {
    fs::remove(good_);
    write_file(good_, "stranger", fs::perms(0777));
  };
  const auto before_layout = layout();
  // The hook is the third argument and runs after the file has been opened and checked, before it
  // is moved.
  auto staged = stage_command_binary(paths_, good_.string(), swap_in_stranger);
  ASSERT_NE(staged.refusal(), nullptr);
  EXPECT_EQ(staged.refusal()->reason, "it was replaced while it was being moved");
  EXPECT_EQ(layout(), before_layout);
  EXPECT_EQ(read_file(good_), "stranger");

  // Puts back acceptable content and mode, since the stranger left at this name with 0777 would be
  // refused by the checks before the hook could run.
  write_file(good_, "update", fs::perms(0755));
  const auto running = inode_of(current_);
  options_.before_promote = swap_in_stranger;
  log::Capture capture;
  EXPECT_EQ(
      describe(core_self_update(good_.string(), std::nullopt, options_)),
      "Core update refused: " + quoted_path(good_) + ": it was replaced while it was being moved");
  // The running executable is back under its own name as the same file, not a copy with equal
  // content.
  EXPECT_EQ(inode_of(current_), running);
  EXPECT_EQ(read_file(current_), "tessarine-core");
  EXPECT_EQ(read_file(good_), "stranger");
  EXPECT_EQ(mode_of(good_), fs::perms(0777));
  EXPECT_FALSE(fs::exists(old_)) << "as after a failed promote";
  EXPECT_TRUE(exits_.empty());
}

// Hashing goes through the checked descriptor: the digest is of the file that is installed.
TEST_F(UpdateSourceTest, HashIsOfTheInstalledFile) {
  write_file(good_, "fresh", fs::perms(0755));
  const auto digest = sha256_file(good_.string());
  ASSERT_TRUE(digest);
  // With equal bytes the digest matches either file, so the refusal can rest only on the identity
  // of the file that was moved.
  options_.before_promote = [this] {
    fs::remove(good_);
    write_file(good_, "fresh", fs::perms(0755));  // same bytes, another file
  };
  EXPECT_EQ(
      describe(core_self_update(good_.string(), *digest, options_)),
      "Core update refused: " + quoted_path(good_) + ": it was replaced while it was being moved");
  // The same path and digest pass once the hook is gone, which ties the refusal above to the
  // replacement.
  options_.before_promote = {};
  EXPECT_EQ(describe(core_self_update(good_.string(), *digest, options_)), "ok");
  EXPECT_EQ(read_file(current_), "fresh");
  // One entry for two attempts: the refused one asked for no exit.
  EXPECT_EQ(exits_, std::vector<int>{1});
}

// ---------------------------------------------------------------------------------------------

TEST_F(SwapTest, ReadOnlyInstallDirectory) {
  // Permission bits do not hold back root, so the failure is provoked by a read-only mount, which
  // stops root as well.
  const auto mnt = base_ / "ro";
  const auto out = in_private_mounts([&]() -> std::string {
    fs::create_directories(mnt);
    // Mounted writable first, so that the files can be made, and turned read-only afterwards.
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
      return "mount failed: " + os_error_text(errno);
    }
    const auto paths = CommandPaths::make(mnt);
    write_file(paths.current, "cur");
    write_file(paths.old, "old");
    write_file(paths.new_, "new");
    write_file(mnt / "tessarine-core", "core");
    write_file(mnt / "staged", "fresh");
    if (::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return "remount failed: " + os_error_text(errno);
    }
    // Separate options, because those of the fixture point to dir_, which is still writable.
    SelfUpdateOptions options;
    options.install_dir = [&] { return mnt; };
    options.exit = [](int) {};
    std::string out;
    // The three operations can share one mount: none of them gets past its first change, so each
    // finds the files as they were made.
    out += describe(swap_command_binary(paths, paths.new_.string())) + "\n";
    out += describe(rollback(paths)) + "\n";
    out += describe(core_self_update((mnt / "staged").string(), std::nullopt, options)) + "\n";
    // The contents are joined without separators, so an untouched directory gives "curoldnewcore".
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
  // The comparison works on the text and does not ask the file system. Doubled slashes, an inner
  // "." and a trailing slash do not count, but ".." is not resolved, a relative path differs from
  // an absolute one, and a leading "." makes a difference.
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
