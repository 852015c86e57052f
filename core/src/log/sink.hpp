// The installed facility: set-up and the guard that stops it, emit/enabled for every thread,
// and the Capture test seam. One writer thread per set-up owns the day's file; it lives until
// its guard is released, or past the drain timeout until it has finished on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "log/level.hpp"
#include "log/options.hpp"

namespace tessarine::log {

// Releasing the guard stops the writer thread after it has written what is queued.
class FlushGuard {
 public:
  FlushGuard() = default;
  FlushGuard(FlushGuard&&) noexcept;
  FlushGuard& operator=(FlushGuard&&) noexcept;
  ~FlushGuard();
  void release();

  struct Impl;
  explicit FlushGuard(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// How the writer thread waits for lines. After writing, it stays awake for `linger_rounds` waits
// of `linger`: lines emitted meanwhile reach the file when the wait ends, without a wake-up on the
// emitting thread. Then it parks until a line arrives, with no timer while idle. Only while it
// owes something (a day file it could not open, or the line that tells of lost lines) does it
// also wake every `retry` to try again.
struct WriterTiming {
  std::chrono::milliseconds linger{5};
  int linger_rounds = 2;
  std::chrono::milliseconds retry{60000};
};

// Creates the directory, opens it (a symbolic link at its name is not followed: it counts as a
// directory that cannot be written), opens the day's file beneath it, starts the writer thread
// and installs the facility. Writes the directory warning itself. A file that cannot be opened
// (also under the fallback name) is an error whose message contains "initializing rolling file
// appender failed", unless the options tolerate it: then the facility runs with the text copy
// alone, and the writer counts the lines it cannot write and tries the directory again every
// `timing.retry` and at the UTC day's change.
Result<FlushGuard> setup(Options options, WriterTiming timing = {});

// Logs one ERROR when the installed facility was set up without a day file: the directory and
// why it cannot be written. Supervision goes on with the text copy alone.
void report_unwritable_directory();

// Logs one WARN when the directory the installed facility writes in is not root's or group or
// others may write in it: they could remove, replace or plant day files. Logging goes on.
void report_directory_exposure();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message);
// Waits until every line emitted before the call is in the log file, at most `timeout`; false
// when the time ran out. For a process about to end without unwinding (the self-update).
bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(1));

// Lines of the installed facility that never reached the day file: a failed or short write, no
// day file open, or a full queue. A running total, 0 when no facility is installed; any thread.
std::uint64_t lines_dropped();
// Called on the writer's thread when a streak of lost lines begins and when the WARN that ends
// it reaches the file: the moments lines_dropped() is worth reading again. One hook for the
// process; an empty one removes it, and returns only once a call under way has ended.
void on_lines_dropped(std::function<void()> hook);

// Test seam: the writer thread of the installed facility (all zero when none is installed).
struct WriterStats {
  std::uint64_t written = 0;  // lines handed to the file
  std::uint64_t wakeups = 0;  // notifications sent by emitting threads
  std::uint64_t waits = 0;    // waits the writer began, timed or parked
  bool parked = false;        // waiting without a timeout for the next line
};
WriterStats writer_stats();

struct Event {
  Level level;
  std::string target;
  std::string message;
};

// Test seam: while a Capture lives, every emitted event is also recorded, whatever the filter.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // Messages in emission order, optionally only those of one level.
  std::vector<std::string> messages() const;
  std::vector<std::string> messages(Level level) const;
  bool has(Level level, std::string_view target, std::string_view message) const;
  bool has(std::string_view message) const;
  std::size_t count(std::string_view message) const;
  void clear();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessarine::log
