// The sink. The emitting thread filters, writes the text copy with one write(2) and hands the
// JSON line to a bounded queue, waking the writer only when it has parked; one writer thread
// owns the day's file, writes the queued lines in batches and rotates the file at 00:00 UTC.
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

// Opens a day file beneath the log directory's descriptor for appending, never through a
// symbolic link: a link at the name counts as a file that cannot be opened. A new file gets mode
// 0644 on its descriptor, whatever the umask; an existing one keeps its mode. O_NONBLOCK keeps a
// FIFO at the name from holding the Core; it is refused like any other file that is not a
// regular one.
Result<UniqueFd> open_append(int dir_fd, const std::string& name) {
  constexpr int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  for (;;) {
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
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode)) {
      return Error("not a regular file");
    }
    if (created && ::fchmod(fd, 0644) != 0) return os_error(errno);
    return owned;
  }
}

// Opens the day's file in the directory held at `dir_fd`; when that fails (or no directory is
// held yet), creates the directory, takes it again by its name and tries once more. Files are
// only ever made beneath the descriptor: a link at the directory's name is not taken, and the
// old descriptor stays. The error is that of the last attempt.
Result<UniqueFd> open_day_file(const std::filesystem::path& directory, UniqueFd& dir_fd,
                               std::chrono::system_clock::time_point tp, bool with_suffix) {
  const auto name = file_name(tp, with_suffix);
  if (dir_fd) {
    auto fd = open_append(dir_fd.get(), name);
    if (fd.ok()) return fd;
  }
  static_cast<void>(make_directories(directory, 0755));
  auto reopened = open_log_directory(directory);
  if (!reopened) {
    return Error(fmt::format("{}: {}", directory.native(), reopened.error().message()))
        .with_os_errno(reopened.error().os_errno());
  }
  dir_fd = std::move(*reopened);
  return open_append(dir_fd.get(), name);
}

