#include "swap/core_trial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "common/cancel.hpp"
#include "common/fd.hpp"
#include "common/quoted_path.hpp"
#include "common/spawn.hpp"

// Linux 6.3's memfd flag, for headers that predate it.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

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

// What a version or a revision may hold: printable ASCII without the line's own punctuation.
// The version goes into the mark and from there into log lines, so it is nothing a terminal
// would act on.
int is_version_char(int c) {
  return c > ' ' && c < 0x7f && c != ',' && c != '(' && c != ')';
}

// The longest version and revision taken (the Core's own are a dozen characters).
constexpr std::size_t MAX_FIELD = 64;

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
  if (open == std::string_view::npos || built == std::string_view::npos || built < open ||
      !line.ends_with(")"))
    return std::nullopt;
  const auto version = line.substr(NAME.size(), open - NAME.size());
  const auto revision = line.substr(open + 2, built - open - 2);
  const auto stamp = line.substr(built + 8, line.size() - built - 9);
  if (version.empty() || revision.empty() || stamp.empty() || version.size() > MAX_FIELD ||
      revision.size() > MAX_FIELD || stamp.size() > 20 || !all_of(version, is_version_char) ||
      !all_of(revision, is_version_char) || !all_of(stamp, isdigit))
    return std::nullopt;
  return std::string(line.substr(0, open));
}

