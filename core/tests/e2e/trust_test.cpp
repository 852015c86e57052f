// What the root-run Core takes from outside, end to end with the real binary: update files that
// root did not stage, that another process holds open for writing, that are no programs or whose
// interpreter is not root's alone are refused with nothing moved, and so are the files of the
// Core and its package; the start-up promotes no such file either; links planted at the names
// of the Core's own files are not followed, and under umask 000 nothing the Core creates is
// writable by others.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fd.hpp"
#include "e2e/harness.hpp"
#include "swap/self_update.hpp"

namespace {

using namespace e2e;

// Type, owner, mode and content (or link target) of each name, "-" for an absent one.
std::string snapshot(const std::vector<fs::path>& names) {
  std::string out;
  for (const auto& name : names) {
    struct stat st {};
    out += name.filename().string() + ": ";
    if (::lstat(name.c_str(), &st) != 0) {
      out += "-\n";
      continue;
    }
    out += fmt::format("uid={} mode={:o} ", st.st_uid, st.st_mode);
    if (S_ISLNK(st.st_mode)) out += "-> " + fs::read_symlink(name).string();
    if (S_ISREG(st.st_mode)) {
      // A digest, not a copy in a string: the Core of a sanitizer build is a hundred
      // megabytes, read four times a case.
      const auto digest = tessarine::sha256_file(name.string());
      out += fmt::format("ino={} size={} {}", st.st_ino, st.st_size,
                         digest ? *digest : digest.error().message());
    }
    out += "\n";
  }
  return out;
}

// The path in the quoted form of the log lines, for the plain paths used here.
std::string quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path)
    out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return out + "\"";
}

// A JSON string for `path`, NUL written as \u0000.
std::string json_string(const std::string& path) {
  return nlohmann::json(path).dump();
}

std::string today_utc() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

struct BadFile {
  const char* name;
  std::function<std::string(const Install&)> make;  // returns the path to send
  std::string reason;
  bool core_only = false;  // refused as a Core update, taken as a Command update
};

// Every way of handing the Core a file root did not stage, and the Core's own names. A writer
// a case opens stays in `writers` until the case is done.
std::vector<BadFile> bad_files(std::vector<tessarine::UniqueFd>& writers) {
  std::vector<BadFile> cases = {
      {"symbolic link to a staged file",
       [](const Install& inst) {
         fs::create_symlink(inst.dir / "next", inst.dir / "link");
         return (inst.dir / "link").native();
       },
       "it is a symbolic link"},
      {"file of uid 65534",
       [](const Install& inst) {
         EXPECT_EQ(::chown((inst.dir / "next").c_str(), 65534, 65534), 0);
         return (inst.dir / "next").native();
       },
       "it is owned by uid 65534, not by root"},
      {"mode 0777",
       [](const Install& inst) {
         fs::permissions(inst.dir / "next", fs::perms(0777));
         return (inst.dir / "next").native();
       },
       "it is writable by group or others (mode 0777)"},
      // Cut at the NUL, the path would name the staged file.
      {"NUL in the path",
       [](const Install& inst) { return (inst.dir / "next").native() + std::string("\0x", 2); },
       "the path contains a NUL byte"},
      // Opened for writing while it was another's, then chowned and chmodded in place: the
      // writer could change it after every check.
      {"held open for writing by another process",
       [&writers](const Install& inst) {
         writers.emplace_back(::open((inst.dir / "next").c_str(), O_WRONLY | O_CLOEXEC));
         EXPECT_TRUE(writers.back());
         return (inst.dir / "next").native();
       },
       "it is open for writing by another process"},
      {"a data file of mode 0644",
       [](const Install& inst) {
         write_file(inst.dir / "next", "key=value\n", fs::perms(0644));
         return (inst.dir / "next").native();
       },
       "it is not a program"},
      {"the Command's staging name",
       [](const Install& inst) {
         install_fake(inst.command_new(), "v2");
         return inst.command_new().native();
       },
       "it is the Core's own tessarine-command.new", true},
  };
  for (const char* own : {"tessarine-core", "tessarine-core.old", "tessarine-command",
                          "tessarine-command.old", "tessarine-ctl"}) {
    cases.push_back({own, [own](const Install& inst) { return (inst.dir / own).native(); },
                     std::string("it is the Core's own ") + own});
  }
  return cases;
}

