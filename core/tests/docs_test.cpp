// The operator's pages in docs/ against the code: every example they show goes through the real
// decoder, encoder, state reader and writer and log formatter, every log message in the
// sources is listed in the log page, and every figure series the pages name (an alert's
// expression, the Monitoring table) is one the figures file has. A page that drifts from the
// code fails here.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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
#include "metrics/figures.hpp"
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

// ---- The figures ------------------------------------------------------------------------------

// The figures file as render_figures writes it: each family's type, and each sample's labels.
struct RenderedFigures {
  std::map<std::string, std::string> types;
  std::multimap<std::string, std::map<std::string, std::string>> samples;
};

RenderedFigures read_rendered(const std::string& text) {
  RenderedFigures rendered;
  const std::regex type(R"(^# TYPE (\S+) (\S+)$)");
  const std::regex sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? \S+$)");
  const std::regex label(R"re(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)")re");
  for (const auto& line : lines_of(text)) {
    std::smatch m;
    if (std::regex_match(line, m, type)) {
      rendered.types[m[1]] = m[2];
    } else if (line[0] != '#' && std::regex_match(line, m, sample)) {
      std::map<std::string, std::string> labels;
      const std::string inside = m[2];
      for (auto it = std::sregex_iterator(inside.begin(), inside.end(), label);
           it != std::sregex_iterator(); ++it)
        labels[(*it)[1]] = (*it)[2];
      rendered.samples.emplace(m[1], std::move(labels));
    }
  }
  return rendered;
}

// A series as a page names it: the family and the labels it gives. A label without a value
// (`tessarine_core_info{version}`, as the table writes it) asks only that the label be there.
struct NamedSeries {
  std::string written;  // as the page has it
  std::string where;
  std::string name;
  std::vector<std::pair<std::string, std::optional<std::string>>> labels;
};

// Every figure series in `text`: a name of ours, whole (not the start of a log target such as
// tessarine_core::ipc), with its selector when one follows. `skip`: names that are not figures.
std::vector<NamedSeries> series_in(const std::string& text, const std::string& where,
                                   const std::set<std::string>& skip) {
  std::vector<NamedSeries> found;
  const std::regex series(R"(\b(tessarine_[a-z0-9_]+)(?![a-z0-9_]|::)(\{([^}]*)\})?)");
  const std::regex matcher(R"re(^\s*([a-zA-Z_][a-zA-Z0-9_]*)\s*(?:=\s*"([^"]*)")?\s*$)re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), series);
       it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    if (skip.count(m[1])) continue;
    NamedSeries named{m[0], where, m[1], {}};
    std::istringstream selector(m[3]);
    for (std::string part; std::getline(selector, part, ',');) {
      std::smatch l;
      if (!std::regex_match(part, l, matcher)) {
        ADD_FAILURE() << where << ": cannot read the label matcher \"" << part << "\" of " << m[0]
                      << " (only label=\"value\" or a bare label name)";
        continue;
      }
      named.labels.emplace_back(l[1],
                                l[2].matched ? std::optional<std::string>(l[2]) : std::nullopt);
    }
    found.push_back(std::move(named));
  }
  return found;
}

// The page without its fenced blocks (each line kept empty, so line numbers stay).
std::string prose_of(const std::string& page) {
  std::istringstream in(page);
  std::string out;
  bool fenced = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("```", 0) == 0) {
      fenced = !fenced;
      line.clear();
    }
    out += (fenced ? "" : line) + "\n";
  }
  return out;
}

std::vector<std::string> cells_of(const std::string& row) {
  std::vector<std::string> cells;
  std::istringstream in(row);
  std::string cell;
  std::getline(in, cell, '|');  // before the first bar
  while (std::getline(in, cell, '|')) {
    const auto first = cell.find_first_not_of(' ');
    const auto last = cell.find_last_not_of(' ');
    cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
  }
  if (!cells.empty() && cells.back().empty()) cells.pop_back();  // after the last bar
  return cells;
}

struct TableRow {
  int line = 0;
  std::vector<std::string> cells;
};

// The rows of every table of `page` whose header's cells are `header`.
std::vector<TableRow> table_rows(const std::string& page, const std::vector<std::string>& header) {
  std::vector<TableRow> rows;
  std::istringstream in(page);
  int number = 0;
  enum { Outside, Separator, Body } at = Outside;
  for (std::string line; std::getline(in, line);) {
    ++number;
    const bool row = line.rfind("|", 0) == 0;
    if (!row) {
      at = Outside;
    } else if (at == Outside) {
      if (cells_of(line) == header) at = Separator;
    } else if (at == Separator) {
      at = Body;
    } else {
      rows.push_back({number, cells_of(line)});
    }
  }
  return rows;
}

std::string between_backticks(const std::string& cell) {
  return cell.size() >= 2 && cell.front() == '`' && cell.back() == '`'
             ? cell.substr(1, cell.size() - 2)
             : cell;
}

const std::vector<std::string> MONITORING_HEADER = {"family", "type", "meaning"};

// The names the pages give in backticks that are the playbook's variables, not figures
// (`tessarine_command`, `tessarine_wait=grace`): the first column of its table of variables.
std::set<std::string> playbook_variables(const std::string& page) {
  std::set<std::string> names;
  for (const auto& row : table_rows(page, {"variable", "what", "default"}))
    if (!row.cells.empty()) names.insert(between_backticks(row.cells[0]));
  return names;
}

