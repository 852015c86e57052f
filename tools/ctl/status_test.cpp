// What `status` prints for a status fixed by hand: the renderers are pure, so each case of the
// Core, the Command and the files is shown here without a Core; and where the running Core's
// install directory is read from.
#include "status.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logs.hpp"
#include "running_core.hpp"
#include "terminal_text_test.hpp"

namespace {

using namespace tessarine;
using namespace tessarine::ctl;

// The fixture times are offsets from this instant, and it falls in the afternoon, so NOW - 3725
// (13:37:55Z) is still the same day while NOW - 86400 is the day before. Moving it changes the
// clock times spelled out in the expected strings below.
constexpr std::uint64_t NOW = 1'797'000'000;  // 2026-12-11T14:40:00Z
// As long as a SHA-256 in hex, 64 digits. The text form shows the first 12 of them and the JSON
// form the whole string, so both expectations follow from this one value.
const std::string DIGEST(64, 'a');

// Figures of epoch 3 in which every counter the text shows has a value of its own.
Figures some_figures() {
  // Crash counters agree with each other (4 crashes, 4 exits labelled crash), while the eight
  // numbers that reach the text are 9, 4, 8, 7, 2, 3, 5 and 6. As no two are equal, a renderer
  // that swaps two counters cannot still print the expected lines. Epoch 3 is the one running()
  // puts in the state, which is what lets judge_figures match the two.
  Figures f;
  f.core_version = "2.2.16";
  f.core_start_time = NOW - 7200;
  f.epoch = 3;
  f.command_up = true;
  f.command_version = "1.4";
  f.command_starts = 9;
  f.command_crashes = 4;
  f.command_exits[ExitLabel::Crash] = 4;
  f.crash_count = 1;
  f.updates[UpdateLabel::Installed] = 2;
  f.updates[UpdateLabel::RolledBack] = 3;
  f.updates[UpdateLabel::Refused] = 5;
  f.updates[UpdateLabel::Failed] = 6;
  f.orphans_killed = 7;
  f.hung_restarts = 8;
  return f;
}

// A Core that answers and a Command that runs, with one file of each kind of line.
Status running() {
  Status s;
  s.core_pid = 101;
  s.answers = true;
  s.version = "1.4";
  s.state.epoch = 3;
  s.state.command_pid = 202;
  // The two durations come from different sources and differ on purpose of the check: 3725 s is 1h
  // 02m 05s for "Last start", taken from the record, while the process entry's 90061 s is 1d 1h
  // 01m for "up", where the odd second is dropped once days are shown. A mix-up of the two would
  // show in the text.
  s.state.last_spawn_ts = NOW - 3725;
  s.state.crash_count = 1;
  s.state.command_version = "1.4";
  // The kernel's name holds 15 bytes, so "tessarine-command" arrives as "tessarine-comma". The
  // check that the PID is still the Command's has to accept this cut form; with the full name here
  // the fixture would not look like what /proc gives.
  s.command_process = ProcessInfo{"tessarine-comma", 'S', 90061};
  s.install_dir = InstallDir{"/opt/tessarine", true, {}};
  // Order matters to the tests: index 1 is the Command's file, which later cases give a problem,
  // and index 2 is the absent one. The sizes show both units, 2048 as 2.0K and 3 * 1024 * 1024 / 2
  // = 1572864 as 1.5M.
  s.files = {
      {"tessarine-core", true, "", 2048, 0755, static_cast<std::int64_t>(NOW), DIGEST},
      {"tessarine-command", true, "", 3 * 1024 * 1024 / 2, 0755, static_cast<std::int64_t>(NOW),
       DIGEST},
      {"tessarine-command.old", false, "", 0, 0, 0, ""},
  };
  // One line of each kind the renderers tell apart: a JSON object, which the text form recomposes
  // as time, level, target and message, and a line that does not parse, which is passed through as
  // it is.
  s.log_lines = {
      R"({"timestamp":"2026-12-11T14:39:59.000001Z","level":"INFO","fields":{"message":"[CORE] Command spawned: PID=202"},"target":"tessarine_core::supervisor"})",
      "half a line that is not JSON",
  };
  s.figures_path = "/var/lib/prometheus/node-exporter/tessarine-core.prom";
  s.figures.figures = some_figures();
  s.now = NOW;
  return s;
}

// The running status while the state file is behind: the Core holds a newer Command (PID 4242,
// started 65 s ago) and a higher crash count than the file, whose last save failed 20 min ago.
Status unsaved() {
  auto s = running();
  // The record starts as a copy of the file's state and is changed afterwards, so epoch, distress
  // and Command version stay equal on both sides. The "still has" part of the State line depends
  // on that, as it names just the values that differ. The save part reads: not saved, 3 failed
  // saves, failing since 14:20:00Z, and the error.
  s.live = LiveState{101, s.state, {false, 3, NOW - 1200, "No space left on device (os error 28)"}};
  s.live->record.command_pid = 4242;
  s.live->record.last_spawn_ts = NOW - 65;
  s.live->record.crash_count = 2;
  // The process must belong to the live record's PID 4242, not the file's 202, so its uptime is
  // the 65 s since that record's last start.
  s.command_process = ProcessInfo{"tessarine-comma", 'S', 65};
  return s;
}

// The whole text is compared, so order, column widths and blank lines are pinned here; the tests
// after it look for single lines and would not notice a line that moved or was added.
TEST(StatusText, ARunningCoreAndCommand) {
  EXPECT_EQ(status_text(running(), false),
            "tessarine-core: running\n"
            "  Core:        PID 101, answers on /var/run/tessarine-core.sock\n"
            "  Command:     PID 202 (running, S sleeping), up 1d 1h 01m\n"
            "  Version:     1.4\n"
            "  Epoch:       3\n"
            "  Last start:  1h 02m 05s ago\n"
            "  Crashes:     1\n"
            "  Distress:    no\n"
            "  Figures:     since this Core started: 9 starts, 4 crashes, 8 hung restarts, 7 "
            "orphans killed\n"
            "  Updates:     2 installed, 3 rolled back, 5 refused, 6 failed\n"
            "  Files in /opt/tessarine (the running Core's):\n"
            "    tessarine-core         0755    2.0K  2026-12-11T14:40:00Z  sha256 aaaaaaaaaaaa\n"
            "    tessarine-command      0755    1.5M  2026-12-11T14:40:00Z  sha256 aaaaaaaaaaaa\n"
            "    tessarine-command.old  absent\n"
            "\n"
            "Last log lines (/var/log/tessarine):\n"
            "2026-12-11T14:39:59.000001Z  INFO tessarine_core::supervisor: [CORE] Command spawned: "
            "PID=202\n"
            "half a line that is not JSON\n");
  EXPECT_EQ(status_exit(running()), 0);
}

// Each case changes the running status a little; the lines named must be among those shown.
TEST(StatusText, TheCommandNotRunningTheCoreUnreachableAndFileProblems) {
  // A plain function pointer is enough because these lambdas capture nothing; one that needs a
  // local variable would not convert to it. The expected lines are searched as substrings, so a
  // newline at an end is what pins that end: without it, extra text after the line would go
  // unnoticed.
  struct Case {
    const char* name;
    void (*change)(Status&);
    int exit_status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"PID gone",
       [](Status& s) { s.command_process.reset(); },
       3,
       {"tessarine-core: Command not running\n", "  Command:     not running (PID 202 is gone)\n"}},
      {"PID taken by another program",
       [](Status& s) {
         // The PID exists, but under a name that is not the Command's, so the number was reused
         // after the Command ended. It counts as not running, and the text names the program that
         // has it now.
         s.command_process = ProcessInfo{"sshd", 'S', 5};
       },
       3,
       {"  Command:     not running (PID 202 is now sshd)\n"}},
      {"zombie",
       [](Status& s) { s.command_process->state = 'Z'; },
       3,
       {"  Command:     PID 202 (not running, Z zombie), up 1d 1h 01m\n"}},
      {"no Command",
       [](Status& s) {
         // PID 0 in the state means there is no Command. The line then ends after "not running",
         // without the "PID 202 is gone" part that a recorded PID with no process gets.
         s.state.command_pid = 0;
         s.command_process.reset();
       },
       3,
       {"  Command:     not running\n"}},
      {"distress", [](Status& s) { s.state.distress = true; }, 0, {"  Distress:    YES\n"}},
      {"no version reported",
       [](Status& s) { s.version = ""; },
       0,
       {"  Version:     (none reported)\n"}},
      {"Core unreachable",
       [](Status& s) {
         // An unreachable Core takes precedence: the Command's process is left in place and would
         // count as running, yet the exit status is 1 and not 0. An unset version reads
         // "(unknown)", unlike the empty one in the case above, which a Core did report and which
         // reads "(none reported)".
         s.answers = false;
         s.core_pid.reset();
         s.version.reset();
         s.core_error = "Connection refused (os error 111)";
         s.install_dir = InstallDir{"/home/op/bin", false, "no Core answers"};
       },
       1,
       {"tessarine-core: Core unreachable\n",
        "  Core:        not answering on /var/run/tessarine-core.sock: Connection refused (os "
        "error 111)\n",
        "  Version:     (unknown)\n",
        "  Files in /home/op/bin (tessarine-ctl's own directory; no Core answers):\n"}},
      {"Core connected but silent",
       [](Status& s) {
         // core_pid stays set, since it comes from the socket's peer credentials and is known once
         // connected, before any reply. That is why this line has a PID and the one of the
         // unreachable Core has none.
         s.answers = false;
         s.core_error = "no reply within 5 s";
       },
       1,
       {"  Core:        PID 101, not answering on /var/run/tessarine-core.sock: no reply "
        "within 5 s\n"}},
      {"a file with a problem",
       [](Status& s) {
         // The entry keeps its size, mode and digest from running(), but a problem takes the place
         // of all of them on the line, so details that may not be the executable's are not shown
         // beside it.
         s.files[1].problem = "a symbolic link";
         s.files.push_back({"tessarine-command.new", true, "not a regular file", 0, 0, 0, ""});
       },
       0,
       {"    tessarine-command      a symbolic link\n",
        "    tessarine-command.new  not a regular file\n"}},
      {"never started, clock behind",
       [](Status& s) { s.state.last_spawn_ts = NOW + 60; },
       0,
       {"  Last start:  in the future\n"}},
      {"log unreadable",
       [](Status& s) {
         s.log_lines.clear();
         s.log_error = "/var/log/tessarine: Permission denied (os error 13)";
       },
       0,
       {"Last log lines (/var/log/tessarine):\n  cannot read the log: /var/log/tessarine: "
        "Permission denied (os error 13)\n"}},
      {"log directory others can write in",
       [](Status& s) {
         // Unlike log_error, the warning does not replace the log lines: they stay in the status,
         // and the warning stands directly under the heading, before them.
         s.log_warning =
             "the log directory /var/log/tessarine is owned by uid 0 with mode 0775: users other "
             "than "
             "root can write in it";
       },
       0,
       {"Last log lines (/var/log/tessarine):\n  warning: the log directory /var/log/tessarine is "
        "owned by uid 0 with mode 0775: users other than root can write in it\n"}},
      {"figures not shown",
       [](Status& s) {
         // The expected text runs on into "  Files in ", which shows that the reason takes up the
         // Figures line and that no Updates line follows when there are no figures.
         s.figures = {std::nullopt, "not kept (no directory /var/lib/prometheus/node-exporter)"};
       },
       0,
       {"  Distress:    no\n"
        "  Figures:     not kept (no directory /var/lib/prometheus/node-exporter)\n"
        "  Files in "}},
  };
  for (const auto& c : cases) {
    // A fresh status for each case, so one change cannot leak into the next. The exit status is
    // computed from the same changed status as the text, which keeps the headline and the code a
    // script sees in step.
    auto s = running();
    c.change(s);
    const auto text = status_text(s, false);
    EXPECT_EQ(status_exit(s), c.exit_status) << c.name;
    for (const auto& line : c.lines)
      EXPECT_NE(text.find(line), std::string::npos) << c.name << ": " << line << " in:\n" << text;
  }
}

