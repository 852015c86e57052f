// Finding root's Command processes with pgrep and ending the ones the supervisor does not own.
// A pass is two steps: list the targets and hold each by a pidfd (short; callers run it where no
// spawn can come in between: on the loop thread, or off it while the loop awaits the pass), then
// end them all at once. Synchronous: the second step blocks the calling thread for at most one
// pause, however many targets there are. Only processes of the Core's own PID namespace are
// targets: pgrep also lists those of nested namespaces (containers on the host), which are not
// the Core's to end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/fd.hpp"

namespace tessarine {

// The kernel keeps only the first 15 bytes of a process name: the exact name pgrep matches for
// a program started as "tessarine-command".
inline constexpr std::string_view COMMAND_PROCESS_NAME = "tessarine-comma";

// The host's pgrep, run by its path only, with the fixed tool environment.
inline const std::filesystem::path PGREP_PATH = "/usr/bin/pgrep";
// How long pgrep may take before it is killed and the pass finds nothing.
inline constexpr std::chrono::milliseconds PGREP_TIME_LIMIT{5000};

struct PgrepOptions {
  std::filesystem::path program = PGREP_PATH;
  std::chrono::milliseconds time_limit = PGREP_TIME_LIMIT;
};

// PIDs of processes whose real uid is 0 and whose name is exactly COMMAND_PROCESS_NAME, in
// pgrep's order, the Core's own PID left out; empty on any failure, and when pgrep has not
// answered within the time limit (one WARN then).
std::vector<std::uint32_t> find_command_pids(const PgrepOptions& options = {});
// PIDs from pgrep's output text, in order; lines that are not a u32 are skipped.
std::vector<std::uint32_t> parse_pid_lines(std::string_view text, std::uint32_t own_pid);

// Whether a found PID may be signalled at all: never 0 (the caller's group), 1 (init), the
// Core itself, a value beyond pid_t, or one of `spared`.
bool is_sweep_target(std::uint32_t pid, std::uint32_t own_pid,
                     std::span<const std::uint32_t> spared = {});

// A process chosen by a pass. Signals go through the pidfd only, so a PID reused after pgrep
// listed it is never hit; without a pidfd (the process was gone, or no longer root's Command
// when it was opened) nothing is sent.
struct SweepTarget {
  std::uint32_t pid = 0;
  UniqueFd pidfd;
};

// A pidfd for `pid` when it still names a process of real uid 0 called COMMAND_PROCESS_NAME
// in the Core's own PID namespace; an empty descriptor otherwise.
UniqueFd hold_command_process(std::uint32_t pid);

// The most targets one pass holds and ends; the rest are left for the next pass, with one
// summary line.
inline constexpr std::size_t MAX_SWEEP_TARGETS = 64;

// The pause between SIGTERM and SIGKILL, shared by all targets of a pass.
inline constexpr std::chrono::milliseconds KILL_PAUSE{500};

// SIGTERM to every held target, one wait of at most `pause` for all of them to end, then
// SIGKILL to each survivor and, when the survivor leads its process group, to that group.
void terminate_processes(std::span<SweepTarget> targets,
                         std::chrono::milliseconds pause = KILL_PAUSE);

struct EnforcerOptions {
  std::function<std::vector<std::uint32_t>()> find = [] { return find_command_pids(); };
  std::function<UniqueFd(std::uint32_t)> hold = hold_command_process;
  std::function<void(std::span<SweepTarget>)> terminate = [](std::span<SweepTarget> targets) {
    terminate_processes(targets);
  };
  std::size_t max_targets = MAX_SWEEP_TARGETS;
};

// The first step of the start-up sweep: every Command process that could be held (at most
// max_targets), each logged at INFO.
std::vector<SweepTarget> orphan_targets(const EnforcerOptions& options = {});
// The first step of a periodic pass: every Command process but `owned` and `spared` that could
// be held (at most max_targets), each logged at WARN naming `owned`.
std::vector<SweepTarget> enforce_targets(std::uint32_t owned, std::span<const std::uint32_t> spared,
                                         const EnforcerOptions& options = {});

// Both steps at once; each returns how many processes it held and tried to terminate.
std::uint32_t kill_all_orphans(const EnforcerOptions& options = {});
std::uint32_t enforce(std::uint32_t owned, const EnforcerOptions& options = {});

}  // namespace tessarine
