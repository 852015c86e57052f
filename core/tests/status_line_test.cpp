// The line systemd shows as the Core's StatusText, for each state of the supervision loop.
#include "supervisor/status_line.hpp"

#include <gtest/gtest.h>

namespace tessarine {
namespace {

// Checks status_line against a table: each case pairs one LoopView snapshot with the exact text
// expected for it, so a change of wording, plural or order of precedence has to be matched here.
TEST(StatusLineTest, SaysWhatTheLoopDoes) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    // Filled by position below. Judging by the texts, the order is running, stopping, the reason
    // for idling, PID, epoch, crash count, distress and the delay, so a field added in the middle
    // would shift the values.
    LoopView view;
    const char* expected;
  };
  // The cases also fix which state wins. GaveUp and ExitedCleanly keep their own text even with
  // the stop flag set, while a running or waiting loop then says just "stopping". While a Command
  // runs, the idle reason is ignored: "running after one crash" carries RestartDelay and still
  // reads "supervising". A delay of 0 s turns "waiting" into "restarting".
  const Case cases[] = {
      {"before the first start",
       {false, false, Idle::Starting, 0, 7, 0, false, seconds(0)},
       "starting (epoch 7)"},
      {"running",
       {true, false, Idle::Starting, 1234, 7, 0, false, seconds(0)},
       "supervising PID 1234 (epoch 7), 0 crashes"},
      {"running after one crash",
       {true, false, Idle::RestartDelay, 1235, 7, 1, false, seconds(0)},
       "supervising PID 1235 (epoch 7), 1 crash"},
      {"waiting out a delay",
       {false, false, Idle::RestartDelay, 0, 7, 3, false, seconds(30)},
       "waiting 30 s before restart (3 crashes)"},
      {"restarting at once",
       {false, false, Idle::RestartDelay, 0, 7, 1, false, seconds(0)},
       "restarting (1 crash)"},
      {"distress while waiting",
       {false, false, Idle::RestartDelay, 0, 7, 4, true, seconds(300)},
       "distress: waiting 300 s before restart (4 crashes)"},
      {"distress outlives the series",
       {true, false, Idle::Starting, 99, 8, 0, true, seconds(0)},
       "distress: supervising PID 99 (epoch 8), 0 crashes"},
      {"executable missing",
       {false, false, Idle::Reinstall, 0, 7, 0, false, seconds(0)},
       "waiting for tessarine-command to be installed"},
      {"start failed",
       {false, false, Idle::SpawnRetry, 0, 7, 0, false, seconds(0)},
       "the Command could not be started, retrying"},
      {"given up",
       {false, false, Idle::GaveUp, 0, 7, 5, true, seconds(0)},
       "distress: gave up after 5 quick crashes in a row"},
      {"given up, then stopping",
       {false, true, Idle::GaveUp, 0, 7, 5, true, seconds(0)},
       "distress: gave up after 5 quick crashes in a row"},
      {"clean exit",
       {false, true, Idle::ExitedCleanly, 0, 7, 0, false, seconds(0)},
       "Command exited cleanly, supervision ended"},
      {"stopped while running",
       {true, true, Idle::Starting, 1234, 7, 0, false, seconds(0)},
       "stopping"},
      {"stopped while waiting",
       {false, true, Idle::RestartDelay, 0, 7, 2, false, seconds(5)},
       "stopping"},
  };
  for (const auto& c : cases) {
    // The case name is printed on a mismatch, since the loop would otherwise report the same
    // source line for every row.
    EXPECT_EQ(status_line(c.view), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tessarine
