#include "common/quoted_path.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "common/escape.hpp"

namespace tessarine {

namespace {

// Characters shown as \u{..}: controls, separators other than the plain space, and the
// invisible format characters a reader could not tell apart.
bool is_printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp == 0xAD) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return cp < 0x200B;  // spaces print, zero-width ones do not
  if (cp >= 0x2028 && cp <= 0x202E) return cp == 0x202F;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xFFF0 && cp <= 0xFFF8) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if ((cp & 0xFFFE) == 0xFFFE) return false;       // noncharacters
  return true;
}

// Characters without a short escape that do not print: \u{..} with the code point.
bool long_escape(std::string& out, char32_t cp) {
  if (is_printable(cp)) return false;
  out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
  return true;
}

// Each byte on its own: the reader sees exactly which bytes the name holds.
void invalid_bytes(std::string& out, std::string_view bytes) {
  for (const char b : bytes)
    out += fmt::format("\\x{:02X}", static_cast<unsigned char>(b));
}

constexpr std::array<std::pair<char32_t, char>, 6> SHORT_ESCAPES = {
    {{'"', '"'}, {'\\', '\\'}, {'\t', 't'}, {'\n', 'n'}, {'\r', 'r'}, {0, '0'}}};
constexpr QuoteRules QUOTED_RULES{SHORT_ESCAPES, long_escape, invalid_bytes};

// Without quotes around it, the quote needs no escape; the backslash keeps none either (see
// escaped_text in the header).
constexpr std::array<std::pair<char32_t, char>, 4> TEXT_SHORT_ESCAPES = {
    {{'\t', 't'}, {'\n', 'n'}, {'\r', 'r'}, {0, '0'}}};
constexpr QuoteRules TEXT_RULES{TEXT_SHORT_ESCAPES, long_escape, invalid_bytes};

}  // namespace

std::string quoted_bytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s, QUOTED_RULES);
  return out;
}

std::string escaped_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s, TEXT_RULES);
  return out;
}

std::string quoted_path(const std::filesystem::path& path) {
  return quoted_bytes(path.native());
}

}  // namespace tessarine
