// Update files are judged by what they are: every hostile file is refused by the staging of a
// Command update, by the Core self-update and by open_update_source itself, and none of them
// moves, changes mode or loses a name. A script's interpreter is judged as the file itself is: its
// line read as the kernel reads it, and every file and directory on the way to what runs.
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
#include "swap/interpreter.hpp"
#include "swap/recovery.hpp"
#include "swap/self_update.hpp"
#include "swap_fixtures.hpp"
#include "test_support.hpp"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using namespace swap_testing;

// Every entry under `root` (links not followed) with its type, owner, mode and content.
std::string snapshot(const fs::path& root) {
  // The result is only ever compared as a whole string, before against after, so any difference in
  // a name, owner, mode, content or link target makes the comparison fail.
  std::string out;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    entries.push_back(entry.path());
  // Directory iteration has no guaranteed order; without the sort two snapshots of an unchanged
  // tree could differ.
  std::sort(entries.begin(), entries.end());
  for (const auto& path : entries) {
    // lstat describes a link itself instead of its target, so the link case is recorded as a link.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // The whole st_mode is printed, type bits included: a regular file with mode 0755 shows as
    // mode=100755.
    out += fmt::format("{} uid={} mode={:o}", fs::relative(path, root).string(), st.st_uid,
                       st.st_mode);
    // Only regular files are read. Opening the FIFO of the bad sources for reading would block,
    // since nothing writes to it.
    if (S_ISREG(st.st_mode)) out += " " + read_file(path);
    if (S_ISLNK(st.st_mode)) out += " -> " + fs::read_symlink(path).string();
    out += "\n";
  }
  return out;
}

const std::string ELF_START = std::string(
    "\x7f"
    "ELF\x02\x01\x01",
    7);

// Interpreters in a tree of root's that only root can write in, as the system's directories are.
// Under /run: /tmp and /var/tmp are writable by everyone (sticky), which the rule on directories
// refuses, so nothing under them would pass.
class InterpreterTree {
 public:
  InterpreterTree() {
    ::chmod(temp_.path().c_str(), 0755);
    struct stat run {};
    EXPECT_EQ(::stat("/run", &run), 0);
    EXPECT_EQ(run.st_uid, 0u) << "/run must be root's for these tests";
    EXPECT_EQ(run.st_mode & 022, 0u) << "/run must be writable by root alone for these tests";
  }

  const fs::path& root() const { return temp_.path(); }
  fs::path operator/(const std::string& name) const { return root() / name; }

  // A file with `content`, mode and owner as given, in directories made as needed.
  fs::path file(const std::string& name, const std::string& content, mode_t mode = 0755,
                uid_t uid = 0) const {
    const auto path = root() / name;
    fs::create_directories(path.parent_path());
    write_file(path, content, fs::perms(mode));
    EXPECT_EQ(::chown(path.c_str(), uid, 0), 0) << path;
    return path;
  }
  // What the checks take for an ELF image: its first bytes (nothing here runs it).
  fs::path elf(const std::string& name, mode_t mode = 0755, uid_t uid = 0) const {
    return file(name, ELF_START, mode, uid);
  }
  fs::path script(const std::string& name, const std::string& interpreter) const {
    return file(name, "#!" + interpreter + "\nexit 0\n");
  }
  fs::path dir(const std::string& name, mode_t mode = 0755, uid_t uid = 0) const {
    const auto path = root() / name;
    fs::create_directories(path);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    EXPECT_EQ(::chown(path.c_str(), uid, 0), 0) << path;
    return path;
  }
  fs::path link(const std::string& name, const fs::path& target) const {
    const auto path = root() / name;
    fs::create_directories(path.parent_path());
    fs::create_symlink(target, path);
    return path;
  }

 private:
  TempDir temp_{"interpreters", "/run"};
};

