#include "common/escape.hpp"

#include "common/utf8.hpp"

namespace tessarine {

namespace {

// Printable ASCII but the quote and the backslash, which every quoted form writes as it is: the
// bulk of any message, kept off the rules' lookups.
bool is_plain(char32_t cp) {
  return cp >= 0x20 && cp < 0x7F && cp != '"' && cp != '\\';
}

}  // namespace

void append_escaped(std::string& out, std::string_view s, const QuoteRules& rules) {
  for_each_utf8(
      s,
      [&](char32_t cp, std::string_view bytes) {
        if (is_plain(cp)) {
          out += static_cast<char>(cp);
          return;
        }
        for (const auto& [character, letter] : rules.short_escapes) {
          if (character != cp) continue;
          out += '\\';
          out += letter;
          return;
        }
        if (!rules.long_escape(out, cp)) out += bytes;
      },
      [&](std::string_view bytes) { rules.invalid(out, bytes); });
}

void append_quoted(std::string& out, std::string_view s, const QuoteRules& rules) {
  out += '"';
  append_escaped(out, s, rules);
  out += '"';
}

}  // namespace tessarine
