// tessarine-ctl's help, its `status` of the running Core and its check of an update file, with
// the real binaries in a private namespace. A copy of the client outside the install directory
// stands for one installed elsewhere (a package's link on the PATH, a copy in a home directory).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fd.hpp"
#include "e2e/harness.hpp"

namespace {

using namespace e2e;

const fs::path ELSEWHERE = "/run/e2e/elsewhere";

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args)
    text += (text.empty() ? "" : " ") + a;
  return text;
}

TEST(CtlHelp, UsageOnStandardOutputWhenAskedOnStandardErrorWhenWrong) {
  in_namespace([] {
    const auto ctl = install_ctl_in(ELSEWHERE);
    struct Case {
      std::vector<std::string> args;
      int code;
      std::string expect;  // the start of the usage printed (on stdout for 0, on stderr else)
    };
    const std::string whole = "Usage: tessarine-ctl [--json] <command>\n";
    const Case cases[] = {
        {{"--help"}, 0, whole},
        {{"-h"}, 0, whole},
        {{"help"}, 0, whole},
        {{"--json", "help"}, 0, whole},
        {{"help", "apply-update"},
         0,
         "Usage: tessarine-ctl [--json] apply-update PATH [--wait[=grace]] [--timeout SECONDS]\n"
         "  install PATH as the new Command\n"},
        {{"status", "--help"}, 0, "Usage: tessarine-ctl [--json] status\n  the Core, "},
        {{"logs", "-h"}, 0, "Usage: tessarine-ctl [--json] logs [-n N] [-f] "},
        {{"frobnicate"}, 1, "tessarine-ctl: unknown command: frobnicate\n\n" + whole},
        {{"help", "frobnicate"}, 1, "tessarine-ctl: unknown command: frobnicate\n\n" + whole},
        {{"help", "ping", "status"}, 1, "tessarine-ctl: help takes at most one command\n\n"},
        {{}, 1, "tessarine-ctl: no command given\n\n" + whole},
    };
    for (const auto& c : cases) {
      const auto name = joined(c.args);
      const auto run = run_ctl(ctl, c.args);
      EXPECT_EQ(run.code(), c.code) << name << "\n" << run.err;
      const auto& shown = c.code == 0 ? run.out : run.err;
      const auto& other = c.code == 0 ? run.err : run.out;
      EXPECT_EQ(shown.substr(0, c.expect.size()), c.expect) << name;
      EXPECT_EQ(other, "") << name;
    }
    // The whole usage lists every command, help included; one command's names no other.
    const auto all = run_ctl(ctl, {"--help"}).out;
    for (const char* line : {"\n  ping ", "\n  status ", "\n  apply-update ", "\n  core-update ",
                             "\n  clear-distress ", "\n  logs ", "\n  help [COMMAND] "})
      EXPECT_NE(all.find(line), std::string::npos) << line << " in:\n" << all;
    const auto one = run_ctl(ctl, {"help", "ping"}).out;
    EXPECT_EQ(one,
              "Usage: tessarine-ctl [--json] ping [--version V]\n"
              "  check that the Core answers\n");
  });
}

// The client elsewhere shows the Core's directory while a Core answers, and its own (saying so)
// when none does.
TEST(CtlStatus, ShowsTheRunningCoresDirectoryFromAClientElsewhere) {
  in_namespace([] {
    auto inst = install();
    const auto ctl = install_ctl_in(ELSEWHERE);
    inst.set_behaviour("ping_ms=200");
    Core core;
    ASSERT_TRUE(core.start({"-m", "svc"}));
    ASSERT_TRUE(wait_until([&] { return !inst.pings().empty(); }));

    auto text = run_ctl(ctl, {"status"});
    EXPECT_EQ(text.code(), 0) << text.err;
    for (const std::string& line :
         {"  Files in " + INSTALL_DIR.native() + " (the running Core's):\n",
          std::string("    tessarine-core         0755  "),
          std::string("    tessarine-command      0755  "),
          std::string("    tessarine-command.old  absent\n")})
      EXPECT_NE(text.out.find(line), std::string::npos) << line << " in:\n" << text.out;

    auto json = run_ctl(ctl, {"--json", "status"});
    EXPECT_EQ(json.code(), 0) << json.err;
    const auto j = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << json.out;
    EXPECT_EQ(j["install_dir"], INSTALL_DIR.native());
    EXPECT_EQ(j["install_dir_source"], "core");
    EXPECT_FALSE(j.contains("install_dir_reason"));
    EXPECT_EQ(j["core"]["pid"], core.pid());
    // The values shown are those of the live record this Core wrote, and nothing is owed.
    EXPECT_EQ(j["live"]["core_pid"], core.pid());
    EXPECT_EQ(j["command"]["pid"], j["live"]["state"]["command_pid"]);
    EXPECT_EQ(j["state_saved"], true);
    for (const auto& f : j["files"])
      EXPECT_EQ(f["present"], f["name"] != "tessarine-command.old") << f.dump();

    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(core.wait_exit(20s));
    auto alone = run_ctl(ctl, {"status"});
    EXPECT_EQ(alone.code(), 1) << alone.err;
    const auto own = "  Files in " + ELSEWHERE.native() +
                     " (tessarine-ctl's own directory; no Core answers):\n"
                     "    tessarine-core         absent\n";
    EXPECT_NE(alone.out.find(own), std::string::npos) << alone.out;
    const auto alone_json = nlohmann::json::parse(run_ctl(ctl, {"--json", "status"}).out);
    EXPECT_EQ(alone_json["install_dir"], ELSEWHERE.native());
    EXPECT_EQ(alone_json["install_dir_source"], "client");
    EXPECT_EQ(alone_json["install_dir_reason"], "no Core answers");
  });
}

