// tessarine-ctl against a real Core in a private namespace, as root would use it.
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fd.hpp"
#include "common/sha256.hpp"
#include "e2e/harness.hpp"

namespace {

using namespace e2e;

// Installed beside the Core, where `status` looks for the Command's files.
const fs::path CTL_BIN = INSTALL_DIR / "tessarine-ctl";

void install_ctl() {
  install_ctl_in(INSTALL_DIR);
}

Run ctl(const std::vector<std::string>& args) {
  return run_ctl(CTL_BIN, args);
}

// Runs the client from `dir` through the shell, so that relative paths are relative to it.
Run ctl_in(const fs::path& dir, const std::string& args) {
  StartOptions options;
  options.exe = "/bin/sh";
  return run_core({"-c", "cd " + dir.native() + " && " + CTL_BIN.native() + " " + args}, {}, 30s,
                  options);
}

TEST(Ctl, TalksToARunningCore) {
  in_namespace([] {
    auto inst = install();
    install_ctl();
    inst.set_behaviour("ping_ms=200 version=1.4");
    Core core;
    ASSERT_TRUE(core.start({"-m", "svc"}));
    ASSERT_TRUE(wait_until([&] { return !inst.pings().empty(); }));

    auto ping = ctl({"ping"});
    EXPECT_EQ(ping.code(), 0) << ping.err;
    EXPECT_EQ(ping.out, "PONG: the Core is alive\n");

    auto status = ctl({"status"});
    EXPECT_EQ(status.code(), 0);
    const auto pid = inst.starts()[0]["pid"].get<int>();
    for (const std::string& line : std::vector<std::string>{
             "  Version:     1.4\n", "  Epoch:       1\n",
             "  Command:     PID " + std::to_string(pid) + " (running, ", "  Crashes:     0\n",
             "  Distress:    no\n", "    tessarine-command      0755  ",
             "    tessarine-command.old  absent\n"})
      EXPECT_NE(status.out.find(line), std::string::npos) << line << " in:\n" << status.out;

    auto raw = ctl({"--json", "ping", "--version", "1.4"});
    EXPECT_EQ(raw.code(), 0);
    EXPECT_EQ(raw.out, "{\"type\":\"PONG\"}\n");

    // A relative path is sent as an absolute one; a missing file is refused before asking.
    install_fake(inst.dir / "next", "v2");
    auto missing = ctl_in(inst.dir, "apply-update nothing-here");
    EXPECT_EQ(missing.code(), 1);
    EXPECT_NE(missing.err.find("No such file or directory (os error 2)"), std::string::npos);
    auto update = ctl_in(inst.dir, "apply-update ./next");
    EXPECT_EQ(update.code(), 0) << update.err;
    EXPECT_TRUE(wait_for_log("[CORE] APPLY_UPDATE received: " + (inst.dir / "next").native()));
    EXPECT_EQ(count_log("APPLY_UPDATE received"), 1u);
    EXPECT_TRUE(wait_until([&] { return inst.starts().size() == 2; }));
    EXPECT_EQ(inst.starts()[1]["tag"], "v2");

    auto clear = ctl({"clear-distress"});
    EXPECT_EQ(clear.code(), 0);
    EXPECT_EQ(clear.out, "OK: request queued; the Core's log tells the outcome\n");

    // --verify computes the digest itself: the Core accepts it and exits to be restarted.
    fs::copy_file(inst.core(), inst.dir / "core.next");
    auto core_update = ctl({"core-update", (inst.dir / "core.next").native(), "--verify"});
    EXPECT_EQ(core_update.code(), 0) << core_update.err;
    auto exited = core.wait_exit(20s);
    ASSERT_TRUE(exited);
    EXPECT_EQ(exit_code(*exited), 1);
    // The exit does not wait for the log file's writer: the text copy is the record here.
    EXPECT_TRUE(core.wait_for_output("[CORE] Hash verified: "));
  });
}

// The client applies the Core's rules before it asks: no Core runs here, so each answer shows
// that the file was refused without a request, and the hint names the install directory.
TEST(Ctl, RefusesAnUpdateFileRootDidNotStageAndSaysHow) {
  in_namespace([] {
    auto inst = install();
    install_ctl();
    const auto file = inst.dir / "next";
    struct Case {
      const char* name;
      std::function<void()> prepare;
      std::string reason;
      bool copy_would_pass = true;  // a copy staged by root would pass: the advice says how
    };
    tessarine::UniqueFd writer;
    const Case cases[] = {
        {"held open for writing",
         [&] {
           writer.reset(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
           ASSERT_TRUE(writer);
         },
         "it is open for writing by another process"},
        {"a data file of mode 0644", [&] { write_file(file, "key=value\n", fs::perms(0644)); },
         "it is not a program", false},
        {"mode 0777", [&] { fs::permissions(file, fs::perms(0777)); },
         "it is writable by group or others (mode 0777)"},
        {"owned by uid 65534", [&] { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); },
         "it is owned by uid 65534, not by root"},
        {"symbolic link",
         [&] {
           fs::rename(file, inst.dir / "target");
           fs::create_symlink(inst.dir / "target", file);
         },
         "it is a symbolic link"},
    };
    for (const auto& c : cases) {
      writer.reset();
      fs::remove(file);
      install_fake(file, "v2");
      c.prepare();
      for (const char* command : {"apply-update", "core-update"}) {
        auto r = ctl({command, file.native()});
        EXPECT_EQ(r.code(), 1) << c.name;
        const std::string advice = "\nstage a copy as root: install -o root -m 0755 " +
                                   file.native() + " " + inst.dir.native() + "/";
        EXPECT_EQ(r.err, "tessarine-ctl: \"" + file.native() + "\": " + c.reason +
                             (c.copy_would_pass ? advice : "") + "\n")
            << c.name;
      }
    }
    writer.reset();
    // The Core's own files, the client among them, and for the Core the Command's staging name.
    install_fake(inst.command_new(), "v2");
    const std::pair<const char*, fs::path> own[] = {
        {"apply-update", inst.core()},
        {"apply-update", CTL_BIN},
        {"core-update", CTL_BIN},
        {"core-update", inst.command_new()},
    };
    for (const auto& [command, path] : own) {
      auto r = ctl({command, path.native()});
      EXPECT_EQ(r.code(), 1) << command << " " << path;
      EXPECT_NE(r.err.find(": it is the Core's own " + path.filename().native() + "\n"),
                std::string::npos)
          << r.err;
    }
  });
}

TEST(Ctl, ReportsAnUnreachableSocket) {
  in_namespace([] {
    install();
    install_ctl();
    auto r = ctl({"ping"});
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.err,
              "tessarine-ctl: cannot reach the Core at /var/run/tessarine-core.sock: No such file "
              "or directory (os error 2)\n");
    auto usage = ctl({"reboot"});
    EXPECT_EQ(usage.code(), 1);
    EXPECT_NE(usage.err.find("unknown command: reboot"), std::string::npos);
  });
}

