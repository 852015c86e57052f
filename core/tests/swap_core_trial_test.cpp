// The try of a Core update file: real files run through their descriptor, small shell scripts
// standing in for Cores that answer well, badly or not at all.
#include "swap/core_trial.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>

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
    const char* out;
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
  };
  for (const auto& c : cases)
    EXPECT_EQ(version_of(c.out), c.version) << '"' << c.out << '"';
}

class CoreTrialRun : public ::testing::Test {
 protected:
  // Runs `content` as the file, as the Core would: through a descriptor opened like an update
  // file's, close-on-exec and all.
  Result<std::string> run(const std::string& content, const TrialLimits& limits = {}) {
    write_file(file_, content, fs::perms(0755));
    UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return os_error(errno);
    return try_core_file(fd.get(), limits);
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
      "read -r anything && exit 4\n"  // standard input is empty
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
      {"endless output", script("while :; do echo yyyyyyyyyyyyyyyyyyyyyyyy; done"),
       "more than 4096 bytes of output"},
      {"endless errors", script("while :; do echo yyyyyyyyyyyyyyyyyyyyyyyy >&2; done"),
       "more than 4096 bytes of output"},
      // What the file leaves behind does not hold the try up: its exit ends it, and its group
      // goes with it.
      {"a child left running", script("sleep 600 & echo '" + std::string(VERSION_LINE) + "'"),
       "ok: tessarine-core v9.9.9"},
  };
  for (const auto& c : cases) {
    const auto result = run(c.content);
    EXPECT_EQ(result ? "ok: " + *result : result.error().message(), c.expected) << c.name;
  }
}

TEST_F(CoreTrialRun, AFileThatDoesNotAnswerInTimeIsKilledWithItsGroup) {
  const auto pid_file = temp_.path() / "child.pid";
  TrialLimits limits;
  limits.time_limit = 1000ms;
  const auto result =
      run(script("sleep 600 & echo $! > '" + pid_file.string() + "'; exec sleep 600"), limits);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "no answer within 1 s");
  // The child it started went with it (a zombie at most, until init reaps it).
  const auto pid = std::stoi(read_file(pid_file));
  ASSERT_TRUE(testing_support::wait_until([&] {
    const auto stat = testing_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  }));
}

}  // namespace
}  // namespace tessarine
