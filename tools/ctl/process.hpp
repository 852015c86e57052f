// The processes tessarine-ctl looks at while it waits for an update's outcome: the Command that
// a Core started, judged from /proc and held by a pidfd so that a later process under the same
// PID is never taken for it. Plain calls on the client's one thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace tessarine::ctl {

// The kernel keeps the first 15 bytes of an executable's name as the process's name: this is
// how "tessarine-command" shows in /proc.
constexpr std::string_view COMMAND_COMM = "tessarine-comma";

struct ProcStat {
  std::string comm;
  char state = '?';
  pid_t ppid = 0;
  unsigned long long start_ticks = 0;  // clock ticks after boot
};

// The fields of one /proc/<pid>/stat text; nullopt when it is not one. The name may hold
// spaces and parentheses: it ends at the last ')'.
std::optional<ProcStat> parse_proc_stat(std::string_view text);
// /proc/<pid>/stat read and parsed; nullopt when the process is gone or the text is not one.
std::optional<ProcStat> read_proc_stat(pid_t pid);

// Seconds since boot on CLOCK_BOOTTIME, the clock the kernel's start times are counted on; no
// one sets it, unlike the wall clock.
double boot_seconds();

// A process held by a pidfd, with what /proc said of it while it was certainly that process.
class HeldProcess {
 public:
  // Opens a pidfd on `pid` and reads its stat. Errors: the process is gone (or has exited and
  // waits to be reaped), the kernel has no pidfd_open, /proc cannot be read.
  static Result<HeldProcess> open(pid_t pid);

  pid_t pid() const { return pid_; }
  const ProcStat& stat() const { return stat_; }
  // False once the process has exited (reaped or not).
  bool alive() const;
  // Seconds since the process started, on the boot clock.
  double age_seconds() const;

 private:
  HeldProcess(pid_t pid, UniqueFd pidfd, ProcStat stat)
      : pid_(pid), pidfd_(std::move(pidfd)), stat_(std::move(stat)) {}

  pid_t pid_;
  UniqueFd pidfd_;
  ProcStat stat_;
};

// A child of `parent` named COMMAND_COMM, found by a pass over /proc; nullopt when there is none.
std::optional<pid_t> find_command_of(pid_t parent);

}  // namespace tessarine::ctl
