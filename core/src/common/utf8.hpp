// UTF-8 checks and repairs: decoding one sequence, validity, the U+FFFD replacement and
// Unicode white space. Everything that looks at text byte by byte (quoting, JSON strings, the
// request lines, the state file, pgrep's output) goes through here. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessarine {

// The UTF-8 bytes of U+FFFD, which stands for bytes that are not UTF-8.
inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Decodes one UTF-8 sequence at the start of `s`; returns its length (0 when not valid UTF-8)
// and stores the code point.
std::size_t decode_utf8(std::string_view s, char32_t& cp);
bool is_valid_utf8(std::string_view s);
// For `s` starting with bytes that are not UTF-8: how many of them one U+FFFD replaces (the
// longest prefix that could have begun a valid sequence, at least one byte).
std::size_t invalid_utf8_length(std::string_view s);
// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string to_utf8_lossy(std::string_view s);
// Unicode White_Space.
bool is_unicode_space(char32_t cp);
// Removes leading and trailing Unicode white space from valid UTF-8 text.
std::string_view trim_unicode(std::string_view s);

// Walks `s` in order: `valid(cp, bytes)` for each well-formed sequence and `invalid(bytes)`
// for each run of bytes that one U+FFFD replaces (see invalid_utf8_length).
template <class Valid, class Invalid>
void for_each_utf8(std::string_view s, Valid&& valid, Invalid&& invalid) {
  while (!s.empty()) {
    char32_t cp;
    std::size_t n = decode_utf8(s, cp);
    if (n == 0) {
      n = invalid_utf8_length(s);
      invalid(s.substr(0, n));
    } else {
      valid(cp, s.substr(0, n));
    }
    s.remove_prefix(n);
  }
}

}  // namespace tessarine
