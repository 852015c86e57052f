// Orphan sweeps: pgrep finds root's Command processes, each target is held by a pidfd and judged
// again (name, uid, PID namespace) before anything is sent, and terminate_processes ends them
// together: SIGTERM to all, one shared pause, SIGKILL to the survivors. Counts are processes
// held and signalled, not processes confirmed dead.
#include "enforcer/enforcer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

int send_signal(const UniqueFd& pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0));
}

// One field of /proc/<pid>/status ("Name", "Uid"): the text after the tab, up to the line end.
std::optional<std::string> status_field(std::string_view status, std::string_view key) {
  std::size_t pos = 0;
  while (pos < status.size()) {
    const auto nl = status.find('\n', pos);
    const auto line = status.substr(pos, nl == std::string_view::npos ? status.npos : nl - pos);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      auto value = line.substr(key.size() + 1);
      while (!value.empty() && (value.front() == '\t' || value.front() == ' '))
        value.remove_prefix(1);
      return std::string(value);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

std::optional<std::string> read_proc_status(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto text = read_bounded(fd.get(), 64 * 1024);
  if (!text) return std::nullopt;
  return std::move(*text);
}

struct NamespaceId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const NamespaceId&) const = default;
};

std::optional<NamespaceId> pid_namespace_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return NamespaceId{st.st_dev, st.st_ino};
}

// The Core's own PID namespace, as /proc shows it. Only when /proc is a proc of that namespace
// (its "self" is this process): otherwise /proc/<pid> would describe other processes than the
// PIDs that pidfd_open takes, and nothing can be judged.
std::optional<NamespaceId> own_pid_namespace() {
  char self[32] = {};
  const auto n = ::readlink("/proc/self", self, sizeof self - 1);
  if (n <= 0 || std::string_view(self, static_cast<std::size_t>(n)) != std::to_string(::getpid()))
    return std::nullopt;
  return pid_namespace_at("/proc/self/ns/pid");
}

bool has_exited(const UniqueFd& pidfd) {
  pollfd p{pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;  // readable, or an error: either way nothing to signal
}

// A line is logged for a process only once it is held: one that is gone, or is not root's
// Command of this namespace, is never signalled and so never reported or counted.
template <class Line, class Rest>
std::vector<SweepTarget> list_targets(std::span<const std::uint32_t> spared,
                                      const EnforcerOptions& options, Line log_line,
                                      Rest log_rest) {
  const auto own = own_pid();
  std::vector<SweepTarget> targets;
  std::size_t left = 0;
  for (const auto pid : options.find()) {
    if (!is_sweep_target(pid, own, spared)) continue;
    if (targets.size() >= options.max_targets) {
      ++left;
      continue;
    }
    auto pidfd = options.hold(pid);
    if (!pidfd) continue;
    log_line(pid);
    targets.push_back(SweepTarget{pid, std::move(pidfd)});
  }
  if (left > 0) log_rest(left);
  return targets;
}

// "5s" for whole seconds, "250ms" otherwise.
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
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

std::vector<std::uint32_t> find_command_pids(const PgrepOptions& options) {
  const auto own = own_pid();
  CaptureOptions capture;
  capture.environment = &TOOL_ENVIRONMENT;
  capture.time_limit = options.time_limit;
  const auto run =
      run_capture(options.program.native(),
                  {"pgrep", "-U", "0", "-x", std::string(COMMAND_PROCESS_NAME)}, capture);
  if (run && run->timed_out) {
    // What it printed before is no full list: this pass ends nothing, the next one asks again.
    log::warn(log::target::enforcer,
              "[CORE] pgrep did not answer within {} — killed; trying again at the next pass",
              limit_text(options.time_limit));
    return {};
  }
  if (!run || !WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) {
    log::debug(log::target::enforcer, "[CORE] pgrep returned no results");
    return {};
  }
  return parse_pid_lines(run->out, own);
}

bool is_sweep_target(std::uint32_t pid, std::uint32_t own, std::span<const std::uint32_t> spared) {
  // 0 and values beyond pid_t would address a process group or every process.
  if (pid <= 1 || pid > static_cast<std::uint32_t>(INT_MAX) || pid == own) return false;
  return std::find(spared.begin(), spared.end(), pid) == spared.end();
}

UniqueFd hold_command_process(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return {};
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!pidfd) return {};
  // pgrep judged the process a moment ago; its PID may have been reused since. Judge again
  // now that the pidfd pins one process: the readings below are that process's as long as it
  // has not exited by the time they are done. A process of a nested PID namespace (a
  // container) shows in ours too, under another number: it is not ours to end.
  const auto own_ns = own_pid_namespace();
  if (!own_ns) return {};
  const auto status = read_proc_status(pid);
  const auto ns = pid_namespace_at("/proc/" + std::to_string(pid) + "/ns/pid");
  if (!status || !ns || has_exited(pidfd)) return {};
  if (*ns != *own_ns) return {};
  const auto name = status_field(*status, "Name");
  const auto uids = status_field(*status, "Uid");
  if (!name || *name != COMMAND_PROCESS_NAME || !uids) return {};
  const auto real_uid = uids->substr(0, uids->find_first_of("\t "));
  if (real_uid != "0") return {};
  return pidfd;
}

