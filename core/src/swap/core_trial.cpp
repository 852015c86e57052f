/*
 * Runs a candidate executable with a version argument and turns the outcome into either its
 * version text or a short reason for refusal. try_core_file calls run_version, which spawns the
 * process and gathers its wait status, both output streams and the limits it hit in a TrialRun;
 * trial_failure then judges that record, using version_of to decide whether the output counts as
 * an answer. The order of the checks in trial_failure matters, because run_version kills the
 * process group before it reaps the child.
 */
#include "swap/core_trial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/quoted_path.hpp"
#include "common/spawn.hpp"

namespace tessarine {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How much of a stray output a reason shows.
constexpr std::size_t SHOWN_BYTES = 120;

// True for an empty string, so version_of tests for empty parts itself. The unsigned char matters:
// the ctype predicates are undefined for negative values other than EOF.
bool all_of(std::string_view s, int (*pred)(int)) {
  for (const unsigned char c : s)
    if (!pred(c)) return false;
  return true;
}

int is_not_space_or_comma(int c) {
  return !std::isspace(c) && c != ',' && c != '(' && c != ')';
}

std::string shown(std::string_view bytes) {
  if (bytes.size() <= SHOWN_BYTES) return quoted_bytes(bytes);
  return quoted_bytes(bytes.substr(0, SHOWN_BYTES)) + "…";
}

std::string first_line(std::string_view text) {
  const auto end = text.find('\n');
  return std::string(end == std::string_view::npos ? text : text.substr(0, end));
}

// Whole seconds are shown as such: 5000 ms gives "5 s", 1500 ms gives "1500 ms".
std::string duration_text(milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Appends what `fd` has now, up to `limit` in all; false at its end (or on an error, which
// ends it as well). `overflowed` is set once more came than the limit.
bool drain(int fd, std::string& into, std::size_t limit, bool& overflowed) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // With a limit of 4096 and 4000 bytes held, a read of 200 keeps 96 and sets `overflowed`.
      // Exactly 96 more would fill the limit without setting it.
      const auto room = limit > into.size() ? limit - into.size() : 0;
      into.append(buf, std::min(room, static_cast<std::size_t>(n)));
      if (static_cast<std::size_t>(n) > room) overflowed = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // EAGAIN means the pipe is empty but still open, so `fd` must be non-blocking or the loop
    // would hang in read.
    return errno == EAGAIN;
  }
}

}  // namespace

std::optional<std::string> version_of(std::string_view out) {
  // "tessarine-core v{version} ({revision}, built {seconds})\n", and nothing else.
  constexpr std::string_view NAME = "tessarine-core v";
  if (out.size() < 2 || out.back() != '\n' || !out.starts_with(NAME)) return std::nullopt;
  const std::string_view line = out.substr(0, out.size() - 1);
  if (line.find('\n') != std::string_view::npos) return std::nullopt;
  const auto open = line.find(" (");
  const auto built = line.find(", built ");
  // These checks also keep the lengths below from wrapping: `built` lies past the " (", and the
  // closing parenthesis comes after ", built ".
  if (open == std::string_view::npos || built == std::string_view::npos || built < open ||
      !line.ends_with(")"))
    return std::nullopt;
  const auto version = line.substr(NAME.size(), open - NAME.size());
  const auto revision = line.substr(open + 2, built - open - 2);
  // 8 is the length of ", built ", and the ninth character taken off is the closing parenthesis.
  // In the header's example `built` is 31 and the line has 50 characters, which leaves 10 digits
  // from position 39.
  const auto stamp = line.substr(built + 8, line.size() - built - 9);
  if (version.empty() || revision.empty() || stamp.empty() ||
      !all_of(version, is_not_space_or_comma) || !all_of(revision, is_not_space_or_comma) ||
      !all_of(stamp, isdigit))
    return std::nullopt;
  return std::string(line.substr(0, open));
}