TEST(Trust, UpdateFilesRootDidNotStageAreRefusedWithNothingChanged) {
  in_namespace([] {
    auto inst = install();
    Core core;
    ASSERT_TRUE(core.start({"-m", "svc"}));
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }));
    ASSERT_TRUE(wait_until([] { return fs::exists(SOCKET_PATH); }));
    install_fake(inst.command_old(), "v0");
    fs::copy_file(inst.core(), inst.dir / "tessarine-core.old");
    install_ctl_in(inst.dir);
    const std::vector<fs::path> names = {
        inst.core(),        inst.dir / "tessarine-core.old", inst.command(),    inst.command_old(),
        inst.command_new(), inst.dir / "tessarine-ctl",      inst.dir / "next", inst.dir / "link"};

    std::vector<tessarine::UniqueFd> writers;
    for (const char* type : {"APPLY_UPDATE", "CORE_UPDATE"}) {
      const bool core_update = type == std::string("CORE_UPDATE");
      const std::string prefix =
          core_update ? "[CORE] Core update refused: " : "[CORE] Update refused: ";
      for (const auto& c : bad_files(writers)) {
        if (c.core_only && !core_update) continue;
        const auto label = std::string(type) + ", " + c.name;
        fs::remove(inst.dir / "link");
        install_fake(inst.dir / "next", "v2");  // staged as it should be, before the fault
        const auto path = c.make(inst);
        const auto before = snapshot(names);
        const auto starts = inst.starts().size();
        const auto line = prefix + quoted(path) + ": " + c.reason;
        EXPECT_EQ(request(fmt::format(R"({{"type":"{}","path":{}}})", type, json_string(path))),
                  R"({"type":"OK"})")
            << label;
        EXPECT_TRUE(wait_for_log(line)) << label << ": no line " << line;
        // Every request ends in a restart: the Command comes back as the old version.
        ASSERT_TRUE(wait_until([&] { return inst.starts().size() == starts + 1; })) << label;
        EXPECT_EQ(inst.starts().back()["tag"], "v1") << label;
        EXPECT_EQ(snapshot(names), before) << label;
        EXPECT_TRUE(core.running()) << label;
        EXPECT_EQ(count_log("[CORE] Binary swap"), 0u) << label;
        EXPECT_EQ(count_log("[CORE] Core self-update:"), 0u) << label;
        writers.clear();
        fs::remove(inst.command_new());
      }
    }

    // The same file staged as root stages it goes in.
    fs::remove(inst.dir / "link");
    install_fake(inst.dir / "next", "v2");
    EXPECT_EQ(request(R"({"type":"APPLY_UPDATE","path":")" + (inst.dir / "next").native() + "\"}"),
              R"({"type":"OK"})");
    ASSERT_TRUE(wait_until([&] { return inst.starts().back()["tag"] == "v2"; }));
    EXPECT_EQ(count_log("[CORE] Binary swap succeeded — entering 45s grace window"), 1u);
    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(core.wait_exit());
  });
}

