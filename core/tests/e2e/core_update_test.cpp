// A Core update accepted over the socket, with the real binary in its namespace: what the
// Command does while the new file's digest is being made must not make the update vanish. And
// the step the service manager runs after each stop, run by the previous Core's file as it is
// installed, with what the service manager hands it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"

namespace {

using namespace e2e;

// The update: a script that answers the try as a Core does, followed by zero bytes up to 8 GiB,
// a hole on the tmpfs that costs no memory and takes seconds to hash (the shell exits before it
// reads them), and its digest.
constexpr std::string_view UPDATE_SCRIPT =
    "#!/bin/sh\necho 'tessarine-core v9.9.9 (e2e, built 1)'\nexit 0\n";
constexpr unsigned long long UPDATE_SIZE = 8ull << 30;
const std::string UPDATE_SHA256 =
    "cb87d1307029001d50a91712d22ea87da2d55eb9e1e4b89fce55951245f23f25";

bool is_zombie(pid_t pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const auto paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

// The Command exits with status 0 while the update's digest is made: the update is still carried
// out (the Core exits with 1, the new file in place) and the exit never stops supervision.
TEST(CoreUpdate, ACommandExitingCleanlyDuringTheDigestDoesNotDropTheUpdate) {
  in_namespace(
      [] {
        auto inst = install();
        // Late enough for the request to be in hand first, long before the digest is made.
        inst.set_behaviour("exit=0 delay_ms=1000");
        const auto update = inst.dir / "core.next";
        { std::ofstream(update) << UPDATE_SCRIPT; }
        fs::resize_file(update, UPDATE_SIZE);
        fs::permissions(update, fs::perms(0755));

        Core core;
        ASSERT_TRUE(core.start({inst.core().native(), "-m", "svc"}));
        ASSERT_TRUE(wait_until([] { return fs::exists(SOCKET_PATH); }));
        ASSERT_TRUE(wait_until([&] { return !inst.starts().empty(); }));
        const pid_t command = inst.starts().front()["pid"].get<pid_t>();
        EXPECT_EQ(request(R"({"type":"CORE_UPDATE","path":")" + update.native() +
                          R"(","expected_hash":")" + UPDATE_SHA256 + R"("})"),
                  R"({"type":"OK"})");

        // The Command's exit came while the digest was still being made.
        ASSERT_TRUE(wait_until([&] { return is_zombie(command) || !core.running(); }, 20s));
        ASSERT_EQ(core.err().find("[CORE] Hash verified: "), std::string::npos)
            << "the digest was made before the Command exited: nothing was shown";

        const auto exited = core.wait_exit(100s);
        ASSERT_TRUE(exited);
        EXPECT_EQ(exit_code(*exited), 1) << core.err();
        EXPECT_NE(core.err().find("[CORE] Hash verified: " + UPDATE_SHA256), std::string::npos);
        EXPECT_NE(
            core.err().find("[CORE] Core binary swapped. Triggering service restart via exit."),
            std::string::npos)
            << core.err();
        EXPECT_EQ(core.err().find("Command exited cleanly"), std::string::npos) << core.err();
        EXPECT_EQ(core.err().find("Core update abandoned"), std::string::npos) << core.err();
        EXPECT_EQ(fs::file_size(inst.core()), UPDATE_SIZE);
        EXPECT_FALSE(fs::exists(update));
      },
      150s);
}

// ---- A stop during the checks ------------------------------------------------------------------

// How many live processes (zombies aside) have `token` in their command line: what a try left
// is found by a word of its own there. The namespace's /proc shows the try's nested namespace too.
std::size_t running_with(const std::string& token) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = read_file(entry.path() / "cmdline").value_or("");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(token) == std::string::npos) continue;
    const auto stat = read_file(entry.path() / "stat").value_or("");
    const auto paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z') ++n;
  }
  return n;
}

// Whether process `pid` holds `path` open and has read into it: the digest is being made.
bool reading(pid_t pid, const fs::path& path) {
  const auto proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc / "fd", ec)) {
    if (fs::read_symlink(entry.path(), ec) != path) continue;
    const auto info = read_file(proc / "fdinfo" / entry.path().filename()).value_or("");
    if (info.starts_with("pos:") && std::stoull(info.substr(4)) > 0) return true;
  }
  return false;
}