// ---- Waiting for an update's outcome ------------------------------------------------------------

std::string sha256_of(const fs::path& path) {
  tessarine::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto digest = tessarine::sha256_fd(fd.get());
  return digest ? *digest : "";
}

// The PID of the latest start of the fake Command tagged `tag`; 0 when it has not started.
int pid_of(const Install& inst, const std::string& tag) {
  int pid = 0;
  for (const auto& start : inst.starts())
    if (start["tag"] == tag) pid = start["pid"].get<int>();
  return pid;
}

Core& start_core(Core& core) {
  EXPECT_TRUE(core.start({"-m", "svc"}, {"NO_COLOR=1"}));
  EXPECT_TRUE(wait_until([] { return fs::exists(SOCKET_PATH); }));
  return core;
}

// Runs the client in the background, for a wait that the test itself must settle.
bool start_ctl(Core& client, const std::vector<std::string>& args) {
  StartOptions options;
  options.exe = CTL_BIN;
  return client.start(args, {}, options);
}

// A run of the client with its standard error on a terminal (a pseudo-terminal whose other side
// the test reads) and its standard output in a pipe.
struct TerminalRun {
  int code = -1;
  std::string out;
  std::string terminal;  // what the client wrote on its standard error
};

TerminalRun ctl_on_terminal(const std::vector<std::string>& args) {
  TerminalRun run;
  int master = -1;
  int slave = -1;
  int out[2];
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || ::pipe(out) != 0) {
    ADD_FAILURE() << "openpty or pipe: " << std::strerror(errno);
    return run;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(slave, STDERR_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(master);
    std::vector<char*> argv{const_cast<char*>(CTL_BIN.c_str())};
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(CTL_BIN.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(out[1]);
  // The terminal's side reads EIO once the client, its last user, has gone.
  char buf[512];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) run.terminal.append(buf, static_cast<std::size_t>(n));
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) run.out.append(buf, static_cast<std::size_t>(n));
  ::close(master);
  ::close(out[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid) run.code = exit_code(status);
  return run;
}

// The client's run in seconds, on the monotonic clock.
template <class F>
double timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Ctl, ApplyUpdateWaitsForItsOutcome) {
  in_namespace([] {
    auto inst = install();
    install_ctl();
    Core core;
    start_core(core);
    ASSERT_TRUE(wait_until([&] { return pid_of(inst, "v1") != 0; }));

    // Installed: only once the new Command has run through its 10 s crash window.
    install_fake(inst.dir / "v2", "v2");
    e2e::Run installed;
    const double took = timed([&] {
      installed = ctl({"apply-update", (inst.dir / "v2").native(), "--wait"});
    });
    EXPECT_EQ(installed.code(), 0) << installed.err;
    EXPECT_EQ(installed.err, "");  // off a terminal, nothing but the outcome
    EXPECT_GE(took, 10.0);
    ASSERT_NE(pid_of(inst, "v2"), 0);
    EXPECT_EQ(installed.out, "update installed: the new Command (PID " +
                                 std::to_string(pid_of(inst, "v2")) +
                                 ") ran through its crash window\n");
    EXPECT_EQ(count_log("[CORE] Command crashed"), 0u);

    install_fake(inst.dir / "v3", "v3");
    auto json = ctl({"--json", "apply-update", (inst.dir / "v3").native(), "--wait"});
    EXPECT_EQ(json.code(), 0) << json.err;
    ASSERT_NE(pid_of(inst, "v3"), 0);
    const auto j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["outcome"], "installed") << json.out;
    EXPECT_EQ(j["update"], "command");
    EXPECT_EQ(j["path"], (inst.dir / "v3").native());
    EXPECT_EQ(j["pid"], pid_of(inst, "v3"));
    EXPECT_GE(j["waited_seconds"].get<double>(), 10.0) << json.out;
    EXPECT_EQ(j["exit_status"], 0);
    EXPECT_FALSE(j.contains("reason")) << json.out;

    // Rolled back: the new Command crashes at once; the grace wait sees the rollback.
    inst.set_behaviour("exit=1", "v4");
    install_fake(inst.dir / "v4", "v4");
    auto rolled = ctl({"apply-update", (inst.dir / "v4").native(), "--wait=grace"});
    EXPECT_EQ(rolled.code(), 3) << rolled.out << rolled.err;
    EXPECT_EQ(rolled.out, "update rolled back: the new Command (PID " +
                              std::to_string(pid_of(inst, "v4")) +
                              ") crashed (code=1); the previous Command is back in place\n");
    EXPECT_TRUE(wait_until([&] { return inst.starts().back()["tag"] == "v3"; }));

    // Failed in the Core: the file passes the client's checks, but lives on another file
    // system, so the Core cannot move it into place.
    ASSERT_EQ(mount_tmpfs("/run/e2e/other"), "");
    install_fake("/run/e2e/other/v5", "v5");
    auto failed = ctl({"apply-update", "/run/e2e/other/v5", "--wait"});
    EXPECT_EQ(failed.code(), 2) << failed.err;
    EXPECT_EQ(failed.out,
              "update failed: Failed to stage new binary: Invalid cross-device link (os error "
              "18)\n");

    // Refused by the client itself: nothing is sent, the status is a refusal's.
    install_fake(inst.dir / "v6", "v6");
    fs::permissions(inst.dir / "v6", fs::perms(0777));
    const auto sent = count_log("APPLY_UPDATE received");
    auto refused = ctl({"apply-update", (inst.dir / "v6").native(), "--wait"});
    EXPECT_EQ(refused.code(), 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("it is writable by group or others (mode 0777)"), std::string::npos)
        << refused.err;
    auto refused_json = ctl({"--json", "apply-update", (inst.dir / "v6").native(), "--wait"});
    EXPECT_EQ(refused_json.code(), 2);
    EXPECT_EQ(nlohmann::json::parse(refused_json.out)["outcome"], "refused") << refused_json.out;
    EXPECT_EQ(count_log("APPLY_UPDATE received"), sent);

    // Timed out: a Command that never pings keeps the grace window open past the timeout.
    install_fake(inst.dir / "v7", "v7");
    auto timed_out =
        ctl({"apply-update", (inst.dir / "v7").native(), "--wait=grace", "--timeout", "1"});
    EXPECT_EQ(timed_out.code(), 4);
    EXPECT_TRUE(std::regex_match(
        timed_out.out,
        std::regex("update timed out: (the Core took the request, but its log shows no outcome|"
                   "the new Command has not started) after 1 s( \\(the new Command is PID "
                   "[0-9]+\\))?\n")))
        << timed_out.out;

    // A timeout inside the crash window is no success, however well the Command runs.
    install_fake(inst.dir / "v8", "v8");
    auto early = ctl({"apply-update", (inst.dir / "v8").native(), "--wait", "--timeout", "2"});
    EXPECT_EQ(early.code(), 4);
    EXPECT_TRUE(std::regex_match(
        early.out, std::regex("update timed out: the new Command \\(PID [0-9]+\\) is still in its "
                              "10 s crash window \\([0-2] s run\\) after 2 s\n")))
        << early.out;

    auto usage = ctl({"apply-update", (inst.dir / "v7").native(), "--timeout", "5"});
    EXPECT_EQ(usage.code(), 1);
    EXPECT_NE(usage.err.find("--timeout goes with --wait"), std::string::npos);
  });
}

