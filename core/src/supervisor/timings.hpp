// Every timing of the supervision loop and its tasks, in one place, with the production values
// as defaults. The shipped program uses the defaults; tests pass millisecond values.
#pragma once

#include <array>
#include <chrono>

#include "swap/recovery.hpp"

namespace tessarine {

struct SupervisorTimings {
  using milliseconds = std::chrono::milliseconds;
  using seconds = std::chrono::seconds;

  // An exit at least this long after the start is not a crash.
  milliseconds healthy_uptime = seconds(10);
  // How often the loop looks again for a missing executable.
  milliseconds reinstall_poll = seconds(30);
  // The wait after a start that failed.
  milliseconds spawn_retry = seconds(5);
  // Indexed by crash count; the last entry applies to every higher count.
  std::array<milliseconds, 5> restart_delays = {seconds(0), seconds(0), seconds(5), seconds(30),
                                                seconds(300)};
  // The pause after the start-up sweep has targeted a process, before the first start.
  milliseconds orphan_pause = seconds(1);
  // After the first start of an updated Command: how long before it is judged.
  milliseconds grace_window = seconds(45);
  // A PING at most this old counts as the Command being alive.
  milliseconds ping_freshness = seconds(15);
  // A Command that has pinged and then stays silent this long is hung: three times the
  // 15 seconds between PINGs that a Command promises.
  milliseconds heartbeat_timeout = seconds(45);
  // While a killed Command has not been seen to end, or has ended but cannot be collected yet,
  // the loop looks again this often.
  milliseconds exit_recheck = milliseconds(100);
  // The period of the orphan sweep.
  milliseconds sweep_period = seconds(30);
  // Delays before each attempt to remove the backup after a healthy grace window.
  DiscardSchedule discard = DISCARD_SCHEDULE;
  // How long the loop waits for the saves handed to the writer (state_writer.hpp) before a step
  // that should come after them on disk (a start, a change to the executables); a disk slower
  // than that must not hold the Command up, so the step then goes ahead.
  milliseconds save_wait = milliseconds(250);
  // While a save is owed (it failed), it is tried again after this, then twice as long each
  // time up to `save_retry_max`, as well as with every change of the record.
  milliseconds save_retry = seconds(1);
  milliseconds save_retry_max = seconds(30);
};

}  // namespace tessarine