// A root-owned script of mode 0755 has root run its interpreter at every start: one whose
// interpreter another user owns or may change, directly or found by env in the PATH the Core
// gives its Command, is refused as a Command update and as a Core update with nothing moved, and
// tessarine-ctl refuses it before it asks, by the running Core's PATH and without advice to
// stage a copy (a copy has the same first line). With the system's shell it goes in.
TEST(Trust, AScriptWhoseInterpreterIsNotRootsAloneIsRefused) {
  in_namespace([] {
    auto inst = install();
    const auto ctl = install_ctl_in(inst.dir);
    // Interpreters that would run: copies of the shell. The directories are root's, mode 0755.
    const fs::path python = "/run/e2e/venv/bin/python";
    const fs::path shared = "/run/e2e/venv/bin/shared";
    const fs::path from_path = "/run/e2e/bin/e2e-python";
    const std::vector<std::tuple<fs::path, uid_t, mode_t>> interpreters = {
        {python, 1000, 0755}, {shared, 0, 0775}, {from_path, 1000, 0755}};
    for (const auto& [interpreter, uid, mode] : interpreters) {
      fs::create_directories(interpreter.parent_path());
      fs::copy_file("/bin/sh", interpreter);
      ASSERT_EQ(::chown(interpreter.c_str(), uid, 0), 0);
      ASSERT_EQ(::chmod(interpreter.c_str(), mode), 0);
    }
    // The Core's PATH, which its Command inherits, is not the client's.
    Core core;
    ASSERT_TRUE(core.start({"-m", "svc"}, {"PATH=/run/e2e/bin:/usr/bin:/bin"}));
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }));
    ASSERT_TRUE(wait_until([] { return fs::exists(SOCKET_PATH); }));

    const auto next = inst.dir / "next";
    const std::vector<fs::path> names = {inst.core(),        inst.dir / "tessarine-core.old",
                                         inst.command(),     inst.command_old(),
                                         inst.command_new(), next};
    struct Case {
      const char* name;
      std::string line;
      std::string reason;
    };
    const Case cases[] = {
        {"owned by another user", "#!" + python.native() + "\n",
         "its interpreter " + quoted(python) + " is owned by uid 1000, not by root"},
        {"group-writable", "#!" + shared.native() + " -e\n",
         "its interpreter " + quoted(shared) + " is writable by group or others (mode 0775)"},
        {"found by env in the Core's PATH", "#!/usr/bin/env e2e-python\n",
         "its interpreter \"/usr/bin/env\" runs \"e2e-python\" from PATH, where " +
             quoted(from_path) + " is owned by uid 1000, not by root"},
    };
    for (const auto& c : cases) {
      write_file(next, c.line + "exit 0\n", fs::perms(0755));
      const auto before = snapshot(names);
      for (const char* type : {"APPLY_UPDATE", "CORE_UPDATE"}) {
        const auto label = std::string(type) + ", " + c.name;
        const bool core_update = type == std::string("CORE_UPDATE");
        const auto line =
            (core_update ? "[CORE] Core update refused: " : "[CORE] Update refused: ") +
            quoted(next) + ": " + c.reason;
        const auto starts = inst.starts().size();
        EXPECT_EQ(request(fmt::format(R"({{"type":"{}","path":"{}"}})", type, next.native())),
                  R"({"type":"OK"})")
            << label;
        EXPECT_TRUE(wait_for_log(line)) << label << ": no line " << line;
        ASSERT_TRUE(wait_until([&] { return inst.starts().size() == starts + 1; })) << label;
        EXPECT_EQ(inst.starts().back()["tag"], "v1") << label;
        EXPECT_EQ(snapshot(names), before) << label;
        EXPECT_TRUE(core.running()) << label;
      }
      const auto asked = count_log("[CORE] UPGRADE: Applying update from: ");
      for (const char* command : {"apply-update", "core-update"}) {
        const auto r = run_ctl(ctl, {command, next.native(), "--wait"});
        EXPECT_EQ(r.code(), 2) << command << ", " << c.name << ": " << r.err;
        EXPECT_EQ(r.err, "tessarine-ctl: " + quoted(next) + ": " + c.reason + "\n")
            << command << ", " << c.name;
      }
      EXPECT_EQ(count_log("[CORE] UPGRADE: Applying update from: "), asked) << "nothing was sent";
      EXPECT_EQ(snapshot(names), before) << c.name;
    }
    EXPECT_EQ(count_log("[CORE] Binary swap"), 0u);
    EXPECT_EQ(count_log("[CORE] Core self-update:"), 0u);

    // The system's shell, then the fake Command it starts: taken, from the client as well.
    install_fake(inst.dir / "fake-v2", "v2");
    write_file(next, "#!/bin/sh\nexec " + (inst.dir / "fake-v2").native() + " \"$@\"\n",
               fs::perms(0755));
    const auto sent = run_ctl(ctl, {"apply-update", next.native()});
    EXPECT_EQ(sent.code(), 0) << sent.err;
    ASSERT_TRUE(wait_until([&] { return inst.starts().back()["tag"] == "v2"; }));
    EXPECT_EQ(count_log("[CORE] Binary swap succeeded — entering 45s grace window"), 1u);
    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(core.wait_exit());
  });
}

