// The run modes end to end: the real binary in a private namespace, its exit status, its
// standard streams, the log files and the unit file.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The whole standard output of version mode, newline included. The version number stands in
// startup() too, so a release has to change both.
const std::string VERSION_LINE = "tessarine-core v2.2.16 (0a6938b, built 1774253798)\n";
// Seven lines that go to standard error together with USAGE_ERROR, whatever --stdout says.
const std::string USAGE =
    "Usage: tessarine-core -m <mode> [options]\n"
    "Modes:\n"
    "  svc        Run as system service (SCM on Windows / foreground daemon on Unix)\n"
    "  install    Install the system service\n"
    "  uninstall  Uninstall the system service\n"
    "  debug      Run in foreground with verbose logging\n"
    "  version    Print version and exit\n";
// Follows USAGE without a blank line between them; the usage test joins the two and compares them
// as one block at the end of standard error.
const std::string USAGE_ERROR =
    "Error: Unknown or missing mode. Use -m <svc|install|uninstall|debug|version>\n";
// What install prints on success. With --stdout the log's text copy comes before it on the same
// stream, so the overwrite test uses this string's size to find where one ends and the other
// begins.
const std::string INSTALLED =
    "Service unit installed at /etc/systemd/system/tessarine-core.service\n"
    "Enable and start with:\n"
    "  sudo systemctl daemon-reload\n"
    "  sudo systemctl enable --now tessarine-core\n";
// Checks the shape and not the ranges: month 99 would match. The fraction has exactly six digits
// and the zone is a literal Z, which gives every match the same width.
const std::regex TIMESTAMP(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z)");
// 10 for the date, 1 for the T, 8 for the time, 1 for the dot, 6 for the fraction and 1 for the Z.
// is_text_line() cuts the line at this offset, so it has to change along with TIMESTAMP.
constexpr std::size_t TIMESTAMP_SIZE = 27;  // 2026-03-23T08:16:38.123456Z

// The message alone, without timestamp, level or target, so that the same string serves both the
// JSON log lines and, through is_text_line(), the text copy. For a missing or empty mode the
// caller passes "unspecified".
std::string startup(const std::string& mode) {
  return "[CORE] tessarine-core v2.2.16 starting (mode=" + mode + ")";
}

// The complete unit file, compared byte for byte with what install wrote, so any change to the
// Core's template has to be repeated here.
std::string unit_for(const std::string& executable) {
  return "[Unit]\n"
         "Description=Tessarine Command Supervisor Service\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         executable +
         " -m svc\n"
         "Restart=always\n"
         "RestartSec=5\n"
         "StandardOutput=journal\n"
         "StandardError=journal\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// True when `text` is exactly the colourless text copy of one INFO line of `target`.
testing::AssertionResult is_text_line(const std::string& text, std::string_view target,
                                      const std::string& message) {
  // Two spaces stand before INFO: one separates it from the timestamp and one pads the level to
  // five columns, the width of ERROR.
  const std::string rest = "  INFO " + std::string(target) + ": " + message + "\n";
  // The size comparison has to come first: with a shorter text the last substr() would start past
  // the end and throw. Being exact, it also rules out a second line or colour codes after the
  // expected text.
  if (text.size() == TIMESTAMP_SIZE + rest.size() &&
      std::regex_match(text.substr(0, TIMESTAMP_SIZE), TIMESTAMP) &&
      text.substr(TIMESTAMP_SIZE) == rest)
    return testing::AssertionSuccess();
  // PrintToString quotes the text and escapes control characters, so a stray colour code or
  // newline shows up in the failure message.
  return testing::AssertionFailure()
         << "not the text line \"<timestamp>" << rest << "\": " << testing::PrintToString(text);
}

// The log lines written since `before` lines were there.
std::vector<std::string> messages_since(std::size_t before) {
  // A copy of all messages so far; the callers take their count before a run and pass it in here.
  // With 5 messages and `before` 3, the last 2 come back.
  auto all = e2e::log_messages();
  // Clamped to the size, so a log that holds fewer lines than before gives an empty vector instead
  // of an iterator past the end.
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()};
}

// Takes the YYYY-MM-DD head of a timestamp: "2026-03-23T08:16:38.123456Z" gives "2026-03-23", the
// date in the name of the day's log file.
std::string utc_date_of(const std::string& timestamp) {
  return timestamp.substr(0, 10);
}

// ---- version ----------------------------------------------------------------------------------