std::optional<std::string> trial_failure(const TrialRun& run, const TrialLimits& limits) {
  if (run.exec_errno != 0) return os_error_text(run.exec_errno);
  // The limits come before the wait status: a run stopped for either one was ended by our own
  // SIGKILL and would otherwise be reported as "killed by signal 9".
  if (run.timed_out) return fmt::format("no answer within {}", duration_text(limits.time_limit));
  if (run.overflowed) return fmt::format("more than {} bytes of output", limits.output_limit);
  if (WIFSIGNALED(run.wait_status)) {
    const int sig = WTERMSIG(run.wait_status);
    const char* name = ::sigabbrev_np(sig);
    return name != nullptr ? fmt::format("killed by signal {} (SIG{})", sig, name)
                           : fmt::format("killed by signal {}", sig);
  }
  const int status = WIFEXITED(run.wait_status) ? WEXITSTATUS(run.wait_status) : -1;
  if (status != 0) {
    const auto said = first_line(run.err);
    if (said.empty()) return fmt::format("exit status {}", status);
    return fmt::format("exit status {}: {}", status, shown(said));
  }
  if (!version_of(run.out)) {
    if (run.out.empty()) return std::string("no version line");
    return fmt::format("unexpected output {}", shown(run.out));
  }
  return std::nullopt;
}

Result<TrialRun> run_version(int fd, const TrialLimits& limits) {
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in) return os_error(errno);
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return os_error(errno);
  UniqueFd out_read(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return os_error(errno);
  UniqueFd err_read(err_pipe[0]);
  UniqueFd err_write(err_pipe[1]);

  // What the file sees does not depend on how the Core was started: a fixed environment.
  static const std::vector<std::string> ENVIRONMENT = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  SpawnOptions options;
  options.new_process_group = true;
  options.stdin_fd = null_in.get();
  options.stdout_fd = out_write.get();
  options.stderr_fd = err_write.get();
  options.exec_fd = fd;
  options.environment = &ENVIRONMENT;
  const auto deadline = steady_clock::now() + limits.time_limit;
  auto spawned = spawn_process("tessarine-core", {"tessarine-core", "-m", "version"}, options);
  // The parent's write ends must go, or the pipes would never report their end while this function
  // holds them.
  null_in.reset();
  out_write.reset();
  err_write.reset();

  TrialRun run;
  if (!spawned) {
    // An error with an OS errno becomes part of the run, for trial_failure to word. One without
    // cannot, since an exec_errno of 0 stands for a successful exec.
    if (spawned.error().os_errno() == 0) return spawned.error();
    run.exec_errno = spawned.error().os_errno();
    return run;
  }
  const pid_t pid = spawned->pid;

  bool out_open = true;
  bool err_open = true;
  bool exited = false;
  // Waits for the exit of the process, not for the end of its output: a child it left behind could
  // hold the pipes open long after.
  while (!exited && !run.overflowed) {
    // Rounded up, so that 0.4 ms left polls for 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    // poll skips negative descriptors. A stream that has ended is taken out this way, as its
    // hang-up would otherwise wake every poll at once. The pidfd becomes readable when the process
    // exits.
    pollfd fds[3] = {{out_open ? out_read.get() : -1, POLLIN, 0},
                     {err_open ? err_read.get() : -1, POLLIN, 0},
                     {spawned->pidfd.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 3, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return os_error(errno);
    // A timeout or an interrupted poll goes back to the deadline check, which alone decides on
    // `timed_out`.
    if (ready <= 0) continue;
    if (out_open && fds[0].revents != 0)
      out_open = drain(out_read.get(), run.out, limits.output_limit, run.overflowed);
    if (err_open && fds[1].revents != 0)
      err_open = drain(err_read.get(), run.err, limits.output_limit, run.overflowed);
    exited = fds[2].revents != 0;
  }
  // The last of what it wrote before its exit.
  if (exited) {
    if (out_open) drain(out_read.get(), run.out, limits.output_limit, run.overflowed);
    if (err_open) drain(err_read.get(), run.err, limits.output_limit, run.overflowed);
  }
  // The whole group goes, whatever became of the file itself: nothing it started outlives the
  // try. Sent before the reap, while the group's ID still cannot name anything else.
  static_cast<void>(::kill(-pid, SIGKILL));
  // Does not wait on the file's goodwill: after a timeout or an overflow, the SIGKILL above is
  // what ends it.
  auto status = wait_child(pid);
  if (!status) return status.error();
  run.wait_status = *status;
  return run;
}

Result<std::string> try_core_file(int fd, const TrialLimits& limits) {
  auto run = run_version(fd, limits);
  if (!run) return run.error();
  if (auto failure = trial_failure(*run, limits)) return Error(std::move(*failure));
  // Safe to dereference: trial_failure returns nullopt only if version_of accepted this same
  // output.
  return *version_of(run->out);
}

}  // namespace tessarine