// The Core with a Core update in hand, stopped by SIGTERM while its checks run: it ends at once,
// whatever the checks would still take (a digest of 64 GiB takes half a minute, a try that hangs
// the 5 s of its limit), says that the update was abandoned, and leaves nothing of the try.
TEST(CoreUpdate, AStopDuringTheChecksEndsTheCoreAtOnce) {
  struct Case {
    const char* name;
    std::string content;
    unsigned long long size;  // a hole up to this size: 0 for none
    bool hashed;
    std::string busy;  // what shows that the checks are under way: "digest" or a try's process
  };
  const std::vector<Case> cases = {
      {"a digest of a large file", std::string(UPDATE_SCRIPT), 64ull << 30, true, "digest"},
      {"a try that hangs", "#!/bin/sh\nsetsid sleep 605.5 &\nexec sleep 605.25\n", 0, false,
       "sleep 605.25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    in_namespace([&] {
      auto inst = install();
      const auto update = inst.dir / "core.next";
      write_file(update, c.content, fs::perms(0755));
      if (c.size > 0) fs::resize_file(update, c.size);

      Core core;
      ASSERT_TRUE(core.start({inst.core().native(), "-m", "svc"}));
      ASSERT_TRUE(wait_until([] { return fs::exists(SOCKET_PATH); }));
      ASSERT_TRUE(wait_until([&] { return !inst.starts().empty(); }));
      std::string line = R"({"type":"CORE_UPDATE","path":")" + update.native() + '"';
      if (c.hashed) line += R"(,"expected_hash":")" + std::string(64, '0') + '"';
      EXPECT_EQ(request(line + "}"), R"({"type":"OK"})");
      ASSERT_TRUE(wait_until([&] {
        return c.busy == "digest" ? reading(core.pid(), update) : running_with(c.busy) > 0;
      })) << core.err();

      ASSERT_TRUE(core.signal(SIGTERM));
      // Well before the checks would have ended by themselves.
      const auto exited = core.wait_exit(3s);
      ASSERT_TRUE(exited) << "the Core waited for its checks";
      EXPECT_EQ(exit_code(*exited), 0) << core.err();
      const auto abandoned = "[CORE] Core update abandoned: \"" + update.native() +
                             "\": the Core was stopped by a signal";
      EXPECT_NE(core.err().find(abandoned), std::string::npos) << core.err();
      EXPECT_EQ(count_log(abandoned), 1u);
      for (const char* left : {"sleep 605.5", "sleep 605.25"})
        EXPECT_EQ(running_with(left), 0u) << left;
      EXPECT_TRUE(fs::exists(update));
    });
  }
}

// ---- The step after a stop ---------------------------------------------------------------------

const fs::path MARK = STATE_FILE.parent_path() / "core-update.mark";

nlohmann::json identity(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {{"dev", static_cast<std::uint64_t>(st.st_dev)},
          {"ino", static_cast<std::uint64_t>(st.st_ino)}};
}

// Where a Core on trial notes a stop signal for the step.
const fs::path STOP_NOTE = "/run/tessarine-core.stop-asked";

enum class Mark {
  None,
  Trial,        // names the file at tessarine-core as the new Core
  NeverLanded,  // names another file as the new Core
  Unreadable,   // not a mark at all
};

// How the stop the step is run after ended.
enum class Stop {
  Failed,       // exit status 1
  Asked,        // exit status 0 after a stop signal, noted by the Core in this run
  ByItself,     // exit status 0, no note
  EarlierNote,  // exit status 0, with a note of an earlier run of the service
};

struct StepCase {
  const char* name;
  Mark mark;
  int stops;
  int exit;
  bool rolled_back;        // the former tessarine-core.old is at tessarine-core, no .old left
  std::string mark_after;  // "absent", "trial N", "rolled_back" or "unchanged"
  std::string said;        // on standard error and in the Core's log; empty: nothing at all
  Stop stop = Stop::Failed;
};

