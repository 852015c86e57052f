// The operator's pages in docs/ against the code: every example they show goes through the real
// decoder, encoder, state reader and writer and log formatter, and every log message in the
// sources is listed in the log page. A page that drifts from the code fails here.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/message.hpp"
#include "log/format.hpp"
#include "log/level.hpp"
#include "state/state_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessarine;

const fs::path DOCS = DOCS_DIR;
const fs::path SOURCES = CORE_SOURCE_DIR;

// A file that cannot be opened gives an empty string, not an error, so callers notice it only
// through what they then fail to find.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Block {
  std::string page;
  // Counted from 1, as an editor shows it, so that a failure message leads straight to the
  // example.
  int line = 0;  // of the opening fence
  std::string body;
};

// The fenced blocks of every page in docs/ whose info string is exactly `info`.
std::vector<Block> blocks(const std::string& info) {
  // Filled in directory order, which is unspecified: no test may rely on which page comes first.
  std::vector<Block> found;
  for (const auto& entry : fs::directory_iterator(DOCS)) {
    if (entry.path().extension() != ".md") continue;
    std::istringstream in(read_text(entry.path()));
    std::string line;
    int number = 0;
    // Points into `found`, whose elements move when it grows. That holds only because nothing is
    // pushed while a block is open and the pointer is taken again after each push.
    Block* open = nullptr;
    // Remembers a block with another info string. Without it, the bare fence that closes such a
    // block would be taken for an opening one, and every later fence on the page would be read the
    // wrong way round.
    bool in_other = false;
    while (std::getline(in, line)) {
      ++number;
      // True only for a fence at the very start of the line; an indented one counts as ordinary
      // text.
      if (line.rfind("```", 0) == 0) {
        if (open) {
          open = nullptr;
        } else if (in_other) {
          in_other = false;
        } else if (line.substr(3) == info) {
          found.push_back({entry.path().filename(), number, ""});
          open = &found.back();
        } else {
          in_other = true;
        }
        continue;
      }
      // getline drops the newline, so it is put back: the body of a non-empty block always ends in
      // one.
      if (open) open->body += line + "\n";
    }
  }
  return found;
}

