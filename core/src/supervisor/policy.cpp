#include "supervisor/policy.hpp"

#include <algorithm>
#include <cerrno>

namespace tessarine {

ExitKind classify_exit(const ExitStatus& exit, std::chrono::milliseconds uptime,
                       std::chrono::milliseconds healthy_uptime) {
  if (exit.exited && exit.code == 0) return ExitKind::Clean;
  return uptime >= healthy_uptime ? ExitKind::Healthy : ExitKind::QuickCrash;
}

CrashOutcome after_crash(std::uint32_t crash_count, bool backup_present) {
  const auto count = crash_count + 1;
  // With a backup, a count of 0 becomes 1 and rolls back; a count of 3 becomes 4 and raises
  // distress without a rollback.
  return CrashOutcome{count, count >= DISTRESS_THRESHOLD, count == 1 && backup_present};
}

bool gives_up(std::uint32_t crash_count) {
  return crash_count >= MAX_CRASH_COUNT;
}

std::chrono::milliseconds restart_delay(const SupervisorTimings& timings,
                                        std::uint32_t crash_count) {
  // Counts past the end of the list reuse its last delay. The list must not be empty, or this
  // subtraction wraps around.
  const auto last = timings.restart_delays.size() - 1;
  return timings.restart_delays[std::min<std::size_t>(crash_count, last)];
}

ExitDecision decide_exit(const std::optional<ExitStatus>& status, std::chrono::milliseconds uptime,
                         std::uint32_t crash_count, bool backup_present,
                         const SupervisorTimings& timings) {
  ExitDecision d{ExitKind::Unknown, crash_count, false, false, {}, std::nullopt};
  if (status) d.kind = classify_exit(*status, uptime, timings.healthy_uptime);
  if (d.kind == ExitKind::Clean) return d;
  if (d.kind == ExitKind::Healthy) d.crash_count = 0;
  auto count_afresh = d.crash_count;
  if (d.kind == ExitKind::QuickCrash) {
    const auto outcome = after_crash(crash_count, backup_present);
    d.crash_count = outcome.crash_count;
    d.raise_distress = outcome.raise_distress;
    d.roll_back = outcome.roll_back;
    d.announced_delay = restart_delay(timings, d.crash_count);
    // A first crash with a backup announces restart_delays[1] but restarts after
    // restart_delays[0]. The returned crash_count stays 1, so resetting it after a successful
    // rollback is left to the caller. Without a rollback, a count of 4 becomes 5 and restart stays
    // empty.
    count_afresh = d.roll_back ? 0 : d.crash_count;
  }
  if (!gives_up(count_afresh)) d.restart = restart_delay(timings, count_afresh);
  return d;
}

bool is_hung(const std::optional<std::chrono::steady_clock::time_point>& last_ping,
             std::chrono::steady_clock::time_point now, std::chrono::milliseconds timeout) {
  return last_ping && now - *last_ping >= timeout;
}

bool rolls_back_failed_spawn(bool fresh, int os_errno, bool backup_present) {
  const bool passing = os_errno == ETXTBSY || os_errno == EAGAIN || os_errno == ENOMEM ||
                       os_errno == EMFILE || os_errno == ENFILE;
  return fresh && !passing && backup_present;
}

bool is_healthy(const std::optional<std::chrono::steady_clock::time_point>& last_ping,
                std::chrono::steady_clock::time_point now, std::chrono::milliseconds freshness) {
  if (!last_ping) return false;
  if (*last_ping > now) return true;
  // A ping exactly `freshness` old is already stale.
  return now - *last_ping < freshness;
}

}  // namespace tessarine
