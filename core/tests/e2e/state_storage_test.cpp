// The real binary on a state or figures directory that is full: supervision goes on from memory,
// one line says so, the live record in /run tells the truth, and the files catch up by themselves
// once space returns. Each directory is a tmpfs of its own, filled to the last byte.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"

namespace {

using namespace e2e;

const fs::path STATE_DIR = "/var/lib/tessarine";
const fs::path LIVE_FILE = "/run/tessarine-core.live.json";
const fs::path FIGURES_DIR = "/var/lib/prometheus/node-exporter";

// Fills the file system of `dir` to the last byte with one file, "filler", whose removal frees
// it all again.
testing::AssertionResult fill(const fs::path& dir) {
  const auto path = dir / "filler";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return testing::AssertionFailure() << "open " << path << ": " << errno;
  const std::string block(4096, 'x');
  for (;;) {
    if (::write(fd, block.data(), block.size()) < 0) break;
  }
  // The last partial page too.
  while (::write(fd, "x", 1) == 1) {
  }
  const int err = errno;
  ::close(fd);
  if (err != ENOSPC) return testing::AssertionFailure() << "filling stopped with errno " << err;
  return testing::AssertionSuccess();
}

void make_small(const fs::path& dir) {
  ASSERT_EQ(mount_tmpfs(dir, "size=256k,mode=0755"), "");
}

std::optional<nlohmann::json> json_file(const fs::path& path) {
  const auto text = read_file(path);
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string epoch_argument(const nlohmann::json& start) {
  const auto& argv = start["argv"];
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == "--epoch") return argv[i + 1].get<std::string>();
  return "";
}

constexpr std::string_view UNSAVED_AT_START =
    "[CORE] State could not be saved: No space left on device (os error 28) — supervising with "
    "the state in memory";
constexpr std::string_view UNSAVED =
    "[CORE] State could not be saved: No space left on device (os error 28) — values kept in "
    "memory";

// Full before the Core starts: the Command runs at once with the new epoch, one ERROR says the
// state is in memory, a second Core of the same boot still starts above that epoch, and the file
// takes the record by itself once space returns.
TEST(FullStateDirectory, AtStartTheCommandRunsAndTheFileCatchesUp) {
  in_namespace(
      [] {
        auto inst = install();
        make_small(STATE_DIR);
        write_file(STATE_FILE, "{\"epoch\": 41, \"crash_count\": 3}");
        ASSERT_TRUE(fill(STATE_DIR));
        const auto file_before = read_file(STATE_FILE);

        {
          Core core;
          ASSERT_TRUE(core.start({inst.core().native(), "-m", "svc"}));
          ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }, 5s)) << core.err();
          EXPECT_EQ(epoch_argument(inst.starts()[0]), "42");
          ASSERT_TRUE(core.wait_for_output(UNSAVED_AT_START)) << core.err();
          EXPECT_EQ(request(R"({"type":"PING"})").value_or("no reply"), R"({"type":"PONG"})");
          EXPECT_EQ(read_file(STATE_FILE), file_before) << "a failed save left the file as it was";
          const auto live = json_file(LIVE_FILE);
          ASSERT_TRUE(live);
          EXPECT_EQ((*live)["state"]["epoch"], 42);
          EXPECT_EQ((*live)["state"]["crash_count"], 0);
          EXPECT_EQ((*live)["saved"], false);
          ASSERT_TRUE(core.signal(SIGTERM));
          ASSERT_TRUE(core.wait_exit());
        }
        // Nothing reached the file, yet epoch 42 was handed out: the next Core goes above it.
        {
          Core core;
          ASSERT_TRUE(core.start({inst.core().native(), "-m", "svc"}));
          ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 2; }, 5s)) << core.err();
          EXPECT_EQ(epoch_argument(inst.starts()[1]), "43");

          fs::remove(STATE_DIR / "filler");
          ASSERT_TRUE(wait_until(
              [] {
                const auto j = json_file(STATE_FILE);
                return j && (*j)["epoch"] == 43;
              },
              40s))
              << "the file never caught up";
          ASSERT_TRUE(wait_for_log("[CORE] State saved again after "));
          const auto state = json_file(STATE_FILE);
          EXPECT_EQ((*state)["crash_count"], 0);
          EXPECT_EQ((*state)["command_pid"], inst.starts()[1]["pid"]);
          ASSERT_TRUE(wait_until([] {
            const auto live = json_file(LIVE_FILE);
            return live && (*live)["saved"] == true;
          }));
          EXPECT_EQ(count_log(std::string(UNSAVED_AT_START)), 2u) << "one for each Core";
        }
      },
      120s);
}

