// The level filter: which (level, target) pairs pass. Parsed once before set-up, then read-only:
// every emitting thread consults the installed copy for as long as the facility is installed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/level.hpp"

namespace tessarine::log {

// Comma-separated directives, each a level or `target=level`.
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

}  // namespace tessarine::log