std::string interpreter_refusal(const fs::path& interpreter, const std::string& wrong) {
  return "its interpreter " + quoted_path(interpreter) + " " + wrong;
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
    bool copy_would_pass = false;  // a copy staged by root passes: how it was put there is wrong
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
         "it is a symbolic link", true},
        {"owned by uid 65534",
         [this] {
           EXPECT_EQ(::chown(good_.c_str(), 65534, 65534), 0);
           return good_.string();
         },
         "it is owned by uid 65534, not by root", true},
        {"mode 0777", chmod_good(0777), "it is writable by group or others (mode 0777)", true},
        {"group-writable", chmod_good(0775), "it is writable by group or others (mode 0775)", true},
        {"other-writable, not executable", chmod_good(0602),
         "it is writable by group or others (mode 0602)", true},
        {"a second link",
         [this] {
           fs::create_hard_link(good_, base_ / "second");
           return good_.string();
         },
         "it has 2 links, not 1", true},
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
         "it is open for writing by another process", true},
        {"mapped shared and writable, descriptor closed",
         [this] {
           UniqueFd fd(::open(good_.c_str(), O_RDWR | O_CLOEXEC));
           void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
           EXPECT_NE(map, MAP_FAILED);
           if (map != MAP_FAILED) mapped_.push_back(map);
           return good_.string();
         },
         "it is open for writing by another process", true},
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
         "its file system does not support leases, so other writers cannot be ruled out", true},
        // Root-owned scripts of mode 0755 whose interpreters are not root's alone.
        {"a script whose interpreter is a stranger's",
         [this] {
           write_file(good_, "#!" + stranger_.native() + "\n", fs::perms(0755));
           return good_.string();
         },
         interpreter_refusal(stranger_, "is owned by uid 1000, not by root")},
        {"a script whose interpreter is group-writable",
         [this] {
           write_file(good_, "#!" + tree_.elf("shared", 0775).native() + " -u\n", fs::perms(0755));
           return good_.string();
         },
         interpreter_refusal(tree_ / "shared", "is writable by group or others (mode 0775)")},
        {"a script with a relative interpreter",
         [this] {
           write_file(good_, "#!python3\n", fs::perms(0755));
           return good_.string();
         },
         "its interpreter \"python3\" is not an absolute path"},
    };
    for (const char* name : OWN_NAMES) {
      cases.push_back({name, [this, name] { return (dir_ / name).string(); },
                       std::string("it is the Core's own ") + name});
    }
    return cases;
  }

  // Runs `attempt` on each bad source in a fresh layout and checks that nothing changed.
  void for_each_bad_source(
      const std::function<std::string(const std::string& path)>& attempt,
      const std::function<std::string(const std::string& path, const Bad& bad)>& expected) {
    for (const auto& c : bad_sources()) {
      let_go();
      TearDown();
      fs::remove_all(base_);
      fs::create_directory(base_);
      SetUp();
      const auto path = c.make();
      const auto before = snapshot(base_);
      log::Capture capture;
      EXPECT_EQ(attempt(path), expected(path, c)) << c.name;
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
  InterpreterTree tree_;
  const fs::path stranger_ = tree_.elf("stranger", 0755, 1000);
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
  // Whether a copy would pass is what tessarine-ctl's advice goes by.
  const auto shown = [](const std::string& reason, bool copy_would_pass) {
    return reason + (copy_would_pass ? " (a copy would pass)" : "");
  };
  for_each_bad_source(
      [&](const std::string& path) {
        auto checked = open_update_source(path, dir_);
        if (checked) return std::string("ok");
        if (checked.error()) return describe(*checked.error());
        return shown(checked.refusal()->reason, checked.refusal()->copy_would_pass);
      },
      [&](const std::string&, const Bad& bad) { return shown(bad.reason, bad.copy_would_pass); });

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
      [](const std::string&, const Bad& bad) { return bad.reason; });
}

