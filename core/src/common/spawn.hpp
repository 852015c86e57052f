// Starting child processes: a vfork-style clone that shares the parent's memory until the exec,
// puts back the default disposition of the signals the Core changes (SIGPIPE and the stop signals)
// and an empty signal mask, optionally makes the child the leader of a new process group, and
// hands back a pidfd with the PID. Callable from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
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
};

struct SpawnedProcess {
  pid_t pid = 0;
  UniqueFd pidfd;  // close-on-exec
};

// Starts `program` with `argv` (argv[0] included). The error carries the OS cause, including
// that of a failed exec.
Result<SpawnedProcess> spawn_process(const std::string& program,
                                     const std::vector<std::string>& argv,
                                     const SpawnOptions& options);

// Waits for a child, retrying on EINTR; returns the raw wait status.
Result<int> wait_child(pid_t pid);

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
