// The try of a Core update file: real files run through their descriptor, small shell scripts
// standing in for Cores that answer well, badly or not at all.
#include "swap/core_trial.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "swap_fixtures.hpp"
#include "test_support.hpp"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using namespace swap_testing;
using namespace std::chrono_literals;

constexpr const char* VERSION_LINE = "tessarine-core v9.9.9 (abc1234, built 1700000000)";

std::string script(const std::string& body) {
  return "#!/bin/sh\n" + body + "\n";
}

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(24);
  std::string out(n, '\0');
  for (auto& c : out)
    c = static_cast<char>(gen());
  return out;
}

TEST(CoreTrial, VersionLineOfTheCoresOwnForm) {
  struct Case {
    std::string out;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"tessarine-core v2.2.16 (0a6938b, built 1774253798)\n", "tessarine-core v2.2.16"},
      {"tessarine-core v3.0.0-rc1 (unknown, built 0)\n", "tessarine-core v3.0.0-rc1"},
      {"tessarine-core v2.2.16 (0a6938b, built 1774253798)", std::nullopt},  // no line feed
      {"tessarine-core v2.2.16 (0a6938b, built 1774253798)\nmore\n", std::nullopt},
      {"tessarine-core v2.2.16 (0a6938b, built 17742x3798)\n", std::nullopt},
      {"tessarine-core v (0a6938b, built 1)\n", std::nullopt},
      {"tessarine-core v2 2 (0a6938b, built 1)\n", std::nullopt},
      {"tessarine-core v2.2.16 (, built 1)\n", std::nullopt},
      {"tessarine-core v2.2.16 (0a6938b, built )\n", std::nullopt},
      {"tessarine-command v2.2.16 (0a6938b, built 1)\n", std::nullopt},
      {" tessarine-core v2.2.16 (0a6938b, built 1)\n", std::nullopt},
      {"tessarine-core v2.2.16 (0a6938b, built 1) \n", std::nullopt},
      {"\n", std::nullopt},
      {"", std::nullopt},
      // What goes on into the mark and the log: printable ASCII, 64 characters at most.
      {"tessarine-core v2\x1b[2J (0a6938b, built 1)\n", std::nullopt},
      {"tessarine-core v2.2 (0a6\x7f, built 1)\n", std::nullopt},
      {"tessarine-core v2.2.16\xc3\xa9 (0a6938b, built 1)\n", std::nullopt},
      {"tessarine-core v" + std::string(64, '9') + " (0a6938b, built 1)\n",
       "tessarine-core v" + std::string(64, '9')},
      {"tessarine-core v" + std::string(65, '9') + " (0a6938b, built 1)\n", std::nullopt},
      {"tessarine-core v2 (" + std::string(65, 'a') + ", built 1)\n", std::nullopt},
      {"tessarine-core v2 (0a6938b, built " + std::string(21, '1') + ")\n", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(version_of(c.out), c.version) << '"' << c.out << '"';
}

// How many live processes (zombies aside) have `token` in their command line: a try's leftovers
// are found by a word of their own in it.
std::size_t running_with(const std::string& token) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = testing_support::read_file(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(token) == std::string::npos) continue;
    const auto stat = testing_support::read_file(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z') ++n;
  }
  return n;
}

class CoreTrialRun : public ::testing::Test {
 protected:
  // Runs `content` as the file, as the Core would: through a descriptor opened like an update
  // file's, close-on-exec and all.
  Result<std::string> run(const std::string& content, const TrialLimits& limits = {},
                          fs::perms mode = fs::perms(0755), const Cancel* cancel = nullptr) {
    return run_at(file_, content, limits, mode, cancel);
  }
  Result<std::string> run_at(const fs::path& file, const std::string& content,
                             const TrialLimits& limits, fs::perms mode, const Cancel* cancel) {
    write_file(file, content, mode);
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return os_error(errno);
    return try_core_file(fd.get(), limits, cancel);
  }

