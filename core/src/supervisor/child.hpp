// The running Command process: started as the leader of its own process group, its exit
// watched through a pidfd on the event loop. Owned by the supervision loop's task.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "common/result.hpp"
#include "supervisor/policy.hpp"

namespace tessarine {

class ChildProcess {
 public:
  // posix_spawn with a new process group; errors carry the OS cause. The Command leads its own
  // group so that a terminal's Ctrl-C reaches the Core alone (which then stops the Command in
  // order), and so that one SIGKILL to the group also ends whatever the Command started.
  static Result<ChildProcess> spawn(const asio::any_io_executor& ex,
                                    const std::filesystem::path& program,
                                    const std::vector<std::string>& argv);

  ChildProcess(ChildProcess&&) = default;
  ChildProcess& operator=(ChildProcess&&) = default;
  // Letting go of the handle never signals the process.
  ~ChildProcess() = default;

  pid_t pid() const { return pid_; }

  // Calls `listener` on the event loop once the process has exited (it is not reaped yet).
  // One watch at a time; dropping the handle drops the watch without calling it.
  void watch_exit(std::function<void()> listener);
  // True when the exit of the process can be collected now by reap() (does not wait, collects
  // nothing). The pidfd alone does not tell: it turns readable as the process ends, while a
  // tracer holds the exit back from its parent until the tracer has seen it.
  bool has_exited() const;
  // True when the process has ended but its exit cannot be collected yet (see has_exited).
  bool exit_pending() const;
  // Collects the exit status of an exited process; fails, without waiting, when it has not.
  Result<ExitStatus> reap();
  // SIGKILL to the process; false when the signal could not be sent.
  bool kill();
  // SIGKILL to the process itself, through its pidfd, and to the process group it was started
  // as the leader of: a Command that has moved to another group still ends, and so does what
  // it left in its first one. False when the process itself could not be signalled.
  bool kill_with_group();

 private:
  ChildProcess(pid_t pid, std::unique_ptr<asio::posix::stream_descriptor> pidfd)
      : pid_(pid), pidfd_(std::move(pidfd)) {}

  pid_t pid_;
  std::unique_ptr<asio::posix::stream_descriptor> pidfd_;
};

}  // namespace tessarine
