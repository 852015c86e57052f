/*
 * Pins the text-level behaviour of the Core's command line: how arguments become a mode and a
 * console flag, which argument is rejected as bad UTF-8, and the exact wording of the version,
 * startup, usage and error output. The functions under test get plain vectors, strings and Error
 * values, so no process is started. Expected results are literals compared byte for byte, so a
 * change of wording, spacing or version has to be made here too.
 */
#include "main/cli.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessarine {
namespace {

// The mode is whatever follows the first "-m", unchecked, and the console flag comes from an exact
// "--stdout" at any position or from the mode "debug". One argument can count for both: "-m
// --stdout" gives the mode "--stdout" and sets the flag. A later "-m debug" after "-m svc" changes
// neither.
TEST(ScanCommandLine, ModeAndConsoleFlag) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Empty when "-m" is absent, comes last or has an empty value, so the mode alone cannot tell
    // these apart.
    std::string mode;
    bool console;
  };
  const std::vector<Case> cases = {
      {"no arguments at all", {}, "", false},
      {"program path only", {"tessarine-core"}, "", false},
      {"svc", {"tessarine-core", "-m", "svc"}, "svc", false},
      {"debug forces the console flag", {"tessarine-core", "-m", "debug"}, "debug", true},
      {"version", {"tessarine-core", "-m", "version"}, "version", false},
      {"-m last has no value", {"tessarine-core", "-m"}, "", false},
      {"-m with an empty value", {"tessarine-core", "-m", ""}, "", false},
      {"case-sensitive Debug", {"tessarine-core", "-m", "Debug"}, "Debug", false},
      {"case-sensitive SVC", {"tessarine-core", "-m", "SVC"}, "SVC", false},
      {"first -m wins", {"tessarine-core", "-m", "svc", "-m", "debug"}, "svc", false},
      {"-mdebug is not an option", {"tessarine-core", "-mdebug"}, "", false},
      {"--stdout before the mode", {"tessarine-core", "--stdout", "-m", "svc"}, "svc", true},
      {"--stdout after the mode", {"tessarine-core", "-m", "svc", "--stdout"}, "svc", true},
      {"--stdout with install", {"tessarine-core", "-m", "install", "--stdout"}, "install", true},
      {"--stdout alone", {"tessarine-core", "--stdout"}, "", true},
      {"--stdout as the mode value", {"tessarine-core", "-m", "--stdout"}, "--stdout", true},
      {"-m as the mode value", {"tessarine-core", "-m", "-m", "svc"}, "-m", false},
      {"--STDOUT is not the flag", {"tessarine-core", "--STDOUT", "-m", "svc"}, "svc", false},
      {"--stdout=1 is not the flag", {"tessarine-core", "--stdout=1", "-m", "svc"}, "svc", false},
      {"program path counts for --stdout", {"--stdout", "-m", "svc"}, "svc", true},
      {"program path can be -m", {"-m", "install"}, "install", false},
      {"extra argument ignored", {"tessarine-core", "-m", "svc", "--verbose"}, "svc", false},
      {"debug after another mode", {"tessarine-core", "-m", "svc", "-m", "debug"}, "svc", false},
      {"value with spaces", {"tessarine-core", "-m", " svc"}, " svc", false},
  };
  for (const auto& c : cases) {
    const CommandLine line = scan_command_line(c.args);
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed name
    // tells which row it was.
    EXPECT_EQ(line.mode, c.mode) << c.name;
    EXPECT_EQ(line.console, c.console) << c.name;
  }
}

TEST(FirstInvalidArgument, FindsTheFirstArgumentThatIsNotUtf8) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Index from 0, with the program path as 0, or -1 when every argument is valid.
    int expected;
  };
  // The accented literal is split because a hex escape takes in every hex digit after it, and the
  // "b" of "bug" would be one. The overlong pair C0 AF would decode to "/", and ED A0 80 to the
  // surrogate U+D800; both are well-shaped sequences that UTF-8 forbids.
  const std::vector<Case> cases = {
      {"all ASCII", {"tessarine-core", "-m", "svc"}, -1},
      {"multi-byte UTF-8",
       {"tessarine-core", "-m",
        "d\xc3\xa9"
        "bug \xe2\x80\x94"},
       -1},
      {"empty argument", {"tessarine-core", ""}, -1},
      {"lone continuation byte", {"tessarine-core", "-m", "\x80"}, 2},
      {"truncated sequence", {"tessarine-core", "\xc3"}, 1},
      {"invalid byte in program path", {"/opt/\xff/tessarine-core", "-m", "\xfe"}, 0},
      {"overlong encoding", {"tessarine-core", "-m", "\xc0\xaf"}, 2},
      {"surrogate", {"tessarine-core", "\xed\xa0\x80"}, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(first_invalid_argument(c.args), c.expected) << c.name;
}

TEST(FixedTexts, VersionAndStartupLines) {
  EXPECT_EQ(version_line(), "tessarine-core v2.2.16 (0a6938b, built 1774253798)\n");
  EXPECT_EQ(startup_message("svc"), "[CORE] tessarine-core v2.2.16 starting (mode=svc)");
  // The empty mode a scan without a "-m" value yields is shown as "unspecified"; an unknown one
  // such as "Debug" is echoed unchanged.
  EXPECT_EQ(startup_message(""), "[CORE] tessarine-core v2.2.16 starting (mode=unspecified)");
  EXPECT_EQ(startup_message("Debug"), "[CORE] tessarine-core v2.2.16 starting (mode=Debug)");
}

TEST(FixedTexts, UsageHasSevenLinesWithAlignedModes) {
  EXPECT_EQ(usage_text(),
            "Usage: tessarine-core -m <mode> [options]\n"
            "Modes:\n"
            "  svc        Run as system service (SCM on Windows / foreground daemon on Unix)\n"
            "  install    Install the system service\n"
            "  uninstall  Uninstall the system service\n"
            "  debug      Run in foreground with verbose logging\n"
            "  version    Print version and exit\n");
  // Carries neither the "Error: " prefix nor a line feed, since error_report adds both.
  EXPECT_EQ(USAGE_FAILURE, "Unknown or missing mode. Use -m <svc|install|uninstall|debug|version>");
}

// A single cause is printed without a number; from two on they are numbered from 0, outermost
// first.
TEST(ErrorReport, MessageAndCauses) {
  struct Case {
    const char* name;
    Error error;
    std::string expected;
  };
  // In the last row wrap("outer") turns the former message "inner" into cause 0 and moves the OS
  // error to cause 1.
  const std::vector<Case> cases = {
      {"no cause", Error(std::string(USAGE_FAILURE)),
       "Error: Unknown or missing mode. Use -m <svc|install|uninstall|debug|version>\n"},
      {"operating-system error", os_error(30), "Error: Read-only file system (os error 30)\n"},
      {"one cause", os_error_cause("failed to bind the socket", 13),
       "Error: failed to bind the socket\n\nCaused by:\n    Permission denied (os error 13)\n"},
      {"two causes", os_error_cause("inner", 2).wrap("outer"),
       "Error: outer\n\nCaused by:\n    0: inner\n    1: No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_report(c.error), c.expected) << c.name;
}

}  // namespace
}  // namespace tessarine
