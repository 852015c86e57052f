// The sink. The emitting thread filters, writes the text copy with one write(2) and hands the
// JSON line to a bounded queue, waking the writer only when it has parked; one writer thread
// owns the day's file, writes the queued lines in batches and rotates the file at 00:00 UTC.
// Lines that do not reach the file (a full disk, no file, a full queue) are counted, and the file
// says how many where they are missing.
// Day files are opened beneath the log directory's descriptor, taken at set-up without
// following a link at its name: whatever is renamed or linked in its place later, the root-run
// Core makes files only in the directory it checked.
// Everything the writer touches lives in a shared Sink, so a writer that outlives its guard (drain
// timeout) never reaches freed memory.
#include "log/sink.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/make_dirs.hpp"
#include "common/stop_signals.hpp"
#include "log/directory.hpp"
#include "log/format.hpp"
#include "log/log.hpp"

namespace tessarine::log {

// ---------------------------------------------------------------------------------------------
// Capture (test seam)

struct Capture::Impl {
  mutable std::mutex mu;
  std::vector<Event> events;
};

namespace {
std::mutex g_capture_mu;
std::shared_ptr<Capture::Impl> g_capture;  // guarded by g_capture_mu
// Whether g_capture is set, written under g_capture_mu: lets an event skip the lock when no
// Capture lives, which is always outside the tests.
std::atomic<bool> g_capture_set{false};
}  // namespace

Capture::Capture() : impl_(std::make_shared<Impl>()) {
  std::lock_guard lock(g_capture_mu);
  g_capture = impl_;
  g_capture_set.store(true);
}
Capture::~Capture() {
  std::lock_guard lock(g_capture_mu);
  if (g_capture == impl_) {
    g_capture.reset();
    g_capture_set.store(false);
  }
}
std::vector<Event> Capture::events() const {
  std::lock_guard lock(impl_->mu);
  return impl_->events;
}
std::vector<std::string> Capture::messages() const {
  std::vector<std::string> out;
  for (auto& e : events())
    out.push_back(e.message);
  return out;
}
std::vector<std::string> Capture::messages(Level level) const {
  std::vector<std::string> out;
  for (auto& e : events())
    if (e.level == level) out.push_back(e.message);
  return out;
}
bool Capture::has(Level level, std::string_view target, std::string_view message) const {
  auto ev = events();
  return std::any_of(ev.begin(), ev.end(), [&](const Event& e) {
    return e.level == level && e.target == target && e.message == message;
  });
}
bool Capture::has(std::string_view message) const {
  return count(message) > 0;
}
std::size_t Capture::count(std::string_view message) const {
  auto ev = events();
  return static_cast<std::size_t>(
      std::count_if(ev.begin(), ev.end(), [&](const Event& e) { return e.message == message; }));
}
void Capture::clear() {
  std::lock_guard lock(impl_->mu);
  impl_->events.clear();
}

// ---------------------------------------------------------------------------------------------
// Files, queue and writer thread

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// One write(2) of the whole text, so concurrent emitters never interleave within a line; errors
// are ignored, an interrupted call is retried.
void write_once(int fd, std::string_view text) {
  while (::write(fd, text.data(), text.size()) < 0 && errno == EINTR) {
  }
}

// The first 00:00 UTC strictly after `tp`.
std::chrono::system_clock::time_point next_midnight(std::chrono::system_clock::time_point tp) {
  return std::chrono::floor<std::chrono::days>(tp) + std::chrono::days(1);
}

// A file at a day file's name that the Core would not append to, renamed aside.
struct SetAside {
  std::string name;      // the day file's name
  std::string reason;    // day_file_distrust's words
  std::string moved_to;  // its name now, in the same directory
};

// Renames the file at `name` beneath `dir_fd` to "{name}.untrusted-{unix time of tp}" (".1",
// ".2", ... after it when that is taken), never over another name. Returns the new name.
Result<std::string> rename_aside(int dir_fd, const std::string& name,
                                 std::chrono::system_clock::time_point tp) {
  const auto stamp = std::chrono::floor<std::chrono::seconds>(tp).time_since_epoch().count();
  for (int n = 0; n < 100;) {
    auto aside = fmt::format("{}.untrusted-{}", name, stamp);
    if (n > 0) aside += fmt::format(".{}", n);
    if (::renameat2(dir_fd, name.c_str(), dir_fd, aside.c_str(), RENAME_NOREPLACE) == 0)
      return aside;
    if (errno == EINTR) continue;
    if (errno != EEXIST) return os_error(errno);
    ++n;
  }
  return Error(fmt::format("no free name for it beside {}", name));
}

// Opens a day file beneath the log directory's descriptor for appending, never through a
// symbolic link: a link at the name counts as a file that cannot be opened. The Core appends
// only to a file in which no one but root can have written (day_file_distrust, judged by fstat
// of the open descriptor), so that every line of a day file is its own: anything else it opens
// at the name (another owner's file, one group or others may write, one with a second link, a
// FIFO or a device) is renamed aside beneath the same descriptor (rename_aside, as of `tp`) and
// a fresh file is made in its place; `set_aside` gets what was moved. A new file gets mode 0644
// on its descriptor, whatever the umask. O_NONBLOCK keeps a FIFO at the name from holding the
// Core. Read access too, for ends_mid_line.
Result<UniqueFd> open_append(int dir_fd, const std::string& name,
                             std::chrono::system_clock::time_point tp,
                             std::vector<SetAside>& set_aside) {
  constexpr int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  // A name that is filled again each time it is emptied is not worth racing for long.
  constexpr int MAX_SET_ASIDE = 3;
  for (int moved = 0;;) {
    bool created = true;
    int fd = ::openat(dir_fd, name.c_str(), flags | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = ::openat(dir_fd, name.c_str(), flags);
      if (fd < 0 && errno == ENOENT) continue;  // removed in between: create it after all
    }
    if (fd < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    UniqueFd owned(fd);
    if (created) {
      if (::fchmod(fd, 0644) != 0) return os_error(errno);
      return owned;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_error(errno);
    const auto distrust = day_file_distrust(st);
    if (!distrust) return owned;
    owned.reset();
    if (moved++ == MAX_SET_ASIDE) {
      return Error(fmt::format("{} and keeps coming back after it is renamed aside", *distrust));
    }
    auto aside = rename_aside(dir_fd, name, tp);
    if (!aside)
      return aside.error().wrap(fmt::format("{}, and it cannot be renamed aside", *distrust));
    set_aside.push_back(SetAside{name, *distrust, std::move(*aside)});
  }
}

// Whether the file ends in the middle of a line: one cut short when the disk was full, in this
// run or an earlier one. The next line written there has to begin on a fresh line.
bool ends_mid_line(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return false;
  char last = '\n';
  return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

// Opens the day's file in the directory held at `dir_fd`; when that fails (or no directory is
// held yet), creates the directory, takes it again by its name and tries once more. Files are
// only ever made beneath the descriptor: a link at the directory's name is not taken, and the
// old descriptor stays. The error is that of the last attempt; `directory_failed` tells whether
// it was the directory itself that could not be taken.
Result<UniqueFd> open_day_file(const std::filesystem::path& directory, UniqueFd& dir_fd,
                               std::chrono::system_clock::time_point tp, bool with_suffix,
                               bool& directory_failed, std::vector<SetAside>& set_aside) {
  directory_failed = false;
  const auto name = file_name(tp, with_suffix);
  if (dir_fd) {
    auto fd = open_append(dir_fd.get(), name, tp, set_aside);
    if (fd.ok()) return fd;
  }
  const auto made = make_directories(directory, 0755);
  auto reopened = open_log_directory(directory);
  if (!reopened) {
    directory_failed = true;
    // Missing because it could not be made: why it could not is what helps.
    if (!made && reopened.error().is_not_found()) return made.error();
    return reopened.error();
  }
  dir_fd = std::move(*reopened);
  return open_append(dir_fd.get(), name, tp, set_aside);
}

// How one series of writev(2) calls ended: the entries that went out whole, whether the entry
// after them went out in part, and why the rest did not go out (empty: all of it did).
struct WriteOutcome {
  std::size_t whole = 0;
  bool cut = false;
  std::string error;
};

// Writes the entries in order, going on after short writes, until all are out or a call fails.
// The entries are advanced past what went out.
WriteOutcome write_entries(int fd, iovec* iov, std::size_t n) {
  WriteOutcome out;
  while (out.whole < n) {
    const ssize_t wrote = ::writev(fd, iov + out.whole, static_cast<int>(n - out.whole));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      out.error = os_error_text(errno);
      break;
    }
    if (wrote == 0) {
      out.error = "the file took no more bytes";
      break;
    }
    auto left = static_cast<std::size_t>(wrote);
    while (out.whole < n && left >= iov[out.whole].iov_len) {
      left -= iov[out.whole].iov_len;
      ++out.whole;
      out.cut = false;
    }
    if (left > 0) {
      iov[out.whole].iov_base = static_cast<char*>(iov[out.whole].iov_base) + left;
      iov[out.whole].iov_len -= left;
      out.cut = true;
    }
  }
  return out;
}

// The writer thread's nice value.
constexpr int WRITER_NICE = 10;

// The empty string marks the stop request in the queue; a real line always ends in "\n".
const std::string STOP;

// At most this many lines per writev(2) call.
constexpr std::size_t LINES_PER_CALL = 64;

// What lines refused by a full queue are put down to.
constexpr std::string_view QUEUE_FULL = "the log queue was full";

struct Logger;
// Records the event for a live Capture; then, as the facility `logger` (when it is still there)
// writes every line: the text copy and the queue. Defined with Logger.
void emit_as(const std::weak_ptr<Logger>& logger, Level level, std::string_view target,
             std::string_view message);
// The same for a line the writer puts in the file itself, past the queue: records the event,
// writes the text copy and returns the JSON line; nothing when the facility is gone or its
// filter leaves the line out. Defined with Logger.
std::optional<std::string> line_as(const std::weak_ptr<Logger>& logger, Level level,
                                   std::string_view target, std::string_view message);

// The hook of on_lines_dropped, called under its lock so that removing it waits for a call.
std::mutex g_dropped_hook_mu;
std::function<void()> g_dropped_hook;  // guarded by g_dropped_hook_mu

// How the writer waits. After its last batch it stays awake for `linger_rounds` waits of
// `linger` each: lines queued meanwhile are handed over without a wake-up and written when the
// wait ends, so a steady stream costs the writer one wake-up per `linger`, and the emitting
// threads none. Then it parks: it waits without a timeout (no timer while idle), and the first
// line queued wakes it. A flush, the stop request and a queue half full wake it at once.
//
// Lines that do not reach the file are lost, never retried: they are counted, and the next
// write begins with one WARN line that says how many and why. While the writer owes something
// (no day file is open, or that WARN is still to be written) its wait after the linger has a
// timer of `retry` as well: it then takes the directory again, or writes the WARN on its own.
struct Sink {
  // Fixed at set-up.
  std::filesystem::path directory;
  Clock clock;
  std::size_t capacity = 0;
  std::size_t wake_at = 0;  // a queue this long wakes an awake writer before its wait ends
  std::chrono::milliseconds linger{};
  int linger_rounds = 0;
  std::chrono::milliseconds retry{};

  // Set at set-up, read-only afterwards.
  std::optional<DirectoryExposure> exposure;  // of the directory the first file was opened in
  std::optional<std::string> unwritable;      // why no day file could be opened at set-up
  std::weak_ptr<Logger> owner;                // the facility this sink writes for

  // Writer-thread only after the thread has started.
  bool with_suffix = true;
  UniqueFd dir_fd;         // the log directory every day file is opened beneath
  UniqueFd fd;             // none while no day file can be opened: lines are counted as lost
  std::string open_error;  // why there is no `fd`
  std::chrono::system_clock::time_point next_rotation;
  SteadyTime retry_at;     // the next try while something is owed
  std::uint64_t lost = 0;  // lines lost since the WARN that last told of lost lines
  std::string lost_error;  // why the latest of them was lost
  bool mid_line = false;   // the file ends in a line cut short: a line feed goes first
  // Files at a day file's name renamed aside and not yet told of. Filled at set-up too, before
  // the facility is installed: the writer tells of them after its first lines (tell_set_aside).
  std::vector<SetAside> set_aside;

  // Every line lost so far, by the writer or refused by the queue; read from any thread.
  std::atomic<std::uint64_t> dropped{0};

  std::mutex mu;
  std::condition_variable work_cv;   // lines or the stop request arrived
  std::condition_variable space_cv;  // the writer took a batch, or finished
  std::deque<std::string> queue;     // guarded by mu
  bool stop_queued = false;          // guarded by mu
  bool finished = false;             // guarded by mu
  bool asleep = false;               // guarded by mu: the writer waits until it is woken
  bool timed = false;                // guarded by mu: ... or until its retry timer runs out
  std::uint64_t pushed = 0;          // lines queued so far, guarded by mu
  std::uint64_t handled = 0;         // lines the writer is done with, written or lost, by mu
  std::uint64_t written = 0;         // lines the writer has handed to the file, guarded by mu
  std::uint64_t refused = 0;         // lines refused since the writer last took the queue, by mu
  WriterStats stats;                 // wakeups and waits, guarded by mu

  // Never waits for the writer: a full queue drops the line. The queue only grows between two
  // takes of the writer, so a line refused for a full queue always comes after the last line
  // of the batch taken next: the writer tells of it before the lines that follow that batch.
  void try_push(std::string line) {
    bool wake = false;
    {
      std::lock_guard lock(mu);
      if (stop_queued || queue.size() >= capacity) {
        if (!stop_queued) ++refused;
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      queue.push_back(std::move(line));
      ++pushed;
      wake = asleep || queue.size() == wake_at;
      asleep = false;  // one wake-up is enough
      if (wake) ++stats.wakeups;
    }
    if (wake) work_cv.notify_one();
  }

  // Waits until every line queued before the call has been written or lost, at most `timeout`.
  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    const auto target = pushed;
    if (handled >= target || finished) return true;
    work_cv.notify_one();  // an awake writer would otherwise write them when its wait ends
    return space_cv.wait_for(lock, timeout, [&] { return handled >= target || finished; });
  }

  // The error as the diagnostics show it: a directory that could not be taken is named.
  std::string described(const Error& error, bool directory_failed) const {
    return directory_failed ? fmt::format("{}: {}", directory.native(), error.message())
                            : error.message();
  }

  // The day's file as set-up opens it: under its name, else under the name without suffix,
  // which is kept from then on.
  Result<UniqueFd> open_first_file(std::chrono::system_clock::time_point now,
                                   bool& directory_failed) {
    with_suffix = true;
    auto file = open_day_file(directory, dir_fd, now, true, directory_failed, set_aside);
    if (!file.ok()) {
      with_suffix = false;
      file = open_day_file(directory, dir_fd, now, false, directory_failed, set_aside);
    }
    return file;
  }

  // One WARN for each file renamed aside, in the text copy and the day file alike. Written to the
  // file here rather than queued: at a stop the queue takes nothing more. Returns how many lines
  // went out whole.
  std::size_t tell_set_aside() {
    std::size_t whole = 0;
    while (!set_aside.empty()) {
      std::vector<std::string> lines;
      for (const auto& moved : std::exchange(set_aside, {})) {
        auto line = line_as(
            owner, Level::Warn, target::core,
            fmt::format("[CORE] Day file {} cannot be trusted: {} \u2014 renamed to {}; a fresh "
                        "file is made",
                        (directory / moved.name).native(), moved.reason, moved.moved_to));
        if (line) lines.push_back(std::move(*line));
      }
      // A rotation on the way may set more aside: they are told in the next round.
      whole += write_lines(lines.begin(), lines.end());
    }
    return whole;
  }

  bool owes() const { return !fd || lost > 0; }

  void tell_dropped() {
    std::lock_guard lock(g_dropped_hook_mu);
    if (g_dropped_hook) g_dropped_hook();
  }

  // Counts `n` lines that did not reach the file; `counted`: already in `dropped`.
  void lose(std::uint64_t n, std::string_view error, bool counted = false) {
    if (n == 0) return;
    if (!owes()) retry_at = std::chrono::steady_clock::now() + retry;
    const bool streak_begins = lost == 0;
    lost += n;
    lost_error = error;
    if (!counted) dropped.fetch_add(n, std::memory_order_relaxed);
    if (streak_begins) tell_dropped();
  }

  // Without a day file, the directory is taken again, as set-up took it.
  void reopen(std::chrono::system_clock::time_point now) {
    next_rotation = next_midnight(now);
    retry_at = std::chrono::steady_clock::now() + retry;
    bool directory_failed = false;
    auto opened = open_first_file(now, directory_failed);
    if (!opened.ok()) {
      open_error = opened.error().message();
      return;
    }
    fd = std::move(*opened);
    mid_line = ends_mid_line(fd.get());
    // Through this sink's own facility, so that the text copy says it too; it reaches the file
    // after the WARN on the lines lost meanwhile, which goes out with the next write.
    emit_as(owner, Level::Info, target::core,
            fmt::format("[CORE] Log directory {} writable again — day files resumed",
                        directory.native()));
  }

  // At 00:00 UTC the next day's file is opened; one that cannot be opened is reported once and
  // the old file kept until the next boundary. Without a file, the directory is tried again at
  // the day's change and once the retry is due, never for every line.
  void rotate_if_due() {
    const auto now = clock();
    if (!fd) {
      if (now >= next_rotation || std::chrono::steady_clock::now() >= retry_at) reopen(now);
      return;
    }
    if (now < next_rotation) return;
    next_rotation = next_midnight(now);
    bool directory_failed = false;
    auto opened = open_day_file(directory, dir_fd, now, with_suffix, directory_failed, set_aside);
    if (!opened.ok()) {
      write_once(2, fmt::format("Couldn't create writer for logs: {}\n",
                                described(opened.error(), directory_failed)));
      return;
    }
    // The old file gets the line feed of a line cut short there, if the disk takes it now.
    if (mid_line) write_once(fd.get(), "\n");
    fd = std::move(*opened);
    mid_line = ends_mid_line(fd.get());
  }

  // One writev(2) series of up to LINES_PER_CALL lines: a line feed first when the file ends in
  // a line cut short, then the WARN on the lines lost before, then the lines. With no lines it
  // writes only what is owed. Returns how many of the lines went out whole; the others, the one
  // cut short included, are lost.
  template <class It>
  std::size_t write_chunk(It first, It last) {
    const auto n = static_cast<std::size_t>(last - first);
    if (!fd) {
      lose(n, open_error);
      return 0;
    }
    std::array<iovec, LINES_PER_CALL + 2> iov{};
    std::size_t k = 0;
    const bool feed = mid_line;
    if (feed) iov[k++] = iovec{const_cast<char*>("\n"), 1};
    // For the day file alone: the text copy went on throughout and has every line.
    std::string gap;
    if (lost > 0) {
      gap = format_json_line(
          clock(), Level::Warn, target::core,
          fmt::format("[CORE] {} log line(s) could not be written: {}", lost, lost_error));
      iov[k++] = iovec{gap.data(), gap.size()};
    }
    const std::size_t head = k;
    for (auto it = first; it != last; ++it)
      iov[k++] = iovec{const_cast<char*>(it->data()), it->size()};
    if (k == 0) return 0;
    const auto out = write_entries(fd.get(), iov.data(), k);
    if (out.cut) {
      mid_line = true;
    } else if (out.whole > 0) {
      mid_line = false;  // every entry ends in a line feed
    }
    if (!gap.empty() && out.whole > (feed ? 1u : 0u)) {
      lost = 0;  // the WARN went out
      tell_dropped();
    }
    const std::size_t whole = out.whole > head ? out.whole - head : 0;
    lose(n - whole, out.error);
    return whole;
  }

  // Writes the lines with as few writev(2) calls as it takes; before each call the day's file is
  // rotated if due. Returns how many went out whole.
  template <class It>
  std::size_t write_lines(It first, It last) {
    std::size_t whole = 0;
    while (first != last) {
      const auto n = std::min(LINES_PER_CALL, static_cast<std::size_t>(last - first));
      rotate_if_due();
      whole += write_chunk(first, first + static_cast<std::ptrdiff_t>(n));
      first += static_cast<std::ptrdiff_t>(n);
    }
    return whole;
  }

  // What is owed, tried without lines to write: the directory when no file is open (in
  // rotate_if_due), then the WARN on the lines lost.
  void write_owed() {
    rotate_if_due();
    const std::array<std::string, 0> none{};
    if (fd && lost > 0) write_chunk(none.begin(), none.end());
    if (owes()) retry_at = std::chrono::steady_clock::now() + retry;
  }

  // Takes everything queued into `batch`, after waiting as the comment on Sink says, and returns
  // how many lines the queue refused meanwhile. An empty batch: the retry is due.
  std::uint64_t take(std::deque<std::string>& batch) {
    const auto has_work = [&] { return !queue.empty(); };
    const bool owed = owes();
    std::unique_lock lock(mu);
    for (int idle_rounds = 0; !has_work();) {
      if (idle_rounds < linger_rounds) {
        ++idle_rounds;
        ++stats.waits;
        work_cv.wait_for(lock, linger, has_work);
      } else if (owed) {
        if (std::chrono::steady_clock::now() >= retry_at) break;
        asleep = true;
        timed = true;
        ++stats.waits;
        work_cv.wait_until(lock, retry_at, has_work);
        asleep = false;
        timed = false;
      } else {
        asleep = true;
        ++stats.waits;
        work_cv.wait(lock, has_work);
        asleep = false;
      }
    }
    batch.swap(queue);
    return std::exchange(refused, 0);
  }

  void run() {
    // Background work: a line woken for must not take the processor from the thread that
    // queued it (the loop, in the middle of a restart). A lower weight keeps a wake-up from
    // preempting it; the writer still gets its share under load.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), WRITER_NICE);
    std::deque<std::string> batch;
    for (;;) {
      const auto refused_meanwhile = take(batch);
      space_cv.notify_all();
      if (batch.empty()) {
        write_owed();
        const auto told = tell_set_aside();
        std::lock_guard lock(mu);
        written += told;
        continue;
      }
      const auto stop = std::find(batch.begin(), batch.end(), STOP);
      // The files set aside at set-up are told of after the first lines, the start-up line
      // among them.
      auto whole = write_lines(batch.begin(), stop) + tell_set_aside();
      lose(refused_meanwhile, QUEUE_FULL, /*counted=*/true);
      // A Core that stops after losing lines says so in the file, if the disk takes it now.
      if (stop != batch.end() && fd && lost > 0) {
        write_owed();
        whole += tell_set_aside();
      }
      {
        std::lock_guard lock(mu);
        written += whole;
        handled += static_cast<std::uint64_t>(stop - batch.begin());
        // STOP: everything queued before it has been written.
        if (stop != batch.end()) finished = true;
      }
      space_cv.notify_all();
      if (stop != batch.end()) return;
      batch.clear();
      // Lines go straight to the file; nothing is buffered here to flush.
    }
  }

  WriterStats snapshot() {
    std::lock_guard lock(mu);
    auto s = stats;
    s.written = written;
    s.parked = asleep && !timed;
    return s;
  }
};

struct Logger {
  Filter filter;
  bool console = false;
  bool color = true;
  Clock clock;
  std::shared_ptr<Sink> sink;
};

std::mutex g_logger_mu;
std::shared_ptr<Logger> g_logger;

std::shared_ptr<Logger> current_logger() {
  std::lock_guard lock(g_logger_mu);
  return g_logger;
}

bool capture_live() {
  return g_capture_set.load();
}

void record(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<Capture::Impl> cap;
  if (capture_live()) {
    std::lock_guard lock(g_capture_mu);
    cap = g_capture;
  }
  if (cap) {
    std::lock_guard lock(cap->mu);
    cap->events.push_back(Event{level, std::string(target), std::string(message)});
  }
}

// The text copy with one write(2).
void write_text_copy(const Logger& logger, const TimestampText& now, Level level,
                     std::string_view target, std::string_view message) {
  const int text_fd = logger.console ? 1 : 2;
  std::array<char, 1024> text;  // most lines fit: no allocation for the text copy
  if (const auto size = format_text_line_to(text.data(), text.size(), now, level, target, message,
                                            logger.color)) {
    write_once(text_fd, std::string_view(text.data(), size));
  } else {
    write_once(text_fd, format_text_line(now, level, target, message, logger.color));
  }
}

// The text copy, then the JSON line into the queue.
void write_line(const Logger& logger, Level level, std::string_view target,
                std::string_view message) {
  if (!logger.filter.allows(level, target)) return;
  const TimestampText now(logger.clock());
  write_text_copy(logger, now, level, target, message);
  logger.sink->try_push(format_json_line(now, level, target, message));
}

void emit_as(const std::weak_ptr<Logger>& logger, Level level, std::string_view target,
             std::string_view message) {
  record(level, target, message);
  if (const auto owner = logger.lock()) write_line(*owner, level, target, message);
}

std::optional<std::string> line_as(const std::weak_ptr<Logger>& logger, Level level,
                                   std::string_view target, std::string_view message) {
  record(level, target, message);
  const auto owner = logger.lock();
  if (!owner || !owner->filter.allows(level, target)) return std::nullopt;
  const TimestampText now(owner->clock());
  write_text_copy(*owner, now, level, target, message);
  return format_json_line(now, level, target, message);
}

}  // namespace

struct FlushGuard::Impl {
  std::shared_ptr<Logger> logger;
  std::thread thread;
  std::chrono::milliseconds send_timeout{100};
  std::chrono::milliseconds drain_timeout{1000};
  std::once_flag released;

  void release() {
    std::call_once(released, [this] { do_release(); });
  }

  ~Impl() { release(); }

 private:
  void do_release() {
    if (!logger) return;  // set-up failed before the writer started
    const auto& sink = logger->sink;
    {
      std::unique_lock lock(sink->mu);
      const bool accepted = sink->space_cv.wait_for(
          lock, send_timeout, [&] { return sink->queue.size() < sink->capacity; });
      if (!accepted) {
        lock.unlock();
        write_once(1,
                   "Failed to send shutdown signal to logging worker. Error: timed out waiting on "
                   "send operation\n");
        thread.detach();
        return;
      }
      sink->queue.push_back(STOP);
      sink->stop_queued = true;
    }
    sink->work_cv.notify_one();
    bool finished = false;
    {
      std::unique_lock lock(sink->mu);
      finished = sink->space_cv.wait_for(lock, drain_timeout, [&] { return sink->finished; });
    }
    // A writer that is still busy keeps the Sink alive through its own reference.
    if (finished) {
      thread.join();
    } else {
      thread.detach();
    }
    std::lock_guard lock(g_logger_mu);
    if (g_logger == logger) g_logger.reset();
  }
};

FlushGuard::FlushGuard(FlushGuard&&) noexcept = default;
FlushGuard& FlushGuard::operator=(FlushGuard&& other) noexcept {
  if (this != &other) {
    release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
FlushGuard::~FlushGuard() {
  release();
}

void FlushGuard::release() {
  if (impl_) impl_->release();
}

Result<FlushGuard> setup(Options options, WriterTiming timing) {
  if (auto made = make_directories(options.directory, 0755); !made) {
    write_once(2, fmt::format("[WARN] Failed to create log directory {}: {}\n",
                              options.directory.string(), made.error().message()));
  }

  auto sink = std::make_shared<Sink>();
  sink->directory = options.directory;
  sink->clock = options.clock;
  sink->capacity = std::max<std::size_t>(options.queue_capacity, 1);
  sink->wake_at = (sink->capacity + 1) / 2;
  sink->linger = timing.linger;
  sink->linger_rounds = timing.linger_rounds;
  sink->retry = timing.retry;

  if (auto dir = open_log_directory(options.directory)) sink->dir_fd = std::move(*dir);
  const auto now = options.clock();
  bool directory_failed = false;
  auto file = sink->open_first_file(now, directory_failed);
  if (file.ok()) {
    sink->fd = std::move(*file);
    sink->mid_line = ends_mid_line(sink->fd.get());
    sink->exposure = exposure_of(sink->dir_fd.get());
  } else if (options.tolerate_unwritable_directory) {
    sink->open_error = file.error().message();
    sink->unwritable = sink->open_error;
    sink->retry_at = std::chrono::steady_clock::now() + sink->retry;
  } else {
    return Error(fmt::format("initializing rolling file appender failed: {}",
                             sink->described(file.error(), directory_failed)));
  }
  sink->next_rotation = next_midnight(now);

  auto logger = std::make_shared<Logger>();
  logger->filter = std::move(options.filter);
  logger->console = options.console;
  logger->color = options.color;
  logger->clock = std::move(options.clock);
  logger->sink = sink;
  sink->owner = logger;

  auto impl = std::make_shared<FlushGuard::Impl>();
  impl->send_timeout = options.send_timeout;
  impl->drain_timeout = options.drain_timeout;
  try {
    const StopSignalsBlocked blocked;  // the writer is born blocking them
    impl->thread = std::thread([sink] { sink->run(); });
  } catch (const std::system_error& e) {
    return Error(
        fmt::format("failed to start the log writer thread: {}", os_error_text(e.code().value())));
  }
  impl->logger = logger;
  {
    std::lock_guard lock(g_logger_mu);
    g_logger = std::move(logger);
  }
  return FlushGuard(std::move(impl));
}

bool enabled(Level level, std::string_view target) {
  if (capture_live()) return true;
  const auto logger = current_logger();
  return logger != nullptr && logger->filter.allows(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) {
  record(level, target, message);
  if (const auto logger = current_logger()) write_line(*logger, level, target, message);
}

void report_unwritable_directory() {
  const auto logger = current_logger();
  if (logger == nullptr || !logger->sink->unwritable) return;
  log::error(log::target::core,
             "[CORE] Log directory {} cannot be written: {} — logging to standard error only",
             logger->sink->directory.native(), *logger->sink->unwritable);
}

void report_directory_exposure() {
  const auto logger = current_logger();
  if (logger == nullptr || !logger->sink->exposure) return;
  const auto& exposure = *logger->sink->exposure;
  log::warn(log::target::core,
            "[CORE] Log directory {} is owned by uid {} with mode {:04o}: others can alter the log",
            logger->sink->directory.native(), exposure.owner, exposure.mode);
}

bool flush(std::chrono::milliseconds timeout) {
  const auto logger = current_logger();
  return logger == nullptr || logger->sink->flush(timeout);
}

std::uint64_t lines_dropped() {
  const auto logger = current_logger();
  return logger == nullptr ? 0 : logger->sink->dropped.load(std::memory_order_relaxed);
}

void on_lines_dropped(std::function<void()> hook) {
  std::lock_guard lock(g_dropped_hook_mu);
  g_dropped_hook = std::move(hook);
}

WriterStats writer_stats() {
  const auto logger = current_logger();
  return logger == nullptr ? WriterStats{} : logger->sink->snapshot();
}

}  // namespace tessarine::log
