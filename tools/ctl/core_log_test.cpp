// The client's texts of the Core's log (core_log.hpp) against docs/log-format.md, the page that
// lists every message of the Core (docs_test holds the page to the Core's sources).
#include "core_log.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace tessarine::core_log;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "{}" and "{name}" placeholders compare equal.
std::string normalized(std::string_view text) {
  return std::regex_replace(std::string(text), std::regex(R"(\{[^{}]*\})"), "{}");
}

// The messages the page lists, placeholders normalized.
std::set<std::string> listed_messages(const std::string& page) {
  std::set<std::string> listed;
  const std::regex code(R"(`(\[CORE\][^`]*)`)");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), code); it != std::sregex_iterator();
       ++it)
    listed.insert(normalized((*it)[1].str()));
  return listed;
}

// Whether `text` stands in `listed` as `match` says the client compares it.
bool stands_in(const std::string& text, Match match, const std::set<std::string>& listed) {
  for (const auto& message : listed) {
    switch (match) {
      case Match::Whole:
        if (message == text) return true;
        break;
      case Match::Prefix:
        // Up to a placeholder: what follows the text in a message is the message's own value.
        if (message.size() > text.size() && message.starts_with(text) &&
            message[text.size()] == '{')
          return true;
        break;
      case Match::Suffix:
        if (message.size() > text.size() && message.ends_with(text) &&
            message[message.size() - text.size() - 1] == '}')
          return true;
        break;
      case Match::ErrorPrefix:
        break;
    }
  }
  return false;
}

TEST(CoreLog, EveryClientTextIsAMessageTheCoreDocuments) {
  const std::string page = read_text(fs::path(DOCS_DIR) / "log-format.md");
  const auto listed = listed_messages(page);
  ASSERT_GT(listed.size(), 60u) << "the page's messages were not found";
  for (const auto& t : ALL) {
    const auto text = normalized(t.text);
    if (t.match != Match::ErrorPrefix) {
      EXPECT_TRUE(stands_in(text, t.match, listed))
          << t.name << " \"" << t.text << "\" is not a "
          << (t.match == Match::Whole    ? "message"
              : t.match == Match::Prefix ? "message's start up to a placeholder"
                                         : "message's end after a placeholder")
          << " of log-format.md";
      continue;
    }
    // An error logged as "[CORE] {error}": the page lists that line and names the error's
    // wording, and the Core's sources start an error text with it.
    ASSERT_TRUE(text.starts_with(CORE)) << t.name;
    const auto error = text.substr(CORE.size());
    EXPECT_TRUE(listed.count("[CORE] {}")) << "log-format.md does not list \"[CORE] {error}\"";
    EXPECT_NE(page.find("\"" + error), std::string::npos)
        << t.name << ": log-format.md does not name the error \"" << error << "…\"";
    bool in_sources = false;
    for (const auto& entry : fs::recursive_directory_iterator(CORE_SOURCE_DIR))
      if (entry.path().extension() == ".cpp" &&
          read_text(entry.path()).find("\"" + error) != std::string::npos)
        in_sources = true;
    EXPECT_TRUE(in_sources) << t.name << ": no error text of core/src starts with \"" << error
                            << "\"";
  }
}

// ALL is what the test sees: a constant left out of it would be a text nobody checks.
TEST(CoreLog, EveryConstantOfTheHeaderIsInTheTable) {
  const std::string header = read_text(fs::path(CTL_SOURCE_DIR) / "core_log.hpp");
  const std::regex declaration(R"(constexpr std::string_view ([A-Z_]+) =)");
  std::set<std::string> declared;
  for (auto it = std::sregex_iterator(header.begin(), header.end(), declaration);
       it != std::sregex_iterator(); ++it)
    declared.insert((*it)[1].str());
  std::set<std::string> tabled;
  for (const auto& t : ALL)
    EXPECT_TRUE(tabled.insert(std::string(t.name)).second) << t.name << " twice in ALL";
  EXPECT_EQ(declared, tabled);
}

TEST(CoreLog, StartsLikeTakesEachPlaceholderForSomeText) {
  struct Case {
    std::string_view message;
    std::string_view pattern;
    bool expected;
  };
  const Case cases[] = {
      {"[CORE] tessarine-core 2.1.0 starting (mode=svc)", CORE_STARTING, true},
      {"[CORE] tessarine-core 2.1.0 (build 7) starting (mode=debug)", CORE_STARTING, true},
      {"[CORE] tessarine-core starting (mode=svc)", CORE_STARTING, false},  // one is missing
      {"[CORE] Supervisor stopped", CORE_STARTING, false},
      {"[CORE] Command spawned: PID=42", COMMAND_SPAWNED, true},
      {"[CORE] Command spawned: PID=", COMMAND_SPAWNED, true},
      {"[CORE] Command spawn", COMMAND_SPAWNED, false},
      {"", CORE, false},
      {"anything", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(starts_like(c.message, c.pattern), c.expected)
        << "\"" << c.message << "\" against \"" << c.pattern << "\"";
}

}  // namespace