// A crash 4 s after the start (well after the Core's first answer) is reported as the rollback
// it causes, and a Command that exits with status 0 inside its window as what it is.
TEST(Ctl, ApplyUpdateReportsWhatHappensInTheCrashWindow) {
  in_namespace([] {
    auto inst = install();
    install_ctl();
    Core core;
    start_core(core);
    ASSERT_TRUE(wait_until([&] { return pid_of(inst, "v1") != 0; }));

    // On a terminal, one line says what is awaited, rewritten in place and cleared at the end;
    // the outcome alone goes to standard output.
    inst.set_behaviour("exit=1 delay_ms=4000", "late");
    install_fake(inst.dir / "late", "late");
    TerminalRun late;
    const double took = timed([&] {
      late = ctl_on_terminal({"apply-update", (inst.dir / "late").native(), "--wait"});
    });
    EXPECT_EQ(late.code, 3) << late.out << late.terminal;
    EXPECT_GE(took, 4.0);
    const auto late_pid = std::to_string(pid_of(inst, "late"));
    EXPECT_EQ(late.out, "update rolled back: the new Command (PID " + late_pid +
                            ") crashed (code=1); the previous Command is back in place\n");
    EXPECT_NE(late.terminal.find("\r\033[Ktessarine-ctl: waiting for the new Command (PID " +
                                 late_pid + ") to run through its crash window, "),
              std::string::npos)
        << late.terminal;
    EXPECT_TRUE(std::regex_search(late.terminal, std::regex("to go \\([0-9]+ s left\\)")))
        << late.terminal;
    EXPECT_TRUE(late.terminal.ends_with("\r\033[K")) << late.terminal;
    EXPECT_TRUE(wait_until([&] { return inst.starts().back()["tag"] == "v1"; }));
    EXPECT_FALSE(fs::exists(inst.command_old()));

    inst.set_behaviour("exit=0 delay_ms=1000", "clean");
    install_fake(inst.dir / "clean", "clean");
    auto clean = ctl({"--json", "apply-update", (inst.dir / "clean").native(), "--wait"});
    EXPECT_EQ(clean.code(), 5) << clean.out << clean.err;
    const auto j = nlohmann::json::parse(clean.out);
    EXPECT_EQ(j["outcome"], "exited");
    EXPECT_EQ(j["pid"], pid_of(inst, "clean"));
    EXPECT_EQ(j["exit_status"], 5);
    // Supervision ended by design: the Core leaves with status 0.
    auto exited = core.wait_exit(20s);
    ASSERT_TRUE(exited);
    EXPECT_EQ(exit_code(*exited), 0);
  });
}

