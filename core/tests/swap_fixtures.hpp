// The fixtures and helpers the tests of the swap module share: a scratch install directory whose
// name holds a quote (so that every message shows it quoted), the layout of the Command's three
// names and of the Core's own, and a directory on another file system.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "swap/executables.hpp"
#include "swap/self_update.hpp"
#include "test_support.hpp"

// Not in an anonymous namespace: the fixtures are one type in every file of the test.
namespace tessarine::swap_testing {

namespace fs = std::filesystem;
using log::Level;
using testing_support::describe;
using testing_support::in_private_mounts;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

inline fs::perms mode_of(const fs::path& path) {
  return fs::status(path).permissions();
}

inline ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The content of a file that the checks of an update file take for a program: a script for the
// system's shell (an interpreter only root can change), and a tag that names the file in a layout.
inline constexpr std::string_view PROGRAM_LINE = "#!/bin/sh\n";
inline std::string program(std::string_view tag) {
  return std::string(PROGRAM_LINE) + std::string(tag);
}

// "-" for absent, "link" for a dangling link, "dir" for a directory, else the content; the
// tag alone for a program().
inline std::string show(const fs::path& path) {
  if (!path_exists(path)) return fs::is_symlink(path) ? "link" : "-";
  if (fs::is_directory(path)) return "dir";
  auto content = read_file(path);
  return content.starts_with(PROGRAM_LINE) ? content.substr(PROGRAM_LINE.size()) : content;
}

// "ok", "refused: {reason}" or the error as describe() shows it.
template <class T>
std::string describe(const Checked<T>& checked) {
  if (checked) return "ok";
  if (const auto* refusal = checked.refusal()) return "refused: " + refusal->reason;
  return describe(*checked.error());
}

class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(base_.empty());
    // A quote in the directory name shows that every message quotes its paths.
    dir_ = base_ / "in\"stall";
    fs::create_directory(dir_);
    paths_ = CommandPaths::make(dir_);
  }

  // A directory on another file system than dir_.
  fs::path other_file_system() {
    if (!shm_) shm_.emplace("swap_test", "/dev/shm");
    struct stat a {
    }, b{};
    ::stat(shm_->path().c_str(), &a);
    ::stat(dir_.c_str(), &b);
    EXPECT_NE(a.st_dev, b.st_dev) << "/dev/shm and the temporary directory share a device";
    return shm_->path();
  }

  std::string layout() const {
    return "current=" + show(paths_.current) + " old=" + show(paths_.old) +
           " new=" + show(paths_.new_);
  }

  // The quoted form of a name in dir_, spelled out.
  std::string q(std::string_view name) const {
    return "\"" + base_.string() + "/in\\\"stall/" + std::string(name) + "\"";
  }

  TempDir temp_{"swap_test"};
  const fs::path base_ = temp_.path();
  fs::path dir_;
  std::optional<TempDir> shm_;  // made by the first test that asks for it
  CommandPaths paths_;
};

class SelfUpdateTest : public SwapTest {
 protected:
  void SetUp() override {
    SwapTest::SetUp();
    current_ = dir_ / "tessarine-core";
    old_ = dir_ / "tessarine-core.old";
    staged_ = dir_ / "staged";
    options_.install_dir = [this] { return dir_; };
    options_.exit = [this](int status) { exits_.push_back(status); };
    // The files of these tests are text, not Cores: the try has tests of its own.
    options_.try_file = [](int) {
      return Result<std::string>(std::string("tessarine-core v9.9.9"));
    };
  }

  std::string core_layout() const {
    return "current=" + show(current_) + " old=" + show(old_) + " staged=" + show(staged_);
  }

  fs::path current_, old_, staged_;
  SelfUpdateOptions options_;
  std::vector<int> exits_;
};

}  // namespace tessarine::swap_testing