// A root process that opens a Core update for writing while it is being tried breaks the lease
// the Core holds on it: the kernel signals the Core (SIGIO), which lives on, and the update is
// refused with nothing moved, since what was tried may not be what would be installed.
TEST(Trust, AWriterDuringACoreUpdatesTryIsFoundAndTheCoreLivesOn) {
  in_namespace([] {
    auto inst = install();
    Core core;
    ASSERT_TRUE(core.start({"-m", "svc"}));
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }));
    ASSERT_TRUE(wait_until([] { return fs::exists(SOCKET_PATH); }));
    const fs::path tried = "/run/e2e/tried";
    const fs::path go = "/run/e2e/go";
    const auto next = inst.dir / "core-next";
    write_file(next,
               "#!/bin/sh\ntouch " + tried.native() + "\nwhile [ ! -e " + go.native() +
                   " ]; do sleep 0.01; done\necho 'tessarine-core v9.9.9 (e2e, built 1)'\n",
               fs::perms(0755));
    const std::vector<fs::path> names = {inst.core(), inst.dir / "tessarine-core.old",
                                         inst.command(), next};
    const auto before = snapshot(names);

    EXPECT_EQ(request(R"({"type":"CORE_UPDATE","path":")" + next.native() + "\"}"),
              R"({"type":"OK"})");
    ASSERT_TRUE(wait_until([&] { return fs::exists(tried); }));
    tessarine::UniqueFd writer(::open(next.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_FALSE(writer) << "the Core holds no lease on the file it tries";
    EXPECT_EQ(errno, EWOULDBLOCK);
    write_file(go, "");
    EXPECT_TRUE(wait_for_log("[CORE] Core update refused: " + quoted(next.native()) +
                             ": it was opened for writing while it was being installed"));
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 2; }));
    EXPECT_TRUE(core.running());
    EXPECT_EQ(snapshot(names), before);
    EXPECT_EQ(count_log("[CORE] Core self-update:"), 0u);
    ASSERT_TRUE(core.signal(SIGTERM));
    const auto status = core.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(describe_status(*status), "exit status 0");
  });
}

// The start-up promotes `.new` or `.old` only when an update of that file would be taken: a data
// file or a stranger's file at `.new` is left where it is and the backup is restored instead, or,
// with no backup either, nothing is run.
TEST(Trust, TheStartUpPromotesOnlyWhatAnUpdateWouldTake) {
  in_namespace([] {
    auto inst = install(/*with_command=*/false);
    write_file(inst.command_new(), "key=value\n", fs::perms(0644));
    install_fake(inst.command_old(), "v0");
    {
      Core core;
      ASSERT_TRUE(core.start({"-m", "svc"}));
      ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }));
      EXPECT_EQ(inst.starts().back()["tag"], "v0");
      EXPECT_TRUE(wait_for_log("[CORE] Not promoting " + quoted(inst.command_new().native()) +
                               ": it is not a program — left in place"));
      EXPECT_TRUE(wait_for_log("[CORE] Emergency restore: "));
      EXPECT_EQ(read_file(inst.command_new()), "key=value\n");
      EXPECT_EQ(count_log("[CORE] Completing interrupted upgrade: "), 0u);
      ASSERT_TRUE(core.signal(SIGTERM));
      ASSERT_TRUE(core.wait_exit());
    }

    fs::remove(inst.command());
    fs::remove(inst.command_new());
    install_fake(inst.command_new(), "v2");
    ASSERT_EQ(::chown(inst.command_new().c_str(), 65534, 65534), 0);
    Core core;
    ASSERT_TRUE(core.start({"-m", "svc"}));
    EXPECT_TRUE(wait_for_log("[CORE] Not promoting " + quoted(inst.command_new().native()) +
                             ": it is owned by uid 65534, not by root — left in place"));
    EXPECT_TRUE(wait_for_log("[CORE] No Command binary available — awaiting reinstall"));
    EXPECT_TRUE(wait_for_log("[CORE] Command binary not found — waiting for reinstall"));
    EXPECT_FALSE(fs::exists(inst.command()));
    EXPECT_EQ(inst.starts().size(), 1u);
    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(core.wait_exit());
  });
}