// With the running Core's live record the values shown are its own, and the file's beside them
// while it is behind; a record that the file holds as well changes nothing of the text.
TEST(StatusText, TheLiveRecordIsShownAsCurrentAndTheFileBesideItWhileBehind) {
  auto same = running();
  // A default save part means the record was saved. With equal values there is then nothing to
  // add, and the whole text must be the one printed without a live record.
  same.live = LiveState{101, same.state, {}};
  EXPECT_EQ(status_text(same, false), status_text(running(), false));

  // The first half lists the live values, the second just those the file has differently. From
  // 14:40:00Z, 65 s back is 14:38:55Z and 3725 s back is 13:37:55Z. Distress and epoch are equal,
  // so they are missing after the dash, and the Command version, equal too, is left out of both
  // halves.
  const std::string now_4242 =
      "now: crash count 2, Command PID 4242, distress no, epoch 3, last start "
      "14:38:55Z \u2014 the state file still has crash count 1, Command PID 202, last "
      "start 13:37:55Z\n";
  struct Case {
    const char* name;
    void (*change)(Status&);
    int exit_status;
    std::vector<std::string> lines;
    // Text that must not appear anywhere in the output. It is needed for the record that was saved
    // in the meantime, where the point is that there is no State line.
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"not saved",
       [](Status&) {},
       0,
       {"  Command:     PID 4242 (running, S sleeping), up 0h 01m 05s\n",
        "  Epoch:       3\n"
        "  Last start:  0h 01m 05s ago\n"
        "  Crashes:     2\n"
        "  Distress:    no\n"
        "  State:       not saved since 14:20:00Z (No space left on device (os error 28)); " +
            now_4242 + "  Figures:  "},
       {}},
      {"not saved since another day, distress and version behind too",
       [](Status& s) {
         // One day back, so the time gets its date; within the same day as now the clock time
         // alone is printed. Distress and version now differ from the file's, so both turn up
         // after the dash, and the version in the first half as well.
         s.live->save.unsaved_since = NOW - 86400;
         s.live->record.distress = true;
         s.live->record.command_version = "1.5";
       },
       0,
       {"  Distress:    YES\n",
        "  State:       not saved since 2026-12-10T14:40:00Z (No space left on device (os error "
        "28)); now: crash count 2, Command PID 4242, distress YES, epoch 3, last start "
        "14:38:55Z, Command version 1.5 \u2014 the state file still has crash count 1, "
        "Command PID 202, distress no, last start 13:37:55Z, Command version 1.4\n"},
       {}},
      {"not saved, though the file holds the same",
       [](Status& s) {
         // The State line depends on the failed save and not on a comparison of values: with equal
         // records it still appears and says that the file has the same values. Last start is then
         // left out, as it differs in nothing. The process is set back because the current PID is
         // 202 again.
         s.live->record = s.state;
         s.command_process = ProcessInfo{"tessarine-comma", 'S', 90061};
       },
       0,
       {"  State:       not saved since 14:20:00Z (No space left on device (os error 28)); now: "
        "crash count 1, Command PID 202, distress no, epoch 3 \u2014 the state file has the same "
        "values\n"},
       {}},
      {"saved after the file was read",
       [](Status& s) { s.live->save = {}; },
       0,
       {"  Command:     PID 4242 (running, S sleeping), up 0h 01m 05s\n", "  Crashes:     2\n"},
       {"State:"}},
      {"the live Command gone",
       [](Status& s) { s.command_process.reset(); },
       3,
       {"  Command:     not running (PID 4242 is gone)\n", "  State:       not saved since"},
       {}},
      {"the Core connected but silent: the version is the record's",
       [](Status& s) {
         // With no reply there is no reported version, but the live record has one, so it is shown
         // in its place. Without a live record the same state reads "(unknown)".
         s.answers = false;
         s.version.reset();
         s.core_error = "no reply within 5 s";
         s.live->record.command_version = "1.5";
       },
       1,
       {"  Version:     1.5\n", "  State:       not saved since"},
       {}},
      {"a live file that cannot be read",
       [](Status& s) {
         // Without a usable live record the file's values are current again, hence 1 crash and PID
         // 202. The problem is shown on the State line but leaves the exit status at 0, since Core
         // and Command are both running.
         s.live.reset();
         s.command_process = ProcessInfo{"tessarine-comma", 'S', 90061};
         s.live_problem = "cannot read /run/tessarine-core.live.json: not valid JSON";
       },
       0,
       {"  Crashes:     1\n  Distress:    no\n  State:       as the state file has it; cannot "
        "read /run/tessarine-core.live.json: not valid JSON\n  Figures:  "},
       {}},
  };
  for (const auto& c : cases) {
    auto s = unsaved();
    c.change(s);
    const auto text = status_text(s, false);
    EXPECT_EQ(status_exit(s), c.exit_status) << c.name;
    for (const auto& line : c.lines)
      EXPECT_NE(text.find(line), std::string::npos) << c.name << ": " << line << " in:\n" << text;
    for (const auto& line : c.absent)
      EXPECT_EQ(text.find(line), std::string::npos) << c.name << ": " << line << " in:\n" << text;
  }
}

