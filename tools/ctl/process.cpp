/*
 * Reads processes from /proc and pins one with a pidfd. read_proc_stat feeds the bounded text of a
 * stat file to parse_proc_stat, and both HeldProcess::open and find_command_of build on it. A held
 * process keeps the stat read when it was opened, so its state and parent are those of that
 * moment; alive asks the pidfd afresh. find_command_of returns a bare PID, which holds nothing
 * until it is opened.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace tessarine::ctl {

namespace {

// The whole text must be the number: from_chars would take 12 from "12x", and the check of the end
// refuses it. An empty text fails too.
template <typename T>
bool parse_number(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Far more than a /proc/<pid>/stat line ever takes (a 15-byte name and 52 numbers).
constexpr std::size_t MAX_PROC_STAT = 64 * 1024;

std::optional<std::string> read_small_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto text = read_bounded(fd.get(), MAX_PROC_STAT);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  ProcStat stat;
  stat.comm = std::string(text.substr(open + 1, close - open - 1));
  // After the name: state is field 3, ppid field 4, starttime field 22.
  std::vector<std::string_view> fields;
  const auto rest = text.substr(close + 1);
  for (std::size_t at = 0; at < rest.size();) {
    const auto begin = rest.find_first_not_of(" \n", at);
    if (begin == std::string_view::npos) break;
    // The last field may have no separator after it; find_first_of then gives npos, which min cuts
    // to the end of the text.
    const auto end = std::min(rest.find_first_of(" \n", begin), rest.size());
    fields.push_back(rest.substr(begin, end - begin));
    at = end;
  }
  // Field N lies at index N - 3, as the PID and the name are not in the list: ppid at 1, starttime
  // at 19, hence at least 20 fields.
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  stat.state = fields[0][0];
  if (!parse_number(fields[1], stat.ppid) || !parse_number(fields[19], stat.start_ticks))
    return std::nullopt;
  return stat;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  const auto text = read_small_file(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  return parse_proc_stat(*text);
}

double boot_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Result<HeldProcess> HeldProcess::open(pid_t pid) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return os_error(errno);
  auto stat = read_proc_stat(pid);
  if (!stat) return Error(fmt::format("/proc/{}/stat cannot be read", pid));
  HeldProcess held(pid, std::move(pidfd), std::move(*stat));
  // Alive after the read: what was read is this process's, not a successor's under its PID.
  if (!held.alive()) return Error("it has exited");
  return held;
}

bool HeldProcess::alive() const {
  pollfd p{pidfd_.get(), POLLIN, 0};
  // The pidfd turns readable when the process exits; an error of poll counts as gone.
  return ::poll(&p, 1, 0) == 0;
}

double HeldProcess::age_seconds() const {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // With 100 ticks a second, a start at 98765 ticks is 987.65 s after boot. The 100 also stands in
  // when sysconf gives no rate, so there is no division by zero.
  return boot_seconds() - static_cast<double>(stat_.start_ticks) / (ticks > 0 ? ticks : 100);
}

std::optional<pid_t> find_command_of(pid_t parent) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    pid_t pid = 0;
    // Entries such as "self" or "meminfo" are no PIDs and are passed over.
    if (!parse_number(it->path().filename().native(), pid)) continue;
    const auto stat = read_proc_stat(pid);
    // A process may exit between the listing and this read; its empty stat just moves the search
    // on. A zombie keeps its name and parent, so its state must be checked as well.
    if (stat && stat->ppid == parent && stat->comm == COMMAND_COMM && stat->state != 'Z')
      return pid;
  }
  return std::nullopt;
}

}  // namespace tessarine::ctl