// Links at the state file's temporary name and at today's log file would have the root-run
// Core write wherever they point: neither is followed, and the Core runs on (the log goes to
// the name without suffix).
TEST(Trust, PlantedLinksAtTheStateTemporaryAndTodaysLogFileAreNotFollowed) {
  in_namespace([] {
    auto inst = install();
    const fs::path victim_state = "/run/e2e/victim-state";
    const fs::path victim_log = "/run/e2e/victim-log";
    write_file(victim_state, "precious state", fs::perms(0600));
    write_file(victim_log, "precious log", fs::perms(0600));
    const auto tmp = STATE_FILE.string() + ".tmp";
    fs::create_symlink(victim_state, tmp);
    const auto today = LOG_DIR / ("core." + today_utc() + ".log");
    fs::create_symlink(victim_log, today);

    Core core;
    ASSERT_TRUE(core.start({"-m", "svc"}));
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }));
    ASSERT_TRUE(wait_until([] { return fs::is_regular_file(fs::symlink_status(STATE_FILE)); }));
    const auto fallback = LOG_DIR / ("core." + today_utc());
    EXPECT_TRUE(wait_until([&] {
      return read_file(fallback).value_or("").find("Command spawned") != std::string::npos;
    }));
    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(core.wait_exit());

    EXPECT_EQ(read_file(victim_state), "precious state");
    EXPECT_EQ(read_file(victim_log), "precious log");
    EXPECT_EQ(fs::status(victim_state).permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(victim_log).permissions(), fs::perms(0600));
    EXPECT_FALSE(fs::is_symlink(tmp));
    EXPECT_TRUE(fs::is_symlink(today)) << "left alone, not written through";
    auto state = nlohmann::json::parse(read_file(STATE_FILE).value_or(""), nullptr, false);
    EXPECT_EQ(state["epoch"], 1);
  });
}

// A symbolic link at the log directory's name would have the root-run Core make and append to
// day files wherever it points: it is not followed, whether it points to a directory or to
// nothing. The one-shot modes end as with a directory they cannot write (exit status 101); the
// service supervises with the text copy alone. The link and its target stay as they were, and
// tessarine-ctl says what it found.
TEST(Trust, LinkAtTheLogDirectoryIsNotFollowed) {
  in_namespace([] {
    auto inst = install();
    const auto ctl = install_ctl_in(INSTALL_DIR);
    // A bare /var/log, where the name can be a link.
    ASSERT_EQ(mount_tmpfs("/var/log"), "");
    const fs::path elsewhere = "/run/e2e/elsewhere";
    const fs::path nowhere = "/run/e2e/nowhere";
    fs::create_directories(elsewhere);
    std::size_t started = 0;
    for (const auto& target : {elsewhere, nowhere}) {
      fs::remove(LOG_DIR);
      fs::create_symlink(target, LOG_DIR);
      const auto run = run_core({"-m", "version"});
      EXPECT_EQ(run.code(), 101) << target << ": " << run.err;
      EXPECT_NE(run.err.find("initializing rolling file appender failed: /var/log/tessarine: it "
                             "is a symbolic link (not followed)"),
                std::string::npos)
          << target << ": " << run.err;

      Core core;
      ASSERT_TRUE(core.start({inst.core().native(), "-m", "svc"}));
      ASSERT_TRUE(wait_until([&] { return inst.starts().size() == started + 1; }))
          << target << ": " << core.err();
      ++started;
      EXPECT_TRUE(core.wait_for_output(
          "[CORE] Log directory /var/log/tessarine cannot be written: it is a symbolic link (not "
          "followed) — logging to standard error only"))
          << target << ": " << core.err();
      ASSERT_TRUE(core.signal(SIGTERM));
      ASSERT_TRUE(core.wait_exit());

      EXPECT_EQ(fs::read_symlink(LOG_DIR), target);
      const auto logs = run_ctl(ctl, {"logs"});
      EXPECT_EQ(logs.code(), 1) << target;
      EXPECT_EQ(logs.err,
                "tessarine-ctl: cannot read the log directory /var/log/tessarine: it is a "
                "symbolic link (not followed)\n");
    }
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing made where the link pointed";
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
  });
}