// The client checks an update file by the Core's rules, no more and no less, and against the
// running Core's directory: a root-owned 0644 file is sent (the Core takes it and makes it
// 0755), and the Core's own Command, which the client's own directory would not know, is refused
// here before any request.
TEST(CtlUpdate, ChecksTheFileAsTheRunningCoreDoes) {
  in_namespace([] {
    auto inst = install();
    const auto ctl = install_ctl_in(ELSEWHERE);
    inst.set_behaviour("ping_ms=200");
    Core core;
    ASSERT_TRUE(core.start({"-m", "svc"}));
    ASSERT_TRUE(wait_until([&] { return !inst.starts().empty(); }));

    const auto own = run_ctl(ctl, {"apply-update", inst.command().native()});
    EXPECT_EQ(own.code(), 1) << own.out;
    EXPECT_NE(own.err.find("it is the Core's own tessarine-command"), std::string::npos) << own.err;
    EXPECT_EQ(own.err.find("stage a copy"), std::string::npos) << "a copy would not pass either";
    // Where a copy would pass, the advice names the running Core's directory.
    const auto loose = inst.dir / "loose";
    install_fake(loose, "v2");
    fs::permissions(loose, fs::perms(0777));
    const auto advised = run_ctl(ctl, {"apply-update", loose.native()});
    EXPECT_NE(advised.err.find("\nstage a copy as root: install -o root -m 0755 " + loose.native() +
                               " " + INSTALL_DIR.native() + "/\n"),
              std::string::npos)
        << advised.err;
    EXPECT_EQ(count_log("APPLY_UPDATE received"), 0u);

    const auto next = inst.dir / "next";
    install_fake(next, "v2");
    fs::permissions(next, fs::perms(0644));
    const auto sent = run_ctl(ctl, {"apply-update", next.native()});
    EXPECT_EQ(sent.code(), 0) << sent.err;
    EXPECT_EQ(sent.out, "OK: request queued; the Core's log tells the outcome\n");
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() >= 2; }));
    EXPECT_EQ(inst.starts()[1]["tag"], "v2");
    struct stat st {};
    ASSERT_EQ(::stat(inst.command().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  });
}