TEST(VersionMode, PrintsTheLineOnlyAndOpensTheLogFileWithoutAStartupLine) {
  e2e::in_namespace([] {
    // A bare /var/log, so that the Core has to create its log directory itself.
    ASSERT_EQ(e2e::mount_tmpfs("/var/log"), "");
    // Without this precondition the later check that the directory exists would not show that the
    // Core created it.
    ASSERT_FALSE(fs::exists(e2e::LOG_DIR));
    e2e::install(false);
    // Further arguments after the mode change nothing, --stdout does not add a text copy to the
    // version line, and of two -m options the first one counts.
    const std::vector<std::vector<std::string>> cases = {
        {"-m", "version"},
        {"-m", "version", "--verbose"},
        {"--stdout", "-m", "version"},
        {"-m", "version", "-m", "install"},
    };
    // The runs share one log directory, so the checks after the loop speak for all four of them
    // together.
    for (const auto& args : cases) {
      const auto run = e2e::run_core(args);
      const auto name = testing::PrintToString(args);
      EXPECT_EQ(run.code(), 0) << name;
      EXPECT_EQ(run.out, VERSION_LINE) << name;
      EXPECT_EQ(run.err, "") << name;
    }
    EXPECT_FALSE(fs::exists(e2e::UNIT_FILE)) << "the first -m decides: version, not install";
    EXPECT_TRUE(fs::is_directory(e2e::LOG_DIR));
    const auto files = e2e::log_files();
    ASSERT_FALSE(files.empty()) << "the day's log file is opened in version mode too";
    // Each name is checked instead of expecting a single file, as runs on both sides of midnight
    // UTC leave two.
    for (const auto& file : files)
      EXPECT_TRUE(std::regex_match(file.filename().string(),
                                   std::regex(R"(core\.[0-9]{4}-[0-9]{2}-[0-9]{2}\.log)")))
          << file;
    EXPECT_EQ(e2e::log_lines(), std::vector<std::string>{}) << "no start-up line in version mode";
  });
}

// ---- usage failure and the console flag -------------------------------------------------------

TEST(UsageFailure, SevenLinesThenTheErrorAndTheStartupLineInTheLog) {
  struct Case {
    std::vector<std::string> args;
    std::string mode_text;  // as the start-up line shows it
    bool console;           // the text copy goes to stdout
  };
  // A bare -m and an empty value both read as "unspecified". Mode names are case-sensitive and
  // need to match in full, a value glued to the option as in "-mdebug" is not taken as a mode, and
  // --stdout works on either side of -m.
  const std::vector<Case> cases = {
      {{}, "unspecified", false},
      {{"-m"}, "unspecified", false},
      {{"-m", ""}, "unspecified", false},
      {{"-m", "Debug"}, "Debug", false},
      {{"-m", "SVC"}, "SVC", false},
      {{"-mdebug"}, "unspecified", false},
      {{"--verbose", "-m", "versions"}, "versions", false},
      {{"-m", "Bogus", "--stdout"}, "Bogus", true},
      {{"--stdout", "-m", "Bogus"}, "Bogus", true},
      {{"--stdout"}, "unspecified", true},
  };
  e2e::in_namespace([&] {
    e2e::install(false);
    for (const auto& c : cases) {
      const auto name = testing::PrintToString(c.args);
      // The cases write to the same log, so the count taken here is what separates this run's
      // messages from those of the earlier ones.
      const std::size_t before = e2e::log_messages().size();
      // is_text_line() expects plain text, hence NO_COLOR.
      const auto run = e2e::run_core(c.args, {"NO_COLOR=1"});
      EXPECT_EQ(run.code(), 1) << name;

      // Without --stdout, standard error holds the text copy followed by this block, so it is
      // split from the end. The size assertion keeps the unsigned subtraction below from wrapping
      // when the output is too short.
      const std::string tail = USAGE + USAGE_ERROR;
      ASSERT_GE(run.err.size(), tail.size()) << name << ": " << run.err;
      EXPECT_EQ(run.err.substr(run.err.size() - tail.size()), tail) << name;
      // With --stdout the text copy is all there is on standard output; otherwise it is whatever
      // precedes the usage block on standard error.
      const std::string text_copy =
          c.console ? run.out : run.err.substr(0, run.err.size() - tail.size());
      EXPECT_TRUE(is_text_line(text_copy, "tessarine_core", startup(c.mode_text))) << name;
      // The stream that does not carry the text copy is compared whole, which shows that the copy
      // goes to one stream and not to both.
      if (c.console) {
        EXPECT_EQ(run.err, tail) << name;
      } else {
        EXPECT_EQ(run.out, "") << name;
      }

      // Exactly one message per run: the usage error itself is not logged.
      EXPECT_EQ(messages_since(before), std::vector<std::string>{startup(c.mode_text)}) << name;
    }
  });
}

// ---- the log file line -----------------------------------------------------------------------

