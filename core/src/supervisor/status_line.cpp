/*
 * Turns a snapshot of the supervision loop into one line of text: the first matching state picks
 * the phrase, then the distress prefix goes in front.
 */
#include "supervisor/status_line.hpp"

#include <fmt/format.h>

namespace tessarine {

namespace {

std::string crashes(std::uint32_t n) {
  return fmt::format("{} {}", n, n == 1 ? "crash" : "crashes");
}

std::string activity(const LoopView& view) {
  // The two ends of supervision outlast the stop that follows them.
  if (view.idle == Idle::GaveUp) {
    return fmt::format("gave up after {} quick crashes in a row", view.crash_count);
  }
  if (view.idle == Idle::ExitedCleanly) return "Command exited cleanly, supervision ended";
  if (view.ending) return "stopping";
  // A successful start leaves `idle` at its old value, so this test must precede the switch, or a
  // running Command would still read as starting or waiting.
  if (view.running) {
    return fmt::format("supervising PID {} (epoch {}), {}", view.pid, view.epoch,
                       crashes(view.crash_count));
  }
  switch (view.idle) {
    case Idle::Starting:
      return fmt::format("starting (epoch {})", view.epoch);
    case Idle::RestartDelay:
      // The loop cuts the delay to whole seconds, so 900 ms arrives as 0 and reads "restarting (1
      // crash)", not "waiting 0 s".
      if (view.delay.count() == 0) return fmt::format("restarting ({})", crashes(view.crash_count));
      return fmt::format("waiting {} s before restart ({})", view.delay.count(),
                         crashes(view.crash_count));
    case Idle::Reinstall:
      return "waiting for tessarine-command to be installed";
    case Idle::SpawnRetry:
      return "the Command could not be started, retrying";
    // Both returned above; naming them keeps the switch complete without a default.
    case Idle::GaveUp:
    case Idle::ExitedCleanly:
      break;
  }
  return "";
}

}  // namespace

std::string status_line(const LoopView& view) {
  auto line = activity(view);
  if (view.distress) return "distress: " + line;
  return line;
}

}  // namespace tessarine
