// Reading the options from the environment. Anything unusable in TESSARINE_LOG falls back to
// "info" rather than failing: a bad filter must never keep the service from starting.
#include "log/options.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "common/utf8.hpp"

namespace tessarine::log {

Options options_from_environment(bool console) {
  Options options;
  options.console = console;
  if (const char* directives = std::getenv("TESSARINE_LOG"); directives != nullptr) {
    const std::string_view text(directives);
    if (!text.empty() && is_valid_utf8(text)) {
      if (auto parsed = Filter::parse(text)) options.filter = std::move(*parsed);
    }
  }
  const char* no_color = std::getenv("NO_COLOR");
  options.color = no_color == nullptr || *no_color == '\0';
  return options;
}

}  // namespace tessarine::log