TEST(LogFile, EachLineIsCompactJsonWithFourKeysInOrder) {
  e2e::in_namespace([] {
    e2e::install(false);
    // A mode text with a quotation mark, a backslash, an em dash and a non-ASCII letter.
    const std::string odd_mode = "q\"b\\s \xE2\x80\x94 \xC3\xA9";
    // The empty mode covers the "unspecified" substitute and the odd one covers escaping. The odd
    // one runs last, and the check after the loop on the last line of the log depends on that.
    for (const std::string& mode : {std::string(""), odd_mode}) {
      // Counted before the run so that exactly one new line can be demanded and lines.back() is
      // known to be this run's.
      const std::size_t before = e2e::log_lines().size();
      EXPECT_EQ(e2e::run_core({"-m", mode}).code(), 1);
      const auto lines = e2e::log_lines();
      ASSERT_EQ(lines.size(), before + 1);
      const std::string& line = lines.back();

      // ordered_json keeps the keys as they stand in the text, whereas plain nlohmann::json would
      // sort them and make the order check below meaningless. With the last argument false, bad
      // input gives a discarded value instead of an exception.
      const auto json = nlohmann::ordered_json::parse(line, nullptr, false);
      ASSERT_FALSE(json.is_discarded()) << line;
      ASSERT_TRUE(json.is_object()) << line;
      std::vector<std::string> keys;
      for (const auto& item : json.items())
        keys.push_back(item.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
      ASSERT_TRUE(json["timestamp"].is_string()) << line;
      const auto timestamp = json["timestamp"].get<std::string>();
      EXPECT_TRUE(std::regex_match(timestamp, TIMESTAMP)) << timestamp;
      EXPECT_EQ(json["level"], "INFO");
      EXPECT_EQ(json["target"], "tessarine_core");
      ASSERT_TRUE(json["fields"].is_object()) << line;
      EXPECT_EQ(json["fields"].size(), 1u) << line;
      EXPECT_EQ(json["fields"]["message"], startup(mode.empty() ? "unspecified" : mode));
      // Compact, and non-ASCII written as plain UTF-8: the line is the library's own dump.
      EXPECT_EQ(line, json.dump());
      // The file carries the date of the line.
      const auto files = e2e::log_files();
      ASSERT_FALSE(files.empty());
      EXPECT_EQ(files.back().filename().string(), "core." + utc_date_of(timestamp) + ".log");
    }
    const auto lines = e2e::log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("q\\\"b\\\\s \xE2\x80\x94 \xC3\xA9"), std::string::npos)
        << lines.back();
  });
}

// ---- install ----------------------------------------------------------------------------------

TEST(InstallMode, WritesTheUnitForTheResolvedExecutableAndPrintsFourLines) {
  e2e::in_namespace([] {
    ::umask(022);
    // Two installations side by side: one in the default directory, which the expected paths show
    // as /run/e2e/inst, and one in a directory with a space in its name.
    const auto plain = e2e::install(false);
    const auto spaced = e2e::install(false, "", "/run/e2e/with space");
    fs::create_directories("/run/e2e/links");
    fs::create_symlink(plain.core(), "/run/e2e/links/tessarine-core");

    // `invoked` is the path the binary is started by, and `executable` the path the unit has to
    // name. They differ when a link is involved.
    struct Case {
      const char* name;
      fs::path invoked;
      std::string executable;  // as ExecStart shows it
    };
    // Started through the link, the Core still writes the path of the real file, so the unit does
    // not depend on the link staying in place.
    const std::vector<Case> cases = {
        {"from the install directory", plain.core(), "/run/e2e/inst/tessarine-core"},
        {"through a symbolic link", "/run/e2e/links/tessarine-core",
         "/run/e2e/inst/tessarine-core"},
        {"from a path with a space", spaced.core(), "/run/e2e/with space/tessarine-core"},
    };
    for (const auto& c : cases) {
      // The unit of the previous case is removed, or a run that wrote nothing could pass on its
      // leftovers.
      fs::remove(e2e::UNIT_FILE);
      const std::size_t before = e2e::log_messages().size();
      e2e::StartOptions options;
      options.exe = c.invoked;
      const auto run = e2e::run_core({"-m", "install"}, {"NO_COLOR=1"}, 30s, options);
      EXPECT_EQ(run.code(), 0) << c.name << ": " << run.err;
      EXPECT_EQ(run.out, INSTALLED) << c.name;
      EXPECT_TRUE(is_text_line(run.err, "tessarine_core", startup("install"))) << c.name;
      EXPECT_EQ(e2e::read_file(e2e::UNIT_FILE), unit_for(c.executable)) << c.name;
      // The mode is compared as a whole, so an extra write or execute bit fails as well.
      EXPECT_EQ(fs::status(e2e::UNIT_FILE).permissions(), fs::perms(0644)) << c.name;
      EXPECT_EQ(messages_since(before), std::vector<std::string>{startup("install")}) << c.name;
    }
  });
}

