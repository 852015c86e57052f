// Tests of reading the day files back: the decoder against the writer's own lines and broken
// ones, the times --since takes, the last lines of a directory, and the follower across the
// change of day file.
#include "log/reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "log/format.hpp"
#include "test_support.hpp"

namespace tessarine::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using testing_support::TempDir;
using TimePoint = system_clock::time_point;

TimePoint utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

std::string json_line(TimePoint tp, Level level, const std::string& message) {
  auto line = format_json_line(tp, level, target::supervisor, message);
  line.pop_back();  // the line feed
  return line;
}

void append(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}

TEST(LogReader, DecodesWhatTheWriterWrites) {
  const auto tp = utc(2026, 12, 16, 23, 59, 59) + 123456us;
  const std::vector<std::pair<Level, std::string>> cases = {
      {Level::Trace, "plain"},
      {Level::Info, "[CORE] Binary swap succeeded — entering 45s grace window"},
      {Level::Warn, "quotes \" and \\ and a\nline feed\tand \x01 control"},
      {Level::Error, ""},
  };
  for (const auto& [level, message] : cases) {
    auto line = parse_json_line(json_line(tp, level, message));
    ASSERT_TRUE(line) << testing_support::describe(line) << " for " << message;
    EXPECT_EQ(line->time, tp) << message;
    EXPECT_EQ(line->level, level) << message;
    EXPECT_EQ(line->target, target::supervisor) << message;
    EXPECT_EQ(line->message, message);
  }
}

TEST(LogReader, RefusesLinesThatAreNotTheCores) {
  const std::vector<std::string> bad = {
      "",
      "not json",
      "[1,2]",
      R"({"timestamp":"2026-12-16T10:00:00.000000Z","level":"INFO","target":"t"})",
      R"({"timestamp":"2026-12-16T10:00:00.000000Z","level":"INFO","fields":{"message":1},"target":"t"})",
      R"({"timestamp":"2026-12-16T10:00:00.000000Z","level":"INFO","fields":"m","target":"t"})",
      R"({"timestamp":"2026-13-16T10:00:00.000000Z","level":"INFO","fields":{"message":"m"},"target":"t"})",
      R"({"timestamp":"2026-12-16 10:00:00","level":"INFO","fields":{"message":"m"},"target":"t"})",
      R"({"timestamp":"2026-12-16T10:00:00.000000Z","level":"info","fields":{"message":"m"},"target":"t"})",
      R"({"timestamp":"2026-12-16T10:00:00.000000Z","level":"NOTICE","fields":{"message":"m"},"target":"t"})",
      R"({"timestamp":"2026-12-16T10:00:00.000000Z","level":"INFO","fields":{"message":"m"},"target":null})",
  };
  for (const auto& text : bad)
    EXPECT_FALSE(parse_json_line(text)) << text;
}

