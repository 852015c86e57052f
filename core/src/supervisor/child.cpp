#include "supervisor/child.hpp"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/spawn.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace tessarine {

Result<ChildProcess> ChildProcess::spawn(const asio::any_io_executor& ex,
                                         const std::filesystem::path& program,
                                         const std::vector<std::string>& argv) {
  SpawnOptions options;
  options.new_process_group = true;
  auto spawned = spawn_process(program.native(), argv, options);
  if (!spawned) return spawned.error();
  // The child may still be in its exec: releasing our memory woke this thread, which then
  // preempted it. Let it finish on this processor before the saves and the log lines that
  // follow its start.
  ::sched_yield();
  return ChildProcess(
      spawned->pid, std::make_unique<asio::posix::stream_descriptor>(ex, spawned->pidfd.release()));
}

void ChildProcess::watch_exit(std::function<void()> listener) {
  pidfd_->async_wait(asio::posix::stream_descriptor::wait_read,
                     [listener = std::move(listener)](std::error_code ec) {
                       if (!ec) listener();
                     });
}

bool ChildProcess::has_exited() const {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_->native_handle()), &info,
                 WEXITED | WNOHANG | WNOWAIT);
  } while (r != 0 && errno == EINTR);
  // A failing wait is left to reap(), which reports it.
  return r != 0 || info.si_pid != 0;
}

bool ChildProcess::exit_pending() const {
  pollfd p{pidfd_->native_handle(), POLLIN, 0};
  const bool ended = ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
  return ended && !has_exited();
}

Result<ExitStatus> ChildProcess::reap() {
  siginfo_t info{};
  for (;;) {
    // Never blocks: a process that has not exited after all is a failed wait, not a hang.
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_->native_handle()), &info,
                 WEXITED | WNOHANG) == 0)
      break;
    if (errno != EINTR) return os_error_cause("failed to wait for child", errno);
  }
  if (info.si_pid == 0) return Error("failed to wait for child");
  ExitStatus status;
  status.exited = info.si_code == CLD_EXITED;
  status.code = info.si_status;
  return status;
}

bool ChildProcess::kill() {
  return ::syscall(SYS_pidfd_send_signal, pidfd_->native_handle(), SIGKILL, nullptr, 0) == 0;
}

bool ChildProcess::kill_with_group() {
  // The group keeps the Command's PID as its ID while any member lives, even after the
  // Command itself exited or moved to another group; before the reap no other process can take
  // that PID. Its current group is never signalled: that may be anyone's in the Core's session,
  // the Core's own included.
  (void)::kill(-pid_, SIGKILL);
  return kill();
}

}  // namespace tessarine