// The service manager runs what the unit says as root: whatever mode the file had, it ends up
// 0644, and a link at its name is not written through.
TEST(InstallMode, OverwritesAnExistingUnitWithMode0644) {
  e2e::in_namespace([] {
    e2e::install(false);
    // The old content is much longer than a unit, so an overwrite that did not truncate would
    // leave a tail of x. The mode 0666 shows that the permissions of an existing file are
    // tightened and not kept.
    e2e::write_file(e2e::UNIT_FILE, std::string(4096, 'x'), fs::perms(0666));
    // The first round replaces the oversized file, the second one the unit the Core itself has
    // just written.
    for (int round = 0; round < 2; ++round) {
      const auto run = e2e::run_core({"-m", "install", "--stdout"}, {"NO_COLOR=1"});
      EXPECT_EQ(run.code(), 0) << "round " << round;
      EXPECT_EQ(run.err, "") << "round " << round;
      // Strictly greater: the text copy has to precede the four lines, and the subtractions below
      // must not wrap.
      ASSERT_GT(run.out.size(), INSTALLED.size());
      EXPECT_TRUE(is_text_line(run.out.substr(0, run.out.size() - INSTALLED.size()),
                               "tessarine_core", startup("install")));
      EXPECT_EQ(run.out.substr(run.out.size() - INSTALLED.size()), INSTALLED);
      EXPECT_EQ(e2e::read_file(e2e::UNIT_FILE), unit_for("/run/e2e/inst/tessarine-core"));
      EXPECT_EQ(fs::status(e2e::UNIT_FILE).permissions(), fs::perms(0644));
    }

    // Content and mode both differ from what install would set, so the checks at the end detect a
    // write or a chmod that went through the link.
    const fs::path victim = "/run/e2e/victim";
    e2e::write_file(victim, "precious", fs::perms(0600));
    fs::remove(e2e::UNIT_FILE);
    fs::create_symlink(victim, e2e::UNIT_FILE);
    const auto run = e2e::run_core({"-m", "install"}, {"NO_COLOR=1"});
    EXPECT_EQ(run.code(), 1);
    EXPECT_EQ(run.out, "");
    // Errno 40 is ELOOP, which Linux also returns when an open that must not follow links finds
    // one as the last part of the path. It ends as an ordinary error with status 1, not 101.
    EXPECT_NE(run.err.find("Error: Too many levels of symbolic links (os error 40)\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(e2e::read_file(victim), "precious");
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0600));
  });
}

// The error text comes last on standard error, after the start-up line, and nothing is printed on
// standard output, so no success message precedes a failed write.
TEST(InstallMode, UnwritableUnitDirectoryIsAnErrorWithTheSystemText) {
  struct Case {
    const char* name;
    const char* mount_point;
    bool read_only;  // else an empty tmpfs that hides the unit directory
    std::string error;
  };
  // Errno 30 comes from writing to a read-only mount. Errno 2 arises because the empty tmpfs over
  // /etc/systemd has no "system" directory, which the Core does not create.
  const std::vector<Case> cases = {
      {"read-only unit directory", "/etc/systemd/system", true,
       "Error: Read-only file system (os error 30)\n"},
      {"missing unit directory", "/etc/systemd", false,
       "Error: No such file or directory (os error 2)\n"},
  };
  // Each case gets a namespace of its own, as the mounts of the first would otherwise still be in
  // place for the second.
  for (const auto& c : cases) {
    e2e::in_namespace([&] {
      e2e::install(false);
      if (c.read_only) {
        ASSERT_TRUE(e2e::remount_readonly(c.mount_point));
      } else {
        ASSERT_EQ(e2e::mount_tmpfs(c.mount_point), "");
      }
      const auto run = e2e::run_core({"-m", "install"}, {"NO_COLOR=1"});
      EXPECT_EQ(run.code(), 1) << c.name;
      EXPECT_EQ(run.out, "") << c.name;
      // Guards the unsigned subtractions that split the output into the text copy and the error.
      ASSERT_GE(run.err.size(), c.error.size()) << c.name;
      EXPECT_EQ(run.err.substr(run.err.size() - c.error.size()), c.error) << c.name;
      EXPECT_TRUE(is_text_line(run.err.substr(0, run.err.size() - c.error.size()), "tessarine_core",
                               startup("install")))
          << c.name;
      EXPECT_FALSE(fs::exists(e2e::UNIT_FILE)) << c.name;
    });
  }
}

// ---- uninstall --------------------------------------------------------------------------------