TEST(LogReader, TimesAndLevelsAsTheClientTakesThem) {
  const auto now = utc(2026, 12, 16, 12, 0, 0);
  const std::vector<std::pair<std::string, std::optional<TimePoint>>> cases = {
      {"2026-12-16T10:00:00Z", utc(2026, 12, 16, 10)},
      {"2026-12-16T10:00:00", utc(2026, 12, 16, 10)},
      {"2026-12-16T10:00:00.5Z", utc(2026, 12, 16, 10) + 500ms},
      {"2026-12-16", utc(2026, 12, 16)},
      {"2024-02-29T23:59:59Z", utc(2024, 2, 29, 23, 59, 59)},
      {"90s", now - 90s},
      {"10m", now - 10min},
      {"2h", now - 2h},
      {"3d", now - days(3)},
      {"2025-02-29", std::nullopt},
      {"2026-12-16T24:00:00Z", std::nullopt},
      {"2026-12-16T10:00Z", std::nullopt},
      {"2026-12-16T10:00:00.Z", std::nullopt},
      {"2026-12-16T10:00:00ZZ", std::nullopt},
      {"10", std::nullopt},
      {"m", std::nullopt},
      {"-5m", std::nullopt},
      {"5w", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto since = parse_since(text, now);
    if (expected) {
      ASSERT_TRUE(since) << text << ": " << testing_support::describe(since);
      EXPECT_EQ(*since, *expected) << text;
    } else {
      EXPECT_FALSE(since) << text;
    }
  }
  EXPECT_NE(parse_since("soon", now).error().message().find("10m"), std::string::npos);
  EXPECT_EQ(parse_level("WARN"), Level::Warn);
  EXPECT_EQ(parse_level("warning"), Level::Warn);
  EXPECT_EQ(parse_level("Error"), Level::Error);
  EXPECT_EQ(parse_level("fatal"), std::nullopt);
}

class LogDir : public ::testing::Test {
 protected:
  TempDir tmp{"log_reader"};
  fs::path dir = tmp.path();
  fs::path day1 = dir / "core.2026-12-15.log";
  fs::path day2 = dir / "core.2026-12-16.log";
  fs::path day3 = dir / "core.2026-12-17";  // the name without suffix, where the Core fell back

  std::string line(int day, int n, Level level = Level::Info) {
    return json_line(utc(2026, 12, static_cast<unsigned>(14 + day), 10, 0, n), level,
                     "line " + std::to_string(day) + "." + std::to_string(n));
  }
  static std::vector<std::string> messages(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& raw : lines) {
      auto l = parse_json_line(raw);
      out.push_back(l ? l->message : "<" + raw + ">");
    }
    return out;
  }
};

