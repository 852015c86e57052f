// Finding Command processes with pgrep and terminating the ones the supervisor does not own.
// Synchronous: blocks the calling thread for pgrep and for the pause between signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace tessarine {

// pgrep's pattern: the kernel keeps only the first 15 bytes of a process name, so the full
// "tessarine-command" would never match.
inline constexpr std::string_view COMMAND_PROCESS_NAME = "tessarine-comma";

// PIDs in pgrep's order, the Core's own PID left out; empty on any failure.
std::vector<std::uint32_t> find_command_pids();
// PIDs from pgrep's output text, in order; lines that are not a u32 are skipped.
std::vector<std::uint32_t> parse_pid_lines(std::string_view text, std::uint32_t own_pid);

// The pause between SIGTERM and the probe that decides on SIGKILL.
inline constexpr std::chrono::milliseconds KILL_PAUSE{500};

// SIGTERM, a blocking pause, a probe with signal 0, then SIGKILL to the process and its group.
void terminate_process(std::uint32_t pid, std::chrono::milliseconds pause = KILL_PAUSE);

struct EnforcerOptions {
  std::function<std::vector<std::uint32_t>()> find = find_command_pids;
  std::function<void(std::uint32_t)> terminate = [](std::uint32_t pid) { terminate_process(pid); };
};

// Targets every Command process; returns how many it tried to terminate.
std::uint32_t kill_all_orphans(const EnforcerOptions& options = {});
// Targets every Command process except `owned`; returns how many it tried to terminate.
std::uint32_t enforce(std::uint32_t owned, const EnforcerOptions& options = {});

}  // namespace tessarine