// Everything `status` shows that it did not compose, each with ESC, BEL, a C1 control and a
// byte that is not UTF-8 in it: a process name, a version the Core reported, its error, the
// install directory and why it is the client's, a file's problem, the log, the figures' reason,
// and from the live record a failed save's error and the Command's version.
TEST(StatusText, ForeignTextReachesTheTerminalEscaped) {
  // The literal is split after \x9b because a hex escape takes in all hex digits that follow, and
  // the "2" of "2J" is one. The bytes c2 9b are U+009B in UTF-8, a control that terminals may take
  // as the start of a sequence, like ESC and a bracket; ff can never occur in UTF-8.
  const std::string evil =
      "\x1b]0;x\x07\xc2\x9b"
      "2J\xff";
  const std::string shown = R"(\u{1b}]0;x\u{7}\u{9b}2J\xFF)";
  const auto hostile = [&] {
    auto s = running();
    s.version = "1.4" + evil;
    s.install_dir = InstallDir{"/opt/" + evil, false, "no Core answers: " + evil};
    s.files[1].problem = evil;
    // In the first line the controls are JSON escapes, so the raw line holds no control byte at
    // all; they come into being when the message is decoded. Escaping therefore has to be done
    // after parsing, as escaping the raw line would let them through. The second line has the raw
    // bytes instead.
    s.log_lines = {
        R"({"timestamp":"2026-12-11T14:39:59.000001Z","level":"INFO","fields":{"message":"[CORE] APPLY_UPDATE received: /tmp/\u001b[2J\u0007\u009b"},"target":"tessarine_core::ipc"})",
        "not JSON " + evil,
    };
    s.figures = {std::nullopt, "cannot read it: " + evil};
    return s;
  };
  auto taken = hostile();
  // A name that is not the Command's is needed here, because the process name is printed just in
  // the "PID 202 is now ..." line.
  taken.command_process = ProcessInfo{"sh" + evil, 'S', 5};
  auto unreachable = hostile();
  unreachable.answers = false;
  unreachable.core_error = "unexpected reply: " + evil;
  auto unreadable = hostile();
  unreadable.log_lines.clear();
  unreadable.log_error = "/var/log/tessarine/core." + evil;
  // This variable hides the function unsaved() for the rest of the test. Its record is a copy of
  // the state with another version, so the version is the one value that differs and is named
  // after the dash.
  auto unsaved = hostile();
  unsaved.live = LiveState{101, unsaved.state, {false, 1, NOW, "disk " + evil}};
  unsaved.live->record.command_version = "1.5" + evil;
  auto unread = hostile();
  unread.live_problem = "cannot read it: " + evil;
  for (const auto& s : {hostile(), taken, unreachable, unreadable, unsaved, unread}) {
    // Both modes are checked because color adds output of the renderer's own; terminal_fault is
    // told which mode it judges, and an empty string from it means that it found nothing.
    for (const bool color : {false, true}) {
      const auto text = status_text(s, color);
      EXPECT_EQ(testing_text::terminal_fault(text, color), "") << text;
    }
  }
  // The loop above would also pass if foreign text were simply dropped. These lines make sure that
  // it is still shown, in its escaped form and in its place.
  const auto text = status_text(hostile(), false);
  for (const std::string& line : {
           "  Version:     1.4" + shown + "\n",
           "  Files in /opt/" + shown +
               " (tessarine-ctl's own directory; no Core answers: " + shown + "):\n",
           "    tessarine-command      " + shown + "\n",
           "  Figures:     cannot read it: " + shown + "\n",
           std::string(R"([CORE] APPLY_UPDATE received: /tmp/\u{1b}[2J\u{7}\u{9b})") + "\n",
           "not JSON " + shown + "\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;
  EXPECT_NE(status_text(taken, false).find("(PID 202 is now sh" + shown + ")\n"),
            std::string::npos);
  EXPECT_NE(status_text(unreachable, false).find("unexpected reply: " + shown + "\n"),
            std::string::npos);
  EXPECT_NE(status_text(unreadable, false)
                .find("cannot read the log: /var/log/tessarine/core." + shown + "\n"),
            std::string::npos);
  EXPECT_NE(status_text(unsaved, false)
                .find("not saved since 14:40:00Z (disk " + shown +
                      "); now: crash count 1, Command PID 202, distress no, epoch 3, Command "
                      "version 1.5" +
                      shown + " \u2014 the state file still has Command version 1.4\n"),
            std::string::npos)
      << status_text(unsaved, false);
  EXPECT_NE(
      status_text(unread, false).find("as the state file has it; cannot read it: " + shown + "\n"),
      std::string::npos);

  // The JSON holds the same text as data, every control escaped.
  const auto json = status_json(taken);
  EXPECT_EQ(testing_text::terminal_fault(json, false), "") << json;
  EXPECT_EQ(testing_text::terminal_fault(status_json(unsaved), false), "");
  const auto j = nlohmann::json::parse(json);
  // Parsing gives back ESC, BEL and U+009B unchanged, so the JSON loses none of them. The byte ff
  // cannot be kept, as JSON text has to be UTF-8, and comes back as ef bf bd, the replacement
  // character U+FFFD.
  EXPECT_EQ(j["command"]["version"],
            "1.4\x1b]0;x\x07\xc2\x9b"
            "2J\xef\xbf\xbd");
}

TEST(StatusJson, RunningAndUnreachable) {
  const auto j = nlohmann::json::parse(status_json(running()));
  EXPECT_EQ(j["status"], "running");
  EXPECT_EQ(j["exit_status"], 0);
  EXPECT_EQ(j["core"], nlohmann::json::parse(R"({"pid":101,"answers":true,
            "socket":"/var/run/tessarine-core.sock"})"));
  // The object is compared whole, so a key added to or dropped from the command's part fails here.
  // The same holds for the core and the file entries.
  EXPECT_EQ(j["command"], nlohmann::json::parse(R"({"pid":202,"running":true,"state":"S",
            "state_name":"sleeping","process_name":"tessarine-comma","uptime_seconds":90061,
            "version":"1.4"})"));
  EXPECT_EQ(j["state"]["epoch"], 3);
  EXPECT_EQ(j["install_dir"], "/opt/tessarine");
  EXPECT_EQ(j["install_dir_source"], "core");
  // The document is const, and operator[] on a const object requires the key to exist, so a key
  // that should be missing has to be asked for with contains().
  EXPECT_FALSE(j.contains("install_dir_reason"));
  EXPECT_EQ(j["files"][0], nlohmann::json::parse(R"({"name":"tessarine-core","present":true,
            "size":2048,"mode":"0755","mtime":"2026-12-11T14:40:00Z","sha256":")" +
                                                 DIGEST + R"("})"));
  EXPECT_EQ(j["files"][2], nlohmann::json::parse(R"({"name":"tessarine-command.old",
            "present":false})"));
  // A line of the Core's is kept as its object; any other as a string.
  EXPECT_EQ(j["log"][0]["fields"]["message"], "[CORE] Command spawned: PID=202");
  EXPECT_EQ(j["log"][1], "half a line that is not JSON");
  EXPECT_FALSE(j.contains("log_error"));
  EXPECT_FALSE(j.contains("log_warning"));

  auto s = running();
  s.answers = false;
  s.core_pid.reset();
  s.version.reset();
  s.core_error = "No such file or directory (os error 2)";
  s.command_process.reset();
  s.install_dir = InstallDir{"/home/op/bin", false, "no Core answers"};
  s.files[1].problem = "a symbolic link";
  s.log_lines.clear();
  s.log_error = "cannot read";
  s.log_warning = "users other than root can write in it";
  const auto u = nlohmann::json::parse(status_json(s));
  EXPECT_EQ(u["status"], "Core unreachable");
  EXPECT_EQ(u["exit_status"], 1);
  // The key must be there with a null value, not left out: a script can then read the PID without
  // first testing for the key.
  EXPECT_EQ(u["core"]["pid"], nullptr);
  EXPECT_EQ(u["core"]["error"], "No such file or directory (os error 2)");
  // Without a process the keys that describe one (state, state_name, process_name, uptime_seconds)
  // are gone, while pid keeps the recorded number and version stays as null.
  EXPECT_EQ(u["command"], nlohmann::json::parse(R"({"pid":202,"running":false,
            "version":null})"));
  EXPECT_EQ(u["install_dir_source"], "client");
  EXPECT_EQ(u["install_dir_reason"], "no Core answers");
  EXPECT_EQ(u["files"][1], nlohmann::json::parse(R"({"name":"tessarine-command",
            "present":true,"problem":"a symbolic link"})"));
  // An unreadable log still gives an array, an empty one, so that a loop over it works; the reason
  // is in log_error.
  EXPECT_EQ(u["log"], nlohmann::json::array());
  EXPECT_EQ(u["log_error"], "cannot read");
  EXPECT_EQ(u["log_warning"], "users other than root can write in it");
}

// `state` is the file's always; `command` and `live` hold the current record while a live record
// of the running Core is used, and `state_saved` says whether the file is behind.
TEST(StatusJson, StateSavedAndTheLiveRecord) {
  const auto plain = nlohmann::json::parse(status_json(running()));
  EXPECT_EQ(plain["state_saved"], true);
  EXPECT_EQ(plain["live"], nullptr);
  EXPECT_FALSE(plain.contains("live_error"));

  const auto j = nlohmann::json::parse(status_json(unsaved()));
  EXPECT_EQ(j["exit_status"], 0);
  EXPECT_EQ(j["state_saved"], false);
  // The raw string needs its own delimiter j because the save error ends in a parenthesis followed
  // by a quote, which would end a plain raw string there. The two times are 0 in the literal and
  // are filled in below from NOW.
  auto live = nlohmann::json::parse(R"j({"core_pid":101,"state":{"epoch":3,"command_pid":4242,
      "last_spawn_ts":0,"crash_count":2,"distress":false,"command_version":"1.4"},"saved":false,
      "failed_saves":3,"unsaved_since":0,"save_error":"No space left on device (os error 28)"})j");
  live["state"]["last_spawn_ts"] = NOW - 65;
  live["unsaved_since"] = NOW - 1200;
  EXPECT_EQ(j["live"], live);
  EXPECT_EQ(j["command"]["pid"], 4242);
  EXPECT_EQ(j["command"]["running"], true);
  EXPECT_EQ(j["command"]["uptime_seconds"], 65);
  EXPECT_EQ(j["state"]["command_pid"], 202);
  EXPECT_EQ(j["state"]["crash_count"], 1);

  auto saved = unsaved();
  // The record still differs from the file's state, yet state_saved is true: the Core's word that
  // its last save succeeded counts, not a comparison. The file was merely read before that save.
  saved.live->save = {};
  EXPECT_EQ(nlohmann::json::parse(status_json(saved))["state_saved"], true);

  auto unread = running();
  unread.live_problem = "cannot read /run/tessarine-core.live.json: not valid JSON";
  const auto u = nlohmann::json::parse(status_json(unread));
  // A live file that could not be read is treated like none at all: state_saved is true because
  // the file is all there is to go by, and live_error is what tells the two cases apart.
  EXPECT_EQ(u["state_saved"], true);
  EXPECT_EQ(u["live"], nullptr);
  EXPECT_EQ(u["live_error"], "cannot read /run/tessarine-core.live.json: not valid JSON");
}

// The figures' part of the JSON: the families by name while they are shown, the reason else.
TEST(StatusJson, FiguresShownOrWhyNot) {
  const auto j = nlohmann::json::parse(status_json(running()));
  EXPECT_EQ(j["figures_file"], "/var/lib/prometheus/node-exporter/tessarine-core.prom");
  EXPECT_EQ(j["figures"]["tessarine_command_starts_total"], 9);
  EXPECT_EQ(j["figures"]["tessarine_updates_total"],
            nlohmann::json::parse(R"({"installed":2,"rolled_back":3,"refused":5,"failed":6})"));
  EXPECT_FALSE(j.contains("figures_reason"));

  auto s = running();
  s.figures = {std::nullopt, "not shown: no running Core to match them with"};
  const auto u = nlohmann::json::parse(status_json(s));
  EXPECT_EQ(u["figures"], nullptr);
  EXPECT_EQ(u["figures_reason"], "not shown: no running Core to match them with");
  // Nothing of the figures is shown in the text either, only why.
  EXPECT_EQ(status_text(s, false).find("Updates:"), std::string::npos);
}

// Every family the file holds is in the JSON, with every sample's value, and label values come
// back as written, escapes undone.
TEST(FiguresJson, EveryFamilyAndLabelValueOfTheFile) {
  auto f = some_figures();
  // A quote, a backslash and a newline are the characters that have to be escaped in a label value
  // of the Prometheus text format. The JSON key must be the plain version again, not its escaped
  // form.
  f.command_version = "2.0 \"beta\"\\build\nnext";
  f.grace_windows[VerdictLabel::Passed] = 11;
  f.core_updates[UpdateLabel::Refused] = 12;
  const auto j = figures_json(f);
  // The families are taken from the rendered file itself, so a family added to render_figures but
  // not to figures_json fails here without a list to maintain in the test.
  const auto text = render_figures(f);
  std::size_t families = 0;
  for (std::size_t at = text.find("# TYPE "); at != std::string::npos;
       at = text.find("# TYPE ", at + 1)) {
    // "# TYPE " is 7 characters long and the name runs to the next space. With at = 0 and the
    // family tessarine_epoch, the name starts at 7, the space is at 22, and 22 - 0 - 7 = 15 is the
    // name's length.
    const auto name = text.substr(at + 7, text.find(' ', at + 7) - at - 7);
    EXPECT_TRUE(j.contains(name)) << name;
    ++families;
  }
  // The loop shows that no family is missing; the equal count shows that the JSON has none that
  // the file lacks.
  EXPECT_EQ(j.size(), families);
  EXPECT_EQ(j["tessarine_epoch"], 3);
  EXPECT_EQ(j["tessarine_core_start_time_seconds"], NOW - 7200);
  EXPECT_EQ(j["tessarine_command_up"], 1);
  EXPECT_EQ(j["tessarine_distress"], 0);
  EXPECT_EQ(j["tessarine_command_info"], nlohmann::json({{"2.0 \"beta\"\\build\nnext", 1}}));
  EXPECT_EQ(j["tessarine_core_info"], nlohmann::json({{"2.2.16", 1}}));
  // Both sides are ordered_json, whose objects also compare the order of their keys, so the labels
  // have to come in the file's order. Labels that never counted are present with 0.
  EXPECT_EQ(j["tessarine_command_exits_total"],
            nlohmann::ordered_json::parse(R"({"clean":0,"healthy":0,"crash":4})"));
  EXPECT_EQ(j["tessarine_grace_windows_total"],
            nlohmann::ordered_json::parse(R"({"passed":11,"failed":0})"));
  EXPECT_EQ(j["tessarine_core_updates_total"]["refused"], 12);
  EXPECT_EQ(j["tessarine_orphans_killed_total"], 7);
  EXPECT_EQ(j["tessarine_hung_restarts_total"], 8);
}

// Figures are shown only when they are certainly the running Core's.
TEST(JudgeFigures, OnlyTheRunningCoresFileIsShown) {
  const std::filesystem::path dir = "/var/lib/prometheus/node-exporter";
  const std::string file = dir.native() + "/tessarine-core.prom";
  const auto text = render_figures(some_figures());  // epoch 3
  using File = Result<std::optional<std::string>>;
  struct Case {
    const char* name;
    // The type carries three outcomes: text that was read, an empty optional for a missing
    // directory, and an Error. The content is passed in, so the directory need not exist for this
    // test; its path serves the messages.
    File file;
    bool core_found;
    std::uint64_t state_epoch;
    std::string why_not;  // "" when shown
  };
  // The core_found flag decides even when the epochs agree, as the "no Core" case shows with 3 and
  // 3. A text with the right epoch is refused too if a family is missing: "tessarine_epoch 3"
  // alone parses, but the figures are taken whole or not at all.
  const Case cases[] = {
      {"the running Core's", File(std::optional(text)), true, 3, ""},
      {"no directory", File(std::optional<std::string>()), true, 3,
       "not kept (no directory /var/lib/prometheus/node-exporter)"},
      {"no Core", File(std::optional(text)), false, 3,
       "not shown: no running Core to match them with"},
      {"an earlier Core's", File(std::optional(text)), true, 4,
       "not shown: " + file + " is of epoch 3, the state file's is 4"},
      {"unreadable", File(Error("it is a symbolic link")), true, 3,
       "cannot read " + file + ": it is a symbolic link"},
      {"not figures", File(std::optional<std::string>("tessarine_epoch three\n")), true, 3,
       file + " is not a figures file: line 1 is not a sample"},
      {"a family missing", File(std::optional<std::string>("tessarine_epoch 3\n")), true, 3,
       file + " is not a figures file: no tessarine_core_info"},
  };
  for (const auto& c : cases) {
    const auto seen = judge_figures(c.file, dir, c.core_found, c.state_epoch);
    EXPECT_EQ(seen.why_not, c.why_not) << c.name;
    // An empty reason and present figures must go together, so a result with both or with neither
    // fails.
    EXPECT_EQ(seen.figures.has_value(), c.why_not.empty()) << c.name;
    if (seen.figures) {
      EXPECT_EQ(*seen.figures, some_figures()) << c.name;
    }
  }
  // Against the live record's epoch, which the state file has not taken.
  EXPECT_EQ(judge_figures(File(std::optional(text)), dir, true, 4, true).why_not,
            "not shown: " + file + " is of epoch 3, the running Core's is 4");
}

// The file is read as the Core's own or not at all: never through a link, never anything but
// root's regular file of a sane size.
TEST(ReadFiguresFile, OnlyRootsRegularFileOfASaneSize) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the file must be root's";
  namespace fs = std::filesystem;
  const auto base = fs::path(::testing::TempDir()) / "figures-read";
  const auto text = render_figures(some_figures());
  auto put = [](const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  };
  struct Case {
    const char* name;
    // A std::function and not a function pointer, because several of these lambdas capture put and
    // text by reference. The directory already exists when one is called, and may be removed or
    // replaced by it.
    std::function<void(const fs::path& dir)> make;  // makes what `dir` holds
    std::optional<std::string> text;                // what is read (nullopt: no directory)
    std::string error;                              // "" when read
  };
  // Apart from the one property under test, the refused files are made as good as possible, so
  // that the error can come from nothing else. The FIFO has no writer, and a blocking open for
  // reading would wait for one: a regression there shows as a test that hangs.
  const Case cases[] = {
      {"the file", [&](const fs::path& d) { put(d / "tessarine-core.prom", text); }, text, ""},
      {"no directory", [](const fs::path& d) { fs::remove(d); }, std::nullopt, ""},
      {"no file", [](const fs::path&) {}, "", "No such file or directory (os error 2)"},
      {"a symbolic link",
       [&](const fs::path& d) {
         // The link's target is a valid figures file owned by root, so following the link would
         // succeed; the refusal is due to the link alone.
         put(d / "elsewhere", text);
         fs::create_symlink(d / "elsewhere", d / "tessarine-core.prom");
       },
       "", "it is a symbolic link"},
      {"the directory a symbolic link",
       [&](const fs::path& d) {
         fs::remove(d);
         // The real directory is a sibling under the same base and is removed with it. Its file is
         // valid, so this shows that a link is refused as the directory too, with a message of its
         // own.
         fs::create_directories(d.native() + "-real");
         put(d.native() + "-real/tessarine-core.prom", text);
         fs::create_directory_symlink(d.native() + "-real", d);
       },
       "", "its directory is a symbolic link"},
      {"a FIFO", [](const fs::path& d) { ::mkfifo((d / "tessarine-core.prom").c_str(), 0644); }, "",
       "it is not a regular file"},
      {"a directory", [](const fs::path& d) { fs::create_directory(d / "tessarine-core.prom"); },
       "", "it is not a regular file"},
      {"another owner's",
       [&](const fs::path& d) {
         put(d / "tessarine-core.prom", text);
         // The assertion ends this lambda and not the test. If the chown fails, the test is marked
         // as failed and the loop still reads the file, which is then root's.
         ASSERT_EQ(::chown((d / "tessarine-core.prom").c_str(), 65534, 65534), 0);
       },
       "", "it is owned by uid 65534, not by root"},
      {"too large",
       [&](const fs::path& d) {
         // 64 * 1024 + 1 = 65537 bytes, the smallest size that is over the limit.
         put(d / "tessarine-core.prom", std::string(FIGURES_LIMIT + 1, '#'));
       },
       "", "larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    // Cleared before each case and not just at the end, since an assertion that fails leaves the
    // test early and its files behind for the next run.
    fs::remove_all(base);
    const auto dir = base / "node-exporter";
    fs::create_directories(dir);
    c.make(dir);
    const auto read = read_figures_file(dir);
    if (!c.error.empty()) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message(), c.error) << c.name;
      continue;
    }
    // An assertion and not an expectation, because the next line dereferences the result. For the
    // missing directory that value is an empty optional, which is a success and not an error.
    ASSERT_TRUE(read) << c.name << ": " << read.error().message();
    EXPECT_EQ(*read, c.text) << c.name;
  }
  fs::remove_all(base);
}