// Writes the lines with as few writev(2) calls as it takes, never more than LINES_PER_CALL lines
// per call; before each call the day's file is rotated if due. A call that fails loses its lines:
// not worth stopping the writer for.
template <class It, class Rotate>
void write_lines(It first, It last, const UniqueFd& fd, Rotate&& rotate_if_due) {
  constexpr std::size_t LINES_PER_CALL = 64;
  std::array<iovec, LINES_PER_CALL> iov{};
  while (first != last) {
    std::size_t n = 0;
    for (; first != last && n < LINES_PER_CALL; ++first, ++n)
      iov[n] = iovec{first->data(), first->size()};
    rotate_if_due();
    std::size_t done = 0;  // iov[done] is the first entry not yet written in full
    while (done < n) {
      const ssize_t wrote = ::writev(fd.get(), iov.data() + done, static_cast<int>(n - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) break;
      auto left = static_cast<std::size_t>(wrote);
      while (done < n && left >= iov[done].iov_len)
        left -= iov[done++].iov_len;
      if (done < n) {
        iov[done].iov_base = static_cast<char*>(iov[done].iov_base) + left;
        iov[done].iov_len -= left;
      }
    }
  }
}

// The writer thread's nice value.
constexpr int WRITER_NICE = 10;

// The empty string marks the stop request in the queue; a real line always ends in "\n".
const std::string STOP;

// How the writer waits. After its last batch it stays awake for `linger_rounds` waits of
// `linger` each: lines queued meanwhile are handed over without a wake-up and written when the
// wait ends, so a steady stream costs the writer one wake-up per `linger`, and the emitting
// threads none. Then it parks: it waits without a timeout (no timer while idle), and the first
// line queued wakes it. A flush, the stop request and a queue half full wake it at once.
struct Sink {
  // Fixed at set-up.
  std::filesystem::path directory;
  Clock clock;
  std::size_t capacity = 0;
  std::size_t wake_at = 0;  // a queue this long wakes an awake writer before its wait ends
  bool with_suffix = true;
  std::chrono::milliseconds linger{};
  int linger_rounds = 0;

  // Set at set-up from the directory the first file was opened in.
  std::optional<DirectoryExposure> exposure;

  // Writer-thread only after the thread has started.
  UniqueFd dir_fd;  // the log directory every day file is opened beneath
  UniqueFd fd;
  std::chrono::system_clock::time_point next_rotation;

  std::mutex mu;
  std::condition_variable work_cv;   // lines or the stop request arrived
  std::condition_variable space_cv;  // the writer took a batch, or finished
  std::deque<std::string> queue;     // guarded by mu
  bool stop_queued = false;          // guarded by mu
  bool finished = false;             // guarded by mu
  bool parked = false;               // guarded by mu: the writer waits until it is woken
  std::uint64_t pushed = 0;          // lines queued so far, guarded by mu
  std::uint64_t written = 0;         // lines the writer has handed to the file, guarded by mu
  WriterStats stats;                 // wakeups and waits, guarded by mu

  // Never waits for the writer: a full queue drops the line.
  void try_push(std::string line) {
    bool wake = false;
    {
      std::lock_guard lock(mu);
      if (stop_queued || queue.size() >= capacity) return;
      queue.push_back(std::move(line));
      ++pushed;
      wake = parked || queue.size() == wake_at;
      parked = false;  // one wake-up is enough
      if (wake) ++stats.wakeups;
    }
    if (wake) work_cv.notify_one();
  }

  // Waits until every line queued before the call has been written, at most `timeout`.
  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    const auto target = pushed;
    if (written >= target || finished) return true;
    work_cv.notify_one();  // an awake writer would otherwise write them when its wait ends
    return space_cv.wait_for(lock, timeout, [&] { return written >= target || finished; });
  }

  // A day file that cannot be opened is reported once and the old file kept until the next
  // boundary.
  void rotate_if_due() {
    const auto now = clock();
    if (now < next_rotation) return;
    next_rotation = next_midnight(now);
    auto opened = open_day_file(directory, dir_fd, now, with_suffix);
    if (!opened.ok()) {
      write_once(2, fmt::format("Couldn't create writer for logs: {}\n", opened.error().message()));
      return;
    }
    fd = std::move(*opened);
  }

  // Takes everything queued into `batch`, after waiting as the comment on Sink says.
  void take(std::deque<std::string>& batch) {
    const auto has_work = [&] { return !queue.empty(); };
    std::unique_lock lock(mu);
    for (int idle_rounds = 0; !has_work();) {
      if (idle_rounds < linger_rounds) {
        ++idle_rounds;
        ++stats.waits;
        work_cv.wait_for(lock, linger, has_work);
      } else {
        parked = true;
        ++stats.waits;
        work_cv.wait(lock, has_work);
        parked = false;
      }
    }
    batch.swap(queue);
  }

  void run() {
    // Background work: a line woken for must not take the processor from the thread that
    // queued it (the loop, in the middle of a restart). A lower weight keeps a wake-up from
    // preempting it; the writer still gets its share under load.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), WRITER_NICE);
    std::deque<std::string> batch;
    for (;;) {
      take(batch);
      space_cv.notify_all();
      const auto stop = std::find(batch.begin(), batch.end(), STOP);
      write_lines(batch.begin(), stop, fd, [this] { rotate_if_due(); });
      {
        std::lock_guard lock(mu);
        written += static_cast<std::uint64_t>(stop - batch.begin());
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
    s.parked = parked;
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

  if (auto dir = open_log_directory(options.directory)) sink->dir_fd = std::move(*dir);
  const auto now = options.clock();
  auto file = open_day_file(options.directory, sink->dir_fd, now, true);
  if (!file.ok()) {
    sink->with_suffix = false;
    file = open_day_file(options.directory, sink->dir_fd, now, false);
  }
  if (!file.ok()) {
    return Error(
        fmt::format("initializing rolling file appender failed: {}", file.error().message()));
  }
  sink->fd = std::move(*file);
  sink->exposure = exposure_of(sink->dir_fd.get());
  sink->next_rotation = next_midnight(now);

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

  auto logger = std::make_shared<Logger>();
  logger->filter = std::move(options.filter);
  logger->console = options.console;
  logger->color = options.color;
  logger->clock = std::move(options.clock);
  logger->sink = std::move(sink);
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
  std::shared_ptr<Capture::Impl> cap;
  if (capture_live()) {
    std::lock_guard lock(g_capture_mu);
    cap = g_capture;
  }
  if (cap) {
    std::lock_guard lock(cap->mu);
    cap->events.push_back(Event{level, std::string(target), std::string(message)});
  }

  const auto logger = current_logger();
  if (logger == nullptr || !logger->filter.allows(level, target)) return;
  const TimestampText now(logger->clock());
  const int text_fd = logger->console ? 1 : 2;
  std::array<char, 1024> text;  // most lines fit: no allocation for the text copy
  if (const auto size = format_text_line_to(text.data(), text.size(), now, level, target, message,
                                            logger->color)) {
    write_once(text_fd, std::string_view(text.data(), size));
  } else {
    write_once(text_fd, format_text_line(now, level, target, message, logger->color));
  }
  logger->sink->try_push(format_json_line(now, level, target, message));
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

WriterStats writer_stats() {
  const auto logger = current_logger();
  return logger == nullptr ? WriterStats{} : logger->sink->snapshot();
}

}  // namespace tessarine::log
