// The shapes of a log line: the JSON line of the day file, the text copy (coloured or plain),
// their UTC timestamp and the day file's name. Pure functions of their arguments, callable from
// any thread; the sink uses them and the tests pin them down.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "log/level.hpp"

namespace tessarine::log {

// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ", truncated to the microsecond.
std::string format_timestamp(std::chrono::system_clock::time_point tp);
// The same text without an allocation, for the two lines of one event to share.
class TimestampText {
 public:
  explicit TimestampText(std::chrono::system_clock::time_point tp);
  std::string_view view() const { return {text_.data(), size_}; }

 private:
  // 27 characters for the years 0 to 9999; room for the longest year of the clock's range.
  std::array<char, 40> text_{};
  std::size_t size_ = 0;
};

// One compact JSON object with the keys timestamp, level, fields.message, target; ends in "\n".
std::string format_json_line(std::chrono::system_clock::time_point tp, Level level,
                             std::string_view target, std::string_view message);
std::string format_json_line(const TimestampText& ts, Level level, std::string_view target,
                             std::string_view message);
// "<timestamp> <level right-aligned to 5> <target>: <message>\n", with ANSI colours when asked.
std::string format_text_line(std::chrono::system_clock::time_point tp, Level level,
                             std::string_view target, std::string_view message, bool color);
std::string format_text_line(const TimestampText& ts, Level level, std::string_view target,
                             std::string_view message, bool color);
// The same line into `out` without an allocation: its length, or 0 when it is longer than
// `capacity` (nothing written then).
std::size_t format_text_line_to(char* out, std::size_t capacity, const TimestampText& ts,
                                Level level, std::string_view target, std::string_view message,
                                bool color);
// "core.YYYY-MM-DD.log" for the UTC day of `tp`.
std::string file_name(std::chrono::system_clock::time_point tp, bool with_suffix = true);

}  // namespace tessarine::log