// --wait takes the outcome only from a log that root alone can write. A log directory that group
// may write in, or a day file of another user's in the place of the Core's, makes it refuse
// before anything is sent. The Core, started again, renames the foreign file aside and writes a
// fresh one, from which --wait reads outcomes again; a day file that turns bad while it waits
// ends the wait.
TEST(Ctl, WaitTakesTheOutcomeOnlyFromALogRootAloneCanWrite) {
  in_namespace([] {
    auto inst = install();
    install_ctl();
    Core core;
    start_core(core);
    ASSERT_TRUE(wait_until([&] { return pid_of(inst, "v1") != 0; }));
    install_fake(inst.dir / "v2", "v2");
    const auto v2 = (inst.dir / "v2").native();
    const std::string rule = "; --wait takes the outcome only from a log that root alone can write";
    // The Core never saw the request, and the Command is the one it was.
    const auto nothing_sent = [&](const char* what) {
      EXPECT_EQ(count_log("APPLY_UPDATE received"), 0u) << what;
      EXPECT_EQ(inst.starts().size(), 1u) << what;
      EXPECT_TRUE(fs::exists(inst.dir / "v2")) << what;
      EXPECT_FALSE(fs::exists(inst.command_old())) << what;
    };

    ASSERT_EQ(::chmod(LOG_DIR.c_str(), 0775), 0);
    const std::string exposed =
        "nothing was sent: the log directory /var/log/tessarine is owned by uid 0 with mode 0775: "
        "users other than root can write in it" +
        rule;
    auto open_dir = ctl({"apply-update", v2, "--wait", "--timeout", "5"});
    EXPECT_EQ(open_dir.code(), 1) << open_dir.out;
    EXPECT_EQ(open_dir.out, "");
    EXPECT_EQ(open_dir.err, "tessarine-ctl: " + exposed + "\n");
    auto open_dir_json = ctl({"--json", "apply-update", v2, "--wait", "--timeout", "5"});
    EXPECT_EQ(open_dir_json.code(), 1) << open_dir_json.out;
    const auto j = nlohmann::json::parse(open_dir_json.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << open_dir_json.out;
    EXPECT_EQ(j["error"], exposed) << open_dir_json.out;
    EXPECT_EQ(j["exit_status"], 1) << open_dir_json.out;
    EXPECT_FALSE(j.contains("outcome")) << open_dir_json.out;
    nothing_sent("a directory group may write in");
    ASSERT_EQ(::chmod(LOG_DIR.c_str(), 0755), 0);

    // The Core writes on into the file it holds open, under its new name.
    const auto files = log_files();
    ASSERT_EQ(files.size(), 1u);
    const auto today = files.front();
    fs::rename(today, LOG_DIR / "core.held");
    const std::string forged =
        R"({"timestamp":"2026-03-23T08:16:38.123456Z","level":"INFO","fields":{"message":)"
        R"("[CORE] Command spawned: PID=1"},"target":"tessarine_core::supervisor"})"
        "\n";
    write_file(today, forged);
    ASSERT_EQ(::chown(today.c_str(), 1000, 0), 0);
    const std::string foreign = "the day file " + today.native() +
                                " cannot be trusted: it is owned by uid 1000, not by root";
    auto forged_file = ctl({"apply-update", v2, "--wait", "--timeout", "5"});
    EXPECT_EQ(forged_file.code(), 1) << forged_file.out;
    EXPECT_EQ(forged_file.err, "tessarine-ctl: nothing was sent: " + foreign + rule + "\n");
    nothing_sent("a forged day file");
    // `logs` is for reading: it still shows the file.
    auto logs = ctl({"logs"});
    EXPECT_EQ(logs.code(), 0) << logs.err;
    EXPECT_NE(logs.out.find("[CORE] Command spawned: PID=1\n"), std::string::npos) << logs.out;

    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(core.wait_exit());
    Core again;
    start_core(again);
    const auto aside_prefix = today.filename().native() + ".untrusted-";
    const auto warning = "[CORE] Day file " + today.native() +
                         " cannot be trusted: it is owned by uid 1000, not by root — renamed to " +
                         aside_prefix;
    ASSERT_TRUE(wait_for_log(warning)) << again.err();
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(LOG_DIR))
      if (entry.path().filename().native().starts_with(aside_prefix)) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), forged);
    struct stat fresh {};
    ASSERT_EQ(::lstat(today.c_str(), &fresh), 0);
    EXPECT_EQ(fresh.st_uid, 0u);
    EXPECT_EQ(fresh.st_mode & 07777, 0644u);
    EXPECT_EQ(fresh.st_nlink, 1u);
    const auto fresh_lines = read_file(today).value_or("");
    EXPECT_TRUE(fresh_lines.starts_with(R"({"timestamp":")")) << fresh_lines;
    EXPECT_NE(fresh_lines.find("starting (mode=svc)"), std::string::npos) << fresh_lines;
    EXPECT_NE(fresh_lines.find(warning + aside[0].filename().native().substr(aside_prefix.size()) +
                               "; a fresh file is made"),
              std::string::npos)
        << fresh_lines;
    EXPECT_NE(again.err().find(" WARN tessarine_core: " + warning), std::string::npos)
        << again.err();

    // From the fresh file: a Command that crashes at once is rolled back, as the log says.
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 2u; }));
    inst.set_behaviour("exit=1", "v2");
    auto rolled = ctl({"apply-update", v2, "--wait"});
    EXPECT_EQ(rolled.code(), 3) << rolled.out << rolled.err;
    EXPECT_TRUE(rolled.out.starts_with("update rolled back: the new Command (PID ")) << rolled.out;

    install_fake(inst.dir / "v3", "v3");
    Core client;
    ASSERT_TRUE(start_ctl(client, {"apply-update", (inst.dir / "v3").native(), "--wait=grace"}));
    ASSERT_TRUE(wait_for_log("[CORE] APPLY_UPDATE received: " + (inst.dir / "v3").native()));
    ASSERT_EQ(::chown(today.c_str(), 1000, 0), 0);
    const auto ended = client.wait_exit(10s);
    ASSERT_TRUE(ended) << "the wait goes on over a day file that turned bad";
    EXPECT_EQ(exit_code(*ended), 1);
    EXPECT_EQ(client.out(), "");
    EXPECT_EQ(client.err(),
              "tessarine-ctl: the request was taken, but its outcome cannot be read: " + foreign +
                  rule + "\n");
  });
}

