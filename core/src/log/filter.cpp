// Directive parsing and matching. Level names are case-insensitive ASCII; targets match at "::"
// boundaries only, so "a::b" never covers "a::bc".
#include "log/filter.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tessarine::log {

namespace {

// Verbosity of a level: ERROR 0 .. TRACE 4. A directive passes levels up to its `max`.
int verbosity(Level level) {
  return 4 - static_cast<int>(level);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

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
  if (prefix.empty()) return true;
  if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
  if (target.size() == prefix.size()) return true;
  return target.substr(prefix.size()).starts_with("::");
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  std::size_t pos = 0;
  for (;;) {
    const auto comma = directives.find(',', pos);
    const auto piece = trim_ascii(
        directives.substr(pos, comma == std::string_view::npos ? directives.npos : comma - pos));
    // Empty pieces ("info,", "a,,b") are skipped; anything else must parse.
    if (!piece.empty()) {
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
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && verbosity(level) <= best->max;
}

}  // namespace tessarine::log
