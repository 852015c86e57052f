// Update files are judged by what they are: every hostile file is refused by the staging of a
// Command update, by the Core self-update and by open_update_source itself, and none of them
// moves, changes mode or loses a name.
#include "swap/update_source.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <tuple>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/quoted_path.hpp"
#include "log/log.hpp"
#include "swap/executables.hpp"
#include "swap/self_update.hpp"
#include "swap_fixtures.hpp"
#include "test_support.hpp"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using namespace swap_testing;

// Every entry under `root` (links not followed) with its type, owner, mode and content.
std::string snapshot(const fs::path& root) {
  std::string out;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  for (const auto& path : entries) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    out += fmt::format("{} uid={} mode={:o}", fs::relative(path, root).string(), st.st_uid,
                       st.st_mode);
    if (S_ISREG(st.st_mode)) out += " " + read_file(path);
    if (S_ISLNK(st.st_mode)) out += " -> " + fs::read_symlink(path).string();
    out += "\n";
  }
  return out;
}

class UpdateSourceTest : public SelfUpdateTest {
 protected:
  void SetUp() override {
    SelfUpdateTest::SetUp();
    for (const char* name : OWN_NAMES)
      write_file(dir_ / name, name, fs::perms(0755));
    write_file(good_, program("update"), fs::perms(0755));
  }

  struct Bad {
    const char* name;
    std::function<std::string()> make;  // returns the path to hand in
    std::string reason;
  };

  std::vector<Bad> bad_sources() {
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
           fs::create_hard_link(good_, base_ / "second");
           return good_.string();
         },
         "it has 2 links, not 1"},
        {"FIFO",
         [this] {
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
           fs::create_directory_symlink(dir_, base_ / "alias");
           return (base_ / "alias" / "tessarine-core").string();
         },
         "it is the Core's own tessarine-core"},
        {"own name spelt with ..",
         [this] { return (dir_ / ".." / "in\"stall" / "tessarine-command").string(); },
         "it is the Core's own tessarine-command"},
        // Opened for writing while it was another's, then chowned and chmodded in place.
        {"held open for writing",
         [this] {
           held_.emplace_back(::open(good_.c_str(), O_WRONLY | O_CLOEXEC));
           EXPECT_TRUE(held_.back());
           return good_.string();
         },
         "it is open for writing by another process"},
        {"mapped shared and writable, descriptor closed",
         [this] {
           UniqueFd fd(::open(good_.c_str(), O_RDWR | O_CLOEXEC));
           void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
           EXPECT_NE(map, MAP_FAILED);
           if (map != MAP_FAILED) mapped_.push_back(map);
           return good_.string();
         },
         "it is open for writing by another process"},
        {"a data file of mode 0644",
         [this] {
           write_file(good_, "key=value\n", fs::perms(0644));
           return good_.string();
         },
         "it is not a program"},
        {"empty",
         [this] {
           write_file(good_, "", fs::perms(0755));
           return good_.string();
         },
         "it is not a program"},
        {"a lone #",
         [this] {
           write_file(good_, "#", fs::perms(0755));
           return good_.string();
         },
         "it is not a program"},
        {"the magic of ELF cut short",
         [this] {
           write_file(good_,
                      "\x7f"
                      "EL",
                      fs::perms(0755));
           return good_.string();
         },
         "it is not a program"},
        // procfs gives no leases: a writer could not be ruled out.
        {"a file on a file system without leases", [] { return std::string("/proc/version"); },
         "its file system does not support leases, so other writers cannot be ruled out"},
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
    for (const auto& c : bad_sources()) {
      let_go();
      TearDown();
      fs::remove_all(base_);
      fs::create_directory(base_);
      SetUp();
      const auto path = c.make();
      const auto before = snapshot(base_);
      log::Capture capture;
      EXPECT_EQ(attempt(path), expected(path, c.reason)) << c.name;
      EXPECT_EQ(snapshot(base_), before) << c.name;
      EXPECT_TRUE(capture.events().empty()) << c.name;
    }
    let_go();
  }

  // The writers and mappings a case made.
  void let_go() {
    held_.clear();
    for (void* map : mapped_)
      ::munmap(map, 4096);
    mapped_.clear();
  }

  fs::path good_ = base_ / "update";
  std::vector<UniqueFd> held_;
  std::vector<void*> mapped_;
};

// The kernel signals the holder of a lease with SIGIO when it breaks, as the Core ignores it.
class IgnoringSigio {
 public:
  IgnoringSigio() : previous_(::signal(SIGIO, SIG_IGN)) {}
  ~IgnoringSigio() { ::signal(SIGIO, previous_); }
  IgnoringSigio(const IgnoringSigio&) = delete;
  IgnoringSigio& operator=(const IgnoringSigio&) = delete;