std::optional<std::string> trial_failure(const TrialRun& run, const TrialLimits& limits) {
  if (run.cancelled) return std::string("the try was cut short: the Core is stopping");
  if (run.exec_errno != 0) return os_error_text(run.exec_errno);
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

namespace {

// A copy of the file in memory, runnable, for a file without an execute bit: the kernel runs
// such a file for nobody, root included, and the file's own mode changes only when it is
// promoted. The holes of a sparse file stay holes (a chunk of zeros is not written), and the
// copy is sealed against changes before it runs.
Result<UniqueFd> runnable_copy(int fd, const struct stat& st, const TrialLimits& limits,
                               const Cancel* cancel) {
  if (static_cast<std::uint64_t>(st.st_size) > limits.copy_limit) {
    return Error(fmt::format(
        "it is not executable, and at {} bytes too large to be tried as a copy (at most {})",
        st.st_size, limits.copy_limit));
  }
  // Where memfds are made without execute permission unless asked (vm.memfd_noexec), the copy
  // asks; a kernel older than that flag refuses it, and its memfds are executable anyway.
  constexpr unsigned COPY_FLAGS = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  UniqueFd copy(::memfd_create("tessarine-core-try", COPY_FLAGS | MFD_EXEC));
  if (!copy && errno == EINVAL) copy.reset(::memfd_create("tessarine-core-try", COPY_FLAGS));
  const auto failed = [](int err) {
    return Error("cannot copy it to run it: " + os_error_text(err));
  };
  if (!copy) return failed(errno);
  if (::ftruncate(copy.get(), st.st_size) != 0) return failed(errno);
  std::array<char, 64 * 1024> buf;
  off_t at = 0;
  while (at < st.st_size) {
    if (cancel != nullptr && cancel->cancelled()) return os_error(ECANCELED);
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    if (chunk.find_first_not_of('\0') != std::string_view::npos) {
      for (std::size_t done = 0; done < chunk.size();) {
        const ssize_t w = ::pwrite(copy.get(), chunk.data() + done, chunk.size() - done,
                                   at + static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return failed(errno);
        done += static_cast<std::size_t>(w);
      }
    }
    at += n;
  }
  static_cast<void>(
      ::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL));
  return copy;
}

}  // namespace

Result<TrialRun> run_version(int fd, const TrialLimits& limits, const Cancel* cancel) {
  TrialRun run;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  // The file itself when it can be run as it is; otherwise a copy, for which the checks the
  // kernel would make of the file's own mount are made here.
  int exec_fd = fd;
  UniqueFd copy;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    struct statvfs vfs {};
    if (::fstatvfs(fd, &vfs) == 0 && (vfs.f_flag & ST_NOEXEC) != 0) {
      run.exec_errno = EACCES;
      return run;
    }
    auto made = runnable_copy(fd, st, limits, cancel);
    if (!made && made.error().os_errno() == ECANCELED) {
      run.cancelled = true;
      return run;
    }
    if (!made) return made.error();
    copy = std::move(*made);
    exec_fd = copy.get();
  }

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

  // What the file sees does not depend on how the Core was started: a fixed environment, the
  // root directory as its working directory (an interpreter sent by mistake finds none of the
  // Core's files there to import), and a PID namespace of its own, whose end is the end of
  // everything the file started.
  static const std::vector<std::string> ENVIRONMENT = {"PATH=" + std::string(TRY_PATH)};
  SpawnOptions options;
  options.new_process_group = true;
  options.stdin_fd = null_in.get();
  options.stdout_fd = out_write.get();
  options.stderr_fd = err_write.get();
  options.exec_fd = exec_fd;
  options.environment = &ENVIRONMENT;
  options.working_dir = "/";
  options.own_pid_namespace = true;
  const auto deadline = steady_clock::now() + limits.time_limit;
  if (cancel != nullptr && cancel->cancelled()) {
    run.cancelled = true;
    return run;
  }
  auto spawned = spawn_process("tessarine-core", {"tessarine-core", "-m", "version"}, options);
  null_in.reset();
  out_write.reset();
  err_write.reset();
  copy.reset();  // the running program holds it now

  if (!spawned) {
    if (spawned.error().os_errno() == 0) return spawned.error();
    run.exec_errno = spawned.error().os_errno();
    return run;
  }
  const pid_t pid = spawned->pid;
  const int cancel_fd = cancel != nullptr ? cancel->fd() : -1;

  bool out_open = true;
  bool err_open = true;
  bool exited = false;
  std::optional<Error> failed;
  while (!exited && !run.overflowed) {
    if (cancel != nullptr && cancel->cancelled()) {
      run.cancelled = true;
      break;
    }
    auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    // Without the cancel's descriptor the flag is looked at every slice.
    if (cancel != nullptr && cancel_fd < 0) {
      left = std::min(left, milliseconds(Cancel::POLL_SLICE_MS));
    }
    pollfd fds[4] = {{out_open ? out_read.get() : -1, POLLIN, 0},
                     {err_open ? err_read.get() : -1, POLLIN, 0},
                     {spawned->pidfd.get(), POLLIN, 0},
                     {cancel_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 4, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      failed = os_error(errno);
      break;
    }
    if (ready <= 0) continue;
    if (out_open && fds[0].revents != 0)
      out_open = drain(out_read.get(), run.out, limits.output_limit, run.overflowed);
    if (err_open && fds[1].revents != 0)
      err_open = drain(err_read.get(), run.err, limits.output_limit, run.overflowed);
    exited = fds[2].revents != 0;
  }
  if (exited) {
    // The last of what it wrote before its exit, and how it ended, as the namespace's init
    // saw it: by now every process of the namespace has ended with init.
    if (out_open) drain(out_read.get(), run.out, limits.output_limit, run.overflowed);
    if (err_open) drain(err_read.get(), run.err, limits.output_limit, run.overflowed);
  } else {
    // Timed out, too much said, the Core is stopping, or the wait failed: the namespace's init
    // goes, and the kernel ends everything in the namespace with it.
    static_cast<void>(::syscall(SYS_pidfd_send_signal, spawned->pidfd.get(), SIGKILL, nullptr, 0));
  }
  auto status = wait_child(pid);
  if (failed) return *failed;
  if (!status) return status.error();
  // Init that ended without a report was killed from outside: that is how the run ended.
  if (exited) run.wait_status = reported_status(*spawned).value_or(*status);
  return run;
}

Result<std::string> try_core_file(int fd, const TrialLimits& limits, const Cancel* cancel) {
  auto run = run_version(fd, limits, cancel);
  if (!run) return run.error();
  if (auto failure = trial_failure(*run, limits)) return Error(std::move(*failure));
  return *version_of(run->out);
}

}  // namespace tessarine
