/*
 * Supplies the JSON rules to append_quoted, which walks the text and consults the short escapes
 * before the long form.
 */
#include "common/json_text.hpp"

#include <array>

#include <fmt/format.h>

#include "common/escape.hpp"
#include "common/utf8.hpp"

namespace tessarine {

namespace {

constexpr std::array<std::pair<char32_t, char>, 7> SHORT_ESCAPES = {
    {{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'}, {'\r', 'r'}}};

constexpr QuoteRules JSON_RULES{
    SHORT_ESCAPES,
    // The other controls; DEL and everything above stay as they are.
    [](std::string& out, char32_t cp) {
      if (cp >= 0x20) return false;
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
      return true;
    },
    [](std::string& out, std::string_view) { out += REPLACEMENT_CHARACTER; },
};

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  append_quoted(out, s, JSON_RULES);
}

}  // namespace tessarine