// A systemctl stand-in that records its arguments, whether the unit file exists and a part of
// its environment, prints a line and fails.
const char* FAKE_SYSTEMCTL = R"sh(#!/bin/sh
if [ -e /etc/systemd/system/tessarine-core.service ]; then unit=present; else unit=absent; fi
echo "$* (unit $unit)" >> /run/e2e/systemctl.calls
echo "PATH=$PATH LC_ALL=${LC_ALL-unset} NO_COLOR=${NO_COLOR-unset}" > /run/e2e/systemctl.env
echo "fake systemctl: $*"
exit 5
)sh";

// The host's systemctl, which the Core runs by this path only.
const fs::path SYSTEMCTL = "/usr/bin/systemctl";

// Puts a file with `text` and `mode` in the place of the host's systemctl, in this namespace.
testing::AssertionResult replace_systemctl(const std::string& text, fs::perms mode) {
  // Checked up front, so that a host without systemctl fails with a plain message before anything
  // is put in its place.
  if (!fs::exists(SYSTEMCTL)) return testing::AssertionFailure() << SYSTEMCTL << " is missing";
  fs::create_directories("/run/e2e/bin");
  e2e::write_file("/run/e2e/bin/systemctl", text, mode);
  return e2e::bind_file("/run/e2e/bin/systemctl", SYSTEMCTL);
}

TEST(UninstallMode, DisablesDeletesReloadsInThisOrderAndIgnoresFailures) {
  e2e::in_namespace([] {
    e2e::install(false);
    // The script exits with 5, so both calls fail and the status 0 expected below shows that
    // uninstall carries on regardless.
    ASSERT_TRUE(replace_systemctl(FAKE_SYSTEMCTL, fs::perms(0755)));
    // Neither PATH nor a systemctl found through it chooses what runs.
    fs::create_directories("/run/e2e/path");
    // A decoy: were it run, its different wording would show up in the exact comparison of
    // standard output.
    e2e::write_file("/run/e2e/path/systemctl", "#!/bin/sh\necho \"systemctl on PATH: $*\"\n",
                    fs::perms(0755));
    // Both variables are also there to be kept from systemctl: the environment recorded below has
    // a fixed PATH and no NO_COLOR.
    const std::vector<std::string> env = {"PATH=/run/e2e/path", "NO_COLOR=1"};

    e2e::write_file(e2e::UNIT_FILE, unit_for("/run/e2e/inst/tessarine-core"));
    auto run = e2e::run_core({"-m", "uninstall"}, env);
    EXPECT_EQ(run.code(), 0) << run.err;
    // The output of systemctl and the Core's own last line share one stream, so this also fixes
    // their order.
    EXPECT_EQ(run.out,
              "fake systemctl: disable --now tessarine-core\n"
              "fake systemctl: daemon-reload\n"
              "Service uninstalled.\n");
    EXPECT_TRUE(is_text_line(run.err, "tessarine_core", startup("uninstall")));
    // The unit is there for the disable, which reads the unit's [Install] section, and gone by the
    // reload, which makes systemd forget it. The recorded presence proves that the deletion falls
    // between the two calls.
    EXPECT_EQ(e2e::read_file("/run/e2e/systemctl.calls"),
              "disable --now tessarine-core (unit present)\n"
              "daemon-reload (unit absent)\n");
    // The script overwrites this file on each call while it appends to the calls file, so what is
    // read here comes from the last call, the daemon-reload.
    EXPECT_EQ(e2e::read_file("/run/e2e/systemctl.env"),
              "PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C NO_COLOR=unset\n");
    EXPECT_FALSE(fs::exists(e2e::UNIT_FILE));
    // One message only: the failures of systemctl leave no trace in the log.
    EXPECT_EQ(e2e::log_messages(), std::vector<std::string>{startup("uninstall")});

    // Nothing installed any more: same steps, same end.
    run = e2e::run_core({"-m", "uninstall"}, env);
    EXPECT_EQ(run.code(), 0);
    EXPECT_EQ(run.out,
              "fake systemctl: disable --now tessarine-core\n"
              "fake systemctl: daemon-reload\n"
              "Service uninstalled.\n");
  });
}

