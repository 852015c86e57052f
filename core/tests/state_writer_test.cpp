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

#include "shared/async.hpp"
#include "test_support.hpp"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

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

// The writer's thread lingers after its last save: each test waits for it to end, so that none
// outlives the test's files (or the process's exit).
class StateWriterTest : public ::testing::Test {
 protected:
  void TearDown() override { wait_for_helper_threads(); }
};

// Every save goes to the writer's thread, however quick.
constexpr std::chrono::microseconds HANDED_OVER{0};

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
    StateWriter writer(path, HANDED_OVER, std::chrono::milliseconds(1));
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
  StateWriter writer(path, HANDED_OVER, std::chrono::milliseconds(1));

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

// While saves are quick, each is on disk when save() returns, made on the caller's thread.
TEST_F(StateWriterTest, QuickSavesAreMadeAtOnceOnTheCallersThread) {
  TempDir dir;
  const auto path = dir.path() / "core-state.json";
  StateWriter writer(path, std::chrono::hours(1), std::chrono::milliseconds(1));
  for (std::uint64_t i = 1; i <= 20; ++i) {
    writer.save(record(i));
    EXPECT_TRUE(writer.idle());
    const auto r = on_disk(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->epoch, i);
  }
}

TEST_F(StateWriterTest, AFailedSaveHoldsUpNoneAfterIt) {
  TempDir dir;
  const auto path = dir.path() / "core-state.json";
  const auto tmp = dir.path() / "core-state.json.tmp";
  StateWriter writer(path, HANDED_OVER, std::chrono::milliseconds(1));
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
