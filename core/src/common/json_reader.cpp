#include "common/json_reader.hpp"

#include <fmt/format.h>

namespace tessarine {

namespace {

// Line and column after the first `count` bytes: the column counts the bytes since the last
// line feed among them.
TextPosition position_after(std::string_view text, std::size_t count) {
  TextPosition at{1, 0};
  for (std::size_t i = 0; i < count; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      at.column = 0;
    } else {
      ++at.column;
    }
  }
  return at;
}

}  // namespace

TextPosition position_of_byte(std::string_view text, std::size_t index) {
  auto at = position_after(text, index);
  ++at.column;
  return at;
}

TextPosition position_at_end(std::string_view text) {
  return position_after(text, text.size());
}

Error positioned_error(std::string_view description, TextPosition at) {
  return Error(fmt::format("{} at line {} column {}", description, at.line, at.column));
}

std::optional<std::string_view> describe_parse_context(std::string_view what) {
  // "object key" and "object separator" before "object", which they begin with.
  if (what.find("while parsing object key") != std::string_view::npos) {
    return "key must be a string";
  }
  if (what.find("while parsing object separator") != std::string_view::npos) {
    return "expected `:`";
  }
  if (what.find("while parsing object") != std::string_view::npos) return "expected `,` or `}`";
  if (what.find("while parsing array") != std::string_view::npos) return "expected `,` or `]`";
  if (what.find("while parsing value") != std::string_view::npos) return "expected value";
  return std::nullopt;
}

}  // namespace tessarine
