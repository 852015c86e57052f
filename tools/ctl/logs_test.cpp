// How `logs` shows the day files' lines: as text, whatever a message holds, nothing reaches the
// terminal but printable text and the client's own colours; as JSON, every line is JSON.
#include "logs.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "log/format.hpp"
#include "terminal_text_test.hpp"

namespace {

using namespace tessarine;
using namespace tessarine::ctl;
using testing_text::terminal_fault;

const auto TIME = std::chrono::sys_days{std::chrono::year{2026} / 12 / 11} + std::chrono::hours(14);

// A request path with ESC and BEL in it: a title for the terminal, then a clear of the screen,
// and a C1 CSI that sets a colour.
const std::string HOSTILE =
    "[CORE] APPLY_UPDATE received: /tmp/x\x1b]0;owned\x07\x1b[2J\xc2\x9b"
    "31m";
const std::string HOSTILE_SHOWN =
    R"([CORE] APPLY_UPDATE received: /tmp/x\u{1b}]0;owned\u{7}\u{1b}[2J\u{9b}31m)";

TEST(RenderLine, ForeignTextEscapedTheClientsColoursKept) {
  // The Core's writer escapes the message for JSON, but its bytes come back when it is read.
  const auto line =
      log::format_json_line(TIME, log::Level::Warn, "tessarine_core::ipc\x1b[8m", HOSTILE);
  for (const bool color : {false, true}) {
    const auto shown = render_line(line, color);
    EXPECT_EQ(terminal_fault(shown, color), "") << shown;
    EXPECT_EQ(shown,
              log::format_text_line(TIME, log::Level::Warn, R"(tessarine_core::ipc\u{1b}[8m)",
                                    HOSTILE_SHOWN, color));
  }
  // The colours are the client's own: the level's and the dimmed time and target.
  const auto colored = render_line(line, true);
  EXPECT_NE(colored.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << colored;
  EXPECT_NE(colored.find("\x1b[2m"), std::string::npos) << colored;

  // A line that is not one of the Core's is shown whole, escaped as well.
  const std::string cut =
      "{\"timestamp\":\"2026-12-11T14:00:00Z\",\"fields\":{\"message\":\"\x1b[2J";
  EXPECT_EQ(render_line(cut, true),
            R"({"timestamp":"2026-12-11T14:00:00Z","fields":{"message":"\u{1b}[2J)"
            "\n");
  EXPECT_EQ(render_line("tab\there\r\x1b[A", false), "tab\\there\\r\\u{1b}[A\n");
  // Bytes that are not UTF-8, which the Core's writer never leaves but another writer could.
  const std::string bad =
      R"({"timestamp":"2026-12-11T14:00:00Z","level":"INFO","fields":{"message":"a)"
      "\xff\xe2\x86"
      R"(b"},"target":"t"})";
  const auto shown = render_line(bad, false);
  EXPECT_EQ(terminal_fault(shown, false), "") << shown;
  EXPECT_NE(shown.find(R"(a\xFF\xE2\x86b)"), std::string::npos) << shown;
}

TEST(JsonOutputLine, EveryLineIsOneJsonValue) {
  // The Core's writer escapes C0 controls, but writes DEL and C1 controls as they are.
  const auto line_of = [](std::string_view message) {
    auto line = log::format_json_line(TIME, log::Level::Info, "tessarine_core", message);
    line.pop_back();
    return line;
  };
  const auto core = line_of("[CORE] APPLY_UPDATE received: /tmp/x\x1b]0;owned\x07 \xe2\x86\x92");
  struct Case {
    const char* name;
    std::string raw;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"the Core's line, byte for byte", core, core + "\n"},
      {"the Core's line with DEL and a C1 control",
       line_of("x\x7f\xc2\x9b"
               "1m \xe2\x86\x92"),
       R"({"timestamp":"2026-12-11T14:00:00.000000Z","level":"INFO","fields":{"message":"x\u007f\u009b1m \u2192"},"target":"tessarine_core"})"
       "\n"},
      {"cut mid-line, with a control", "{\"fields\":{\"message\":\"ab\x1b[2J",
       R"("{\"fields\":{\"message\":\"ab\u001b[2J")"
       "\n"},
      {"not JSON, not UTF-8", "plain \xff text\x07", "\"plain \xef\xbf\xbd text\\u0007\"\n"},
      {"JSON with a carriage return between its tokens", "{\"a\":\r1}", "{\"a\":1}\n"},
      {"empty", "", "\"\"\n"},
  };
  for (const auto& c : cases) {
    const auto out = json_output_line(c.raw);
    EXPECT_EQ(out, c.out) << c.name;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.find('\n'), out.size() - 1) << c.name;
    EXPECT_FALSE(nlohmann::json::parse(out, nullptr, false).is_discarded()) << c.name;
    EXPECT_EQ(terminal_fault(out, false), "") << c.name << ": " << out;
  }
}

}  // namespace
