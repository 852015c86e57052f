// What the facility is configured with, and the one place that reads it from the environment.
// Plain values: built on the main thread before set-up, which copies what it keeps; read-only
// afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>

#include "log/filter.hpp"

namespace tessarine::log {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Options {
  std::filesystem::path directory = "/var/log/tessarine";
  bool console = false;  // the text copy goes to stdout when true, stderr when false
  bool color = true;
  Filter filter = Filter::info();
  Clock clock = [] { return std::chrono::system_clock::now(); };
  std::size_t queue_capacity = 128000;
  std::chrono::milliseconds send_timeout{100};
  std::chrono::milliseconds drain_timeout{1000};
  // When no day file can be opened at set-up, go on with the text copy alone and try the
  // directory again later, instead of failing: for the modes that supervise, which must not stop
  // for want of a log directory.
  bool tolerate_unwritable_directory = false;
};

// The shipped program's only use of the environment: the filter variable TESSARINE_LOG
// (unset, empty, not UTF-8 or not parsing: "info") and NO_COLOR (non-empty: no colour).
Options options_from_environment(bool console);

}  // namespace tessarine::log