// Nothing restarts the Core in the harness: the test plays systemd, which starts the Core again
// from whatever file it is given.
TEST(Ctl, CoreUpdateWaitsForTheCoreThatRunsTheNewFile) {
  in_namespace([] {
    auto inst = install();
    install_ctl();
    Core core;
    start_core(core);
    const auto next = inst.dir / "core.next";
    fs::copy_file(inst.core(), next);
    const std::string zeros(64, '0');

    auto mismatch = ctl({"core-update", next.native(), "--sha256", zeros, "--wait"});
    EXPECT_EQ(mismatch.code(), 2) << mismatch.err;
    EXPECT_EQ(mismatch.out, "core update failed: hash mismatch (expected=" + zeros +
                                " actual=" + sha256_of(next) + ")\n");

    Core client;
    ASSERT_TRUE(start_ctl(client, {"core-update", next.native(), "--verify", "--wait"}));
    auto exited = core.wait_exit(20s);
    ASSERT_TRUE(exited);
    EXPECT_EQ(exit_code(*exited), 1);
    // Not settled by the old Core's exit: the client waits for a Core that answers.
    EXPECT_TRUE(client.running());
    Core restarted;
    start_core(restarted);
    const auto done = client.wait_exit(30s);
    ASSERT_TRUE(done);
    EXPECT_EQ(exit_code(*done), 0) << client.err();
    EXPECT_EQ(client.out(), "core update installed: the Core (PID " +
                                std::to_string(restarted.pid()) +
                                ") runs the new executable and has started the Command\n");
  });
}

TEST(Ctl, CoreUpdateFailsWhenTheCoreComesBackFromAnotherFile) {
  in_namespace([] {
    auto inst = install();
    install_ctl();
    Core core;
    start_core(core);

    // No Core comes back: a timeout that says so.
    fs::copy_file(inst.core(), inst.dir / "core.next");
    auto lost = ctl(
        {"core-update", (inst.dir / "core.next").native(), "--verify", "--wait", "--timeout", "5"});
    EXPECT_EQ(lost.code(), 4) << lost.err;
    EXPECT_EQ(lost.out,
              "core update timed out: the Core exited for its update, but no Core answers on "
              "/var/run/tessarine-core.sock after 5 s\n");
    ASSERT_TRUE(core.wait_exit(20s));

    // The Core comes back, but from its backup: not the file that was sent.
    Core second;
    start_core(second);
    // The socket file of the Core that left is still there: wait for an answer.
    ASSERT_TRUE(wait_until([] { return request(R"({"type":"PING"})").has_value(); }));
    fs::copy_file(inst.core(), inst.dir / "core.next2");
    Core client;
    ASSERT_TRUE(start_ctl(
        client, {"core-update", (inst.dir / "core.next2").native(), "--verify", "--wait"}));
    ASSERT_TRUE(second.wait_exit(20s)) << client.err();
    EXPECT_TRUE(client.running());
    Core backup;
    StartOptions from_backup;
    from_backup.exe = inst.dir / "tessarine-core.old";
    ASSERT_TRUE(backup.start({"-m", "svc"}, {"NO_COLOR=1"}, from_backup));
    const auto done = client.wait_exit(30s);
    ASSERT_TRUE(done);
    EXPECT_EQ(exit_code(*done), 2) << client.err();
    EXPECT_EQ(client.out(), "core update failed: the Core restarted from another executable (PID " +
                                std::to_string(backup.pid()) + " runs \"" +
                                (inst.dir / "tessarine-core.old").native() + "\")\n");
  });
}

