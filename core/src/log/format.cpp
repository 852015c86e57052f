// Line formatting. Everything is UTC; JSON strings go through the shared escaper, which replaces
// invalid UTF-8 rather than failing, so any message yields one valid line.
#include "log/format.hpp"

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

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(tp);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{us - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

std::string format_json_line(std::chrono::system_clock::time_point tp, Level level,
                             std::string_view target, std::string_view message) {
  std::string out;
  out.reserve(96 + target.size() + message.size());
  out += "{\"timestamp\":\"";
  out += format_timestamp(tp);
  out += "\",\"level\":\"";
  out += style(level).name;
  out += "\",\"fields\":{\"message\":";
  append_json_string(out, message);
  out += "},\"target\":";
  append_json_string(out, target);
  out += "}\n";
  return out;
}

std::string format_text_line(std::chrono::system_clock::time_point tp, Level level,
                             std::string_view target, std::string_view message, bool color) {
  const auto ts = format_timestamp(tp);
  const auto [name, level_color] = style(level);
  const auto lvl = fmt::format("{:>5}", name);
  if (!color) return fmt::format("{} {} {}: {}\n", ts, lvl, target, message);
  return fmt::format("{}{}{} {}{}{} {}{}:{} {}\n", DIM, ts, RESET, level_color, lvl, RESET, DIM,
                     target, RESET, message);
}

std::string file_name(std::chrono::system_clock::time_point tp, bool with_suffix) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(tp)};
  return fmt::format("core.{:04}-{:02}-{:02}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     with_suffix ? ".log" : "");
}

}  // namespace tessarine::log
