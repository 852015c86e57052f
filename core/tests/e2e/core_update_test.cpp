// A Core update accepted over the socket, with the real binary in its namespace: what the
// Command does while the new file's digest is being made must not make the update vanish. And
// the step the service manager runs after each stop, run by the previous Core's file as it is
// installed, with what the service manager hands it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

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

// ---- The step after a stop ---------------------------------------------------------------------

const fs::path MARK = STATE_FILE.parent_path() / "core-update.mark";

nlohmann::json identity(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {{"dev", static_cast<std::uint64_t>(st.st_dev)},
          {"ino", static_cast<std::uint64_t>(st.st_ino)}};
}

enum class Mark {
  None,
  Trial,        // names the file at tessarine-core as the new Core
  NeverLanded,  // names another file as the new Core
  Unreadable,   // not a mark at all
};

struct StepCase {
  const char* name;
  Mark mark;
  int stops;
  int exit;
  bool rolled_back;        // the former tessarine-core.old is at tessarine-core, no .old left
  std::string mark_after;  // "absent", "trial N", "rolled_back" or "unchanged"
  std::string said;        // on standard error and in the Core's log; empty: nothing at all
};

// The previous Core, installed as tessarine-core.old beside a new one at tessarine-core, run as
// systemd runs it after a stop that ended in exit status 1.
TEST(CoreUpdate, TheStepAfterAStopCountsFailedStartsAndPutsThePreviousCoreBack) {
  const std::vector<StepCase> cases = {
      {"an ordinary stop, no mark", Mark::None, 0, 0, false, "absent", ""},
      {"one more failed start", Mark::Trial, 1, 0, false, "trial 2", ""},
      {"the last failed start", Mark::Trial, 3, 0, true, "rolled_back",
       "[CORE] Core update rolled back: tessarine-core v9.9.9 → tessarine-core v1.0.0: it stopped "
       "3 times before it had supervised a Command for a while; the last stop: exit status 1"},
      {"an update that never landed", Mark::NeverLanded, 1, 0, false, "absent", ""},
      {"a mark that is not one", Mark::Unreadable, 0, 1, false, "unchanged",
       "[CORE] Core rollback step failed: cannot read \"/var/lib/tessarine/core-update.mark\": "},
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

      StartOptions options;
      options.exe = old;
      const auto run =
          run_core({old.native(), "-m", "after-stop"},
                   {"SERVICE_RESULT=exit-code", "EXIT_CODE=exited", "EXIT_STATUS=1"}, 30s, options);
      EXPECT_EQ(run.code(), c.exit) << run.err;
      EXPECT_EQ(run.out, "");
      if (c.said.empty()) {
        EXPECT_EQ(run.err, "");
      } else {
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(count_log(c.said), 1u) << "not in the Core's log";
      }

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

}  // namespace
