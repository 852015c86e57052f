// Tests of the line formats: the UTC timestamp, the JSON file line, the text copy with and
// without colour, the day file's name, and the hand-made lines against fmt and the escaper.
#include "log/format.hpp"

#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tessarine::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

using TimePoint = system_clock::time_point;

// Pins the exact bytes of the formatted output by comparing whole strings, so a changed space, key
// order or escape fails a test. utc() builds the instants from calendar fields, with the time of
// day defaulting to midnight, and the tests hand them to the formatters together with a level, a
// target and a message. The first tests compare with literals written out by hand; the last one
// compares with a second rendering made by fmt and append_json_string, and also checks the
// TimestampText and caller-buffer variants against the plain ones.
TimePoint utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
              std::int64_t us = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         microseconds{us};
}
// The fraction has six digits, zero-padded: 5 microseconds give .000005. Finer parts are cut off,
// not rounded, so 123456789ns gives .123456 and not .123457.
TEST(LogFormat, TimestampHasMicrosecondsInUtc) {
  const std::vector<std::pair<TimePoint, std::string>> cases = {
      {utc(2026, 3, 23, 8, 16, 38, 123456), "2026-03-23T08:16:38.123456Z"},
      {utc(2026, 3, 23, 8, 16, 38, 5), "2026-03-23T08:16:38.000005Z"},
      {utc(2026, 3, 23, 8, 16, 38) + 123456789ns, "2026-03-23T08:16:38.123456Z"},
      {TimePoint{}, "1970-01-01T00:00:00.000000Z"},
      {utc(2000, 2, 29, 23, 59, 59, 999999), "2000-02-29T23:59:59.999999Z"},
      {utc(2026, 12, 31, 0, 0, 0), "2026-12-31T00:00:00.000000Z"},
  };
  for (const auto& [tp, text] : cases)
    EXPECT_EQ(format_timestamp(tp), text);
}

TEST(LogFormat, JsonLineIsCompactWithKeysInOrder) {
  EXPECT_EQ(format_json_line(utc(2026, 3, 23, 8, 16, 38, 123456), Level::Info, target::core,
                             "[CORE] tessarine-core v2.2.16 starting (mode=svc)"),
            "{\"timestamp\":\"2026-03-23T08:16:38.123456Z\",\"level\":\"INFO\",\"fields\":{"
            "\"message\":\"[CORE] tessarine-core v2.2.16 starting (mode=svc)\"},\"target\":"
            "\"tessarine_core\"}\n");
  // Level names carry no padding in JSON, unlike the text line, where INFO and WARN get a leading
  // space.
  const std::vector<std::pair<Level, std::string>> levels = {{Level::Trace, "TRACE"},
                                                             {Level::Debug, "DEBUG"},
                                                             {Level::Info, "INFO"},
                                                             {Level::Warn, "WARN"},
                                                             {Level::Error, "ERROR"}};
  for (const auto& [level, name] : levels) {
    EXPECT_EQ(format_json_line(utc(2026, 1, 2), level, target::swap, "m"),
              "{\"timestamp\":\"2026-01-02T00:00:00.000000Z\",\"level\":\"" + name +
                  "\",\"fields\":{\"message\":\"m\"},\"target\":\"tessarine_core::swap\"}\n");
  }
}