// A log directory others can write in is used all the same: one WARN right after the start-up
// line, supervision goes on, and tessarine-ctl says so before the lines it shows.
TEST(Trust, LogDirectoryOthersCanWriteInIsUsedWithOneWarning) {
  in_namespace([] {
    auto inst = install();
    const auto ctl = install_ctl_in(INSTALL_DIR);
    ASSERT_EQ(::chmod(LOG_DIR.c_str(), 0775), 0);
    const std::string warning =
        "[CORE] Log directory /var/log/tessarine is owned by uid 0 with mode 0775: others can "
        "alter the log";
    Core core;
    ASSERT_TRUE(core.start({"-m", "svc"}, {"NO_COLOR=1"}));
    ASSERT_TRUE(wait_for_log("[CORE] Command spawned: PID="));
    const auto messages = log_messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], "[CORE] tessarine-core v2.2.16 starting (mode=svc)");
    EXPECT_EQ(messages[1], warning);
    EXPECT_NE(core.err().find(" WARN tessarine_core: " + warning + "\n"), std::string::npos)
        << core.err();
    const auto logs = run_ctl(ctl, {"logs", "-n", "1"});
    EXPECT_EQ(logs.code(), 0) << logs.err;
    EXPECT_EQ(logs.err,
              "tessarine-ctl: warning: the log directory /var/log/tessarine is owned by uid 0 with "
              "mode 0775: users other than root can write in it\n");
    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(core.wait_exit());
    EXPECT_EQ(count_log(warning), 1u);
    EXPECT_EQ(inst.starts().size(), 1u);
  });
}

// Under umask 000 the directories and files the Core makes get their own fixed modes.
TEST(Trust, UnderUmask000NothingTheCoreCreatesIsWritableByOthers) {
  in_namespace([] {
    ::umask(0);
    auto inst = install();
    // Fresh parents without the harness's directories: the Core creates both itself.
    ASSERT_EQ(mount_tmpfs("/var/log"), "");
    ASSERT_EQ(mount_tmpfs("/var/lib"), "");
    ASSERT_FALSE(fs::exists(LOG_DIR));
    ASSERT_FALSE(fs::exists(STATE_FILE.parent_path()));

    Core core;
    ASSERT_TRUE(core.start({"-m", "svc"}));
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }));
    ASSERT_TRUE(wait_until([] { return fs::exists(SOCKET_PATH); }));
    ASSERT_TRUE(wait_until([] { return fs::exists(STATE_FILE); }));
    const auto install_run = run_core({"-m", "install"});
    EXPECT_EQ(install_run.code(), 0) << install_run.err;
    struct stat socket {};
    ASSERT_EQ(::lstat(SOCKET_PATH.c_str(), &socket), 0);
    EXPECT_EQ(socket.st_mode & 07777, 0600u) << "the socket stays root's";
    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(core.wait_exit());

    std::vector<std::pair<fs::path, mode_t>> expected = {
        {LOG_DIR, 0755}, {STATE_FILE.parent_path(), 0755}, {STATE_FILE, 0644}, {UNIT_FILE, 0644}};
    for (const auto& entry : fs::directory_iterator(LOG_DIR))
      expected.push_back({entry.path(), 0644});
    ASSERT_GT(expected.size(), 4u) << "no log file";
    for (const auto& [path, mode] : expected) {
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
  });
}

}  // namespace
