// The logging facility. The emitting thread filters, writes the text copy with one write(2) and
// hands the JSON line to a bounded queue; one writer thread owns the day's file and rotates it
// at 00:00 UTC. Everything the writer touches lives in a shared Sink, so a writer that outlives
// its guard (drain timeout) never reaches freed memory.
#include "log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/json_text.hpp"
#include "common/quoted_path.hpp"

namespace tessarine::log {

// ---------------------------------------------------------------------------------------------
// Capture (test seam)

struct Capture::Impl {
  // Guards events alone. Being separate from g_capture_mu, it lets events() copy a long list
  // without holding up threads that only look up the current Capture.
  mutable std::mutex mu;
  std::vector<Event> events;
};

namespace {
std::mutex g_capture_mu;
// The recording emit() adds to, null when there is none; guarded by g_capture_mu. Shared ownership
// lets an emit() that has already taken the pointer finish its push even if the Capture is
// destroyed meanwhile.
std::shared_ptr<Capture::Impl> g_capture;
}  // namespace

// The newest Capture takes over the global slot. An earlier one that is still alive keeps its
// events but receives no more, and it is not put back when the newer one goes.
Capture::Capture() : impl_(std::make_shared<Impl>()) {
  std::lock_guard lock(g_capture_mu);
  g_capture = impl_;
}
Capture::~Capture() {
  std::lock_guard lock(g_capture_mu);
  // Clears only its own registration: when A and then B were created, destroying A finds B in the
  // slot and leaves it recording.
  if (g_capture == impl_) g_capture.reset();
}
std::vector<Event> Capture::events() const {
  std::lock_guard lock(impl_->mu);
  return impl_->events;
}
std::vector<std::string> Capture::messages() const {
  std::vector<std::string> out;
  // events() returns a copy made under the lock, so this loop runs unlocked while other threads go
  // on emitting.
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
// Filter

namespace {

// Verbosity of a level: ERROR 0 .. TRACE 4. A directive passes levels up to its `max`.
int verbosity(Level level) {
  // Level counts up from Trace = 0, so the subtraction reverses the scale: Warn is 3 and gives 1.
  // The "off" directive is -1, below even Error's 0, so the comparison in allows() then fails for
  // every level.
  return 4 - static_cast<int>(level);
}

// Only `a` is lowered, so `b` must already be lower case, as the names in parse_level are: "Info"
// against "info" is equal, "info" against "Info" is not. The ASCII arithmetic keeps the result
// independent of the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// The text must match a name in full; the caller does the trimming. Test the optional itself and
// not its value, since "off" yields a present -1 while an unknown word yields nullopt.
std::optional<int> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, int>, 6> NAMES{{
      {"off", -1},
      {"error", 0},
      {"warn", 1},
      {"info", 2},
      {"debug", 3},
      {"trace", 4},
  }};
  for (const auto& [name, max] : NAMES)
    if (iequals(text, name)) return max;
  return std::nullopt;
}

// Spaces are not in the set, so "a = info" is refused: the piece is trimmed only at its ends and
// the target here would be "a " with the space.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view WS = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(WS);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(WS);
  return s.substr(first, last - first + 1);
}

// `target` equals `prefix` or lies below it at a "::" boundary.
bool target_matches(std::string_view prefix, std::string_view target) {
  // The empty prefix belongs to a bare level such as "info" and matches every target, which makes
  // it the default that any named target outranks by length.
  if (prefix.empty()) return true;
  if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
  if (target.size() == prefix.size()) return true;
  // The boundary test keeps "tessarine_core::ip" from matching "tessarine_core::ipc", where the
  // remainder is "c", while "tessarine_core" does match it with the remainder "::ipc".
  return target.substr(prefix.size()).starts_with("::");
}

}  // namespace

