// tessarine-ctl against a real Core in a private namespace, as root would use it.
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace {

using namespace e2e;

// Installed beside the Core, where `status` looks for the Command's files.
const fs::path CTL_BIN = INSTALL_DIR / "tessarine-ctl";

void install_ctl() {
  fs::copy_file(fs::path(TESSARINE_CORE_BIN).parent_path() / "tessarine-ctl", CTL_BIN,
                fs::copy_options::overwrite_existing);
}

Run ctl(const std::vector<std::string>& args) {
  StartOptions options;
  options.exe = CTL_BIN;
  return run_core(args, {}, 30s, options);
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
             "Reported version: 1.4\n", "  Epoch:       1\n",
             "  Command:     PID " + std::to_string(pid) + " (running)\n", "  Crashes:     0\n",
             "  Distress:    no\n", "    tessarine-command      present\n",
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
    };
    const Case cases[] = {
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
      fs::remove(file);
      install_fake(file, "v2");
      c.prepare();
      for (const char* command : {"apply-update", "core-update"}) {
        auto r = ctl({command, file.native()});
        EXPECT_EQ(r.code(), 1) << c.name;
        EXPECT_EQ(r.err, "tessarine-ctl: \"" + file.native() + "\": " + c.reason +
                             "\nstage it as root: install -o root -m 0755 " + file.native() + " " +
                             inst.dir.native() + "/\n")
            << c.name;
      }
    }
    auto own = ctl({"apply-update", inst.core().native()});
    EXPECT_EQ(own.code(), 1);
    EXPECT_NE(own.err.find("it is the Core's own tessarine-core\n"), std::string::npos) << own.err;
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

}  // namespace