TEST_F(LogDir, LastLinesReachBackAcrossDaysAndFilter) {
  append(day1, line(1, 1) + "\n" + line(1, 2, Level::Warn) + "\n");
  append(day2, line(2, 1) + "\n\n" + line(2, 2, Level::Error) + "\n");
  append(day3, line(3, 1) + "\n" + line(3, 2).substr(0, 20));  // the last line is half written
  append(dir / "core.2026-12-18.log.bak", line(4, 1) + "\n");
  append(dir / "other.log", line(4, 2) + "\n");
  auto files = day_files(dir);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<fs::path>{day1, day2, day3}));

  TailQuery all;
  auto every = last_lines(dir, all);
  ASSERT_TRUE(every) << testing_support::describe(every);
  EXPECT_EQ(messages(*every),
            (std::vector<std::string>{"line 1.1", "line 1.2", "line 2.1", "line 2.2", "line 3.1"}));

  TailQuery three;
  three.count = 3;
  EXPECT_EQ(messages(*last_lines(dir, three)),
            (std::vector<std::string>{"line 2.1", "line 2.2", "line 3.1"}));

  TailQuery warnings;
  warnings.keep = [](std::string_view raw) {
    auto l = parse_json_line(raw);
    return l && l->level >= Level::Warn;
  };
  warnings.count = 2;
  EXPECT_EQ(messages(*last_lines(dir, warnings)),
            (std::vector<std::string>{"line 1.2", "line 2.2"}));

  // Files of days before `since` are not read at all: an unreadable one there does no harm. A
  // link at a day file's name is not followed, even to a day file of the same directory.
  TailQuery recent;
  recent.since = utc(2026, 12, 16, 12);
  fs::rename(day1, dir / "saved");
  fs::create_symlink(dir / "saved", day1);
  EXPECT_EQ(messages(*last_lines(dir, recent)),
            (std::vector<std::string>{"line 2.1", "line 2.2", "line 3.1"}));
  auto broken = last_lines(dir, all);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().chain(),
            "cannot read " + day1.native() + ": Too many levels of symbolic links (os error 40)");
  fs::remove(day1);
  fs::rename(dir / "saved", day1);

  // Nothing at or after `until` is read.
  TailQuery until;
  until.until = LogPosition{day2, static_cast<off_t>(line(2, 1).size() + 1)};
  EXPECT_EQ(messages(*last_lines(dir, until)),
            (std::vector<std::string>{"line 1.1", "line 1.2", "line 2.1"}));
  until.until = LogPosition{};
  EXPECT_TRUE(last_lines(dir, until)->empty());

  auto missing = last_lines(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

// The last lines are read from the end of a file a block at a time: lines that straddle a block
// boundary, a line longer than a block, and a half-written tail longer than a block.
TEST_F(LogDir, LastLinesOfALongFileAcrossReadBlocks) {
  std::string text;
  std::vector<std::string> all;
  for (int n = 0; n < 40; ++n) {
    // Lengths that do not divide the block: line feeds fall everywhere relative to it.
    const std::string padding(static_cast<std::size_t>(n == 20 ? 70000 : 3001 + n * 37), 'x');
    all.push_back(line(1, n % 60) + padding);
    text += "\n" + all.back() + "\n";  // an empty line before each one is skipped
  }
  append(day1, text + line(1, 59).substr(0, 30) + std::string(100000, 'y'));

  for (std::size_t count : {std::size_t{1}, std::size_t{19}, std::size_t{21}, std::size_t{40}}) {
    TailQuery query;
    query.count = count;
    auto lines = last_lines(dir, query);
    ASSERT_TRUE(lines) << testing_support::describe(lines);
    EXPECT_EQ(*lines, std::vector<std::string>(all.end() - static_cast<long>(count), all.end()))
        << count;
  }
  TailQuery until;
  until.until = LogPosition{day1, static_cast<off_t>(text.size() - all.back().size() - 1)};
  auto before_last = last_lines(dir, until);
  ASSERT_TRUE(before_last);
  EXPECT_EQ(*before_last, std::vector<std::string>(all.begin(), all.end() - 1));
}

TEST_F(LogDir, FollowerReadsOnIntoTheNextDayWithoutLosingALine) {
  append(day1, line(1, 1) + "\n");
  auto start = end_of_log(dir);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->file, day1);
  Follower follower(dir, *start);
  EXPECT_TRUE(follower.poll()->empty());

  // Half a line waits for its line feed.
  const auto l2 = line(1, 2);
  append(day1, l2.substr(0, 10));
  EXPECT_TRUE(follower.poll()->empty());
  append(day1, l2.substr(10) + "\n");
  EXPECT_EQ(messages(*follower.poll()), (std::vector<std::string>{"line 1.2"}));

  // Lines of the old day not yet read when the new day's file appears come first.
  append(day2, line(2, 1) + "\n");
  append(day1, line(1, 3) + "\n");
  append(day2, line(2, 2) + "\n");
  EXPECT_EQ(messages(*follower.poll()),
            (std::vector<std::string>{"line 1.3", "line 2.1", "line 2.2"}));
  EXPECT_EQ(follower.position().file, day2);

  // From an empty directory, the first file is read from its start.
  TempDir empty{"log_reader_empty"};
  auto nothing = end_of_log(empty.path());
  ASSERT_TRUE(nothing);
  Follower fresh(empty.path(), *nothing);
  EXPECT_TRUE(fresh.poll()->empty());
  append(empty.path() / "core.2026-12-16.log", line(2, 1) + "\n");
  EXPECT_EQ(messages(*fresh.poll()), (std::vector<std::string>{"line 2.1"}));

  // A directory that went away is an error, and the follower carries on once it is back.
  fs::rename(dir, dir.native() + ".away");
  EXPECT_FALSE(follower.poll());
  fs::rename(dir.native() + ".away", dir);
  append(day2, line(2, 3) + "\n");
  EXPECT_EQ(messages(*follower.poll()), (std::vector<std::string>{"line 2.3"}));
}

// A link at the directory's name is not followed, by any reader: they all say it is one, and
// the day files where it points are not read.
TEST_F(LogDir, LinkAtTheDirectoryNameIsNotFollowed) {
  append(day1, line(1, 1) + "\n");
  TempDir links{"log_reader_links"};
  const auto link = links.path() / "log";
  fs::create_symlink(dir, link);
  const std::string said = "it is a symbolic link (not followed)";

  auto files = day_files(link);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().chain(), said);
  auto lines = last_lines(link);
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().chain(), said);
  auto end = end_of_log(link);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().chain(), said);
  Follower follower(link, LogPosition{link / day1.filename(), 0});
  auto polled = follower.poll();
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().chain(), said);

  // A file at the name is not a directory.
  append(links.path() / "file", "x");
  auto file = last_lines(links.path() / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().chain(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace tessarine::log
