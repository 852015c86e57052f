// Double-quoted text with backslash escapes, the walk shared by the quoted forms: paths and
// values in log and error messages (quoted_path.hpp), JSON string literals (json_text.hpp), and
// the same escapes without the quotes for foreign text on a terminal (quoted_path.hpp). Each
// form gives its own rules. Pure functions, any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tessarine {

struct QuoteRules {
  // Characters written as a backslash and one more character: {'\n', 'n'}, ... Printable
  // ASCII other than the quote and the backslash is always written as it is.
  std::span<const std::pair<char32_t, char>> short_escapes;
  // Writes a character that has no short escape and returns true, or returns false to keep
  // its UTF-8 bytes as they are.
  bool (*long_escape)(std::string& out, char32_t cp);
  // Writes a run of bytes that are not UTF-8 (one that a single U+FFFD would replace).
  void (*invalid)(std::string& out, std::string_view bytes);
};

// Appends `s` escaped by `rules`, without quotes around it.
void append_escaped(std::string& out, std::string_view s, const QuoteRules& rules);
// Appends `s` between double quotes, escaped by `rules`.
void append_quoted(std::string& out, std::string_view s, const QuoteRules& rules);

}  // namespace tessarine
