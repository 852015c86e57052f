// What `status` prints for a status fixed by hand: the renderers are pure, so each case of the
// Core, the Command and the files is shown here without a Core; and where the running Core's
// install directory is read from.
#include "status.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "running_core.hpp"

namespace {

using namespace tessarine;
using namespace tessarine::ctl;

constexpr std::uint64_t NOW = 1'797'000'000;  // 2026-12-11T14:40:00Z
const std::string DIGEST(64, 'a');

// A Core that answers and a Command that runs, with one file of each kind of line.
Status running() {
  Status s;
  s.core_pid = 101;
  s.answers = true;
  s.version = "1.4";
  s.state.epoch = 3;
  s.state.command_pid = 202;
  s.state.last_spawn_ts = NOW - 3725;
  s.state.crash_count = 1;
  s.state.command_version = "1.4";
  s.command_process = ProcessInfo{"tessarine-comma", 'S', 90061};
  s.install_dir = InstallDir{"/opt/tessarine", true, {}};
  s.files = {
      {"tessarine-core", true, "", 2048, 0755, static_cast<std::int64_t>(NOW), DIGEST},
      {"tessarine-command", true, "", 3 * 1024 * 1024 / 2, 0755, static_cast<std::int64_t>(NOW),
       DIGEST},
      {"tessarine-command.old", false, "", 0, 0, 0, ""},
  };
  s.log_lines = {
      R"({"timestamp":"2026-12-11T14:39:59.000001Z","level":"INFO","fields":{"message":"[CORE] Command spawned: PID=202"},"target":"tessarine_core::supervisor"})",
      "half a line that is not JSON",
  };
  s.now = NOW;
  return s;
}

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
         s.answers = false;
         s.core_error = "no reply within 5 s";
       },
       1,
       {"  Core:        PID 101, not answering on /var/run/tessarine-core.sock: no reply "
        "within 5 s\n"}},
      {"a file with a problem",
       [](Status& s) {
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
  };
  for (const auto& c : cases) {
    auto s = running();
    c.change(s);
    const auto text = status_text(s, false);
    EXPECT_EQ(status_exit(s), c.exit_status) << c.name;
    for (const auto& line : c.lines)
      EXPECT_NE(text.find(line), std::string::npos) << c.name << ": " << line << " in:\n" << text;
  }
}

TEST(StatusJson, RunningAndUnreachable) {
  const auto j = nlohmann::json::parse(status_json(running()));
  EXPECT_EQ(j["status"], "running");
  EXPECT_EQ(j["exit_status"], 0);
  EXPECT_EQ(j["core"], nlohmann::json::parse(R"({"pid":101,"answers":true,
            "socket":"/var/run/tessarine-core.sock"})"));
  EXPECT_EQ(j["command"], nlohmann::json::parse(R"({"pid":202,"running":true,"state":"S",
            "state_name":"sleeping","process_name":"tessarine-comma","uptime_seconds":90061,
            "version":"1.4"})"));
  EXPECT_EQ(j["state"]["epoch"], 3);
  EXPECT_EQ(j["install_dir"], "/opt/tessarine");
  EXPECT_EQ(j["install_dir_source"], "core");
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
  const auto u = nlohmann::json::parse(status_json(s));
  EXPECT_EQ(u["status"], "Core unreachable");
  EXPECT_EQ(u["exit_status"], 1);
  EXPECT_EQ(u["core"]["pid"], nullptr);
  EXPECT_EQ(u["core"]["error"], "No such file or directory (os error 2)");
  EXPECT_EQ(u["command"], nlohmann::json::parse(R"({"pid":202,"running":false,
            "version":null})"));
  EXPECT_EQ(u["install_dir_source"], "client");
  EXPECT_EQ(u["install_dir_reason"], "no Core answers");
  EXPECT_EQ(u["files"][1], nlohmann::json::parse(R"({"name":"tessarine-command",
            "present":true,"problem":"a symbolic link"})"));
  EXPECT_EQ(u["log"], nlohmann::json::array());
  EXPECT_EQ(u["log_error"], "cannot read");
}

TEST(RunningCore, TheInstallDirectoryOfAnExeLink) {
  struct Case {
    const char* link;
    const char* dir;
  };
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