// The previous Core, installed as tessarine-core.old beside a new one at tessarine-core, run as
// systemd runs it after a stop, with the note the new Core left when it was asked to stop.
TEST(CoreUpdate, TheStepAfterAStopCountsFailedStartsAndPutsThePreviousCoreBack) {
  const std::string rolled_back =
      "[CORE] Core update rolled back: tessarine-core v9.9.9 → tessarine-core v1.0.0: it stopped "
      "3 times before it had supervised a Command for a while; the last stop: ";
  const std::vector<StepCase> cases = {
      {"an ordinary stop, no mark", Mark::None, 0, 0, false, "absent", ""},
      {"one more failed start", Mark::Trial, 1, 0, false, "trial 2", ""},
      {"the last failed start", Mark::Trial, 3, 0, true, "rolled_back",
       rolled_back + "exit status 1"},
      {"an update that never landed", Mark::NeverLanded, 1, 0, false, "absent", ""},
      {"a mark that is not one", Mark::Unreadable, 0, 1, false, "unchanged",
       "[CORE] Core rollback step failed: cannot read \"/var/lib/tessarine/core-update.mark\": "},
      {"a stop asked for", Mark::Trial, 3, 0, false, "trial 3", "", Stop::Asked},
      {"an exit 0 the Core chose", Mark::Trial, 1, 0, false, "trial 2", "", Stop::ByItself},
      {"the last exit 0 the Core chose", Mark::Trial, 3, 0, true, "rolled_back",
       rolled_back + "exit status 0", Stop::ByItself},
      {"an exit 0 after a note of an earlier run", Mark::Trial, 3, 0, true, "rolled_back",
       rolled_back + "exit status 0", Stop::EarlierNote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    in_namespace([&] {
      const auto inst = install();
      const auto old = inst.dir / "tessarine-core.old";
      fs::copy_file(inst.core(), old);
      fs::permissions(old, fs::perms(0755));
      const auto previous = identity(old);
      const auto replaced = identity(inst.core());
      nlohmann::json mark = {{"stage", "trial"},
                             {"new", replaced},
                             {"previous", previous},
                             {"new_version", "tessarine-core v9.9.9"},
                             {"previous_version", "tessarine-core v1.0.0"},
                             {"written", static_cast<std::int64_t>(::time(nullptr))},
                             {"stops", c.stops},
                             {"reason", ""}};
      if (c.mark == Mark::NeverLanded) mark["new"] = identity(inst.command());
      const std::string text =
          c.mark == Mark::Unreadable ? "{\"stage\": \"tri" : mark.dump() + "\n";
      if (c.mark != Mark::None) write_file(MARK, text, fs::perms(0600));
      if (c.stop == Stop::Asked || c.stop == Stop::EarlierNote) {
        const nlohmann::json note = {{"core", replaced},
                                     {"invocation", c.stop == Stop::Asked ? "run-2" : "run-1"}};
        write_file(STOP_NOTE, note.dump() + "\n", fs::perms(0600));
      }

      StartOptions options;
      options.exe = old;
      const std::vector<std::string> env =
          c.stop == Stop::Failed
              ? std::vector<std::string>{"SERVICE_RESULT=exit-code", "EXIT_CODE=exited",
                                         "EXIT_STATUS=1", "INVOCATION_ID=run-2"}
              : std::vector<std::string>{"SERVICE_RESULT=success", "EXIT_CODE=exited",
                                         "EXIT_STATUS=0", "INVOCATION_ID=run-2"};
      const auto run = run_core({old.native(), "-m", "after-stop"}, env, 30s, options);
      EXPECT_EQ(run.code(), c.exit) << run.err;
      EXPECT_EQ(run.out, "");
      if (c.said.empty()) {
        EXPECT_EQ(run.err, "");
      } else {
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(count_log(c.said), 1u) << "not in the Core's log";
      }

      EXPECT_FALSE(fs::exists(STOP_NOTE)) << "the step leaves the note";

      // Never a moment without a Core: either the new one stayed or the previous one is back.
      EXPECT_EQ(identity(inst.core()), c.rolled_back ? previous : replaced);
      EXPECT_EQ(fs::exists(old), !c.rolled_back);

      const auto after = read_file(MARK);
      if (c.mark_after == "absent") {
        EXPECT_FALSE(after) << *after;
      } else if (c.mark_after == "unchanged") {
        EXPECT_EQ(after, text);
      } else {
        ASSERT_TRUE(after);
        const auto j = nlohmann::json::parse(*after, nullptr, false);
        ASSERT_TRUE(j.is_object()) << *after;
        if (c.mark_after == "rolled_back") {
          EXPECT_EQ(j["stage"], "rolled_back");
          EXPECT_EQ(j["previous"], previous);
          EXPECT_NE(c.said.find(j["reason"].get<std::string>()), std::string::npos) << *after;
        } else {
          EXPECT_EQ(j["stage"], "trial");
          EXPECT_EQ("trial " + std::to_string(j["stops"].get<int>()), c.mark_after);
        }
      }
    });
  }
}

// The real Core, with a mark that names it or not, asked to stop by SIGTERM: only a Core on
// trial leaves the note, naming its executable and its run of the service; the step after the
// stop takes it and counts nothing.
TEST(CoreUpdate, ACoreOnTrialNotesAStopSignalForTheStep) {
  enum class Named { This, Another, Nobody, ConfirmedFirst, NoteBlocked };
  struct Case {
    const char* name;
    Named named;
    int signal;
    bool noted;
  };
  const Case cases[] = {
      {"the new Core on trial, SIGTERM", Named::This, SIGTERM, true},
      {"the new Core on trial, SIGINT", Named::This, SIGINT, true},
      {"a mark for another Core", Named::Another, SIGTERM, false},
      {"no mark", Named::Nobody, SIGTERM, false},
      // The Command ran for the healthy uptime: the mark is gone before the signal comes.
      {"confirmed before the stop", Named::ConfirmedFirst, SIGTERM, false},
      // Said, and the Core stops all the same.
      {"a directory at the note's name", Named::NoteBlocked, SIGTERM, false},
  };
  const std::string blocked = "[CORE] Stop not noted for the Core update's trial: cannot write \"" +
                              STOP_NOTE.native() + "\": Is a directory (os error 21)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    in_namespace(
        [&] {
          const auto inst = install();
          const auto old = inst.dir / "tessarine-core.old";
          fs::copy_file(inst.core(), old);
          fs::permissions(old, fs::perms(0755));
          const nlohmann::json mark = {
              {"stage", "trial"},
              {"new", c.named == Named::Another ? identity(old) : identity(inst.core())},
              {"previous", identity(old)},
              {"new_version", "tessarine-core v9.9.9"},
              {"previous_version", "tessarine-core v1.0.0"},
              {"written", static_cast<std::int64_t>(::time(nullptr))},
              {"stops", 1},
              {"reason", ""}};
          if (c.named != Named::Another && c.named != Named::Nobody)
            write_file(MARK, mark.dump() + "\n", fs::perms(0600));
          if (c.named == Named::NoteBlocked) {
            fs::create_directory(STOP_NOTE);
            write_file(STOP_NOTE / "in the way", "");
          }

          Core core;
          ASSERT_TRUE(core.start({inst.core().native(), "-m", "svc"}, {"INVOCATION_ID=run-7"}));
          ASSERT_TRUE(wait_until([&] { return !inst.starts().empty(); }));
          if (c.named == Named::ConfirmedFirst) {
            ASSERT_TRUE(core.wait_for_output("[CORE] Core update confirmed: ", 30s)) << core.err();
            ASSERT_FALSE(fs::exists(MARK));
          } else {
            // On the other side of the Core's start-up, where the mark is read for the trial.
            ASSERT_TRUE(wait_until([] { return fs::exists(SOCKET_PATH); }));
          }
          // A later update's mark (a starting Core drops one that is not its own).
          if (c.named == Named::Another) write_file(MARK, mark.dump() + "\n", fs::perms(0600));
          ASSERT_TRUE(core.signal(c.signal));
          const auto exited = core.wait_exit(30s);
          ASSERT_TRUE(exited);
          EXPECT_EQ(exit_code(*exited), 0) << core.err();
          if (c.named == Named::NoteBlocked) {
            EXPECT_NE(core.err().find(blocked), std::string::npos) << core.err();
            EXPECT_EQ(count_log(blocked), 1u) << "not in the Core's log";
            return;
          }
          EXPECT_EQ(core.err().find("Stop not noted"), std::string::npos) << core.err();

          const auto note = read_file(STOP_NOTE);
          if (!c.noted) {
            EXPECT_FALSE(note) << *note;
            return;
          }
          const nlohmann::json expected = {{"core", identity(inst.core())},
                                           {"invocation", "run-7"}};
          EXPECT_EQ(note, expected.dump() + "\n");
          struct stat st {};
          ASSERT_EQ(::lstat(STOP_NOTE.c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 07777, 0600u);

          // The step of that stop, as systemd runs it: not counted, the note taken.
          StartOptions options;
          options.exe = old;
          const auto run = run_core({old.native(), "-m", "after-stop"},
                                    {"SERVICE_RESULT=success", "EXIT_CODE=exited", "EXIT_STATUS=0",
                                     "INVOCATION_ID=run-7"},
                                    30s, options);
          EXPECT_EQ(run.code(), 0) << run.err;
          EXPECT_EQ(run.err, "");
          EXPECT_FALSE(fs::exists(STOP_NOTE));
          const auto after = read_file(MARK);
          ASSERT_TRUE(after);
          EXPECT_EQ(nlohmann::json::parse(*after, nullptr, false)["stops"], 1) << *after;
        },
        90s);
  }
}

}  // namespace
