// The process-wide logging facility: level filter, text copy on stdout/stderr, JSON lines to a
// daily file through a bounded lossy queue and one writer thread. Usable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/result.hpp"

namespace tessarine::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

namespace target {
inline constexpr std::string_view core = "tessarine_core";
inline constexpr std::string_view platform_unix = "tessarine_core::platform::unix";
inline constexpr std::string_view supervisor = "tessarine_core::supervisor";
inline constexpr std::string_view ipc = "tessarine_core::ipc";
inline constexpr std::string_view state = "tessarine_core::state";
inline constexpr std::string_view enforcer = "tessarine_core::enforcer";
inline constexpr std::string_view swap = "tessarine_core::swap";
}  // namespace target

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The level filter: comma-separated directives, each a level or `target=level`.
class Filter {
 public:
  // nullopt when any directive does not parse.
  static std::optional<Filter> parse(std::string_view directives);
  // "info" for everything.
  static Filter info();

  bool allows(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int max;             // -1 (off) .. 4 (trace): the most verbose level that passes
  };
  std::vector<Directive> directives_;
};

struct Options {
  std::filesystem::path directory = "/var/log/tessarine";
  bool console = false;  // the text copy goes to stdout when true, stderr when false
  bool color = true;
  Filter filter = Filter::info();
  Clock clock = [] { return std::chrono::system_clock::now(); };
  std::size_t queue_capacity = 128000;
  std::chrono::milliseconds send_timeout{100};
  std::chrono::milliseconds drain_timeout{1000};
};

// The shipped program's only use of the environment: the filter variable TESSARINE_LOG
// (unset, empty, not UTF-8 or not parsing: "info") and NO_COLOR (non-empty: no colour).
Options options_from_environment(bool console);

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

// Creates the directory, opens the day's file, starts the writer thread and installs the
// facility. Writes the directory warning itself; a file that cannot be opened (also under the
// fallback name) is an error whose message contains "initializing rolling file appender failed".
Result<FlushGuard> setup(Options options);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message);

template <class... A>
void write(Level level, std::string_view tgt, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level, tgt)) emit(level, tgt, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void trace(std::string_view tgt, fmt::format_string<A...> f, A&&... args) {
  write(Level::Trace, tgt, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view tgt, fmt::format_string<A...> f, A&&... args) {
  write(Level::Debug, tgt, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view tgt, fmt::format_string<A...> f, A&&... args) {
  write(Level::Info, tgt, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view tgt, fmt::format_string<A...> f, A&&... args) {
  write(Level::Warn, tgt, f, std::forward<A>(args)...);
}
template <class... A>
void error(std::string_view tgt, fmt::format_string<A...> f, A&&... args) {
  write(Level::Error, tgt, f, std::forward<A>(args)...);
}

// Formatting, exposed for tests.
std::string format_timestamp(std::chrono::system_clock::time_point tp);
std::string format_json_line(std::chrono::system_clock::time_point tp, Level level,
                             std::string_view target, std::string_view message);
std::string format_text_line(std::chrono::system_clock::time_point tp, Level level,
                             std::string_view target, std::string_view message, bool color);
// "core.YYYY-MM-DD.log" for the UTC day of `tp`.
std::string file_name(std::chrono::system_clock::time_point tp, bool with_suffix = true);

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
