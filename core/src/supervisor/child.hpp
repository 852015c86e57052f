// The running Command process: started as the leader of its own process group, its exit
// watched through a pidfd on the event loop. Owned by the supervision loop's task.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "common/result.hpp"

namespace tessarine {

struct ExitStatus {
  bool exited = false;  // normal exit; otherwise ended by a signal
  int code = 0;         // the exit status, or the signal number

  // The code the supervisor reports: the exit status, or -1 after a signal.
  int reported_code() const { return exited ? code : -1; }
};

class ChildProcess {
 public:
  // posix_spawn with a new process group; errors carry the OS cause.
  static Result<ChildProcess> spawn(const asio::any_io_executor& ex,
                                    const std::filesystem::path& program,
                                    const std::vector<std::string>& argv);

  ChildProcess(ChildProcess&&) = default;
  ChildProcess& operator=(ChildProcess&&) = default;
  // Letting go of the handle never signals the process.
  ~ChildProcess() = default;

  pid_t pid() const { return pid_; }

  // Completes when the process has exited (it is not reaped yet), or when the wait is
  // cancelled.
  asio::awaitable<void> exited();
  // True when the process has already exited (does not wait).
  bool has_exited() const;
  // Collects the exit status of an exited process; fails, without waiting, when it has not.
  Result<ExitStatus> reap();
  // SIGKILL; false when the signal could not be sent.
  bool kill();

 private:
  ChildProcess(pid_t pid, std::unique_ptr<asio::posix::stream_descriptor> pidfd)
      : pid_(pid), pidfd_(std::move(pidfd)) {}

  pid_t pid_;
  std::unique_ptr<asio::posix::stream_descriptor> pidfd_;
};

}  // namespace tessarine
