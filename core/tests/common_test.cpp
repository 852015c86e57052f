// The shared helpers: error values, the quoted path form, UTF-8 handling, JSON strings and
// child processes.
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/quoted_path.hpp"
#include "common/result.hpp"
#include "common/spawn.hpp"

namespace tessarine {
namespace {

TEST(ErrorValue, OsErrorTextAndCauseChain) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error(13).message(), "Permission denied (os error 13)");
  const auto e = os_error_cause("failed to back up current command binary", 18);
  EXPECT_EQ(e.message(), "failed to back up current command binary");
  EXPECT_EQ(e.causes(), std::vector<std::string>{"Invalid cross-device link (os error 18)"});
  const auto outer = e.wrap("failed to increment epoch");
  EXPECT_EQ(outer.message(), "failed to increment epoch");
  EXPECT_EQ(outer.causes(), (std::vector<std::string>{"failed to back up current command binary",
                                                      "Invalid cross-device link (os error 18)"}));
}

TEST(QuotedPath, EscapesLikeTheLogMessagesShowThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/x/tessarine-command", R"("/opt/x/tessarine-command")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("t\tn\nr\rz\0", 8), R"("t\tn\nr\rz\0")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x86\x92", "\"caf\xc3\xa9 \xe2\x86\x92\""},  // non-ASCII as it is
      {"zw\xe2\x80\x8b", R"("zw\u{200b}")"},
      {"bad\xff\xfe", R"("bad\xFF\xFE")"},
      {"cut\xe2\x86", R"("cut\xE2\x86")"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(quoted_path(in), out) << out;
}

TEST(Utf8, ValidityLossyAndTrimming) {
  EXPECT_TRUE(is_valid_utf8("plain \xe2\x80\x94 text"));
  for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x86"})
    EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(bad);
  // One replacement for the longest prefix that could have begun a sequence.
  EXPECT_EQ(to_utf8_lossy("a\xe2\x86z"), "a\xef\xbf\xbdz");
  EXPECT_EQ(to_utf8_lossy("a\xff\xfez"), "a\xef\xbf\xbd\xef\xbf\xbdz");
  EXPECT_EQ(trim_unicode(" \t\r\n\xc2\xa0x y\xe3\x80\x80\n"), "x y");
  EXPECT_EQ(trim_unicode("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not space
  EXPECT_EQ(trim_unicode("   "), "");
}

TEST(JsonText, EscapesExactlyAndStaysValid) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f\xe2\x80\x94", "\"\x7f\xe2\x80\x94\""},
      {"x\xff", "\"x\xef\xbf\xbd\""},
  };
  for (const auto& [in, out] : cases) {
    std::string s;
    append_json_string(s, in);
    EXPECT_EQ(s, out);
    EXPECT_FALSE(nlohmann::json::parse(s, nullptr, false).is_discarded()) << s;
  }
}

TEST(Spawn, CapturesOutputAndReportsFailures) {
  auto run = run_capture("sh", {"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->out, "out\n");
  EXPECT_TRUE(WIFEXITED(run->status));
  EXPECT_EQ(WEXITSTATUS(run->status), 3);

  // SIGPIPE is back to its default in the child although the parent ignores it.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  auto ignored = run_capture("grep", {"grep", "SigIgn", "/proc/self/status"});
  ::signal(SIGPIPE, previous);
  ASSERT_TRUE(ignored.ok());
  const auto mask = std::stoull(ignored->out.substr(ignored->out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << ignored->out;

  auto missing = run_capture("no-such-program-anywhere", {"no-such-program-anywhere"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  SpawnOptions group;
  group.new_process_group = true;
  auto pid = spawn_process("/bin/sh", {"sh", "-c", "[ $(ps -o pgid= $$) -eq $$ ]"}, group);
  ASSERT_TRUE(pid.ok());
  auto status = wait_child(*pid);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "the child leads its own process group";
}

}  // namespace
}  // namespace tessarine
