// For the client's tests: whether text is safe to write to a terminal, as tessarine-ctl must
// keep everything it prints: no control character but the line feed and, where `color` allows
// them, the colour sequences of the log formatter (ESC [ digits m); no DEL, no C1 control, no
// byte that is not UTF-8. Returns "" or what was found, and where.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace tessarine::ctl::testing_text {

inline std::string terminal_fault(std::string_view text, bool color) {
  std::size_t at = 0;
  std::string fault;
  for_each_utf8(
      text,
      [&](char32_t cp, std::string_view bytes) {
        const std::size_t here = at;
        at += bytes.size();
        if (!fault.empty()) return;
        if (cp == 0x1B && color) {
          // The sequence's own bytes are printable; they are checked here and walked past.
          std::size_t end = here + 1;
          if (end < text.size() && text[end] == '[') {
            ++end;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9')
              ++end;
            if (end < text.size() && text[end] == 'm') return;
          }
        }
        if (cp == '\n' || (cp >= 0x20 && cp < 0x7F) || cp >= 0xA0) return;
        fault = fmt::format("U+{:04X} at byte {}", static_cast<unsigned>(cp), here);
      },
      [&](std::string_view bytes) {
        if (fault.empty()) fault = fmt::format("bytes that are not UTF-8 at byte {}", at);
        at += bytes.size();
      });
  return fault;
}

}  // namespace tessarine::ctl::testing_text