  TempDir temp_{"core_trial_test"};
  fs::path file_ = temp_.path() / "core.next";
};

TEST_F(CoreTrialRun, AnswersAndRefusals) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;  // "ok: {version}" or the reason
  };
  const std::string good = script(
      // What the file is given: the two arguments and a fixed environment, no more.
      "[ \"$#\" = 2 ] && [ \"$1\" = -m ] && [ \"$2\" = version ] || exit 2\n"
      "[ \"$PATH\" = /usr/sbin:/usr/bin:/sbin:/bin ] && [ -z \"$HOME\" ] || exit 3\n"
      "read -r anything && exit 4\n"       // standard input is empty
      "[ \"$(pwd -P)\" = / ] || exit 5\n"  // nothing of the Core's working directory
      "echo '" +
      std::string(VERSION_LINE) + "'");
  const Case cases[] = {
      {"a Core's answer", good, "ok: tessarine-core v9.9.9"},
      {"an answer and a warning",
       script("echo careful >&2; echo '" + std::string(VERSION_LINE) + "'"),
       "ok: tessarine-core v9.9.9"},
      {"random bytes", random_bytes(200 * 1024), "Exec format error (os error 8)"},
      {"empty file", "", "Exec format error (os error 8)"},
      {"missing interpreter", "#!/nonexistent/sh\necho\n",
       "No such file or directory (os error 2)"},
      {"exit status", script("echo 'cannot open libc' >&2; echo next >&2; exit 3"),
       "exit status 3: \"cannot open libc\""},
      {"exit status, nothing said", script("exit 127"), "exit status 127"},
      {"signal", script("kill -SEGV $$"), "killed by signal 11 (SIGSEGV)"},
      {"a version line and a failure", script("echo '" + std::string(VERSION_LINE) + "'; exit 1"),
       "exit status 1"},
      {"wrong output", script("echo hello"), "unexpected output \"hello\\n\""},
      {"no output", script("true"), "no version line"},
      {"two lines", script("echo '" + std::string(VERSION_LINE) + "'; echo again"),
       "unexpected output \"" + std::string(VERSION_LINE) + "\\nagain\\n\""},
      // The version goes on into the mark and the log: printable ASCII only, and not long.
      {"a control character in the version",
       script("printf 'tessarine-core v9\\033[2J (abc, built 1)\\n'"),
       "unexpected output \"tessarine-core v9\\u{1b}[2J (abc, built 1)\\n\""},
      {"endless output", script("while :; do echo yyyyyyyyyyyyyyyyyyyyyyyy; done"),
       "more than 4096 bytes of output"},
      {"endless errors", script("while :; do echo yyyyyyyyyyyyyyyyyyyyyyyy >&2; done"),
       "more than 4096 bytes of output"},
      // What the file leaves behind does not hold the try up: its exit ends it, and all it
      // started goes with it (below).
      {"a child left running", script("sleep 601.25 & echo '" + std::string(VERSION_LINE) + "'"),
       "ok: tessarine-core v9.9.9"},
      {"a child that left the group",
       script("setsid sleep 601.5 & echo '" + std::string(VERSION_LINE) + "'"),
       "ok: tessarine-core v9.9.9"},
      {"a daemon of its own session",
       script("(setsid sh -c 'sleep 601.75' &); echo '" + std::string(VERSION_LINE) + "'"),
       "ok: tessarine-core v9.9.9"},
  };
  for (const auto& c : cases) {
    const auto result = run(c.content);
    EXPECT_EQ(result ? "ok: " + *result : result.error().message(), c.expected) << c.name;
  }
  // Gone when the try returned, whatever group or session they had moved to.
  for (const char* left : {"sleep 601.25", "sleep 601.5", "sleep 601.75"})
    EXPECT_EQ(running_with(left), 0u) << left;
}