// The figures shown are the running Core's or none: not kept without node_exporter's directory,
// shown while the file is this Core's, and not shown (with the reason) once no Core runs or the
// file is of another epoch.
TEST(CtlStatus, ShowsTheRunningCoresFiguresAndNoOthers) {
  in_namespace([] {
    const fs::path dir = "/var/lib/prometheus/node-exporter";
    const auto file = dir / "tessarine-core.prom";
    auto inst = install();
    const auto ctl = install_ctl_in(ELSEWHERE);
    inst.set_behaviour("ping_ms=200");
    auto status_json = [&] {
      const auto run = run_ctl(ctl, {"--json", "status"});
      return nlohmann::json::parse(run.out, nullptr, false);
    };
    auto status_text = [&] { return run_ctl(ctl, {"status"}).out; };
    auto expect_reason = [&](const std::string& step, const std::string& reason) {
      const auto j = status_json();
      EXPECT_EQ(j["figures"], nullptr) << step;
      EXPECT_EQ(j["figures_reason"], reason) << step;
      const auto text = status_text();
      EXPECT_NE(text.find("  Figures:     " + reason + "\n"), std::string::npos) << step << ":\n"
                                                                                 << text;
      EXPECT_EQ(text.find("  Updates:"), std::string::npos) << step << ":\n" << text;
    };

    {
      Core core;
      ASSERT_TRUE(core.start({"-m", "svc"}));
      ASSERT_TRUE(wait_until([&] { return !inst.pings().empty(); }));
      expect_reason("no directory", "not kept (no directory " + dir.native() + ")");
      EXPECT_FALSE(fs::exists(file));
      ASSERT_TRUE(core.signal(SIGTERM));
      ASSERT_TRUE(core.wait_exit(20s));
    }

    fs::create_directories(dir);
    {
      Core core;
      ASSERT_TRUE(core.start({"-m", "svc"}));
      ASSERT_TRUE(wait_until([&] { return !inst.pings().empty(); }));
      nlohmann::json j;
      ASSERT_TRUE(wait_until([&] {
        j = status_json();
        return j["figures"].is_object() && j["figures"]["tessarine_command_up"] == 1;
      })) << j.dump();
      EXPECT_EQ(j["figures_file"], file.native());
      EXPECT_EQ(j["figures"]["tessarine_epoch"], 2);
      EXPECT_EQ(j["figures"]["tessarine_command_starts_total"], 1);
      EXPECT_EQ(j["figures"]["tessarine_updates_total"],
                nlohmann::json::parse(R"({"installed":0,"rolled_back":0,"refused":0,"failed":0})"));
      // The first Core's stop left its Command running: a stray to this one.
      EXPECT_EQ(j["figures"]["tessarine_orphans_killed_total"], 1);
      const auto text = status_text();
      for (const std::string line :
           {"  Figures:     since this Core started: 1 starts, 0 crashes, 0 hung restarts, 1 "
            "orphans killed\n",
            "  Updates:     0 installed, 0 rolled back, 0 refused, 0 failed\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;

      // A Core killed outright leaves its figures behind, up to the moment it died.
      ASSERT_TRUE(core.signal(SIGKILL));
      ASSERT_TRUE(core.wait_exit());
      expect_reason("no Core", "not shown: no running Core to match them with");
    }

    {
      Core core;
      ASSERT_TRUE(core.start({"-m", "svc"}));
      ASSERT_TRUE(wait_until([&] {
        const auto j = status_json();
        return j["figures"].is_object() && j["figures"]["tessarine_epoch"] == 3;
      }));
      // The idle Core leaves the file alone: an earlier epoch's file stays as put here.
      auto text = read_file(file).value_or("");
      const std::string now = "\ntessarine_epoch 3\n";
      const auto at = text.find(now);
      ASSERT_NE(at, std::string::npos) << text;
      text.replace(at, now.size(), "\ntessarine_epoch 2\n");
      write_file(file, text);
      expect_reason("an earlier epoch",
                    "not shown: " + file.native() + " is of epoch 2, the state file's is 3");
      ASSERT_TRUE(core.signal(SIGTERM));
      ASSERT_TRUE(core.wait_exit(20s));
    }
  });
}

// A socket that takes connections but never answers stands for a Core that hangs: each command
// says so, in its own words, with status 1, within the client's receive timeout.
TEST(CtlStatus, ACoreThatAnswersNothingIsUnreachable) {
  in_namespace([] {
    install();
    const auto ctl = install_ctl_in(ELSEWHERE);
    tessarine::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, SOCKET_PATH.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);

    const auto status = run_ctl(ctl, {"status"});
    EXPECT_EQ(status.code(), 1) << status.out;
    EXPECT_NE(status.out.find("tessarine-core: Core unreachable\n  Core:        PID "),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find(", not answering on /var/run/tessarine-core.sock: no reply within "
                              "5 s\n"),
              std::string::npos)
        << status.out;
    const auto ping = run_ctl(ctl, {"ping"});
    EXPECT_EQ(ping.code(), 1);
    EXPECT_EQ(ping.out, "");
    EXPECT_EQ(ping.err,
              "tessarine-ctl: cannot reach the Core at /var/run/tessarine-core.sock: no reply "
              "within 5 s\n");
  });
}

// A day file before the newest that ends in the middle of a line (the Core was stopped while
// writing it): the complete lines are shown and the cut one is named on standard error.
TEST(CtlLogs, ADayFileCutMidLineIsSaid) {
  in_namespace([] {
    const auto ctl = install_ctl_in(ELSEWHERE);
    const std::string line =
        R"({"timestamp":"2026-12-14T10:00:00.000000Z","level":"INFO","fields":{"message":"[CORE] Supervisor stopped"},"target":"tessarine_core::supervisor"})";
    const std::string next =
        R"({"timestamp":"2026-12-15T10:00:00.000000Z","level":"INFO","fields":{"message":"[CORE] Supervisor stopped"},"target":"tessarine_core::supervisor"})";
    write_file(LOG_DIR / "core.2026-12-14.log", line + "\n" + line.substr(0, 40));
    write_file(LOG_DIR / "core.2026-12-15.log", next + "\n");

    const auto logs = run_ctl(ctl, {"logs"});
    EXPECT_EQ(logs.code(), 0) << logs.err;
    EXPECT_EQ(logs.out,
              "2026-12-14T10:00:00.000000Z  INFO tessarine_core::supervisor: [CORE] Supervisor "
              "stopped\n"
              "2026-12-15T10:00:00.000000Z  INFO tessarine_core::supervisor: [CORE] Supervisor "
              "stopped\n");
    EXPECT_EQ(logs.err, "tessarine-ctl: " + (LOG_DIR / "core.2026-12-14.log").native() +
                            " ends in the middle of a line (the Core was stopped while writing "
                            "it); that line is not shown\n");
    // Lines of later days only: the earlier file is not looked at.
    const auto last = run_ctl(ctl, {"logs", "-n", "1"});
    EXPECT_EQ(last.err, "");
  });
}

}  // namespace