// ---- Status
// ---------------------------------------------------------------------------------------

TEST(Ctl, StatusShowsEverythingAtAGlanceWithSystemctlsStatuses) {
  in_namespace([] {
    auto inst = install();
    install_ctl();
    inst.set_behaviour("ping_ms=200 version=1.4");
    {
      Core core;
      start_core(core);
      ASSERT_TRUE(wait_until([&] { return !inst.pings().empty(); }));
      ASSERT_TRUE(wait_for_log("[CORE] Command spawned: PID="));
      const auto pid = std::to_string(pid_of(inst, "v1"));

      auto text = ctl({"status"});
      EXPECT_EQ(text.code(), 0) << text.err;
      EXPECT_EQ(text.out.rfind("tessarine-core: running\n", 0), 0u) << text.out;
      const std::vector<std::string> expected = {
          "  Core:        PID " + std::to_string(core.pid()) +
              ", answers on /var/run/tessarine-core.sock\n",
          "  Version:     1.4\n",
          "    tessarine-core         0755  ",
          "  sha256 " + sha256_of(inst.core()).substr(0, 12) + "\n",
          "  sha256 " + sha256_of(inst.command()).substr(0, 12) + "\n",
          "    tessarine-command.old  absent\n",
          "\nLast log lines (/var/log/tessarine):\n",
          " INFO tessarine_core::supervisor: [CORE] Command spawned: PID=" + pid + "\n",
      };
      for (const auto& line : expected)
        EXPECT_NE(text.out.find(line), std::string::npos) << line << " in:\n" << text.out;
      EXPECT_TRUE(std::regex_search(
          text.out, std::regex("\n  Command:     PID " + pid +
                               " \\(running, [RS] [a-z]+\\), up 0h 00m [0-9]{2}s\n")))
          << text.out;

      auto json = ctl({"--json", "status"});
      EXPECT_EQ(json.code(), 0);
      const auto j = nlohmann::json::parse(json.out);
      EXPECT_EQ(j["status"], "running");
      EXPECT_EQ(j["core"]["pid"], core.pid());
      EXPECT_EQ(j["core"]["answers"], true);
      EXPECT_EQ(j["command"]["pid"], std::stoi(pid));
      EXPECT_EQ(j["command"]["running"], true);
      EXPECT_EQ(j["command"]["version"], "1.4");
      EXPECT_EQ(j["state"]["epoch"], 1);
      EXPECT_EQ(j["files"][0]["name"], "tessarine-core");
      EXPECT_EQ(j["files"][0]["mode"], "0755");
      EXPECT_EQ(j["files"][0]["size"], fs::file_size(inst.core()));
      EXPECT_EQ(j["files"][0]["sha256"], sha256_of(inst.core()));
      EXPECT_EQ(j["files"][2]["present"], false);
      ASSERT_TRUE(j["log"].is_array());
      EXPECT_EQ(j["log"].size(), std::min<std::size_t>(10, log_lines().size()));
      ASSERT_TRUE(core.signal(SIGTERM));
      ASSERT_TRUE(core.wait_exit());
    }

    // The Core runs, the Command does not: 3.
    fs::remove(inst.command());
    {
      Core core;
      start_core(core);
      ASSERT_TRUE(wait_for_log("[CORE] Command binary not found — waiting for reinstall"));
      auto stopped = ctl({"status"});
      EXPECT_EQ(stopped.code(), 3) << stopped.out;
      EXPECT_EQ(stopped.out.rfind("tessarine-core: Command not running\n", 0), 0u);
      // The state file still names the Command the stopped Core had started.
      EXPECT_NE(stopped.out.find("  Command:     not running (PID "), std::string::npos)
          << stopped.out;
      EXPECT_NE(stopped.out.find("    tessarine-command      absent\n"), std::string::npos);
      ASSERT_TRUE(core.signal(SIGTERM));
      ASSERT_TRUE(core.wait_exit());
    }

    // No Core: 1, and what the files say is still shown.
    auto gone = ctl({"status"});
    EXPECT_EQ(gone.code(), 1);
    EXPECT_EQ(gone.out.rfind("tessarine-core: Core unreachable\n", 0), 0u) << gone.out;
    EXPECT_NE(gone.out.find("  Core:        not answering on /var/run/tessarine-core.sock: "),
              std::string::npos);
    EXPECT_NE(gone.out.find("  Epoch:       2\n"), std::string::npos) << gone.out;
    auto gone_json = ctl({"--json", "status"});
    EXPECT_EQ(gone_json.code(), 1);
    EXPECT_EQ(nlohmann::json::parse(gone_json.out)["core"]["answers"], false);
  });
}