bool has_series(const RenderedFigures& rendered, const NamedSeries& named) {
  const auto [from, to] = rendered.samples.equal_range(named.name);
  for (auto it = from; it != to; ++it) {
    bool all = true;
    for (const auto& [label, value] : named.labels) {
      const auto got = it->second.find(label);
      all = all && got != it->second.end() && (!value || got->second == *value);
    }
    if (all) return true;
  }
  return false;
}

// What operators are told to alert on and to halt a roll-out on must exist: a series the file
// lacks makes an alert that never fires. Read from the alert rules (the `expr` of every yaml
// block in docs/) and from every name in backticks on the operations page, the families of its
// Monitoring table included.
TEST(DocsTest, EveryFigureSeriesThePagesNameIsInTheFiguresFile) {
  const auto rendered = read_rendered(render_figures(Figures{}));
  ASSERT_GT(rendered.types.size(), 10u) << "the rendered figures were not read";
  const std::string page = read_text(DOCS / "operations.md");
  const auto skip = playbook_variables(page);
  ASSERT_TRUE(skip.count("tessarine_command")) << "operations.md lost its table of variables";

  std::vector<NamedSeries> named;
  std::size_t expressions = 0;
  for (const auto& block : blocks("yaml")) {
    std::istringstream body(block.body);
    int number = block.line;
    for (std::string line; std::getline(body, line);) {
      ++number;
      const auto expr = line.find("expr:");
      if (expr == std::string::npos) continue;
      ++expressions;
      for (auto& s :
           series_in(line.substr(expr + 5),
                     block.page + ":" + std::to_string(number) + " (alert expression)", skip))
        named.push_back(std::move(s));
    }
  }
  EXPECT_GE(expressions, 3u) << "operations.md should show its alerts in a yaml block";

  const std::string prose = prose_of(page);
  const std::regex code("`([^`]+)`");
  const auto before_prose = named.size();
  for (auto it = std::sregex_iterator(prose.begin(), prose.end(), code);
       it != std::sregex_iterator(); ++it) {
    const auto line = 1 + std::count(prose.begin(), prose.begin() + it->position(), '\n');
    for (auto& s : series_in((*it)[1], "operations.md:" + std::to_string(line), skip))
      named.push_back(std::move(s));
  }
  // The table's names alone would be as many: the prose names more (the roll-out's halt, the
  // alerts of a full disk).
  EXPECT_GT(named.size() - before_prose, rendered.types.size() + 3)
      << "too few series found in the backticks of operations.md";

  for (const auto& s : named) {
    EXPECT_TRUE(has_series(rendered, s))
        << s.where << " names " << s.written << ", which the figures file does not have";
  }
}

// The Monitoring table is the figures file's legend: every family once, with its type, and
// every value of a label whose values are fixed (the same whatever the figures hold, unlike a
// version) listed in backticks in its meaning.
TEST(DocsTest, TheMonitoringTableListsEveryFamilyWithItsTypeAndLabelValues) {
  Figures versions;
  versions.core_version = "9.9.9";
  versions.command_version = "8.8.8";
  const auto rendered = read_rendered(render_figures(Figures{}));
  const auto other = read_rendered(render_figures(versions));
  const std::regex word("`([a-z_]+)`");

  std::set<std::string> listed;
  for (const auto& row : table_rows(read_text(DOCS / "operations.md"), MONITORING_HEADER)) {
    const std::string where = "operations.md:" + std::to_string(row.line);
    ASSERT_EQ(row.cells.size(), 3u) << where;
    const auto family = between_backticks(row.cells[0]);
    const auto name = family.substr(0, family.find('{'));
    EXPECT_TRUE(listed.insert(name).second) << where << ": " << name << " listed twice";
    const auto type = rendered.types.find(name);
    if (type == rendered.types.end()) {
      ADD_FAILURE() << where << ": the figures file has no family " << name;
      continue;
    }
    EXPECT_EQ(row.cells[1], type->second) << where << ": the type of " << name;

    // The values each label takes in the file, and those that stay whatever the figures hold.
    std::map<std::string, std::set<std::string>> values, fixed;
    const auto [from, to] = rendered.samples.equal_range(name);
    for (auto it = from; it != to; ++it)
      for (const auto& [label, value] : it->second)
        values[label].insert(value);
    const auto [other_from, other_to] = other.samples.equal_range(name);
    for (auto it = other_from; it != other_to; ++it)
      for (const auto& [label, value] : it->second)
        if (values[label].count(value)) fixed[label].insert(value);
    for (const auto& [label, all] : values) {
      EXPECT_NE(family.find("{" + label + "}"), std::string::npos)
          << where << ": " << family << " does not name its label " << label;
      if (fixed[label] != all) continue;  // its values come from the figures: a version
      std::set<std::string> meant;
      const auto& meaning = row.cells[2];
      for (auto it = std::sregex_iterator(meaning.begin(), meaning.end(), word);
           it != std::sregex_iterator(); ++it)
        meant.insert((*it)[1]);
      EXPECT_EQ(meant, all) << where << ": the values of " << name << "{" << label
                            << "} that the meaning lists in backticks, against the file's";
    }
  }
  std::set<std::string> families;
  for (const auto& [name, type] : rendered.types)
    families.insert(name);
  EXPECT_EQ(listed, families) << "the families of the Monitoring table against the file's";
}

}  // namespace
