// Line formatting. Everything is UTC; JSON strings go through the shared escaper, which replaces
// invalid UTF-8 rather than failing, so any message yields one valid line. Both lines of an event
// are on the emitting thread's path, so they are put together by hand: digits and appends, no
// format strings to parse.
#include "log/format.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include <fmt/format.h>

#include "common/json_text.hpp"

namespace tessarine::log {

namespace {

struct LevelStyle {
  std::string_view name;
  std::string_view color;
};

// Indexed by Level.
constexpr std::array<LevelStyle, 5> LEVEL_STYLES{{
    {"TRACE", "\x1b[35m"},
    {"DEBUG", "\x1b[34m"},
    {"INFO", "\x1b[32m"},
    {"WARN", "\x1b[33m"},
    {"ERROR", "\x1b[31m"},
}};

LevelStyle style(Level level) {
  const auto index = static_cast<std::size_t>(level);
  // Only a cast can produce a value outside the enum; it still gets a line.
  if (index >= LEVEL_STYLES.size()) return {"?", ""};
  return LEVEL_STYLES[index];
}

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view RESET = "\x1b[0m";

// Zero-padded to `width` digits; the caller keeps `value` below 10^width.
char* put_digits(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// True when every byte stands for itself inside a JSON string: printable ASCII and DEL, except
// the quote and the backslash. Such text needs neither escaping nor UTF-8 decoding.
bool json_plain(std::string_view s) {
  for (const unsigned char c : s) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// Same bytes as append_json_string, without decoding text that is plain.
void append_json_value(std::string& out, std::string_view s) {
  if (!json_plain(s)) {
    append_json_string(out, s);
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

}  // namespace

TimestampText::TimestampText(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(tp);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{us - day};
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) {  // outside four digits: as fmt pads them
    const auto end = fmt::format_to_n(
        text_.data(), text_.size(), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", y,
        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
        hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
    size_ = std::min(end.size, text_.size());
    return;
  }
  char* p = text_.data();
  p = put_digits(p, static_cast<unsigned>(y), 4);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  p = put_digits(p, static_cast<unsigned>(hms.hours().count()), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<unsigned>(hms.minutes().count()), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<unsigned>(hms.seconds().count()), 2);
  *p++ = '.';
  p = put_digits(p, static_cast<unsigned>(hms.subseconds().count()), 6);
  *p++ = 'Z';
  size_ = static_cast<std::size_t>(p - text_.data());
}

std::string format_timestamp(std::chrono::system_clock::time_point tp) {
  return std::string(TimestampText(tp).view());
}

std::string format_json_line(std::chrono::system_clock::time_point tp, Level level,
                             std::string_view target, std::string_view message) {
  return format_json_line(TimestampText(tp), level, target, message);
}

std::string format_json_line(const TimestampText& ts, Level level, std::string_view target,
                             std::string_view message) {
  std::string out;
  out.reserve(96 + target.size() + message.size());
  out += "{\"timestamp\":\"";
  out += ts.view();
  out += "\",\"level\":\"";
  out += style(level).name;
  out += "\",\"fields\":{\"message\":";
  append_json_value(out, message);
  out += "},\"target\":";
  append_json_value(out, target);
  out += "}\n";
  return out;
}

std::string format_text_line(std::chrono::system_clock::time_point tp, Level level,
                             std::string_view target, std::string_view message, bool color) {
  return format_text_line(TimestampText(tp), level, target, message, color);
}

namespace {

// The text line as the pieces it is made of, in order.
class TextParts {
 public:
  TextParts(const TimestampText& ts, Level level, std::string_view target, std::string_view message,
            bool color) {
    constexpr std::string_view PAD = "     ";  // the level is right-aligned to five columns
    const auto [name, level_color] = style(level);
    const auto pad = PAD.substr(0, PAD.size() - std::min(name.size(), PAD.size()));
    if (color) {
      for (const auto part : {DIM, ts.view(), RESET, std::string_view(" "), level_color, pad, name,
                              RESET, std::string_view(" "), DIM, target, std::string_view(":"),
                              RESET, std::string_view(" "), message, std::string_view("\n")})
        add(part);
    } else {
      for (const auto part : {ts.view(), std::string_view(" "), pad, name, std::string_view(" "),
                              target, std::string_view(": "), message, std::string_view("\n")})
        add(part);
    }
  }
  std::size_t size() const { return size_; }
  void copy_to(char* out) const {
    for (std::size_t i = 0; i < count_; ++i) {
      std::copy(parts_[i].begin(), parts_[i].end(), out);
      out += parts_[i].size();
    }
  }

 private:
  void add(std::string_view part) {
    parts_[count_++] = part;
    size_ += part.size();
  }
  std::array<std::string_view, 16> parts_{};
  std::size_t count_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

std::string format_text_line(const TimestampText& ts, Level level, std::string_view target,
                             std::string_view message, bool color) {
  const TextParts parts(ts, level, target, message, color);
  std::string out(parts.size(), '\0');
  parts.copy_to(out.data());
  return out;
}

std::size_t format_text_line_to(char* out, std::size_t capacity, const TimestampText& ts,
                                Level level, std::string_view target, std::string_view message,
                                bool color) {
  const TextParts parts(ts, level, target, message, color);
  if (parts.size() > capacity) return 0;
  parts.copy_to(out);
  return parts.size();
}

std::string file_name(std::chrono::system_clock::time_point tp, bool with_suffix) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(tp)};
  return fmt::format("core.{:04}-{:02}-{:02}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     with_suffix ? ".log" : "");
}

}  // namespace tessarine::log