TEST_F(UpdateSourceTest, SelfUpdateRefusesMovesNothingAndDoesNotExit) {
  for_each_bad_source(
      [this](const std::string& path) {
        return describe(core_self_update(path, std::nullopt, options_));
      },
      [](const std::string& path, const Bad& bad) {
        return "Core update refused: " + quoted_bytes(path) + ": " + bad.reason;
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

// The line as binfmt_script takes it (each case checked against the kernel's own runs): spaces
// and tabs around the interpreter, one argument with its inner spaces, a NUL that ends the line,
// and the 256 bytes the kernel reads, past which an argument may be cut but not the path.
TEST(InterpreterLine, IsReadAsTheKernelReadsIt) {
  struct Case {
    const char* name;
    std::string head;
    std::optional<InterpreterLine> line;  // nullopt: refused with `reason`
    std::string reason = "";
  };
  const std::string no_interpreter = "its first line names no interpreter";
  const std::string runs_past = "its interpreter's path runs past the 256 bytes the kernel reads";
  const Case cases[] = {
      {"plain", "#!/bin/sh\necho\n", InterpreterLine{"/bin/sh", std::nullopt}},
      {"no line feed in a short file", "#!/bin/sh", InterpreterLine{"/bin/sh", std::nullopt}},
      {"spaces around and an argument", "#!  /bin/sh  -e  \n", InterpreterLine{"/bin/sh", "-e"}},
      {"tabs, and one argument with its spaces", "#!\t/usr/bin/env\tpython3 -u \t\nx",
       InterpreterLine{"/usr/bin/env", "python3 -u"}},
      {"a NUL ends the path", std::string("#!/bin/echo\0junk\n", 17),
       InterpreterLine{"/bin/echo", std::nullopt}},
      {"a NUL after a space leaves an empty argument", std::string("#!/bin/sh \0x", 12),
       InterpreterLine{"/bin/sh", ""}},
      {"a carriage return belongs to the path", "#!/bin/sh\r\n",
       InterpreterLine{"/bin/sh\r", std::nullopt}},
      {"an argument cut at the bound", "#!/bin/echo " + std::string(300, 'a') + "\n",
       InterpreterLine{"/bin/echo", std::string(243, 'a')}},
      {"nothing after #!", "#!\n", std::nullopt, no_interpreter},
      {"a NUL after #!", std::string("#!\0/bin/sh\n", 11), std::nullopt, no_interpreter},
      {"only spaces", "#!   \t \n", std::nullopt, no_interpreter},
      {"only spaces up to the bound", "#!" + std::string(300, ' '), std::nullopt, no_interpreter},
      {"a path longer than the bound", "#!/" + std::string(300, 'b') + "\n", std::nullopt,
       runs_past},
      {"a path that starts late and ends past the bound",
       "#!" + std::string(250, ' ') + "/bin/echo x\n", std::nullopt, runs_past},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_interpreter_line(c.head);
    if (c.line) {
      ASSERT_TRUE(parsed) << c.name << ": " << describe(parsed);
      EXPECT_EQ(parsed->interpreter, c.line->interpreter) << c.name;
      EXPECT_EQ(parsed->argument, c.line->argument) << c.name;
    } else {
      EXPECT_EQ(describe(parsed), "refused: " + c.reason) << c.name;
    }
  }
}

TEST(InterpreterLine, TheCommandInheritsThePathOfTheCoreAndACoreUpdateIsTriedWithItsOwn) {
  EXPECT_EQ(search_paths_for(UpdateFor::Command, std::string("/opt/x:/usr/bin")),
            std::vector<std::string>{"/opt/x:/usr/bin"});
  EXPECT_EQ(search_paths_for(UpdateFor::Command, std::nullopt),
            std::vector<std::string>{"/bin:/usr/bin"});
  EXPECT_EQ(search_paths_for(UpdateFor::Core, std::string("/opt/x")),
            (std::vector<std::string>{"/opt/x", "/usr/sbin:/usr/bin:/sbin:/bin"}));
}

class InterpreterTest : public ::testing::Test {
 protected:
  // What check_interpreter says of a file that starts with `line`, run with PATH `path`.
  std::string judged(const std::string& line, const std::string& path) {
    const auto file = tree_.file("checked", line);
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    const auto refusal = check_interpreter(fd.get(), {path});
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0) << "read in place";
    return refusal ? refusal->reason : "ok";
  }

  InterpreterTree tree_;
};

TEST_F(InterpreterTest, IsJudgedAsTheUpdateFileIs) {
  const auto& t = tree_;
  const auto elf = t.elf("bin/elf");
  const auto stranger = t.elf("bin/stranger", 0755, 1000);
  const auto open = t.dir("open", 0777);
  const auto sticky = t.dir("sticky", 01777);
  const auto home = t.dir("home", 0755, 1000);
  t.elf("open/elf");
  t.elf("sticky/elf");
  t.elf("home/elf");
  const auto bin1 = t.dir("path/bin1");
  const auto bin2 = t.dir("path/bin2");
  const auto path = bin1.native() + ":" + bin2.native();
  // Five scripts in a row in all: the checked file and four interpreters.
  fs::path chain = elf;
  std::vector<fs::path> scripts;
  for (int i = 1; i <= 5; ++i) {
    chain = t.script("chain/" + std::to_string(i), chain.native());
    scripts.push_back(chain);
  }
  const std::string env = "/usr/bin/env";
  ASSERT_TRUE(fs::is_regular_file(env)) << "coreutils' env is needed here";

  struct Case {
    const char* name;
    std::function<std::string()> line;  // makes what the case needs, gives the first line
    std::string expected;               // "ok" or the reason
  };
  const auto bad = [&](const fs::path& p, const std::string& wrong) {
    return interpreter_refusal(p, wrong);
  };
  const auto from_path = [&](const fs::path& where, const std::string& wrong) {
    return interpreter_refusal(
        env, "runs \"tool\" from PATH, where " + quoted_path(where) + " " + wrong);
  };
  const std::string writable_open = "is reached through " + quoted_path(open) +
                                    ", which is writable by group or others (mode 0777)";
  const Case cases[] = {
      {"an ELF image of root's", [&] { return "#!" + elf.native() + "\n"; }, "ok"},
      {"the system's shell", [] { return std::string("#!/bin/sh\n"); }, "ok"},
      {"an argument, spaces around it", [&] { return "#!  " + elf.native() + "  -x y \n"; }, "ok"},
      {"an argument cut at the bound",
       [&] { return "#!" + elf.native() + " " + std::string(300, 'a'); }, "ok"},
      {"a link to a good file", [&] { return "#!" + t.link("good-link", elf).native(); }, "ok"},
      // The exec fails, and only root could make it succeed.
      {"missing where only root can put it", [&] { return "#!" + (t / "bin/none").native(); },
       "ok"},
      {"a script that runs an ELF image", [&] { return "#!" + scripts[0].native(); }, "ok"},
      {"five scripts in a row", [&] { return "#!" + scripts[3].native(); }, "ok"},

      {"owned by uid 1000", [&] { return "#!" + stranger.native() + "\n"; },
       bad(stranger, "is owned by uid 1000, not by root")},
      {"group-writable", [&] { return "#!" + t.elf("bin/g", 0775).native(); },
       bad(t / "bin/g", "is writable by group or others (mode 0775)")},
      {"writable by others and not executable",
       [&] { return "#!" + t.elf("bin/o", 0602).native(); },
       bad(t / "bin/o", "is writable by group or others (mode 0602)")},
      {"in a directory others can write", [&] { return "#!" + (open / "elf").native(); },
       bad(open / "elf", writable_open)},
      {"in a sticky directory like /tmp", [&] { return "#!" + (sticky / "elf").native(); },
       bad(sticky / "elf", "is reached through " + quoted_path(sticky) +
                               ", which is writable by group or others (mode 1777)")},
      {"under a directory of uid 1000", [&] { return "#!" + (home / "elf").native(); },
       bad(home / "elf", "is reached through " + quoted_path(home) +
                             ", which is owned by uid 1000, not by root")},
      {"missing where others can put it", [&] { return "#!" + (open / "none").native(); },
       bad(open / "none", writable_open)},
      {"a relative path", [] { return std::string("#!python3\n"); },
       "its interpreter \"python3\" is not an absolute path"},
      {"a link to a stranger's file", [&] { return "#!" + t.link("bad-link", stranger).native(); },
       bad(t / "bad-link",
           "resolves to " + quoted_path(stranger) + ", which is owned by uid 1000, not by root")},
      {"a link into a directory others can write",
       [&] { return "#!" + t.link("into-open", open / "elf").native(); },
       bad(t / "into-open", writable_open)},
      {"a link in a directory others can write, to a good file",
       [&] { return "#!" + t.link("open/to-good", elf).native(); },
       bad(open / "to-good", writable_open)},
      {"a relative link that climbs into a directory others can write",
       [&] { return "#!" + t.link("bin/climb", "../open/elf").native(); },
       bad(t / "bin/climb", writable_open)},
      // What a process holds open, which the link's text need not name.
      {"a link of /proc", [] { return std::string("#!/dev/fd/0\n"); },
       bad("/dev/fd/0", "is reached through \"/proc/self\", a link of /proc, which is not judged")},
      {"a data file", [&] { return "#!" + t.file("bin/data", "key=value\n").native(); },
       bad(t / "bin/data", "is not a program")},
      {"a directory", [&] { return "#!" + bin1.native(); }, bad(bin1, "is not a regular file")},
      {"a script whose interpreter is a stranger's",
       [&] { return "#!" + t.script("bin/s", stranger.native()).native(); },
       bad(t / "bin/s", "is a script, and " + bad(stranger, "is owned by uid 1000, not by root"))},
      {"six scripts in a row", [&] { return "#!" + scripts[4].native(); },
       [&] {
         std::string expected = "is a script, and the kernel runs no more than 5 in a row";
         for (std::size_t i = 0; i < 4; ++i)
           expected = "is a script, and " + bad(scripts[i], expected);
         return bad(scripts[4], expected);
       }()},
      {"a path cut by the bound", [] { return "#!/" + std::string(300, 'b'); },
       "its interpreter's path runs past the 256 bytes the kernel reads"},
      {"no interpreter", [] { return std::string("#! \n"); },
       "its first line names no interpreter"},

      // env runs what PATH gives it: judged in the PATH the file runs with.
      {"env, NAME found",
       [&] {
         t.elf("path/bin2/tool");
         return "#!/usr/bin/env tool\n";
       },
       "ok"},
      {"env, NAME nowhere", [] { return std::string("#!/usr/bin/env tool\n"); }, "ok"},
      {"env, a file of root's without an execute bit is passed over",
       [&] {
         t.file("path/bin1/tool", "key=value\n", 0644);
         t.elf("path/bin2/tool");
         return "#!/usr/bin/env tool\n";
       },
       "ok"},
      {"env, a stranger's file without an execute bit",
       [&] {
         t.file("path/bin1/tool", "key=value\n", 0644, 1000);
         t.elf("path/bin2/tool");
         return "#!/usr/bin/env tool\n";
       },
       from_path(bin1 / "tool", "is owned by uid 1000, not by root")},
      {"env, NAME a stranger's",
       [&] {
         t.elf("path/bin2/tool", 0755, 1000);
         return "#!/usr/bin/env tool\n";
       },
       from_path(bin2 / "tool", "is owned by uid 1000, not by root")},
      {"env, an earlier entry that others can write in",
       [&] {
         t.dir("path/bin1", 0777);
         t.elf("path/bin2/tool");
         return "#!/usr/bin/env tool\n";
       },
       from_path(bin1 / "tool", "is reached through " + quoted_path(bin1) +
                                    ", which is writable by group or others (mode 0777)")},
      {"env, NAME a script whose interpreter is a stranger's",
       [&] {
         t.script("path/bin2/tool", stranger.native());
         return "#!/usr/bin/env tool\n";
       },
       from_path(bin2 / "tool",
                 "is a script, and " + bad(stranger, "is owned by uid 1000, not by root"))},
      {"env, by a link of another name",
       [&] {
         t.elf("path/bin2/tool", 0755, 1000);
         return "#!" + t.link("bin/runner", env).native() + " tool\n";
       },
       interpreter_refusal(t / "bin/runner", "runs \"tool\" from PATH, where " +
                                                 quoted_path(bin2 / "tool") +
                                                 " is owned by uid 1000, not by root")},
      {"env, a command by its path", [&] { return "#!/usr/bin/env " + stranger.native() + "\n"; },
       interpreter_refusal(env, "runs " + quoted_path(stranger) + ", which " +
                                    "is owned by uid 1000, not by root")},
      {"env -S", [] { return std::string("#!/usr/bin/env -S tool -x\n"); },
       interpreter_refusal(env, "is given the option \"-S tool -x\", which is not judged")},
      {"env with an assignment", [] { return std::string("#!/usr/bin/env A=1 tool\n"); },
       interpreter_refusal(env, "is given the assignment \"A=1 tool\", which is not judged")},
      {"env with no command", [] { return std::string("#!/usr/bin/env\n"); },
       interpreter_refusal(env, "is given no command")},
  };
  for (const auto& c : cases) {
    fs::remove_all(t / "path/bin1");
    fs::remove_all(t / "path/bin2");
    t.dir("path/bin1");
    t.dir("path/bin2");
    EXPECT_EQ(judged(c.line(), path), c.expected) << c.name;
  }

  // An empty entry is the working directory, wherever that is; one after the file is not
  // reached.
  t.elf("path/bin2/tool");
  EXPECT_EQ(judged("#!/usr/bin/env tool\n", ":" + bin2.native()),
            interpreter_refusal(env,
                                "runs \"tool\" from PATH, whose entry \"\" is not an "
                                "absolute path"));
  EXPECT_EQ(judged("#!/usr/bin/env tool\n", bin2.native() + "::relative"), "ok");
  // Files that are not scripts have no interpreter to judge.
  EXPECT_EQ(judged(ELF_START, path), "ok");
}

// The start-up promotes no file whose interpreter an update would refuse.
TEST_F(UpdateSourceTest, StartUpPromotionsJudgeTheInterpreter) {
  const auto refusal = interpreter_refusal(stranger_, "is owned by uid 1000, not by root");
  for (const bool restore : {false, true}) {
    const auto& file = restore ? paths_.old : paths_.new_;
    fs::remove(paths_.current);
    write_file(file, "#!" + stranger_.native() + "\n", fs::perms(0755));
    const auto before = layout();
    log::Capture capture;
    EXPECT_EQ(describe(restore ? emergency_restore(paths_) : complete_interrupted_upgrade(paths_)),
              "refused: " + refusal)
        << restore;
    EXPECT_EQ(layout(), before) << restore;
    EXPECT_TRUE(capture.events().empty()) << restore;
    fs::remove(file);
  }
}

}  // namespace
}  // namespace tessarine