// One bad piece rejects the whole text, so a caller never gets a half-applied filter.
// "info,tessarine_core::ipc=debug" becomes two directives, the first with an empty target and max
// 2, the second with max 3. Text with no directive at all, such as "" or ",", also gives nullopt.
std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  std::size_t pos = 0;
  for (;;) {
    const auto comma = directives.find(',', pos);
    const auto piece = trim_ascii(
        directives.substr(pos, comma == std::string_view::npos ? directives.npos : comma - pos));
    // Empty pieces ("info,", "a,,b") are skipped; anything else must parse.
    if (!piece.empty()) {
      // The first '=' splits the piece, so in "a=b=info" the level text is "b=info" and parsing
      // fails. A piece without '=' is read as a level, never as a target.
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        const auto max = parse_level(piece);
        if (!max) return std::nullopt;
        filter.directives_.push_back(Directive{"", *max});
      } else {
        const auto tgt = piece.substr(0, eq);
        const auto max = parse_level(piece.substr(eq + 1));
        if (!valid_target(tgt) || !max) return std::nullopt;
        filter.directives_.push_back(Directive{std::string(tgt), *max});
      }
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

Filter Filter::info() {
  Filter filter;
  filter.directives_.push_back(Directive{"", verbosity(Level::Info)});
  return filter;
}

bool Filter::allows(Level level, std::string_view target) const {
  // The longest matching target wins; among equal ones the later directive.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target_matches(d.target, target)) continue;
    // Matching prefixes of one target that have equal length are the same text, so ">=" lets the
    // later of two repeated directives win. With "info,tessarine_core::ipc=debug" a Debug line
    // (verbosity 3) passes for the ipc target, max 3, but not for "tessarine_core", max 2.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // A target that no directive matches is blocked at every level, so a filter made only of named
  // targets silences the rest.
  return best != nullptr && verbosity(level) <= best->max;
}

Options options_from_environment(bool console) {
  Options options;
  options.console = console;
  if (const char* directives = std::getenv("TESSARINE_LOG"); directives != nullptr) {
    const std::string_view text(directives);
    if (!text.empty() && is_valid_utf8(text)) {
      // options.filter already holds its default, so any text that does not parse leaves that in
      // force without a further branch.
      if (auto parsed = Filter::parse(text)) options.filter = std::move(*parsed);
    }
  }
  const char* no_color = std::getenv("NO_COLOR");
  options.color = no_color == nullptr || *no_color == '\0';
  return options;
}

// ---------------------------------------------------------------------------------------------
// Formatting

namespace {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "?";
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view RESET = "\x1b[0m";

std::chrono::year_month_day utc_date(std::chrono::system_clock::time_point tp) {
  return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(tp)};
}

// The first 00:00 UTC strictly after `tp`.
std::chrono::system_clock::time_point next_midnight(std::chrono::system_clock::time_point tp) {
  // Flooring first and then adding a day means a time of exactly 00:00 gives the following
  // midnight, so a file opened on the stroke of midnight is not due for rotation at once.
  return std::chrono::floor<std::chrono::days>(tp) + std::chrono::days(1);
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  // floor rounds towards the past, also for times before 1970, so the remainder after subtracting
  // the day is never negative and the time of day stays within its two-digit fields.
  const auto us = floor<microseconds>(tp);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{us - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

std::string format_json_line(std::chrono::system_clock::time_point tp, Level level,
                             std::string_view target, std::string_view message) {
  std::string out;
  // Room for 60 bytes of fixed JSON text, a 27-character timestamp and a five-letter level, 92
  // together, with four to spare for the quotes round the two strings. Escapes can make the line
  // longer; the string then simply grows.
  out.reserve(96 + target.size() + message.size());
  out += "{\"timestamp\":\"";
  out += format_timestamp(tp);
  out += "\",\"level\":\"";
  out += level_name(level);
  out += "\",\"fields\":{\"message\":";
  // Message and target can hold any characters, so both go through the JSON escaper. The level
  // comes from a fixed table and the timestamp from digits and punctuation, so they are added as
  // they are.
  append_json_string(out, message);
  out += "},\"target\":";
  append_json_string(out, target);
  out += "}\n";
  return out;
}

std::string format_text_line(std::chrono::system_clock::time_point tp, Level level,
                             std::string_view target, std::string_view message, bool color) {
  const auto ts = format_timestamp(tp);
  // The level is padded before the colours go round it. Padding the coloured text would count the
  // escape bytes as width and "INFO" would lose its leading space.
  const auto lvl = fmt::format("{:>5}", level_name(level));
  if (!color) return fmt::format("{} {} {}: {}\n", ts, lvl, target, message);
  return fmt::format("{}{}{} {}{}{} {}{}:{} {}\n", DIM, ts, RESET, level_color(level), lvl, RESET,
                     DIM, target, RESET, message);
}

std::string file_name(std::chrono::system_clock::time_point tp, bool with_suffix) {
  const auto ymd = utc_date(tp);
  return fmt::format("core.{:04}-{:02}-{:02}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     with_suffix ? ".log" : "");
}

// ---------------------------------------------------------------------------------------------
// Files, queue and writer thread

namespace {

// One write(2) of the whole text; errors are ignored, an interrupted call is retried.
void write_fd(int fd, std::string_view text) {
  while (::write(fd, text.data(), text.size()) < 0 && errno == EINTR) {
  }
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // Unlike write_fd, this carries on after a short write, so a line reaches the file whole
    // unless an error occurs. Any error but EINTR gives up the rest of this line only; the caller
    // goes on with the next.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int open_append(const std::filesystem::path& path) {
  for (;;) {
    // O_APPEND makes a restart on the same day continue the existing file, and each write land at
    // its current end. O_CLOEXEC keeps the descriptor out of programs the process executes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Opens the day's file for appending; when that fails, creates the directory and tries once
// more. Returns the descriptor or the errno of the last attempt as a negative number.
int open_day_file(const std::filesystem::path& directory, std::chrono::system_clock::time_point tp,
                  bool with_suffix) {
  const auto path = directory / file_name(tp, with_suffix);
  int fd = open_append(path);
  if (fd >= 0) return fd;
  std::error_code ec;
  // The error is ignored because the second open decides: if the directory is still missing, that
  // open fails and its errno is the one returned.
  std::filesystem::create_directories(directory, ec);
  fd = open_append(path);
  return fd >= 0 ? fd : -errno;
}

// The empty string marks the stop request in the queue; a real line always ends in "\n".
const std::string STOP;

struct Sink {
  // Fixed at set-up.
  std::filesystem::path directory;
  // Called from the writer thread for rotation, while Logger's clock is called from emitting
  // threads, so a replacement clock has to cope with calls from several threads.
  Clock clock;
  std::size_t capacity = 0;
  bool with_suffix = true;

  // Writer-thread only after the thread has started.
  int fd = -1;
  std::chrono::system_clock::time_point next_rotation;

  std::mutex mu;
  std::condition_variable work_cv;   // lines or the stop request arrived
  std::condition_variable space_cv;  // the writer took a batch, or finished
  std::deque<std::string> queue;     // guarded by mu
  bool stop_queued = false;          // guarded by mu
  bool finished = false;             // guarded by mu

  ~Sink() {
    // Runs when the last owner lets go, which may be the writer thread's own reference after the
    // guard has detached it, so the descriptor stays open for as long as the writer can use it.
    if (fd >= 0) ::close(fd);
  }

  // Never waits for the writer: a full queue drops the line.
  void try_push(std::string line) {
    bool wake = false;
    {
      std::lock_guard lock(mu);
      // Refusing lines once stop_queued is set keeps STOP the last entry, so the writer never
      // returns with lines queued behind it.
      if (stop_queued || queue.size() >= capacity) return;
      // Only the step from empty to non-empty needs a wake-up: there is one writer, it takes the
      // whole queue at once, and it waits only while the queue is empty. The flag is read before
      // the push, which would make it false every time.
      wake = queue.empty();
      queue.push_back(std::move(line));
    }
    if (wake) work_cv.notify_one();
  }

  void rotate_if_due() {
    // Tested before each line by the time of writing, not the line's own timestamp. A line emitted
    // just before midnight but written after it goes into the new day's file.
    const auto now = clock();
    if (now < next_rotation) return;
    // Advanced before the open, so a failed open is reported once and not for every line. The
    // writer then keeps the old file until the following midnight.
    next_rotation = next_midnight(now);
    const int opened = open_day_file(directory, now, with_suffix);
    if (opened < 0) {
      write_fd(2, fmt::format("Couldn't create writer for logs: {}\n", os_error_text(-opened)));
      return;
    }
    // The old file is closed only after the new one has opened, so there is a descriptor to write
    // to either way.
    if (fd >= 0) ::close(fd);
    fd = opened;
  }

  void run() {
    std::deque<std::string> batch;
    for (;;) {
      {
        std::unique_lock lock(mu);
        work_cv.wait(lock, [&] { return !queue.empty(); });
        // Swapping with the empty batch frees the queue in one step, and the slow file writes
        // below happen without the lock. Up to `capacity` lines may wait in the queue while
        // another batch is being written.
        batch.swap(queue);
      }
      space_cv.notify_all();
      for (const auto& line : batch) {
        if (line.empty()) {  // STOP: everything queued before it has been written
          {
            std::lock_guard lock(mu);
            finished = true;
          }
          space_cv.notify_all();
          return;
        }
        rotate_if_due();
        write_all(fd, line);
      }
      batch.clear();
      // Lines go straight to the file with write(2); nothing is buffered here to flush.
    }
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

// Returns a counted reference, so an emit() in progress can go on using the Logger and its Sink
// after release() has cleared the global.
std::shared_ptr<Logger> current_logger() {
  std::lock_guard lock(g_logger_mu);
  return g_logger;
}

bool capture_live() {
  std::lock_guard lock(g_capture_mu);
  return g_capture != nullptr;
}

}  // namespace

struct FlushGuard::Impl {
  std::shared_ptr<Logger> logger;
  std::thread thread;
  std::chrono::milliseconds send_timeout{100};
  std::chrono::milliseconds drain_timeout{1000};
  std::once_flag released;

  void release() {
    // release() can come from the guard and again from the destructor; call_once makes the second
    // do nothing, and a concurrent caller waits until the first has finished.
    std::call_once(released, [this] { do_release(); });
  }

  ~Impl() { release(); }

 private:
  void do_release() {
    if (!logger) return;  // set-up failed before the writer started
    const auto& sink = logger->sink;
    {
      std::unique_lock lock(sink->mu);
      // STOP takes a slot like any line, so it has to wait for room, up to send_timeout. The
      // writer signals space_cv right after taking a batch, before writing it, so a slow disk
      // alone need not use up this wait.
      const bool accepted = sink->space_cv.wait_for(
          lock, send_timeout, [&] { return sink->queue.size() < sink->capacity; });
      if (!accepted) {
        lock.unlock();
        write_fd(1,
                 "Failed to send shutdown signal to logging worker. Error: timed out waiting on "
                 "send operation\n");
        thread.detach();
        return;
      }
      sink->queue.push_back(STOP);
      // Set under the same lock as the push of STOP, so no line can slip in between the two.
      sink->stop_queued = true;
    }
    sink->work_cv.notify_one();
    bool finished = false;
    {
      std::unique_lock lock(sink->mu);
      // Waits on the flag and not on the thread, because join() has no time limit. Once `finished`
      // is true the writer has only to return, so the join below is short.
      finished = sink->space_cv.wait_for(lock, drain_timeout, [&] { return sink->finished; });
    }
    // A writer that is still busy keeps the Sink alive through its own reference.
    if (finished) {
      thread.join();
    } else {
      thread.detach();
    }
    std::lock_guard lock(g_logger_mu);
    // Another setup() may have installed its own Logger by now; the comparison leaves that one in
    // place.
    if (g_logger == logger) g_logger.reset();
  }
};

FlushGuard::FlushGuard(FlushGuard&&) noexcept = default;
FlushGuard& FlushGuard::operator=(FlushGuard&& other) noexcept {
  if (this != &other) {
    // The old logger is drained before its replacement is taken over. The self-assignment test
    // matters here, since releasing first would shut down the very logger being kept.
    release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
FlushGuard::~FlushGuard() {
  release();
}

void FlushGuard::release() {
  // A moved-from guard has no Impl, so releasing or destroying it does nothing.
  if (impl_) impl_->release();
}

Result<FlushGuard> setup(Options options) {
  std::error_code ec;
  std::filesystem::create_directories(options.directory, ec);
  // Only a warning: whether logging can start is decided by opening the day file below.
  if (ec) {
    write_fd(2, fmt::format("[WARN] Failed to create log directory {}: {}\n",
                            options.directory.string(), os_error_text(ec.value())));
  }

  auto sink = std::make_shared<Sink>();
  sink->directory = options.directory;
  sink->clock = options.clock;
  // At least 1, because with a capacity of 0 try_push() would drop every line and release() could
  // never find room for STOP.
  sink->capacity = std::max<std::size_t>(options.queue_capacity, 1);

  const auto now = options.clock();
  int fd = open_day_file(options.directory, now, true);
  if (fd < 0) {
    // The name without ".log" is the second choice. The flag is stored in the Sink so that later
    // rotations keep to the form that worked here.
    sink->with_suffix = false;
    fd = open_day_file(options.directory, now, false);
  }
  if (fd < 0) {
    return Error(fmt::format("initializing rolling file appender failed: {}", os_error_text(-fd)));
  }
  // Both fields are set before the thread starts and belong to the writer afterwards, which is why
  // they need no lock.
  sink->fd = fd;
  sink->next_rotation = next_midnight(now);

  auto impl = std::make_shared<FlushGuard::Impl>();
  impl->send_timeout = options.send_timeout;
  impl->drain_timeout = options.drain_timeout;
  try {
    // The lambda holds its own reference to the Sink, which keeps it alive for a detached writer.
    // If the thread cannot start, impl->logger is still null, so the guard's clean-up returns
    // early, and the Sink closes the file.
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
    // Published last, when the writer is running and every field is set, so emitting threads never
    // see a half-built Logger.
    g_logger = std::move(logger);
  }
  return FlushGuard(std::move(impl));
}

bool enabled(Level level, std::string_view target) {
  // A live Capture wants every level, so messages the filter would drop are formatted too; emit()
  // applies the filter again before anything is written out.
  if (capture_live()) return true;
  const auto logger = current_logger();
  return logger != nullptr && logger->filter.allows(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<Capture::Impl> cap;
  {
    std::lock_guard lock(g_capture_mu);
    cap = g_capture;
  }
  if (cap) {
    std::lock_guard lock(cap->mu);
    // Recorded ahead of the filter and without needing a Logger, so a Capture works even when
    // setup() was never called.
    cap->events.push_back(Event{level, std::string(target), std::string(message)});
  }

  const auto logger = current_logger();
  if (logger == nullptr || !logger->filter.allows(level, target)) return;
  write_fd(logger->console ? 1 : 2,
           format_text_line(logger->clock(), level, target, message, logger->color));
  logger->sink->try_push(format_json_line(logger->clock(), level, target, message));
}

}  // namespace tessarine::log