// Full while the Core runs, through two quick crashes: one WARN for the whole streak, the live
// record and `tessarine-ctl status --json` show the crash count the Core holds while the file
// still has the old one, and the file catches up once space returns.
TEST(FullStateDirectory, WhileRunningOneWarnAndTheLiveCountIsShown) {
  in_namespace(
      [] {
        auto inst = install();
        const auto ctl = install_ctl_in();
        make_small(STATE_DIR);
        Core core;
        ASSERT_TRUE(core.start({inst.core().native(), "-m", "svc"}));
        ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }, 5s)) << core.err();
        ASSERT_TRUE(wait_until([] {
          const auto j = json_file(STATE_FILE);
          return j && (*j)["command_pid"] != 0;
        }));
        ASSERT_TRUE(fill(STATE_DIR));

        // Two quick crashes: the Core then waits 5 s with a crash count of 2.
        inst.set_behaviour("exit=3");
        ASSERT_EQ(::kill(inst.starts()[0]["pid"].get<pid_t>(), SIGKILL), 0);
        ASSERT_TRUE(wait_for_log("[CORE] Restarting Command in 5s")) << core.err();
        EXPECT_EQ(json_file(STATE_FILE).value_or(nlohmann::json())["crash_count"], 0)
            << "the file is behind";
        const auto live = json_file(LIVE_FILE);
        ASSERT_TRUE(live);
        EXPECT_EQ((*live)["state"]["crash_count"], 2);
        EXPECT_EQ((*live)["saved"], false);

        const auto run = run_ctl(ctl, {"--json", "status"});
        const auto status = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_FALSE(status.is_discarded()) << run.out << run.err;
        EXPECT_EQ(status["state_saved"], false) << run.out;
        EXPECT_EQ(status["live"]["state"]["crash_count"], 2) << run.out;
        const auto text = run_ctl(ctl, {"status"});
        EXPECT_NE(text.out.find("not saved since "), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("(No space left on device (os error 28))"), std::string::npos)
            << text.out;

        inst.set_behaviour("");
        fs::remove(STATE_DIR / "filler");
        ASSERT_TRUE(wait_until(
            [&] {
              const auto j = json_file(STATE_FILE);
              const auto l = json_file(LIVE_FILE);
              return j && l && (*l)["saved"] == true && *j == (*l)["state"];
            },
            40s))
            << "the file never caught up";
        EXPECT_EQ(count_log(std::string(UNSAVED)), 1u) << "one WARN for the streak";
        ASSERT_TRUE(wait_for_log("[CORE] State saved again after "));
        const auto after = run_ctl(ctl, {"--json", "status"});
        EXPECT_EQ(nlohmann::json::parse(after.out, nullptr, false)["state_saved"], true)
            << after.out;
      },
      120s);
}

// The figures' directory full: supervision is untouched, and one WARN says so however many
// changes find it full.
TEST(FullFiguresDirectory, OneWarnAndSupervisionGoesOn) {
  in_namespace([] {
    auto inst = install();
    make_small(FIGURES_DIR);
    ASSERT_TRUE(fill(FIGURES_DIR));
    Core core;
    ASSERT_TRUE(core.start({inst.core().native(), "-m", "svc"}));
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; }, 5s)) << core.err();
    ASSERT_TRUE(::kill(inst.starts()[0]["pid"].get<pid_t>(), SIGKILL) == 0);
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 2; }, 5s)) << core.err();
    EXPECT_EQ(request(R"({"type":"PING"})").value_or("no reply"), R"({"type":"PONG"})");
    ASSERT_TRUE(wait_for_log("[CORE] Failed to write figures to "));
    EXPECT_EQ(count_log("[CORE] Failed to write figures to "), 1u);

    fs::remove(FIGURES_DIR / "filler");
    ASSERT_TRUE(::kill(inst.starts()[1]["pid"].get<pid_t>(), SIGKILL) == 0);
    ASSERT_TRUE(wait_until([] { return fs::exists(FIGURES_DIR / "tessarine-core.prom"); }));
  });
}

}  // namespace
