// Kill points for the crash-consistency tests: a ptrace driver that lists the file-changing
// system calls a process makes under some directories and can SIGKILL it right before the Nth.
// Used from one test thread; the tracing itself runs in a helper process of its own.
//
// A file-changing call is one of rename, renameat(2), link(at), unlink(at), rmdir, mkdir(at),
// symlink(at), chmod, fchmod(at), truncate, ftruncate, fallocate, open/openat/openat2/creat for
// writing, creating or truncating, and write, pwrite64, writev, pwritev(2), fsync, fdatasync on a
// descriptor. It counts when one of its paths (or the descriptor's file) lies under a watched
// directory. The process is killed at the entry stop of that call, so the call never runs: the
// files are exactly as the previous call left them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct FileCall {
  std::string name;                // "rename", "openat", "write", ...
  std::vector<std::string> paths;  // the watched path(s) it names, resolved to absolute paths

  // "rename /a -> /b", "write /a"
  std::string describe() const;
};

struct TraceOptions {
  std::vector<std::filesystem::path> watched;
  // Kill the traced process at the entry of this file call (0-based); nullopt: never.
  std::optional<std::size_t> kill_before;
};

struct TraceResult {
  std::vector<FileCall> calls;  // every watched call seen, the one killed at included
  bool killed = false;          // the process was killed at calls[*kill_before]
  bool finished = false;        // the traced process ended by itself (function mode)
  std::string problem;          // empty unless the tracer itself failed
};

// Runs `operation` in a forked child traced from its start, and waits for it to end or to be
// killed (at most `timeout`). The child ends with _exit(0) after the operation.
TraceResult trace_function(const std::function<void()>& operation, const TraceOptions& options,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Traces every thread of a running process that is not ours to wait for (the test body's Core).
// The tracer lives in a helper process; destroying the object or finish() ends it, which lets
// the traced process run on untraced unless it was killed.
class AttachedTracer {
 public:
  AttachedTracer() = default;
  ~AttachedTracer();
  AttachedTracer(const AttachedTracer&) = delete;
  AttachedTracer& operator=(const AttachedTracer&) = delete;

  // Returns once every thread of `pid` is traced; false (with `problem`) when that failed.
  bool attach(pid_t pid, const TraceOptions& options,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the process has been killed at the chosen call (true) or `timeout` passes.
  bool wait_killed(std::chrono::milliseconds timeout);
  // Stops tracing and returns what was seen.
  TraceResult finish();
  const std::string& problem() const { return result_.problem; }

 private:
  void read_available(int timeout_ms);

  pid_t helper_ = -1;
  int from_helper_ = -1;
  std::string buffer_;
  TraceResult result_;
  bool attached_ = false;
};

}  // namespace e2e
