// Kill points for the crash-consistency tests: a ptrace driver that lists the file-changing
// system calls a process makes under some directories and can SIGKILL it right before the Nth.
// Used from one test thread; the tracing itself runs in a helper process of its own.
//
// A file-changing call is one of rename, renameat(2), link(at), unlink(at), rmdir, mkdir(at),
// symlink(at), chmod, fchmod(at), truncate, ftruncate, fallocate, open/openat/openat2/creat for
// writing, creating or truncating, and write, pwrite64, writev, pwritev(2), fsync, fdatasync on a
// descriptor. It counts when one of its paths (or the descriptor's file) lies under a watched
// directory. The process is killed at the entry stop of that call, so the call never runs: the
// files are exactly as the previous call left them. A traced function is killed there at once;
// an attached process is held there until the test kills it (see AttachedTracer).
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
  // What the file model of the crash tests needs besides the names, all read at the entry:
  unsigned long long arg = 0;       // open*: the flags; chmod, fchmod(at): the mode
  std::vector<std::string> inodes;  // per path, "dev:ino" of what it names ("" for nothing)
  long long size = -1;              // calls on a descriptor: the file's size
  std::string data;                 // fsync, fdatasync: the bytes flushed (files up to 64 KiB)
  // At the exit: the return value (nullopt: the call never returned), and for an open* that
  // succeeded the "dev:ino" of the file opened.
  std::optional<long long> result;
  std::string opened;

  // "rename /a -> /b", "write /a"
  std::string describe() const;
};

struct TraceOptions {
  std::vector<std::filesystem::path> watched;
  // Kill the traced process at the entry of this file call (0-based); nullopt: never.
  std::optional<std::size_t> kill_before;
  // Also report the calls that start a process or thread (clone, clone3, fork, vfork) and
  // exit_group as TraceResult::events. They are not file calls and are never killed at.
  bool events = false;
};

// A call that is not a file call, and how many file calls were seen before it.
struct TraceEvent {
  std::string name;
  std::size_t after_calls = 0;
};

struct TraceResult {
  std::vector<FileCall> calls;     // every watched call seen, the one killed at included
  std::vector<TraceEvent> events;  // with TraceOptions::events
  bool held = false;               // attached: a thread waits at the entry of calls[*kill_before]
  bool killed = false;             // the process was killed at calls[*kill_before]
  bool finished = false;           // the traced process ended by itself (function mode)
  std::string problem;             // empty unless the tracer itself failed
};

// Runs `operation` in a forked child traced from its start, and waits for it to end or to be
// killed (at most `timeout`). The child ends with _exit(0) after the operation.
TraceResult trace_function(const std::function<void()>& operation, const TraceOptions& options,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Traces every thread of a running process that is not ours to wait for (the test body's Core).
// The tracer lives in a helper process; destroying the object or finish() ends it, which lets
// the traced process run on untraced unless it was killed.
//
// The chosen call is not killed at once but held: the thread that makes it stays stopped at its
// entry, and so does any thread that makes a later file call, while the other threads run on.
// A process that answers a request on one thread while another carries it out would otherwise
// be killed, now and then, before its answer went out, and the test that sent the request
// could not tell that from a Core that never answers. wait_killed() kills it once the test has
// had its answer.
class AttachedTracer {
 public:
  AttachedTracer() = default;
  ~AttachedTracer();
  AttachedTracer(const AttachedTracer&) = delete;
  AttachedTracer& operator=(const AttachedTracer&) = delete;

  // Returns once every thread of `pid` is traced; false (with `problem`) when that failed.
  bool attach(pid_t pid, const TraceOptions& options,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until a thread is held at the chosen call, then kills the process there (true); false
  // when `timeout` passes first.
  bool wait_killed(std::chrono::milliseconds timeout);
  // Reads what the tracer reports until `seen` holds for the calls so far (true) or `timeout`
  // passes (false).
  bool wait_seen(const std::function<bool(const TraceResult&)>& seen,
                 std::chrono::milliseconds timeout);
  // Stops tracing and returns what was seen. With `wait_end`, first waits that long for the
  // tracer to see the process end (killed, or ended by itself), so that no call it saw is
  // missing from the result.
  TraceResult finish(std::chrono::milliseconds wait_end = std::chrono::milliseconds(0));
  const std::string& problem() const { return result_.problem; }

 private:
  void read_available(int timeout_ms);
  // Kills the process when a thread is held at the chosen call; true once it has been killed.
  bool kill_held();

  pid_t pid_ = -1;  // the traced process
  pid_t helper_ = -1;
  int from_helper_ = -1;
  std::string buffer_;
  TraceResult result_;
  bool attached_ = false;
};

}  // namespace e2e