TEST(UninstallMode, SucceedsWithoutSystemctlAndWithAnUndeletableUnit) {
  e2e::in_namespace([] {
    e2e::install(false);
    // A systemctl that cannot be run: not executable, even by root.
    ASSERT_TRUE(replace_systemctl(FAKE_SYSTEMCTL, fs::perms(0644)));
    // NO_COLOR is not needed here, as this test does not compare the text copy.
    const std::vector<std::string> no_systemctl = {};

    e2e::write_file(e2e::UNIT_FILE, "unit");
    auto run = e2e::run_core({"-m", "uninstall"}, no_systemctl);
    EXPECT_EQ(run.code(), 0) << run.err;
    EXPECT_EQ(run.out, "Service uninstalled.\n");
    EXPECT_FALSE(fs::exists(e2e::UNIT_FILE));

    // The unit has to be written before the remount, which would refuse the write.
    e2e::write_file(e2e::UNIT_FILE, "unit");
    ASSERT_TRUE(e2e::remount_readonly("/etc/systemd/system"));
    run = e2e::run_core({"-m", "uninstall", "--stdout"}, no_systemctl);
    EXPECT_EQ(run.code(), 0) << run.err;
    EXPECT_EQ(run.err, "");
    // A search instead of an equality, because --stdout puts the text copy on this stream as well.
    EXPECT_NE(run.out.find("Service uninstalled.\n"), std::string::npos) << run.out;
    EXPECT_TRUE(fs::exists(e2e::UNIT_FILE));
  });
}

// ---- fatal start-up failures (exit status 101) ------------------------------------------------

// Only the modes that are done in a moment end with 101 when the log directory cannot be written;
// svc and debug supervise on with the text copy alone (log_storage_test.cpp).
TEST(FatalStartup, UnwritableLogDirectoryEndsTheShortModesWith101) {
  // `spoil` runs inside the case's namespace after the installation, and each of `stderr_parts`
  // has to occur somewhere in standard error, in no particular order.
  struct Case {
    const char* name;
    std::function<void()> spoil;  // before the run
    std::vector<std::string> args;
    std::vector<std::string> stderr_parts;
  };
  const std::string appender = "initializing rolling file appender failed";
  const std::string rofs = "Read-only file system (os error 30)";
  // The ASSERT returns from this lambda only, not from the test, which is why the loop below asks
  // for a fatal failure after calling it.
  const auto read_only = [] { ASSERT_TRUE(e2e::remount_readonly(e2e::LOG_DIR)); };
  // The failure outranks the mode: the run without a mode ends with 101 here instead of 1. When
  // the directory cannot even be created, a warning comes in addition to the final error, and a
  // link is refused although it leads to an existing directory.
  const std::vector<Case> cases = {
      {"version", read_only, {"-m", "version"}, {appender, rofs}},
      {"install", read_only, {"-m", "install"}, {appender, rofs}},
      {"uninstall", read_only, {"-m", "uninstall"}, {appender, rofs}},
      {"no mode", read_only, {}, {appender, rofs}},
      {"log directory cannot be created",
       [] {
         ASSERT_EQ(e2e::mount_tmpfs("/var/log"), "");
         ASSERT_TRUE(e2e::remount_readonly("/var/log"));
       },
       {"-m", "version"},
       {"[WARN] Failed to create log directory /var/log/tessarine: " + rofs + "\n",
        appender + ": /var/log/tessarine: " + rofs}},
      {"a link at the log directory",
       [] {
         ASSERT_EQ(e2e::mount_tmpfs("/var/log"), "");
         fs::create_directories("/run/e2e/elsewhere");
         fs::create_symlink("/run/e2e/elsewhere", e2e::LOG_DIR);
       },
       {"-m", "install"},
       {appender + ": /var/log/tessarine: it is a symbolic link (not followed)"}},
  };
  for (const auto& c : cases) {
    e2e::in_namespace([&] {
      e2e::install(false);
      c.spoil();
      // Without this the Core would run in an environment that was not spoilt, and the checks
      // below would add misleading failures.
      if (testing::Test::HasFatalFailure()) return;
      const auto run = e2e::run_core(c.args);
      EXPECT_EQ(run.code(), 101) << c.name << ": " << run.err;
      EXPECT_EQ(run.out, "") << c.name;
      for (const auto& part : c.stderr_parts)
        EXPECT_NE(run.err.find(part), std::string::npos) << c.name << ": " << run.err;
      // Neither the usage text nor a unit file appears, so the run ends before it acts on its
      // mode.
      EXPECT_EQ(run.err.find("Usage:"), std::string::npos) << c.name;
      EXPECT_FALSE(fs::exists(e2e::UNIT_FILE)) << c.name;
    });
  }
}

TEST(FatalStartup, ArgumentThatIsNotUtf8Ends101BeforeLogging) {
  e2e::in_namespace([] {
    e2e::install(false);
    // 0xFF occurs nowhere in UTF-8, 0xC3 lacks its continuation byte, 0x80 is a continuation byte
    // without a start, and ED A0 80 would encode the surrogate U+D800. The bad argument may follow
    // a valid mode and still ends the run.
    const std::vector<std::vector<std::string>> cases = {
        {"-m", "\xff"},
        {"-m", "version", "\xC3"},
        {"--stdout\x80"},
        {"-m", "install", "\xED\xA0\x80"},
    };
    for (const auto& args : cases) {
      const auto run = e2e::run_core(args);
      const auto name = testing::PrintToString(args);
      EXPECT_EQ(run.code(), 101) << name;
      EXPECT_EQ(run.out, "") << name;
      EXPECT_NE(run.err, "") << name << ": a diagnostic on standard error";
    }
    // Not even an empty log file: the arguments are checked before the log is opened.
    EXPECT_EQ(e2e::log_files(), std::vector<fs::path>{});
    EXPECT_FALSE(fs::exists(e2e::UNIT_FILE));
  });
}

