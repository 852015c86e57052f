/*
 * Decides on colour from standard output and the environment, and checks digits before converting
 * them.
 */
#include "cli.hpp"

#include <unistd.h>

#include <cstdlib>

namespace tessarine::ctl {

bool use_color() {
  const char* no_color = std::getenv("NO_COLOR");
  return ::isatty(STDOUT_FILENO) == 1 && (no_color == nullptr || *no_color == '\0');
}

std::optional<long long> whole_number(const std::string& text) {
  // At most 999999999999, so std::stoll below can neither overflow nor throw.
  if (text.empty() || text.size() > 12) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoll(text);
}

}  // namespace tessarine::ctl
