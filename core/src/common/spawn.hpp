// Starting child processes: a vfork-style clone that shares the parent's memory until the exec,
// puts back the default disposition of the signals the Core changes (SIGPIPE and the stop signals)
// and an empty signal mask, optionally makes the child the leader of a new process group (and
// starts it in another working directory, or in a PID namespace of its own under a small init),
// and hands back a pidfd with the PID. Callable from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace tessarine {

// The whole environment of the host tools the Core runs (pgrep, systemctl): nothing of the
// Core's own environment reaches them, and they are named by absolute paths, never looked up.
inline const std::vector<std::string> TOOL_ENVIRONMENT = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                          "LC_ALL=C"};

struct SpawnOptions {
  bool new_process_group = false;  // setpgid(0, 0) in the child
  int stdin_fd = -1;               // -1: inherit
  int stdout_fd = -1;
  int stderr_fd = -1;
  // >= 0: run the file open at this descriptor (execveat with AT_EMPTY_PATH) instead of
  // `program`. The child keeps it open across the exec, so that the interpreter of a `#!` file
  // can open it again as /dev/fd/N.
  int exec_fd = -1;
  // The child's whole environment ("NAME=value"); null: the Core's own.
  const std::vector<std::string>* environment = nullptr;
  // Not empty: the child's working directory (else the Core's own).
  std::string working_dir;
  // The child runs in a new PID namespace, under a small init of ours that is the namespace's
  // PID 1 (the program itself is an ordinary process there, so the signals it sends itself
  // work as anywhere). Init ends when the program has ended, and with init the kernel ends
  // every process left in the namespace, whatever group or session it moved to; init also
  // ends with the thread that started it. Root only (CAP_SYS_ADMIN).
  bool own_pid_namespace = false;
};

struct SpawnedProcess {
  pid_t pid = 0;
  UniqueFd pidfd;  // close-on-exec
  // With own_pid_namespace: `pid` and `pidfd` are the namespace's init, whose end means that
  // nothing of the program runs any more; the program's own end is reported here (see
  // reported_status).
  UniqueFd status_fd;
};

// Starts `program` with `argv` (argv[0] included). The error carries the OS cause, including
// that of a failed exec.
Result<SpawnedProcess> spawn_process(const std::string& program,
                                     const std::vector<std::string>& argv,
                                     const SpawnOptions& options);

// Waits for a child, retrying on EINTR; returns the raw wait status.
Result<int> wait_child(pid_t pid);

// For a process started with own_pid_namespace whose init has ended (its pidfd turned
// readable): the program's raw wait status as init reported it, or nullopt when init was
// killed before the program ended.
std::optional<int> reported_status(const SpawnedProcess& spawned);

struct CaptureOptions {
  // The child's whole environment ("NAME=value"); null: the Core's own.
  const std::vector<std::string>* environment = nullptr;
  // Above zero: a child that has not ended this long after its start is killed with SIGKILL,
  // with the process group it leads (it is started in a new one), and the run is timed out.
  std::chrono::milliseconds time_limit{0};
};

struct CapturedRun {
  int status = 0;  // raw wait status
  std::string out;
  bool timed_out = false;  // killed at the time limit; `out` holds what came before
};

// Runs `program` (a path, not looked up) with stdin on /dev/null, captures its standard output,
// discards its standard error, and waits for it.
Result<CapturedRun> run_capture(const std::string& program, const std::vector<std::string>& argv,
                                const CaptureOptions& options = {});

}  // namespace tessarine
