// The state writer beside the loop: saves land whole and in the order they were handed over,
// wait_saved, when_saved and the destructor wait for all of them, and a failed save holds up
// none after it.
#include "supervisor/state_writer.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "shared/async.hpp"
#include "test_support.hpp"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::wait_until;

// The record on disk, or nullopt when there is none or it does not parse.
std::optional<PersistedState> on_disk(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parse_state(text.str());
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The writer joins its own thread; each test also waits for any helper thread to end, so that
// none outlives the test's files (or the process's exit).
class StateWriterTest : public ::testing::Test {
 protected:
  void TearDown() override { wait_for_helper_threads(); }
};

StateWriterOptions at(const fs::path& path) {
  StateWriterOptions o;
  o.path = path;
  return o;
}

PersistedState record(std::uint64_t epoch) {
  PersistedState s;
  s.epoch = epoch;
  s.crash_count = static_cast<std::uint32_t>(epoch % 7);
  return s;
}

TEST_F(StateWriterTest, SavesLandWholeAndInOrderAndAreWaitedFor) {
  TempDir dir;
  const auto path = dir.path() / "state" / "core-state.json";
  constexpr std::uint64_t SAVES = 300;

  // A reader beside the writer: every record it sees is whole, and none is older than one seen
  // before it.
  std::atomic<bool> done{false};
  std::uint64_t seen = 0;
  bool went_back = false;
  bool torn = false;
  std::thread reader([&] {
    while (!done) {
      if (!fs::exists(path)) continue;
      auto r = on_disk(path);
      if (!r) {
        torn = true;
        continue;
      }
      if (r->epoch < seen) went_back = true;
      seen = r->epoch;
      if (r->crash_count != r->epoch % 7) torn = true;
    }
  });
  {
    StateWriter writer(at(path));
    for (std::uint64_t i = 1; i <= SAVES; ++i) {
      writer.save(record(i));
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    writer.wait_saved();
    ASSERT_TRUE(on_disk(path));
    EXPECT_EQ(on_disk(path)->epoch, SAVES);

    // The destructor waits for what is still queued.
    writer.save(record(SAVES + 1));
  }
  done = true;
  reader.join();
  ASSERT_TRUE(on_disk(path));
  EXPECT_EQ(on_disk(path)->epoch, SAVES + 1);
  EXPECT_FALSE(went_back) << "a save landed after a later one";
  EXPECT_FALSE(torn) << "a reader saw a partial record";
}

TEST_F(StateWriterTest, WhenSavedRunsOnceTheSavesHandedOverAreOnDisk) {
  TempDir dir;
  const auto path = dir.path() / "core-state.json";
  StateWriter writer(at(path));

  // Nothing queued: at once, on the caller's thread.
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  writer.when_saved([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, caller);
  EXPECT_TRUE(writer.idle());

  // Queued: after the last of them is written, whatever the writer is doing meanwhile.
  std::promise<std::optional<std::uint64_t>> seen;
  for (std::uint64_t i = 1; i <= 20; ++i)
    writer.save(record(i));
  writer.when_saved([&] {
    const auto r = on_disk(path);
    seen.set_value(r ? std::optional(r->epoch) : std::nullopt);
  });
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), std::optional<std::uint64_t>(20));
  EXPECT_TRUE(writer.idle());
}

// A save never runs on the caller's thread (the loop's), however quick the disk has been: one
// held for as long as a dying disk holds an fsync leaves the caller free at once.
TEST_F(StateWriterTest, ASaveHeldByTheDiskNeverHoldsTheCaller) {
  TempDir dir;
  const auto path = dir.path() / "core-state.json";
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> made{0};
  auto o = at(path);
  o.save = [&](const fs::path& p, const PersistedState& r) {
    if (made++ == 0) released.wait();
    return save_state(p, r);
  };
  StateWriter writer(o);
  for (std::uint64_t i = 1; i <= 3; ++i)
    writer.save(record(i));
  EXPECT_FALSE(writer.idle());
  EXPECT_FALSE(writer.wait_saved(std::chrono::milliseconds(50)));
  release.set_value();
  EXPECT_TRUE(writer.wait_saved(std::chrono::seconds(10)));
  ASSERT_TRUE(on_disk(path));
  EXPECT_EQ(on_disk(path)->epoch, 3u);
}

// A failed save is owed: said once for the streak, tried again on the back-off timer with
// nothing newer handed over, and the first success says how many failed. The live record tells
// the truth throughout.
TEST_F(StateWriterTest, AnOwedSaveIsRetriedUntilItLandsAndSaidOncePerStreak) {
  TempDir dir;
  const auto path = dir.path() / "core-state.json";
  const auto live_path = dir.path() / "live.json";
  std::atomic<int> failures_left{0};
  std::atomic<int> statuses{0};
  log::Capture capture;
  auto o = at(path);
  o.live_path = live_path;
  o.retry = std::chrono::milliseconds(5);
  o.retry_max = std::chrono::milliseconds(20);
  o.save = [&](const fs::path& p, const PersistedState& r) -> Result<void> {
    if (failures_left > 0) {
      --failures_left;
      return os_error(ENOSPC);
    }
    return save_state(p, r);
  };
  o.on_status = [&] { ++statuses; };
  StateWriter writer(o);

  struct Case {
    bool start_up;
    log::Level level;
    std::string line;
  };
  const Case cases[] = {
      {true, log::Level::Error,
       "[CORE] State could not be saved: No space left on device (os error 28) — supervising "
       "with the state in memory"},
      {false, log::Level::Warn,
       "[CORE] State could not be saved: No space left on device (os error 28) — values kept in "
       "memory"},
  };
  std::uint64_t epoch = 0;
  for (const auto& c : cases) {
    capture.clear();
    failures_left = 4;
    ++epoch;
    writer.save(record(epoch), c.start_up);
    writer.save(record(++epoch), c.start_up);  // a change while owed is a try of its own
    EXPECT_TRUE(writer.wait_saved(std::chrono::seconds(5)));
    const auto live = read_live_state(live_path);
    ASSERT_TRUE(live) << live.error().message();
    EXPECT_EQ(live->record.epoch, epoch) << "the live record holds what the Core holds";
    EXPECT_FALSE(live->save.saved);
    EXPECT_EQ(live->save.error, "No space left on device (os error 28)");
    EXPECT_GT(live->save.unsaved_since, 0u);

    ASSERT_TRUE(wait_until([&] { return writer.status().saved; }, std::chrono::seconds(10)))
        << "the owed save was never made again";
    ASSERT_TRUE(on_disk(path));
    EXPECT_EQ(on_disk(path)->epoch, epoch);
    EXPECT_EQ(capture.messages(c.level), std::vector<std::string>{c.line});
    EXPECT_TRUE(capture.has(log::Level::Info, log::target::supervisor,
                            "[CORE] State saved again after 4 failed save(s)"));
    ASSERT_TRUE(wait_until([&] {
      auto l = read_live_state(live_path);
      return l && l->save.saved && l->save.failed_saves == 0 && l->save.error.empty();
    }));
  }
  EXPECT_EQ(writer.failures(), 8u);
  EXPECT_GE(statuses.load(), 4);
}

// Closed with a save owed (the Core is going): the writer's thread ends instead of retrying.
TEST_F(StateWriterTest, ClosingEndsTheRetries) {
  TempDir dir;
  auto o = at(dir.path() / "core-state.json");
  o.retry = std::chrono::milliseconds(1);
  std::atomic<int> tries{0};
  o.save = [&](const fs::path&, const PersistedState&) -> Result<void> {
    ++tries;
    return os_error(EROFS);
  };
  {
    StateWriter writer(o);
    writer.save(record(1));
    ASSERT_TRUE(wait_until([&] { return tries > 2; }));
  }
  wait_for_helper_threads();  // would never return while a retry loop ran
  const int after = tries;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(tries.load(), after);
}

TEST_F(StateWriterTest, AFailedSaveHoldsUpNoneAfterIt) {
  TempDir dir;
  const auto path = dir.path() / "core-state.json";
  const auto tmp = dir.path() / "core-state.json.tmp";
  StateWriter writer(at(path));
  writer.save(record(1));
  writer.wait_saved();

  // A directory where the temporary file goes makes the next save fail; the file keeps the
  // last record that was written.
  fs::create_directory(tmp);
  fs::create_directory(tmp / "inside");
  writer.save(record(2));
  writer.wait_saved();
  ASSERT_TRUE(on_disk(path));
  EXPECT_EQ(on_disk(path)->epoch, 1u);

  fs::remove_all(tmp);
  writer.save(record(3));
  writer.wait_saved();
  ASSERT_TRUE(on_disk(path));
  EXPECT_EQ(on_disk(path)->epoch, 3u);
}

}  // namespace
}  // namespace tessarine