// Empty lines are dropped, so a page may set its one-line examples apart with blank lines.
std::vector<std::string> lines_of(const std::string& body) {
  std::vector<std::string> lines;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string where(const Block& block) {
  return block.page + " (block at line " + std::to_string(block.line) + ")";
}

TEST(DocsTest, RequestExamplesDecode) {
  const auto found = blocks("json request");
  // Counts blocks, not types; the set compared at the end shows whether each type is there.
  ASSERT_GE(found.size(), 5u) << "protocol.md should show a request of every type";
  std::set<std::string> types;
  for (const auto& block : found) {
    for (const auto& line : lines_of(block.body)) {
      const auto decoded = decode_message(line);
      EXPECT_TRUE(decoded.ok()) << where(block) << ": " << line << ": "
                                << (decoded.ok() ? "" : decoded.error().message());
      if (decoded.ok()) types.insert(decoded->type);
    }
  }
  // Equality works both ways: a type without an example fails, and so does an example of a type
  // not named here.
  EXPECT_EQ(types, (std::set<std::string>{"PING", "STATUS", "APPLY_UPDATE", "CORE_UPDATE",
                                          "CLEAR_DISTRESS"}));
}

TEST(DocsTest, BadRequestExamplesAreRefused) {
  const auto found = blocks("text bad-request");
  // If the info string on the pages changed, the loops below would check nothing and the test
  // would pass.
  ASSERT_FALSE(found.empty());
  for (const auto& block : found)
    for (const auto& line : lines_of(block.body))
      EXPECT_FALSE(decode_message(line).ok()) << where(block) << ": accepted: " << line;
}

// A reply shown in the docs is exactly what the Core would send for the same record.
TEST(DocsTest, ReplyExamplesEncodeByteForByte) {
  const auto found = blocks("json reply");
  ASSERT_FALSE(found.empty());
  std::set<std::string> types;
  for (const auto& block : found) {
    for (const auto& line : lines_of(block.body)) {
      const auto decoded = decode_message(line);
      // Stops the test here, because the lines below dereference the result.
      ASSERT_TRUE(decoded.ok()) << where(block) << ": " << line;
      // Compared as text, so key order and spacing in the page count too. The newline that ends an
      // encoded message was stripped by lines_of and is added again.
      EXPECT_EQ(encode_message(*decoded), line + "\n") << where(block);
      EXPECT_FALSE(decoded->path || decoded->expected_hash) << "a reply never carries these";
      types.insert(decoded->type);
    }
  }
  EXPECT_EQ(types, (std::set<std::string>{"PONG", "STATUS", "OK", "BUSY", "ERROR"}));
}

TEST(DocsTest, StateExamplesReadAndWriteBackByteForByte) {
  const auto found = blocks("json state");
  ASSERT_FALSE(found.empty());
  for (const auto& block : found) {
    // The whole body is one record, so it is not split with lines_of, which would lose blank
    // lines.
    std::string text = block.body;
    text.pop_back();  // the file has no final newline; the block's last line does
    const auto parsed = parse_state(text);
    ASSERT_TRUE(parsed.ok()) << where(block) << ": " << parsed.error().message();
    EXPECT_EQ(render_state(*parsed), text) << where(block);
  }
}

// Parses "YYYY-MM-DDTHH:MM:SS.uuuuuuZ"; the formatter then has to give the same text back.
std::chrono::system_clock::time_point parse_timestamp(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  long us = 0;
  // The fraction is read as a whole number of microseconds, so it needs all six digits: ".000123"
  // is 123, but ".5" would be 5. Text that does not fit gives the epoch, which the comparison with
  // the example then shows up.
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%ldZ", &y, &mo, &d, &h, &mi, &s, &us) != 7)
    return {};
  using namespace std::chrono;
  // sys_days counts in UTC, so the machine's time zone plays no part: 1970-01-02T00:00:01.000005Z
  // becomes 86401 seconds and 5 microseconds.
  const sys_days day{year{y} / month{static_cast<unsigned>(mo)} / static_cast<unsigned>(d)};
  return day + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// Names match in capitals only; an unknown one gives nullopt, which the callers turn into a
// failure naming the line.
std::optional<log::Level> parse_level(const std::string& name) {
  static const std::map<std::string, log::Level> levels{
      {"TRACE", log::Level::Trace}, {"DEBUG", log::Level::Debug}, {"INFO", log::Level::Info},
      {"WARN", log::Level::Warn},   {"ERROR", log::Level::Error},
  };
  const auto it = levels.find(name);
  if (it == levels.end()) return std::nullopt;
  return it->second;
}

TEST(DocsTest, JsonLogExamplesAreWhatTheFormatterWrites) {
  const auto found = blocks("json log");
  ASSERT_FALSE(found.empty());
  for (const auto& block : found) {
    for (const auto& line : lines_of(block.body)) {
      // With exceptions off, malformed text comes back as a discarded value, which must be ruled
      // out before any field is read.
      const auto json = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(json.is_discarded()) << where(block) << ": " << line;
      const auto level = parse_level(json.value("level", ""));
      ASSERT_TRUE(level) << where(block) << ": " << line;
      // The line is rebuilt from these four values alone, so an example with an extra key the
      // formatter does not write cannot come out equal.
      const auto written =
          log::format_json_line(parse_timestamp(json.value("timestamp", "")), *level,
                                json.value("target", ""), json["fields"].value("message", ""));
      EXPECT_EQ(written, line + "\n") << where(block);
    }
  }
}

TEST(DocsTest, TextLogExamplesAreWhatTheFormatterWrites) {
  const auto found = blocks("text log");
  ASSERT_FALSE(found.empty());
  // The target may contain "::" but no single colon, so the first ": " ends it: in "core::ipc:
  // ready: yes" the target is "core::ipc" and the message "ready: yes". Padding before the level
  // is not captured, but the comparison of the whole line still checks it.
  const std::regex shape(R"(^(\S+) +([A-Z]+) ([^ :]+(?:::[^ :]+)*): (.*)$)");
  for (const auto& block : found) {
    for (const auto& line : lines_of(block.body)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << where(block) << ": " << line;
      const auto level = parse_level(m[2]);
      ASSERT_TRUE(level) << where(block) << ": " << line;
      EXPECT_EQ(log::format_text_line(parse_timestamp(m[1]), *level, m[3].str(), m[4].str(), false),
                line + "\n")
          << where(block);
    }
  }
}

// "{}" and "{name}" placeholders compare equal; \u2014 in a C++ literal is the em dash.
std::string normalized(std::string text) {
  // "{path} took {ms}" becomes "{} took {}", so the page can name its placeholders whatever the
  // source calls them.
  text = std::regex_replace(text, std::regex(R"(\{[^{}]*\})"), "{}");
  // The sources are read as plain text, where the escape is six characters, while the page holds
  // the dash itself. The loop ends because the replacement contains no backslash.
  for (std::size_t at; (at = text.find("\\u2014")) != std::string::npos;)
    text.replace(at, 6, "\u2014");
  return text;
}

TEST(DocsTest, EveryLogMessageOfTheSourcesIsListed) {
  std::set<std::string> documented;
  const std::string page = read_text(DOCS / "log-format.md");
  const std::regex code(R"(`(\[CORE\][^`]*)`)");
  // The iterator keeps pointers to the page and the pattern, so both are named variables that
  // outlive the loop.
  for (auto it = std::sregex_iterator(page.begin(), page.end(), code); it != std::sregex_iterator();
       ++it)
    documented.insert(normalized((*it)[1]));

  // The message literal of every log::info/warn/error/debug call.
  const std::regex call(
      R"(log::(?:trace|debug|info|warn|error)\s*\(\s*[^,()]+,\s*\n?\s*\"((?:[^\"\\]|\\.)*)\")");
  // Counts matching calls, not distinct messages.
  std::size_t seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(SOURCES)) {
    if (entry.path().extension() != ".cpp") continue;
    // A call is seen only if its first argument has no comma or parenthesis and a string literal
    // follows. Of a message split into adjacent literals only the first piece is captured, so keep
    // each message in one.
    const std::string source = read_text(entry.path());
    for (auto it = std::sregex_iterator(source.begin(), source.end(), call);
         it != std::sregex_iterator(); ++it) {
      const std::string message = normalized((*it)[1]);
      if (message == "{}") continue;  // a preformatted line: the start line or the separator
      ++seen;
      // Goes on after a failure, so one run names every missing message. The check runs one way:
      // an entry on the page that no source logs is not reported.
      EXPECT_TRUE(documented.count(message))
          << "log-format.md does not list \"" << message << "\" ("
          << fs::relative(entry.path(), SOURCES).native() << ")";
    }
  }
  // Guards the scan itself: if the calls changed form and the pattern stopped matching, the loop
  // would otherwise pass with nothing checked.
  EXPECT_GT(seen, 60u) << "the source scan found too few log calls";
}

}  // namespace
