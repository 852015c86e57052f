// Starting child processes with posix_spawn: default SIGPIPE and an empty signal mask in the
// child, optionally as the leader of a new process group. Callable from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/result.hpp"

namespace tessarine {

struct SpawnOptions {
  bool search_path = false;        // look the program up through PATH
  bool new_process_group = false;  // setpgid(0, 0) in the child
  int stdin_fd = -1;               // -1: inherit
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts `program` with `argv` (argv[0] included). The error carries the OS cause.
Result<pid_t> spawn_process(const std::string& program, const std::vector<std::string>& argv,
                            const SpawnOptions& options);

// Waits for a child, retrying on EINTR; returns the raw wait status.
Result<int> wait_child(pid_t pid);

struct CapturedRun {
  int status = 0;  // raw wait status
  std::string out;
};

// Runs a program found through PATH with stdin on /dev/null, captures its standard output,
// discards its standard error, and waits for it.
Result<CapturedRun> run_capture(const std::string& program, const std::vector<std::string>& argv);

}  // namespace tessarine
