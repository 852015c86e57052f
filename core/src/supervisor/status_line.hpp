// The one short line that tells systemd (its StatusText, shown by `systemctl status`) what the
// supervision loop is doing. A pure function of what the loop knows; built on the loop's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tessarine {

// Why no Command runs, when none does.
enum class Idle {
  Starting,       // before the first start
  RestartDelay,   // after an exit, until the delay is over
  Reinstall,      // the executable is missing: looked for again later
  SpawnRetry,     // the start failed: tried again later
  GaveUp,         // the last quick crash in a row: no more starts
  ExitedCleanly,  // the Command exited with status 0: supervision ended
};

struct LoopView {
  bool running = false;  // a Command runs (pid is its PID)
  bool ending = false;   // the loop has ended or is being stopped
  Idle idle = Idle::Starting;
  std::uint32_t pid = 0;
  std::uint64_t epoch = 0;
  std::uint32_t crash_count = 0;
  bool distress = false;
  std::chrono::seconds delay{0};  // of RestartDelay
};

// For example "supervising PID 1234 (epoch 7), 0 crashes" or "waiting 30 s before restart
// (3 crashes)"; while the distress flag is set the line begins with "distress: ".
std::string status_line(const LoopView& view);

}  // namespace tessarine
