#include "supervisor/policy.hpp"

#include <algorithm>

namespace tessarine {

ExitKind classify_exit(const ExitStatus& exit, std::chrono::milliseconds uptime,
                       std::chrono::milliseconds healthy_uptime) {
  if (exit.exited && exit.code == 0) return ExitKind::Clean;
  return uptime >= healthy_uptime ? ExitKind::Healthy : ExitKind::QuickCrash;
}

CrashOutcome after_crash(std::uint32_t crash_count, bool backup_present) {
  const auto count = crash_count + 1;
  return CrashOutcome{count, count >= DISTRESS_THRESHOLD, count == 1 && backup_present};
}

bool gives_up(std::uint32_t crash_count) {
  return crash_count >= MAX_CRASH_COUNT;
}

std::chrono::milliseconds restart_delay(const SupervisorTimings& timings,
                                        std::uint32_t crash_count) {
  const auto last = timings.restart_delays.size() - 1;
  return timings.restart_delays[std::min<std::size_t>(crash_count, last)];
}

bool is_healthy(const std::optional<std::chrono::steady_clock::time_point>& last_ping,
                std::chrono::steady_clock::time_point now, std::chrono::milliseconds freshness) {
  if (!last_ping) return false;
  if (*last_ping > now) return true;
  return now - *last_ping < freshness;
}

}  // namespace tessarine