 private:
  sighandler_t previous_;
};

// What a process does that opens `path` for writing while a lease on it stands: the open waits
// for the lease to go (without O_NONBLOCK) and breaks it either way.
void open_for_writing(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_FALSE(fd) << path << " was not leased";
  EXPECT_EQ(errno, EWOULDBLOCK);
}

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
  const std::string elf = std::string(
      "\x7f"
      "ELF\x02\x01\x01",
      7);
  for (const auto& [path, mode, content] :
       std::vector<std::tuple<fs::path, int, std::string>>{{good_, 0755, program("x")},
                                                           {good_, 0600, program("x")},
                                                           {good_, 0644, program("x")},
                                                           {good_, 0644, elf},
                                                           {paths_.new_, 0700, program("x")}}) {
    write_file(path, content, fs::perms(mode));
    auto checked = open_update_source(path.string(), dir_);
    ASSERT_TRUE(checked) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(checked->identity, (FileIdentity{st.st_dev, st.st_ino})) << path;
    EXPECT_EQ(identity_at(path), checked->identity);
    struct stat by_fd {};
    ASSERT_EQ(::fstat(checked->fd.get(), &by_fd), 0);
    EXPECT_EQ(by_fd.st_ino, st.st_ino);
    EXPECT_NE(::fcntl(checked->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::lseek(checked->fd.get(), 0, SEEK_CUR), 0) << "the first bytes read in place";
    EXPECT_TRUE(lease_unbroken(*checked));
    EXPECT_EQ(checked->mode, static_cast<mode_t>(mode));
    release_lease(*checked);
    EXPECT_FALSE(lease_unbroken(*checked));
  }
  auto missing = open_update_source((base_ / "nothing").string(), dir_);
  ASSERT_NE(missing.error(), nullptr);
  EXPECT_EQ(missing.error()->message(), "No such file or directory (os error 2)");
  EXPECT_TRUE(missing.error()->is_not_found());
  EXPECT_EQ(identity_at(base_ / "nothing"), FileIdentity{});
}