TEST_F(CoreTrialRun, AFileThatDoesNotAnswerInTimeIsKilledWithAllItStarted) {
  TrialLimits limits;
  limits.time_limit = 1000ms;
  const auto result = run(script("sleep 602.25 & setsid sleep 602.5 & exec sleep 602.75"), limits);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "no answer within 1 s");
  for (const char* left : {"sleep 602.25", "sleep 602.5", "sleep 602.75"})
    EXPECT_EQ(running_with(left), 0u) << left;
}

// A stop of the Core cuts the try short at once, the way the time limit would: nothing it
// started is left, and the reason says why.
TEST_F(CoreTrialRun, ACancelEndsTheTryAtOnce) {
  Cancel cancel;
  std::thread stopper([&] {
    testing_support::wait_until([] { return running_with("sleep 603.75") > 0; });
    cancel.cancel();
  });
  const auto result =
      run(script("setsid sleep 603.5 & exec sleep 603.75"), {}, fs::perms(0755), &cancel);
  stopper.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the try was cut short: the Core is stopping");
  for (const char* left : {"sleep 603.5", "sleep 603.75"})
    EXPECT_EQ(running_with(left), 0u) << left;

  // Cancelled before it began, nothing is started at all.
  const auto marker = temp_.path() / "started";
  const auto again = run(script("touch '" + marker.string() + "'"), {}, fs::perms(0644), &cancel);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the try was cut short: the Core is stopping");
  EXPECT_FALSE(fs::exists(marker));
}

// The try runs the file as it is, whatever its mode, and changes nothing of it: a file without
// an execute bit (which the kernel runs for nobody) runs as a copy. The script checks its own
// file's mode while it runs.
TEST_F(CoreTrialRun, AnyModeIsTriedAndLeftAsItWas) {
  struct Case {
    const char* name;
    fs::perms mode;
    std::uint64_t hole;  // zero bytes after the script: a sparse file
  };
  const Case cases[] = {
      {"0755, run as it is", fs::perms(0755), 0},
      {"0700, run as it is", fs::perms(0700), 0},
      {"0644, run as a copy", fs::perms(0644), 0},
      {"0600, run as a copy", fs::perms(0600), 0},
      {"0400, run as a copy", fs::perms(0400), 0},
      {"0600 with a hole of 256 MiB, copied without it", fs::perms(0600), 256ull << 20},
  };
  for (const auto& c : cases) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(c.mode));
    const std::string content =
        script("[ \"$(stat -c %a '" + file_.string() + "')\" = " + octal + " ] || exit 6\necho '" +
               std::string(VERSION_LINE) + "'\nexit 0");
    write_file(file_, content, c.mode);
    if (c.hole > 0) fs::resize_file(file_, content.size() + c.hole);
    UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(fd) << c.name;
    const auto result = try_core_file(fd.get());
    EXPECT_EQ(result ? "ok: " + *result : result.error().message(), "ok: tessarine-core v9.9.9")
        << c.name;
    EXPECT_EQ(fs::status(file_).permissions(), c.mode) << c.name;
    fs::remove(file_);
  }

  // Only so much is copied into memory to be tried.
  TrialLimits limits;
  limits.copy_limit = 16;
  const auto large = run(script("exit 0"), limits, fs::perms(0644));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(),
            "it is not executable, and at 17 bytes too large to be tried as a copy (at most 16)");
}

// A file on a noexec mount is refused as its exec would be, copied or not.
TEST_F(CoreTrialRun, AFileOnANoexecMountDoesNotRun) {
  const auto said = testing_support::in_private_mounts([&] {
    const auto dir = temp_.path() / "noexec";
    fs::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      return "cannot mount: " + os_error_text(errno);
    std::string out;
    for (const auto mode : {fs::perms(0755), fs::perms(0644)}) {
      const auto result = run_at(
          dir / "core.next", script("echo '" + std::string(VERSION_LINE) + "'"), {}, mode, nullptr);
      out += (result ? "ok: " + *result : result.error().message()) + "\n";
    }
    return out;
  });
  EXPECT_EQ(said, "Permission denied (os error 13)\nPermission denied (os error 13)\n");
}

}  // namespace
}  // namespace tessarine