TEST(FatalStartup, FailedWriteOfAFixedTextEnds101) {
  struct Case {
    std::vector<std::string> args;
    e2e::Stream out;
    e2e::Stream err;
    bool diagnostic_visible;  // standard error still works
  };
  using e2e::Stream;
  // The first three modes print their result on standard output and can still report on standard
  // error. The usage text goes to standard error, so when that is broken there is nowhere left for
  // a diagnostic.
  const std::vector<Case> cases = {
      {{"-m", "version"}, Stream::broken_pipe, Stream::capture, true},
      {{"-m", "install"}, Stream::broken_pipe, Stream::capture, true},
      {{"-m", "uninstall"}, Stream::broken_pipe, Stream::capture, true},
      {{"-m", "nonsense"}, Stream::capture, Stream::broken_pipe, false},
  };
  e2e::in_namespace([&] {
    e2e::install(false);
    // With a systemctl that cannot run, the first thing written to the broken standard output is
    // the Core's own text and not a child's.
    ASSERT_TRUE(replace_systemctl(FAKE_SYSTEMCTL, fs::perms(0644)));
    for (const auto& c : cases) {
      const auto name = testing::PrintToString(c.args);
      e2e::StartOptions options;
      options.out = c.out;
      options.err = c.err;
      const auto run = e2e::run_core(c.args, {"PATH=/run/e2e/nowhere"}, 30s, options);
      // By default a write to a broken pipe kills the process with SIGPIPE; an exit status of 101
      // means that the Core got an error from the write and handled it.
      EXPECT_EQ(run.code(), 101) << name << ": " << run.err;
      if (c.diagnostic_visible) {
        EXPECT_NE(run.err, "") << name;
      }
    }
  });
}

TEST(ClosedStandardStreams, AreReopenedOnDevNull) {
  struct Case {
    std::vector<std::string> args;
    bool close_out, close_err;
    int code;
  };
  // The statuses are those of the same runs with open streams: unlike a broken pipe, a closed
  // stream is no failure.
  const std::vector<Case> cases = {
      {{"-m", "version"}, true, false, 0},
      {{"-m", "version"}, true, true, 0},
      {{}, true, true, 1},
      {{"-m", "install"}, true, true, 0},
  };
  e2e::in_namespace([&] {
    e2e::install(false);
    for (const auto& c : cases) {
      const auto name = testing::PrintToString(c.args);
      e2e::StartOptions options;
      // A new descriptor takes the lowest free number. With 0, 1 and 2 all closed, a log file
      // opened first could become standard output or standard error and receive the text meant for
      // them.
      options.close_stdin = true;
      if (c.close_out) options.out = e2e::Stream::closed;
      if (c.close_err) options.err = e2e::Stream::closed;
      const std::size_t before = e2e::log_lines().size();
      const auto run = e2e::run_core(c.args, {}, 30s, options);
      EXPECT_EQ(run.code(), c.code) << name << ": " << run.err;
      // Nothing meant for a standard stream reached the log file in a freed descriptor.
      const auto lines = e2e::log_lines();
      // Text that strayed into the log would not parse as JSON. A version run logs nothing, so for
      // it the loop has no lines to check.
      for (std::size_t i = before; i < lines.size(); ++i) {
        const auto json = nlohmann::json::parse(lines[i], nullptr, false);
        EXPECT_FALSE(json.is_discarded()) << name << ": " << lines[i];
      }
    }
    // Left by the last case, in which all three streams were closed: the unit holds its own text
    // and nothing from them.
    EXPECT_EQ(e2e::read_file(e2e::UNIT_FILE), unit_for("/run/e2e/inst/tessarine-core"));
  });
}

// ---- the long-running modes: console flag and entry line ----------------------------------------