TEST_F(UpdateSourceTest, StagingRefusesAndMovesNothing) {
  for_each_bad_source(
      [this](const std::string& path) {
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
  EXPECT_TRUE(exits_.empty());
}

// The Command's staging name is where a Command update may come from, never a Core update.
TEST_F(UpdateSourceTest, TheCommandsStagingNameIsNoCoreUpdate) {
  write_file(paths_.new_, program("staged command"), fs::perms(0755));
  const auto before = snapshot(base_);
  EXPECT_EQ(describe(open_update_source(paths_.new_.string(), dir_, UpdateFor::Core)),
            "refused: it is the Core's own tessarine-command.new");
  EXPECT_EQ(describe(core_self_update(paths_.new_.string(), std::nullopt, options_)),
            "Core update refused: " + q("tessarine-command.new") +
                ": it is the Core's own tessarine-command.new");
  EXPECT_EQ(snapshot(base_), before);
  EXPECT_TRUE(exits_.empty());
  EXPECT_EQ(describe(open_update_source(paths_.new_.string(), dir_, UpdateFor::Command)), "ok");
}

// Someone (only root can, after the checks) opens the file for writing between the checks and
// the last rename: the lease shows it, and the update is refused with nothing moved.
TEST_F(UpdateSourceTest, AWriterAfterTheChecksIsRefusedWithNothingMoved) {
  IgnoringSigio ignoring;
  write_file(good_, program("update"), fs::perms(0644));
  const auto before = snapshot(base_);
  const auto snapshot_without_core_backup = [&] {
    const auto kept = read_file(old_);
    fs::remove(old_);
    const auto without = snapshot(base_);
    write_file(old_, kept, fs::perms(0755));
    return without;
  }();
  ASSERT_EQ(snapshot(base_), before);

  auto staged = stage_command_binary(paths_, good_.string(), [this] { open_for_writing(good_); });
  EXPECT_EQ(describe(staged), "refused: it was opened for writing while it was being installed");
  EXPECT_EQ(snapshot(base_), before) << "before the move to the staging name";

  // After the move, before the promote: back to where it came from, with its own mode.
  {
    auto fresh = stage_command_binary(paths_, good_.string());
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fs::exists(good_));
    open_for_writing(paths_.new_);
    EXPECT_EQ(describe(swap_staged_command_binary(paths_, *fresh, good_.string())),
              "refused: it was opened for writing while it was being installed");
    EXPECT_EQ(snapshot(base_), before) << "before the promote";
  }

  // A Core update: during the try, after the digest; then at the last moment before the
  // rename, when the earlier backup is already gone (as after a failed promote).
  auto digest = sha256_file(good_.string());
  ASSERT_TRUE(digest);
  const auto refused = "Core update refused: " + quoted_path(good_) +
                       ": it was opened for writing while it was being installed";
  const auto try_file = options_.try_file;
  options_.try_file = [&](int fd) {
    open_for_writing(good_);
    return try_file(fd);
  };
  EXPECT_EQ(describe(core_self_update(good_.string(), *digest, options_)), refused);
  EXPECT_EQ(snapshot(base_), before);
  options_.try_file = try_file;
  options_.before_promote = [this] { open_for_writing(good_); };
  EXPECT_EQ(describe(core_self_update(good_.string(), *digest, options_)), refused);
  EXPECT_EQ(snapshot(base_), snapshot_without_core_backup);
  EXPECT_TRUE(exits_.empty());

  // Unbroken, the same file goes in, and a program of mode 0644 is made runnable.
  options_.before_promote = {};
  auto again = stage_command_binary(paths_, good_.string());
  ASSERT_TRUE(again);
  ASSERT_EQ(describe(swap_staged_command_binary(paths_, *again, good_.string())), "ok");
  EXPECT_EQ(show(paths_.current), "update");
  EXPECT_EQ(mode_of(paths_.current), fs::perms(0755));
}

TEST_F(UpdateSourceTest, StagedSwapSetsTheModeThroughTheDescriptor) {
  write_file(good_, program("next"), fs::perms(0500));
  auto staged = stage_command_binary(paths_, good_.string());
  ASSERT_TRUE(staged);
  EXPECT_EQ(layout(), "current=tessarine-command old=tessarine-command.old new=next");
  auto swapped = swap_staged_command_binary(paths_, *staged, good_.string());
  ASSERT_TRUE(swapped);
  EXPECT_EQ(layout(), "current=next old=tessarine-command new=-");
  EXPECT_EQ(mode_of(paths_.current), fs::perms(0755));
  EXPECT_EQ(identity_at(paths_.current), staged->identity);

  // The staging name itself is swapped without a rename.
  write_file(paths_.new_, program("newer"), fs::perms(0700));
  auto again = stage_command_binary(paths_, paths_.new_.string());
  ASSERT_TRUE(again);
  ASSERT_TRUE(swap_staged_command_binary(paths_, *again, paths_.new_.string()));
  EXPECT_EQ(layout(), "current=newer old=next new=-");
}

// The checks and the rename go through different routes (descriptor, name): a file put at the
// name in between is moved back and the update refused, with the layout as before.
TEST_F(UpdateSourceTest, FileReplacedBeforeTheMoveIsPutBackAndRefused) {
  const auto swap_in_stranger = [this] {
    fs::remove(good_);
    write_file(good_, program("stranger"), fs::perms(0777));
  };
  const auto before_layout = layout();
  auto staged = stage_command_binary(paths_, good_.string(), swap_in_stranger);
  ASSERT_NE(staged.refusal(), nullptr);
  EXPECT_EQ(staged.refusal()->reason, "it was replaced while it was being moved");
  EXPECT_EQ(layout(), before_layout);
  EXPECT_EQ(show(good_), "stranger");

  write_file(good_, program("update"), fs::perms(0755));
  const auto running = inode_of(current_);
  options_.before_promote = swap_in_stranger;
  log::Capture capture;
  EXPECT_EQ(
      describe(core_self_update(good_.string(), std::nullopt, options_)),
      "Core update refused: " + quoted_path(good_) + ": it was replaced while it was being moved");
  EXPECT_EQ(inode_of(current_), running);
  EXPECT_EQ(show(current_), "tessarine-core");
  EXPECT_EQ(show(good_), "stranger");
  EXPECT_EQ(mode_of(good_), fs::perms(0777));
  EXPECT_FALSE(fs::exists(old_)) << "as after a failed promote";
  EXPECT_TRUE(exits_.empty());
}

// Hashing goes through the checked descriptor: the digest is of the file that is installed.
TEST_F(UpdateSourceTest, HashIsOfTheInstalledFile) {
  write_file(good_, program("fresh"), fs::perms(0755));
  const auto digest = sha256_file(good_.string());
  ASSERT_TRUE(digest);
  options_.before_promote = [this] {
    fs::remove(good_);
    write_file(good_, program("fresh"), fs::perms(0755));  // same bytes, another file
  };
  EXPECT_EQ(
      describe(core_self_update(good_.string(), *digest, options_)),
      "Core update refused: " + quoted_path(good_) + ": it was replaced while it was being moved");
  options_.before_promote = {};
  EXPECT_EQ(describe(core_self_update(good_.string(), *digest, options_)), "ok");
  EXPECT_EQ(show(current_), "fresh");
  EXPECT_EQ(exits_, std::vector<int>{1});
}

}  // namespace
}  // namespace tessarine