// `status` keeps the executables' digests in a root-only file under /run, keyed by device, inode,
// size and both file times as fstat gives them. A kept digest is shown only while all of these
// match, and only from a file that is root's own and 0600.
TEST(Ctl, StatusTakesKeptDigestsOnlyForUnchangedFilesFromARootOnlyFile) {
  in_namespace([] {
    auto inst = install();
    install_ctl();
    const fs::path cache = "/run/tessarine-ctl.sha256";
    const auto key_of = [](const fs::path& path) {
      struct stat st {};
      EXPECT_EQ(::stat(path.c_str(), &st), 0);
      return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
             std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + " " +
             std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + " " +
             std::to_string(st.st_ctim.tv_nsec);
    };
    const std::string forged(64, 'a');
    const auto keep = [&](mode_t mode) {
      fs::remove(cache);
      std::ofstream(cache) << key_of(inst.command()) << " " << forged << "\n";
      ASSERT_EQ(::chmod(cache.c_str(), mode), 0);
    };
    const auto shown = [&](const fs::path& file) {
      auto run = ctl({"status"});
      EXPECT_EQ(run.code(), 1) << run.out;  // no Core: the files are shown all the same
      const auto at = run.out.find("    " + file.filename().native() + " ");
      EXPECT_NE(at, std::string::npos) << run.out;
      const auto sha = run.out.find("sha256 ", at);
      return sha == std::string::npos ? std::string() : run.out.substr(sha + 7, 12);
    };

    keep(0600);
    EXPECT_EQ(shown(inst.command()), forged.substr(0, 12));
    keep(0644);  // others may read it: not trusted
    EXPECT_EQ(shown(inst.command()), sha256_of(inst.command()).substr(0, 12));

    // Changed in place with the same size, the modification time set back: the status-change
    // time has moved on, so the file is hashed again.
    keep(0600);
    struct stat before {};
    ASSERT_EQ(::stat(inst.command().c_str(), &before), 0);
    {
      tessarine::UniqueFd fd(::open(inst.command().c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_EQ(::pwrite(fd.get(), "#", 1, before.st_size - 1), 1);
      const timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::futimens(fd.get(), times), 0);
    }
    EXPECT_EQ(shown(inst.command()), sha256_of(inst.command()).substr(0, 12));
    // A file hashed within a second of its last change is not kept: a write in the same clock
    // tick could leave its times as they were.
    std::ifstream kept(cache);
    const std::string text((std::istreambuf_iterator<char>(kept)), {});
    EXPECT_EQ(text.find(key_of(inst.command())), std::string::npos) << text;
    EXPECT_EQ(text.find(forged), std::string::npos) << text;
  });
}

// ---- Logs
// -----------------------------------------------------------------------------------------

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
    lines.push_back(text.substr(from, nl - from));
  return lines;
}

// Without the timestamp: the text copy and the file line take the clock separately.
std::vector<std::string> without_times(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    EXPECT_TRUE(std::regex_match(line.substr(0, 28),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}Z ")))
        << line;
    out.push_back(line.substr(27));
  }
  return out;
}

TEST(Ctl, LogsShowTheDayFilesAsTheTextCopy) {
  in_namespace([] {
    auto inst = install(false);
    install_ctl();
    Core core;
    start_core(core);
    ASSERT_TRUE(wait_for_log("[CORE] Command binary not found — waiting for reinstall"));
    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(core.wait_exit());
    const auto raw = log_lines();
    ASSERT_GT(raw.size(), 5u);

    // Every line as the Core's own text copy showed it (no colour: not a terminal).
    auto all = ctl({"logs"});
    EXPECT_EQ(all.code(), 0) << all.err;
    const auto shown = split_lines(all.out);
    EXPECT_EQ(without_times(shown), without_times(split_lines(core.err())));
    EXPECT_EQ(shown.size(), raw.size());

    auto last3 = ctl({"logs", "-n", "3"});
    EXPECT_EQ(split_lines(last3.out), std::vector<std::string>(shown.end() - 3, shown.end()));

    auto warnings = ctl({"logs", "--level", "warn"});
    const auto warned = split_lines(warnings.out);
    ASSERT_FALSE(warned.empty());
    for (const auto& line : warned)
      EXPECT_TRUE(line.substr(28, 5) == " WARN" || line.substr(28, 5) == "ERROR") << line;
    EXPECT_EQ(warned.size(), static_cast<std::size_t>(
                                 std::count_if(raw.begin(), raw.end(), [](const std::string& l) {
                                   return l.find(R"("level":"WARN")") != std::string::npos ||
                                          l.find(R"("level":"ERROR")") != std::string::npos;
                                 })));
    EXPECT_NE(warnings.out.find(
                  " WARN tessarine_core::supervisor: [CORE] Command binary not found — waiting "
                  "for reinstall\n"),
              std::string::npos);

    auto json = ctl({"--json", "logs", "-n", "2"});
    EXPECT_EQ(json.out, raw[raw.size() - 2] + "\n" + raw.back() + "\n");

    EXPECT_EQ(ctl({"logs", "--since", "1h"}).out, all.out);
    auto future = ctl({"logs", "--since", "2099-01-01T00:00:00Z"});
    EXPECT_EQ(future.code(), 0);
    EXPECT_EQ(future.out, "");
    auto bad = ctl({"logs", "--since", "yesterday"});
    EXPECT_EQ(bad.code(), 1);
    EXPECT_NE(bad.err.find("invalid time \"yesterday\""), std::string::npos) << bad.err;

    // The directory hidden under an empty mount: a message, not an empty listing.
    ASSERT_EQ(mount_tmpfs("/var/log"), "");
    auto missing = ctl({"logs"});
    EXPECT_EQ(missing.code(), 1);
    EXPECT_EQ(missing.err,
              "tessarine-ctl: cannot read the log directory /var/log/tessarine: No such file or "
              "directory (os error 2)\n");
  });
}