// The live record is used only when it is there, whole, root's, and the running Core's; another
// Core's is passed over in silence, and only a file that is there but unusable is worth a word.
TEST(ReadLive, OnlyTheRunningCoresRecord) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the file must be root's";
  namespace fs = std::filesystem;
  const auto dir = fs::path(::testing::TempDir()) / "live-read";
  const auto path = dir / "tessarine-core.live.json";
  // The writer's PID, 101, is part of the record; read_live compares it with the PID found on the
  // socket. Calling unsaved() twice is harmless, as it builds the same values from NOW both times.
  const LiveState written{101, unsaved().live->record, unsaved().live->save};
  auto put = [&](const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::optional<pid_t> core_pid;
    // With used false and no problem the file is passed over in silence, as for PID 303 against
    // the record's 101; with a problem it is a file that is there but unusable. Both fields are
    // needed to tell these apart.
    bool used;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"the running Core's", [&] { ASSERT_TRUE(write_live_state(path, written)); }, 101, true,
       std::nullopt},
      {"an earlier Core's", [&] { ASSERT_TRUE(write_live_state(path, written)); }, 303, false,
       std::nullopt},
      {"no Core found", [&] { ASSERT_TRUE(write_live_state(path, written)); }, std::nullopt, false,
       std::nullopt},
      {"none", [] {}, 101, false, std::nullopt},
      {"cut short", [&] { put(render_live_state(written).substr(0, 40)); }, 101, false,
       "cannot read " + path.native() + ": not valid JSON"},
      {"another owner's",
       [&] {
         // The content is whole and from the right PID, and the owner is changed afterwards, so
         // ownership is the one thing left to refuse it for.
         ASSERT_TRUE(write_live_state(path, written));
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       },
       101, false, "cannot read " + path.native() + ": owned by uid 65534, not root"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.make();
    const auto seen = read_live(path, c.core_pid);
    EXPECT_EQ(seen.live.has_value(), c.used) << c.name;
    if (seen.live) {
      // Equality of the entire record, so a field that is lost between write_live_state and
      // read_live fails here.
      EXPECT_EQ(*seen.live, written) << c.name;
    }
    EXPECT_EQ(seen.problem, c.problem) << c.name;
  }
  fs::remove_all(dir);
}

