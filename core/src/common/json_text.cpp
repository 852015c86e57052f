#include "common/json_text.hpp"

#include <fmt/format.h>

#include "common/quoted_path.hpp"

namespace tessarine {

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    char32_t cp;
    const auto n = decode_utf8(s, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(invalid_utf8_length(s));
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (cp < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out.append(s.substr(0, n));
        }
    }
    s.remove_prefix(n);
  }
  out += '"';
}

}  // namespace tessarine