TEST(LogFormat, JsonEscapesQuoteBackslashAndControlsButKeepsUtf8Raw) {
  struct Case {
    std::string message;
    std::string encoded;  // what appears between the quotes of "message"
  };
  // The NUL is appended with the count constructor because a string built from a plain literal
  // would end at it. 0x7f stays raw, as it is not among the controls JSON requires to be escaped.
  // Malformed UTF-8 becomes U+FFFD (ef bf bd): a stray ff gives one, and the cut-off pair e2 80
  // also gives one, not two.
  const std::vector<Case> cases = {
      {"[CORE] path \"/tmp/a b\"", "[CORE] path \\\"/tmp/a b\\\""},
      {"C:\\dir\\x", "C:\\\\dir\\\\x"},
      {"a\nb", "a\\nb"},
      {"\t\r\b\f", "\\t\\r\\b\\f"},
      {std::string("\x01\x1f", 2) + std::string(1, '\0'), "\\u0001\\u001f\\u0000"},
      {"del\x7f", "del\x7f"},
      {"[CORE] Binary swap succeeded \xe2\x80\x94 entering 45s grace window",
       "[CORE] Binary swap succeeded \xe2\x80\x94 entering 45s grace window"},
      {"[CORE] Epoch \xe2\x86\x92 3", "[CORE] Epoch \xe2\x86\x92 3"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"cut \xe2\x80", "cut \xef\xbf\xbd"},
  };
  const auto tp = utc(2026, 3, 23, 8, 16, 38, 123456);
  for (const auto& c : cases) {
    const auto line = format_json_line(tp, Level::Warn, target::state, c.message);
    EXPECT_EQ(line,
              "{\"timestamp\":\"2026-03-23T08:16:38.123456Z\",\"level\":\"WARN\","
              "\"fields\":{\"message\":\"" +
                  c.encoded + "\"},\"target\":\"tessarine_core::state\"}\n")
        << c.encoded;
    // Every line is valid JSON with the four keys in order.
    const auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
    // With exceptions turned off, the parser reports bad input as a discarded value, so this must
    // hold before the items are walked.
    ASSERT_FALSE(parsed.is_discarded()) << line;
    // ordered_json keeps the keys in the order of the text. The plain json type sorts them by
    // name, fields first, and could not show a wrong order.
    std::vector<std::string> keys;
    for (const auto& item : parsed.items())
      keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  }
  const auto parsed =
      nlohmann::json::parse(format_json_line(tp, Level::Info, target::core, "q\"b\\n\n"));
  // The message holds a backslash followed by the letter n, and then a real line feed. After a
  // round trip the two must still differ, which fails if the backslash is not escaped.
  EXPECT_EQ(parsed["fields"]["message"], "q\"b\\n\n");
}

TEST(LogFormat, TextLineRightAlignsTheLevelAndColoursWhenAsked) {
  struct Case {
    Level level;
    std::string padded;
    std::string colour;
  };
  const std::vector<Case> cases = {{Level::Trace, "TRACE", "\x1b[35m"},
                                   {Level::Debug, "DEBUG", "\x1b[34m"},
                                   {Level::Info, " INFO", "\x1b[32m"},
                                   {Level::Warn, " WARN", "\x1b[33m"},
                                   {Level::Error, "ERROR", "\x1b[31m"}};
  const auto tp = utc(2026, 3, 23, 8, 16, 38, 123456);
  // The quotes show that the text copy, unlike the JSON line, does not escape the message.
  const std::string msg = "[CORE] Epoch \xe2\x86\x92 7 \"q\"";
  for (const auto& c : cases) {
    EXPECT_EQ(
        format_text_line(tp, c.level, target::supervisor, msg, false),
        "2026-03-23T08:16:38.123456Z " + c.padded + " tessarine_core::supervisor: " + msg + "\n");
    // The colour code precedes the padding, so the leading space of " INFO" lies inside the
    // coloured span. The timestamp and the target with its colon are dimmed, each span closes with
    // its own reset, and the message carries no codes.
    EXPECT_EQ(format_text_line(tp, c.level, target::supervisor, msg, true),
              "\x1b[2m2026-03-23T08:16:38.123456Z\x1b[0m " + c.colour + c.padded +
                  "\x1b[0m \x1b[2mtessarine_core::supervisor:\x1b[0m " + msg + "\n");
  }
}

// The last microsecond of the 23rd still belongs to that day's file, and midnight opens the next.
// Passing false drops the ".log" suffix.
TEST(LogFormat, FileNameCarriesTheUtcDate) {
  EXPECT_EQ(file_name(utc(2026, 3, 23, 23, 59, 59, 999999)), "core.2026-03-23.log");
  EXPECT_EQ(file_name(utc(2026, 3, 24)), "core.2026-03-24.log");
  EXPECT_EQ(file_name(utc(2026, 1, 5), false), "core.2026-01-05");
}

