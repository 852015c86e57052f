// Orphan sweeps: pgrep finds the Command processes, terminate_process ends them with SIGTERM,
// a pause and SIGKILL to the process and its group. Counts are processes targeted, not
// processes confirmed dead.
#include "enforcer/enforcer.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <optional>
#include <string>

#include "common/spawn.hpp"
#include "common/utf8.hpp"
#include "log/log.hpp"

namespace tessarine {

namespace {

std::uint32_t own_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

// After trimming Unicode white space: an optional "+" then one or more ASCII digits, nothing
// else, at most 4294967295. Bytes that are not UTF-8 read as U+FFFD, which is not a digit.
std::optional<std::uint32_t> parse_pid_line(std::string_view line) {
  const std::string text = to_utf8_lossy(line);
  std::string_view digits = trim_unicode(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Sleeps for `pause`, resuming after a signal for the time that is left.
void blocking_pause(std::chrono::milliseconds pause) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count();
  timespec request{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  timespec remaining{};
  while (::nanosleep(&request, &remaining) != 0 && errno == EINTR)
    request = remaining;
}

}  // namespace

std::vector<std::uint32_t> parse_pid_lines(std::string_view text, std::uint32_t own) {
  std::vector<std::uint32_t> pids;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const auto pid = parse_pid_line(line);
    if (pid && *pid != own) pids.push_back(*pid);
  }
  return pids;
}

std::vector<std::uint32_t> find_command_pids() {
  const auto own = own_pid();
  const auto run = run_capture("pgrep", {"pgrep", std::string(COMMAND_PROCESS_NAME)});
  if (!run || !WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) {
    log::debug(log::target::enforcer, "[CORE] pgrep returned no results");
    return {};
  }
  return parse_pid_lines(run->out, own);
}

void terminate_process(std::uint32_t pid, std::chrono::milliseconds pause) {
  // 0 and values beyond pid_t would address a process group or every process; pgrep never
  // prints them, and no single process can be meant by them.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
  const auto target = static_cast<pid_t>(pid);
  ::kill(target, SIGTERM);
  blocking_pause(pause);
  if (::kill(target, 0) != 0) return;
  ::kill(target, SIGKILL);
  ::kill(-target, SIGKILL);
}

std::uint32_t kill_all_orphans(const EnforcerOptions& options) {
  const auto own = own_pid();
  std::uint32_t count = 0;
  for (const auto pid : options.find()) {
    if (pid == own) continue;
    log::info(log::target::enforcer, "[CORE] Killing orphan Command process PID={}", pid);
    options.terminate(pid);
    ++count;
  }
  return count;
}

std::uint32_t enforce(std::uint32_t owned, const EnforcerOptions& options) {
  const auto own = own_pid();
  std::uint32_t count = 0;
  for (const auto pid : options.find()) {
    if (pid == own || pid == owned) continue;
    log::warn(log::target::enforcer, "[CORE] Enforcement: killing orphan Command PID={} (owned={})",
              pid, owned);
    options.terminate(pid);
    ++count;
  }
  return count;
}

}  // namespace tessarine
