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
  Unknown,     // the status could not be collected: the count stands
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

// What one exit of the Command leads to, all of it decided at once.
struct ExitDecision {
  ExitKind kind;
  std::uint32_t crash_count;  // the count after this exit
  bool raise_distress;        // a quick crash has brought the count to DISTRESS_THRESHOLD
  bool roll_back;             // a first quick crash with `.old` present: the update is undone
  // The delay the crash line announces: the one that follows if the rollback fails.
  std::chrono::milliseconds announced_delay;
  // The delay before the next start, with the count afresh after a rollback; nullopt when
  // supervision ends (a clean exit, or one crash too many).
  std::optional<std::chrono::milliseconds> restart;
};

// `status` is nullopt when the exit could not be collected; `crash_count` is the count before
// this exit; `backup_present` whether `.old` exists.
ExitDecision decide_exit(const std::optional<ExitStatus>& status, std::chrono::milliseconds uptime,
                         std::uint32_t crash_count, bool backup_present,
                         const SupervisorTimings& timings);

// A Command that has pinged and then stays silent for `timeout` is hung; one that has never
// pinged is not judged.
bool is_hung(const std::optional<std::chrono::steady_clock::time_point>& last_ping,
             std::chrono::steady_clock::time_point now, std::chrono::milliseconds timeout);

// Whether a spawn that failed with `os_errno` undoes the update: only for a Command that has not
// run since it was put in place (just swapped in, or found by a fresh Core) with `.old` present,
// and never for a passing reason (the file still open for writing somewhere, the host short of
// processes, memory or descriptors: ETXTBSY, EAGAIN, ENOMEM, EMFILE, ENFILE), which says
// nothing about the executable itself.
bool rolls_back_failed_spawn(bool fresh, int os_errno, bool backup_present);

// Whether a grace window's Command counts as healthy: it has pinged within `freshness` before
// `now` (a ping stamped after `now` counts as fresh).
bool is_healthy(const std::optional<std::chrono::steady_clock::time_point>& last_ping,
                std::chrono::steady_clock::time_point now, std::chrono::milliseconds freshness);

}  // namespace tessarine
