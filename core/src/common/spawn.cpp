#include "common/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/fd.hpp"
#include "common/stop_signals.hpp"

extern char** environ;

// glibc's exported alias of its clone(2) wrapper, the same code. ThreadSanitizer intercepts
// `clone` and treats every call as a fork: in a child that shares our memory, that resets its
// bookkeeping of all our threads. Through the alias nothing is intercepted, as in posix_spawn.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace tessarine {

namespace {

// What the child needs, prepared by the parent: the child may not allocate or take locks, as
// it shares the parent's memory until it has called execve.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  int fds[3];   // for descriptors 0, 1, 2; -1 inherits
  int exec_fd;  // -1: execve(program)
  bool new_process_group;
  const char* working_dir;  // null: the parent's
  int error;                // set by the child when it could not exec
  // For the init of own_pid_namespace: the stack of the program's process, and the write end
  // of the pipe on which init reports.
  char* program_stack;
  int status_fd;
};

// What the init of own_pid_namespace writes on its status pipe: first how the start went (once
// the program has exec'd or failed to), then, when the program has ended, its wait status.
struct InitReport {
  enum Kind : int { Started, ExecFailed, CloneFailed, Ended };
  int kind;
  int value;  // the errno of a failure, the raw wait status of Ended
};

// Runs in the child on its own stack, sharing the parent's memory. Only raw system calls: a
// libc wrapper that a sanitizer intercepts would update the parent's bookkeeping.
__attribute__((no_sanitize("address", "thread", "undefined"))) int child_main(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  // The signals whose disposition the Core changes go back to default, and only these: SIGPIPE
  // and SIGIO, which it ignores (that would outlive the exec), and the stop signals it catches
  // (whose handler must not run in the child before the exec). SIG_DFL with no flags and an
  // empty mask is a kernel sigaction of zeros whatever its layout.
  const unsigned long default_action[4] = {};
  for (const int sig : {SIGPIPE, SIGIO}) {
    if (::syscall(SYS_rt_sigaction, sig, default_action, nullptr, sizeof(unsigned long)) != 0)
      goto failed;
  }
  for (const int sig : STOP_SIGNALS) {
    if (::syscall(SYS_rt_sigaction, sig, default_action, nullptr, sizeof(unsigned long)) != 0)
      goto failed;
  }
  if (plan->new_process_group && ::syscall(SYS_setpgid, 0, 0) != 0) goto failed;
  if (plan->working_dir != nullptr && ::syscall(SYS_chdir, plan->working_dir) != 0) goto failed;
  for (int target = 0; target < 3; ++target) {
    const int fd = plan->fds[target];
    if (fd < 0) continue;
    // dup3 refuses a descriptor onto itself; there, only close-on-exec has to go.
    const long rc =
        fd == target ? ::syscall(SYS_fcntl, fd, F_SETFD, 0) : ::syscall(SYS_dup3, fd, target, 0);
    if (rc < 0) goto failed;
  }
  {
    const unsigned long empty_mask = 0;
    if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty_mask, nullptr, sizeof empty_mask) != 0)
      goto failed;
  }
  if (plan->exec_fd >= 0) {
    // This child has its own table of descriptors: the flag changes for it alone.
    if (::syscall(SYS_fcntl, plan->exec_fd, F_SETFD, 0) != 0) goto failed;
    ::syscall(SYS_execveat, plan->exec_fd, "", plan->argv, plan->envp, AT_EMPTY_PATH);
  } else {
    ::syscall(SYS_execve, plan->program, plan->argv, plan->envp);
  }
failed:
  plan->error = errno;
  ::syscall(SYS_exit, 127);
  return 127;
}

__attribute__((no_sanitize("address", "thread", "undefined"))) void report(int fd, int kind,
                                                                           int value) {
  const InitReport r{kind, value};
  while (::syscall(SYS_write, fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

// The PID 1 of own_pid_namespace. It runs in a copy of the parent's memory (a fork without
// its other threads), so only raw system calls: no lock of the parent's may be taken. Every
// signal stays blocked, as the parent left them: nothing from inside the namespace reaches it,
// SIGKILL from outside does. It starts the program as child_main does, reaps whatever ends in
// the namespace (the orphans come to it), and exits once the program has ended; the kernel then
// kills and reaps the rest.
__attribute__((no_sanitize("address", "thread", "undefined"))) int init_main(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  // A Core that dies (or the thread that waits for it) takes the namespace along.
  ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  const int out = plan->status_fd;
  const pid_t pid =
      ::__clone(child_main, plan->program_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, plan);
  if (pid < 0) {
    report(out, InitReport::CloneFailed, errno);
    ::syscall(SYS_exit, 127);
  }
  if (plan->error != 0) {
    report(out, InitReport::ExecFailed, plan->error);
    ::syscall(SYS_exit, 127);
  }
  report(out, InitReport::Started, 0);
  // Nothing of the Core's stays open here: its sockets, locks and pipes are its own.
  if (out > 0) ::syscall(SYS_close_range, 0, out - 1, 0);
  ::syscall(SYS_close_range, out + 1, ~0U, 0);
  for (;;) {
    int status = 0;
    const long ended = ::syscall(SYS_wait4, -1, &status, __WALL, nullptr);
    if (ended == pid) {
      report(out, InitReport::Ended, status);
      break;
    }
    if (ended < 0 && errno != EINTR) break;
  }
  ::syscall(SYS_exit, 0);
  return 0;
}

void send_kill(const UniqueFd& pidfd, pid_t pid) {
  (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  // The child leads this group; until it is reaped no other process can take its ID.
  if (pid > 0) (void)::kill(-pid, SIGKILL);
}

// Reads exactly `size` bytes: true when they came, false at the end of the pipe before any.
Result<bool> read_exact(int fd, void* buf, std::size_t size) {
  auto* at = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < size) {
    auto n = read_some(fd, at + got, size - got);
    if (!n) return n.error();
    if (*n == 0) return got == 0 ? Result<bool>(false) : Result<bool>(Error("short report"));
    got += *n;
  }
  return true;
}

// Waits up to `deadline` (none when nullopt) for `fd` to turn readable: false at the deadline.
bool readable_by(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left.count(), 60 * 60 * 1000));
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // let the read or the wait report it
  }
}

}  // namespace