void terminate_processes(std::span<SweepTarget> targets, std::chrono::milliseconds pause) {
  std::vector<SweepTarget*> waiting;
  for (auto& t : targets) {
    if (!t.pidfd) continue;
    (void)send_signal(t.pidfd, SIGTERM);
    waiting.push_back(&t);
  }

  // One wait for all of them: a pidfd turns readable when its process ends.
  const auto deadline = std::chrono::steady_clock::now() + pause;
  std::vector<pollfd> fds;
  while (!waiting.empty()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    fds.clear();
    for (const auto* t : waiting)
      fds.push_back(pollfd{t->pidfd.get(), POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    std::vector<SweepTarget*> still;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (ready <= 0 || fds[i].revents == 0) still.push_back(waiting[i]);
    }
    waiting = std::move(still);
  }

  for (auto* t : waiting) {
    const auto pid = static_cast<pid_t>(t->pid);
    // Read while the pidfd pins the process; it is only acted on when the SIGKILL below
    // reached that same process, which then was alive when this was read.
    const bool leads_group = ::getpgid(pid) == pid;
    if (send_signal(t->pidfd, SIGKILL) != 0) continue;
    if (leads_group) ::kill(-pid, SIGKILL);
  }
}

std::vector<SweepTarget> orphan_targets(const EnforcerOptions& options) {
  return list_targets(
      {}, options,
      [](std::uint32_t pid) {
        log::info(log::target::enforcer, "[CORE] Killing orphan Command process PID={}", pid);
      },
      [](std::size_t left) {
        log::info(log::target::enforcer,
                  "[CORE] {} more orphan Command process(es) found — left for the next pass", left);
      });
}

std::vector<SweepTarget> enforce_targets(std::uint32_t owned, std::span<const std::uint32_t> spared,
                                         const EnforcerOptions& options) {
  std::vector<std::uint32_t> kept(spared.begin(), spared.end());
  kept.push_back(owned);
  return list_targets(
      kept, options,
      [owned](std::uint32_t pid) {
        log::warn(log::target::enforcer,
                  "[CORE] Enforcement: killing orphan Command PID={} (owned={})", pid, owned);
      },
      [](std::size_t left) {
        log::warn(log::target::enforcer,
                  "[CORE] Enforcement: {} more orphan(s) found — left for the next pass", left);
      });
}

std::uint32_t kill_all_orphans(const EnforcerOptions& options) {
  auto targets = orphan_targets(options);
  if (!targets.empty()) options.terminate(targets);
  return static_cast<std::uint32_t>(targets.size());
}

std::uint32_t enforce(std::uint32_t owned, const EnforcerOptions& options) {
  auto targets = enforce_targets(owned, {}, options);
  if (!targets.empty()) options.terminate(targets);
  return static_cast<std::uint32_t>(targets.size());
}

}  // namespace tessarine