TEST(LongRunningModes, EntryLinesGoToTheConsoleStreamOfTheMode) {
  // `console` true means that the text copy goes to standard output, false to standard error. No
  // --stdout is passed, so the choice is the mode's own.
  struct Case {
    const char* mode;
    bool console;
    std::string_view target;
    const char* entry_line;
  };
  const std::vector<Case> cases = {
      {"debug", true, "tessarine_core", "[CORE] Running in debug mode (foreground)"},
      {"svc", false, "tessarine_core::platform::unix",
       "[CORE] Starting as system service (Unix foreground daemon)"},
  };
  for (const auto& c : cases) {
    e2e::in_namespace([&] {
      e2e::install(true);
      e2e::Core core;
      ASSERT_TRUE(core.start({"-m", c.mode}, {"NO_COLOR=1"}));
      // Signals are armed once the supervisor runs.
      EXPECT_TRUE(core.wait_for_output("[CORE] Supervisor starting"))
          << c.mode << ": " << core.err();
      EXPECT_TRUE(core.signal(SIGTERM));
      const auto status = core.wait_exit(30s);
      ASSERT_TRUE(status.has_value()) << c.mode;
      EXPECT_EQ(e2e::exit_code(*status), 0) << c.mode << ": " << e2e::describe_status(*status);

      const std::string console = c.console ? core.out() : core.err();
      const std::string other = c.console ? core.err() : core.out();
      // Splits the console text and keeps the newline on each piece, as is_text_line() expects it:
      // "a\nb\nc" gives "a\n" and "b\n", and the unfinished "c" is dropped.
      const auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        std::size_t begin = 0, end;
        while ((end = text.find('\n', begin)) != std::string::npos) {
          out.push_back(text.substr(begin, end + 1 - begin));
          begin = end + 1;
        }
        return out;
      }(console);
      // Has to be fatal, since the two checks below index the first two lines.
      ASSERT_GE(lines.size(), 2u) << c.mode << ": " << console;
      EXPECT_TRUE(is_text_line(lines[0], "tessarine_core", startup(c.mode))) << c.mode;
      EXPECT_TRUE(is_text_line(lines[1], c.target, c.entry_line)) << c.mode;
      // Searched for the Core's prefix only, so other output on this stream does not fail the
      // test.
      EXPECT_EQ(other.find("[CORE]"), std::string::npos) << c.mode << ": " << other;
      EXPECT_TRUE(e2e::wait_for_log(c.entry_line)) << c.mode;
    });
  }
}

// A stop by signal abandons the run where it waits: that is how the Core is meant to stop, so
// neither the day file nor the text copy may show a WARN or ERROR line for it.
TEST(LongRunningModes, AStopBySignalLogsNoWarningOrError) {
  struct Case {
    const char* mode;
    int signal;
    const char* line;
  };
  // Both signals in both modes, each with its own message, so a handler that mixed up the signals
  // would be noticed.
  const std::vector<Case> cases = {
      {"svc", SIGTERM, "[CORE] SIGTERM received — shutting down"},
      {"svc", SIGINT, "[CORE] SIGINT received — shutting down"},
      {"debug", SIGTERM, "[CORE] SIGTERM received — shutting down"},
      {"debug", SIGINT, "[CORE] SIGINT received — shutting down"},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.mode) + " " + ::strsignal(c.signal);
    e2e::in_namespace([&] {
      auto inst = e2e::install(true);
      e2e::Core core;
      ASSERT_TRUE(core.start({"-m", c.mode}, {"NO_COLOR=1"}));
      // The Command runs and the socket listens: every task of the run is waiting somewhere.
      ASSERT_TRUE(e2e::wait_until([&] { return inst.starts().size() == 1; })) << name;
      // Both waits come before the signal; sent earlier, it could end the run before the tasks
      // whose interruption is tested have begun.
      ASSERT_TRUE(e2e::wait_for_log("[CORE] IPC server listening at")) << name;
      EXPECT_TRUE(core.signal(c.signal));
      const auto status = core.wait_exit(30s);
      ASSERT_TRUE(status.has_value()) << name;
      EXPECT_EQ(e2e::exit_code(*status), 0) << name << ": " << e2e::describe_status(*status);

      EXPECT_TRUE(e2e::wait_for_log(c.line)) << name;
      // The log starts empty in each namespace, so this covers the whole run from the start-up
      // line to the shutdown. A level other than INFO fails, not just WARN and ERROR.
      for (const auto& line : e2e::log_lines()) {
        const auto json = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << name << ": " << line;
        EXPECT_EQ(json["level"], "INFO") << name << ": " << line;
      }
      // The streams are joined because debug writes its text copy to standard output and svc to
      // standard error.
      const std::string text = core.out() + core.err();
      EXPECT_NE(text.find(c.line), std::string::npos) << name << ": " << text;
      // Matched in capitals and with the spaces of the level column, so a message that merely
      // mentions a warning or an error in lower case does not count.
      for (const char* level : {" WARN ", "ERROR "}) {
        EXPECT_EQ(text.find(level), std::string::npos) << name << ": " << text;
      }
    });
  }
}

}  // namespace