// What the client says of the log directory before it shows lines from it: nothing for root's
// own, the owner and mode of one others can write in; nothing either for one it cannot open,
// a link included, since the readers refuse those with their own error.
TEST(LogDirectoryExposure, SaysWhoElseCanWriteInTheLogDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the directory must be root's";
  namespace fs = std::filesystem;
  const auto base = fs::path(::testing::TempDir()) / "log-exposure";
  const auto dir = base / "log";
  struct Case {
    const char* name;
    uid_t uid;
    mode_t mode;
    std::optional<std::string> said;
  };
  const std::string named = "the log directory " + dir.native() + " is owned by uid ";
  // Either condition is enough: a group or world write bit on root's directory, or an owner other
  // than root, even with mode 0700. The sticky bit does not excuse a world-writable directory,
  // since it limits removing and renaming but still lets others create files.
  const Case cases[] = {
      {"root's", 0, 0755, std::nullopt},
      {"group-writable", 0, 0775,
       named + "0 with mode 0775: users other than root can write in it"},
      {"sticky, for all", 0, 01777,
       named + "0 with mode 1777: users other than root can write in it"},
      {"another owner's", 65534, 0700,
       named + "65534 with mode 0700: users other than root can write in it"},
  };
  for (const auto& c : cases) {
    fs::remove_all(base);
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), c.uid, 0), 0);
    // The mode is set with chmod because create_directories applies the umask, which could take
    // away the very write bits under test.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    EXPECT_EQ(log_directory_exposure(dir), c.said) << c.name;
  }
  // The directory left by the last case belongs to uid 65534, so it would be reported if the link
  // were followed. Getting nothing shows that the link itself is not opened.
  fs::rename(dir, base / "real");
  fs::create_directory_symlink(base / "real", dir);
  EXPECT_EQ(log_directory_exposure(dir), std::nullopt) << "a link";
  EXPECT_EQ(log_directory_exposure(base / "missing"), std::nullopt);
  fs::remove_all(base);
}

TEST(RunningCore, TheInstallDirectoryOfAnExeLink) {
  struct Case {
    const char* link;
    const char* dir;
  };
  // The kernel appends " (deleted)" to the link of an executable whose file is gone. It is cut off
  // just at the end of the path: a directory whose own name ends that way keeps it. An executable
  // in the root directory gives "/" and not an empty path.
  const Case cases[] = {
      {"/opt/tessarine/tessarine-core", "/opt/tessarine"},
      // Renamed over by a Core update while this Core still runs from the old inode.
      {"/opt/tessarine/tessarine-core (deleted)", "/opt/tessarine"},
      {"/opt/tes (deleted)/tessarine-core", "/opt/tes (deleted)"},
      {"/tessarine-core", "/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exe_dir_of_link(c.link), c.dir) << c.link;
}

}  // namespace