// The lines are put together by hand; these pin them to what fmt and the shared JSON escaper
// make of the same values: timestamps over the whole range of the clock, every byte in a message
// or a target, a level outside the enum, and the text line written into a buffer of its size.
TEST(LogFormat, HandMadeLinesMatchFmtAndTheSharedEscaper) {
  const auto reference_timestamp = [](TimePoint tp) {
    // floor matters before 1970: one nanosecond before the epoch must become 23:59:59.999999 on
    // 1969-12-31, whereas a cast rounding toward zero would give the epoch itself. Flooring the
    // day as well keeps us - day from going negative.
    const auto us = floor<microseconds>(tp);
    const auto day = floor<days>(us);
    const year_month_day ymd{day};
    const hh_mm_ss hms{us - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       hms.subseconds().count());
  };
  std::vector<TimePoint> points = {TimePoint::min(), TimePoint::max(), TimePoint{} - 1ns,
                                   utc(1969, 12, 31, 23, 59, 59, 999999)};
  // The fixed seed repeats the same points on each run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937_64 rng(20261216);
  std::uniform_int_distribution<TimePoint::rep> any_time(
      TimePoint::min().time_since_epoch().count(), TimePoint::max().time_since_epoch().count());
  for (int i = 0; i < 20000; ++i)
    points.push_back(TimePoint{TimePoint::duration{any_time(rng)}});
  for (const auto tp : points) {
    // ASSERT stops at the first mismatch instead of reporting thousands, and prints the raw tick
    // count to rebuild the point from.
    ASSERT_EQ(format_timestamp(tp), reference_timestamp(tp)) << tp.time_since_epoch().count();
    ASSERT_EQ(TimestampText(tp).view(), reference_timestamp(tp));
  }

  const auto tp = utc(2026, 3, 23, 8, 16, 38, 123456);
  const std::string head = "{\"timestamp\":\"2026-03-23T08:16:38.123456Z\",\"level\":\"INFO\",";
  // The counter is an int, since an 8-bit one could never reach 256. Between the two spaces a byte
  // from 0x80 up is never valid UTF-8, so the upper half exercises malformed input.
  for (int byte = 0; byte < 256; ++byte) {
    const std::string text = "a " + std::string(1, static_cast<char>(byte)) + " z";
    std::string expected = head + "\"fields\":{\"message\":";
    // append_json_string writes the surrounding quotes itself, which is why the pieces around it
    // have none.
    append_json_string(expected, text);
    expected += "},\"target\":";
    append_json_string(expected, text);
    expected += "}\n";
    EXPECT_EQ(format_json_line(tp, Level::Info, text, text), expected) << byte;
  }

  const auto outside = static_cast<Level>(7);
  EXPECT_EQ(format_json_line(tp, outside, "t", "m"),
            "{\"timestamp\":\"2026-03-23T08:16:38.123456Z\",\"level\":\"?\",\"fields\":{"
            "\"message\":\"m\"},\"target\":\"t\"}\n");
  EXPECT_EQ(format_text_line(tp, outside, "t", "m", false),
            "2026-03-23T08:16:38.123456Z     ? t: m\n");
  // An unknown level prints as "?" padded to five columns. It has no colour code of its own, but
  // the reset after it is still written.
  EXPECT_EQ(format_text_line(tp, outside, "t", "m", true),
            "\x1b[2m2026-03-23T08:16:38.123456Z\x1b[0m     ?\x1b[0m \x1b[2mt:\x1b[0m m\n");

  for (const bool color : {false, true}) {
    const TimestampText ts(tp);
    const auto line =
        format_text_line(ts, Level::Warn, target::swap, "[CORE] m \xe2\x80\x94", color);
    EXPECT_EQ(line,
              format_text_line(tp, Level::Warn, target::swap, "[CORE] m \xe2\x80\x94", color));
    // One byte longer than the line: the final '#' reveals a write past the given size.
    std::string buffer(line.size() + 1, '#');
    // One byte too few: the call returns 0 and leaves the buffer untouched, with no partial line.
    EXPECT_EQ(format_text_line_to(buffer.data(), line.size() - 1, ts, Level::Warn, target::swap,
                                  "[CORE] m \xe2\x80\x94", color),
              0u);
    EXPECT_EQ(buffer, std::string(line.size() + 1, '#')) << "written although it did not fit";
    // A size equal to the line's length is enough, so no room for a terminating NUL is needed.
    EXPECT_EQ(format_text_line_to(buffer.data(), line.size(), ts, Level::Warn, target::swap,
                                  "[CORE] m \xe2\x80\x94", color),
              line.size());
    EXPECT_EQ(buffer, line + "#");
  }
}

}  // namespace
}  // namespace tessarine::log
