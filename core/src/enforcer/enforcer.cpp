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
#include "log/log.hpp"

namespace tessarine {

namespace {

std::uint32_t own_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

// One code point from UTF-8 at s[i]; anything malformed reads as U+FFFD (one byte consumed),
// which is neither white space nor a digit, so such a line is skipped like any other garbage.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  constexpr char32_t BAD = 0xFFFD;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return BAD;
  }
  if (i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return BAD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return BAD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return BAD;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// An optional "+" then one or more ASCII digits, nothing else, at most 4294967295.
std::optional<std::uint32_t> parse_u32(const std::u32string& text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == U'+') ++i;
  if (i == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c < U'0' || c > U'9') return std::nullopt;
    value = value * 10 + (c - U'0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> parse_pid_line(std::string_view line) {
  std::u32string text;
  for (std::size_t i = 0; i < line.size();)
    text.push_back(next_code_point(line, i));
  std::size_t first = 0, last = text.size();
  while (first < last && is_white_space(text[first]))
    ++first;
  while (last > first && is_white_space(text[last - 1]))
    --last;
  return parse_u32(text.substr(first, last - first));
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