TEST(Ctl, LogsFollowShowsNewLinesOnce) {
  in_namespace([] {
    auto inst = install();
    install_ctl();
    Core core;
    start_core(core);
    ASSERT_TRUE(wait_for_log("[CORE] Command spawned: PID="));
    Core follower;
    StartOptions options;
    options.exe = CTL_BIN;
    ASSERT_TRUE(follower.start({"logs", "-f", "-n", "1"}, {}, options));
    ASSERT_TRUE(follower.wait_for_output("[CORE] Command spawned: PID="));
    EXPECT_EQ(ctl({"clear-distress"}).code(), 0);
    EXPECT_TRUE(follower.wait_for_output("[CORE] Clearing distress flag"));
    ASSERT_TRUE(follower.signal(SIGTERM));
    ASSERT_TRUE(follower.wait_exit());
    const auto lines = split_lines(follower.out());
    ASSERT_GE(lines.size(), 3u) << follower.out();
    EXPECT_NE(lines[0].find("[CORE] Command spawned: PID="), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("[CORE] CLEAR_DISTRESS received"), std::string::npos) << lines[1];
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.find("Clearing distress flag") != std::string::npos;
                            }),
              1);
  });
}

// The byte of `text` that a terminal could take for a control, other than the line feed: "" when
// there is none.
std::string control_byte(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F)
      return fmt::format("0x{:02X} at byte {}: {}", c, i, text.substr(i > 40 ? i - 40 : 0, 80));
  }
  return "";
}

// A request path with ESC and BEL in it (a title for the terminal, then a clear of the screen)
// is in the Core's log as data; the client shows it escaped. A line of a day file that is not
// JSON is shown escaped as well, and `logs --json` writes it as a JSON string.
TEST(Ctl, LogsPassNoControlByteOfTheLogToTheTerminal) {
  in_namespace([] {
    auto inst = install();
    install_ctl();
    Core core;
    start_core(core);
    ASSERT_TRUE(wait_for_log("[CORE] Command spawned: PID="));
    const std::string path = "/run/e2e/x\x1b]0;owned\x07\x1b[2J";
    // Writable by others, so refused: the refusal quotes the path, the other lines hold it raw.
    install_fake(path, "v2");
    fs::permissions(path, fs::perms(0777));
    const auto reply = request(nlohmann::json{{"type", "APPLY_UPDATE"}, {"path", path}}.dump());
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, R"({"type":"OK"})");
    ASSERT_TRUE(wait_for_log("[CORE] APPLY_UPDATE received: " + path));
    ASSERT_TRUE(wait_for_log("[CORE] Update refused: "));
    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(core.wait_exit());
    {
      std::ofstream day(log_files().back(), std::ios::app | std::ios::binary);
      day << "not JSON \x1b[2J\xff\n";
    }

    const auto text = ctl({"logs"});
    EXPECT_EQ(text.code(), 0) << text.err;
    EXPECT_EQ(control_byte(text.out), "");
    EXPECT_NE(text.out.find(" INFO tessarine_core::ipc: [CORE] APPLY_UPDATE received: "
                            R"(/run/e2e/x\u{1b}]0;owned\u{7}\u{1b}[2J)"
                            "\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find(R"([CORE] Update refused: "/run/e2e/x\u{1b}]0;owned\u{7}\u{1b}[2J": )"),
              std::string::npos)
        << text.out;
    EXPECT_EQ(split_lines(text.out).back(), R"(not JSON \u{1b}[2J\xFF)");
    const auto status = ctl({"status"});
    EXPECT_EQ(control_byte(status.out), "");
    EXPECT_NE(status.out.find(R"(not JSON \u{1b}[2J\xFF)"), std::string::npos) << status.out;

    const auto json = ctl({"--json", "logs"});
    EXPECT_EQ(json.code(), 0) << json.err;
    EXPECT_EQ(control_byte(json.out), "");
    const auto lines = split_lines(json.out);
    EXPECT_EQ(lines.size(), log_lines().size());
    for (const auto& line : lines)
      EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
    EXPECT_EQ(nlohmann::json::parse(lines.back()), "not JSON \x1b[2J\xef\xbf\xbd");

    // The client's own refusal of the file names it escaped. No line to stage a copy: pasted,
    // the escaped name would name another file.
    const auto refused = ctl({"apply-update", path, "--wait"});
    EXPECT_EQ(refused.code(), 2) << refused.err;
    EXPECT_EQ(control_byte(refused.err), "");
    EXPECT_NE(refused.err.find(R"("/run/e2e/x\u{1b}]0;owned\u{7}\u{1b}[2J": it is writable)"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("stage a copy"), std::string::npos) << refused.err;
  });
}

}  // namespace
