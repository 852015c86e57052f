// The supervision policy: what an exit means, what follows a crash, when to give up, how long
// to wait before the next start and whether a grace window's Command is healthy. Plain
// functions of their inputs (no clock, no file, no process); the loop acts on their answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "supervisor/timings.hpp"

namespace tessarine {

// The fourth quick crash in a row raises the distress flag; the fifth ends supervision.
inline constexpr std::uint32_t DISTRESS_THRESHOLD = 4;
inline constexpr std::uint32_t MAX_CRASH_COUNT = 5;

struct ExitStatus {
  bool exited = false;  // normal exit; otherwise ended by a signal
  int code = 0;         // the exit status, or the signal number

  // The code the supervisor reports: the exit status, or -1 after a signal.
  int reported_code() const { return exited ? code : -1; }
};

enum class ExitKind {
  Clean,       // exit status 0: supervision ends
  Healthy,     // any other end after at least the healthy uptime: the crash count resets
  QuickCrash,  // any other end sooner: counted as a crash
};

ExitKind classify_exit(const ExitStatus& exit, std::chrono::milliseconds uptime,
                       std::chrono::milliseconds healthy_uptime);

struct CrashOutcome {
  std::uint32_t crash_count;  // the count including this crash
  bool raise_distress;        // the count has reached DISTRESS_THRESHOLD
  bool roll_back;             // first crash with a backup present: the update is undone
};

// What follows a quick crash, from the count before it and whether `.old` exists.
CrashOutcome after_crash(std::uint32_t crash_count, bool backup_present);

// True when supervision ends at this crash count.
bool gives_up(std::uint32_t crash_count);

// The delay before the next start for a crash count.
std::chrono::milliseconds restart_delay(const SupervisorTimings& timings,
                                        std::uint32_t crash_count);

// Whether a grace window's Command counts as healthy: it has pinged within `freshness` before
// `now` (a ping stamped after `now` counts as fresh).
bool is_healthy(const std::optional<std::chrono::steady_clock::time_point>& last_ping,
                std::chrono::steady_clock::time_point now, std::chrono::milliseconds freshness);

}  // namespace tessarine
