// The process-wide logging facility: level filter, text copy on stdout/stderr, JSON lines to a
// daily file through a bounded lossy queue and one writer thread. Usable from any thread.
// Callers include this header; the pieces live in level, filter, format, options and sink.hpp.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "log/filter.hpp"
#include "log/format.hpp"
#include "log/level.hpp"
#include "log/options.hpp"
#include "log/sink.hpp"

namespace tessarine::log {

// The message is formatted only when the filter (or a live Capture) wants it.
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

}  // namespace tessarine::log