Result<SpawnedProcess> spawn_process(const std::string& program,
                                     const std::vector<std::string>& argv,
                                     const SpawnOptions& options) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<char*> env;
  if (options.environment != nullptr) {
    env.reserve(options.environment->size() + 1);
    for (const auto& e : *options.environment)
      env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
  }

  // The child runs on this buffer until its exec while this thread waits (CLONE_VFORK), with
  // every signal blocked so that no handler of ours runs in it. In a namespace of its own, init
  // runs on it (in its copy of this memory) and the program on the second one.
  alignas(64) char child_stack[16 * 1024];
  alignas(64) char program_stack[16 * 1024];
  UniqueFd status_read;
  UniqueFd status_write;
  if (options.own_pid_namespace) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return os_error(errno);
    status_read.reset(pipefd[0]);
    status_write.reset(pipefd[1]);
  }
  ChildPlan plan{program.c_str(),
                 args.data(),
                 options.environment != nullptr ? env.data() : environ,
                 {options.stdin_fd, options.stdout_fd, options.stderr_fd},
                 options.exec_fd,
                 options.new_process_group,
                 options.working_dir.empty() ? nullptr : options.working_dir.c_str(),
                 0,
                 program_stack + sizeof program_stack,
                 status_write.get()};

  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  int pidfd = -1;
  const pid_t pid = options.own_pid_namespace
                        ? ::__clone(init_main, child_stack + sizeof child_stack,
                                    CLONE_NEWPID | CLONE_PIDFD | SIGCHLD, &plan, &pidfd)
                        : ::__clone(child_main, child_stack + sizeof child_stack,
                                    CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &pidfd);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // The namespace's own failures are no exec error (no OS error number): they say what failed.
  const auto namespace_failed = [](const std::string& why) {
    return Error("cannot start a PID namespace: " + why);
  };
  if (pid < 0) {
    if (options.own_pid_namespace) return namespace_failed(os_error_text(clone_error));
    return os_error(clone_error);
  }
  SpawnedProcess spawned{pid, UniqueFd(pidfd), {}};
  if (!options.own_pid_namespace) {
    if (plan.error != 0) {
      (void)wait_child(pid);
      return os_error(plan.error);
    }
    return spawned;
  }

  // Only init writes on the pipe from here on: its end is the pipe's end.
  status_write.reset();
  InitReport first{InitReport::CloneFailed, 0};
  auto got = read_exact(status_read.get(), &first, sizeof first);
  if (!got || !*got || first.kind != InitReport::Started) {
    // Init exits after a failed start; its own start may have been cut short (killed).
    send_kill(spawned.pidfd, -1);
    (void)wait_child(pid);
    if (got && *got && first.kind == InitReport::ExecFailed) return os_error(first.value);
    if (got && *got) return namespace_failed(os_error_text(first.value));
    return namespace_failed("its init ended before the program started");
  }
  spawned.status_fd = std::move(status_read);
  return spawned;
}

std::optional<int> reported_status(const SpawnedProcess& spawned) {
  InitReport r{InitReport::CloneFailed, 0};
  auto got = read_exact(spawned.status_fd.get(), &r, sizeof r);
  if (!got || !*got || r.kind != InitReport::Ended) return std::nullopt;
  return r.value;
}

Result<int> wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) return status;
    if (errno != EINTR) return os_error(errno);
  }
}

Result<CapturedRun> run_capture(const std::string& program, const std::vector<std::string>& argv,
                                const CaptureOptions& options) {
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in) return os_error(errno);
  UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_out) return os_error(errno);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return os_error(errno);
  UniqueFd out_read(pipefd[0]);
  UniqueFd out_write(pipefd[1]);

  const bool limited = options.time_limit.count() > 0;
  SpawnOptions spawn;
  spawn.new_process_group = limited;
  spawn.stdin_fd = null_in.get();
  spawn.stdout_fd = out_write.get();
  spawn.stderr_fd = null_out.get();
  spawn.environment = options.environment;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limited) deadline = std::chrono::steady_clock::now() + options.time_limit;
  auto spawned = spawn_process(program, argv, spawn);
  // The child has its own copies now. Ours of the write end must go, or the read below would
  // never see the end of the output.
  null_in.reset();
  null_out.reset();
  out_write.reset();
  if (!spawned) return spawned.error();
  CapturedRun run;
  char buf[4096];
  for (;;) {
    if (!readable_by(out_read.get(), deadline)) {
      run.timed_out = true;
      break;
    }
    const auto n = read_some(out_read.get(), buf, sizeof buf);
    if (!n || *n == 0) break;
    run.out.append(buf, *n);
  }
  out_read.reset();
  // A child that closed its output may still run: the limit holds until it has ended.
  if (!run.timed_out && !readable_by(spawned->pidfd.get(), deadline)) run.timed_out = true;
  // Killed, the child ends at once: the wait below is short.
  if (run.timed_out) send_kill(spawned->pidfd, spawned->pid);
  auto status = wait_child(spawned->pid);
  if (!status) return status.error();
  run.status = *status;
  return run;
}

}  // namespace tessarine
