// The figures' text (every family with its HELP and TYPE, the label escapes, the reading back)
// and the file beside node_exporter (replaced whole, mode 0644, never through a link, written
// only on a change, a failure logged once per streak).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "metrics/figures.hpp"
#include "metrics/textfile.hpp"
#include "promtool.hpp"
#include "test_support.hpp"

namespace tessarine {

// A comparison that fails shows the figures as their text rather than as bytes.
void PrintTo(const Figures& figures, std::ostream* os) {
  *os << "\n" << render_figures(figures);
}

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Figures with a different value in every field, so that a field rendered or read in the place
// of another shows.
Figures distinct_figures() {
  // The numbers 11 to 29 are each used once, so a swapped pair of counters changes the text. A new
  // field needs an unused number here and a row in the table of the test that renders every
  // family.
  Figures f;
  f.core_version = "2.2.16";
  f.core_start_time = 1774253798;
  f.epoch = 7;
  f.command_up = true;
  f.command_start_time = 1774253801;
  f.command_version = "1.4.0";
  f.command_starts = 11;
  f.command_exits[ExitLabel::Clean] = 12;
  f.command_exits[ExitLabel::Healthy] = 13;
  f.command_exits[ExitLabel::Crash] = 14;
  f.command_crashes = 15;
  f.crash_count = 3;
  f.distress = true;
  f.updates[UpdateLabel::Installed] = 16;
  f.updates[UpdateLabel::RolledBack] = 17;
  f.updates[UpdateLabel::Refused] = 18;
  f.updates[UpdateLabel::Failed] = 19;
  f.grace_windows[VerdictLabel::Passed] = 20;
  f.grace_windows[VerdictLabel::Failed] = 21;
  f.core_updates[UpdateLabel::Installed] = 22;
  f.core_updates[UpdateLabel::RolledBack] = 23;
  f.core_updates[UpdateLabel::Refused] = 24;
  f.core_updates[UpdateLabel::Failed] = 25;
  f.orphans_killed = 26;
  f.hung_restarts = 27;
  f.state_saved = false;
  f.state_save_failures = 28;
  f.log_lines_dropped = 29;
  return f;
}

// Splits at line feeds and drops them. A closing line feed adds no empty last line, but an empty
// line in the middle is kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // Without a further line feed, end is npos and the count is far too large; substr cuts it to
    // what is left of the text.
    lines.push_back(text.substr(start, end - start));
    // The test for npos is needed: npos + 1 wraps to 0 and the loop would start again from the
    // beginning without end.
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

TEST(RenderFigures, EveryFamilyHasHelpTypeAndItsSamples) {
  struct Case {
    std::string family;
    std::string type;
    std::vector<std::string> samples;
  };
  // The values repeat those set in distinct_figures, so both change together. Booleans are
  // rendered as 1 or 0, and the two info families hold a constant 1 with the version in the label.
  const std::vector<Case> cases = {
      {"tessarine_core_info", "gauge", {R"(tessarine_core_info{version="2.2.16"} 1)"}},
      {"tessarine_core_start_time_seconds",
       "gauge",
       {"tessarine_core_start_time_seconds 1774253798"}},
      {"tessarine_epoch", "gauge", {"tessarine_epoch 7"}},
      {"tessarine_command_up", "gauge", {"tessarine_command_up 1"}},
      {"tessarine_command_start_time_seconds",
       "gauge",
       {"tessarine_command_start_time_seconds 1774253801"}},
      {"tessarine_command_info", "gauge", {R"(tessarine_command_info{version="1.4.0"} 1)"}},
      {"tessarine_command_starts_total", "counter", {"tessarine_command_starts_total 11"}},
      {"tessarine_command_exits_total",
       "counter",
       {R"(tessarine_command_exits_total{kind="clean"} 12)",
        R"(tessarine_command_exits_total{kind="healthy"} 13)",
        R"(tessarine_command_exits_total{kind="crash"} 14)"}},
      {"tessarine_command_crashes_total", "counter", {"tessarine_command_crashes_total 15"}},
      {"tessarine_command_crash_streak", "gauge", {"tessarine_command_crash_streak 3"}},
      {"tessarine_distress", "gauge", {"tessarine_distress 1"}},
      {"tessarine_updates_total",
       "counter",
       {R"(tessarine_updates_total{outcome="installed"} 16)",
        R"(tessarine_updates_total{outcome="rolled_back"} 17)",
        R"(tessarine_updates_total{outcome="refused"} 18)",
        R"(tessarine_updates_total{outcome="failed"} 19)"}},
      {"tessarine_grace_windows_total",
       "counter",
       {R"(tessarine_grace_windows_total{verdict="passed"} 20)",
        R"(tessarine_grace_windows_total{verdict="failed"} 21)"}},
      {"tessarine_core_updates_total",
       "counter",
       {R"(tessarine_core_updates_total{outcome="installed"} 22)",
        R"(tessarine_core_updates_total{outcome="rolled_back"} 23)",
        R"(tessarine_core_updates_total{outcome="refused"} 24)",
        R"(tessarine_core_updates_total{outcome="failed"} 25)"}},
      {"tessarine_orphans_killed_total", "counter", {"tessarine_orphans_killed_total 26"}},
      {"tessarine_hung_restarts_total", "counter", {"tessarine_hung_restarts_total 27"}},
      {"tessarine_state_saved", "gauge", {"tessarine_state_saved 0"}},
      {"tessarine_state_save_failures_total",
       "counter",
       {"tessarine_state_save_failures_total 28"}},
      {"tessarine_log_lines_dropped_total", "counter", {"tessarine_log_lines_dropped_total 29"}},
  };
  const auto text = render_figures(distinct_figures());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto lines = lines_of(text);
  for (const auto& c : cases) {
    // HELP, then TYPE, then the samples, each family in one block.
    const auto help = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
      // The space after the name keeps a family from matching another whose name merely starts
      // with it.
      return line.starts_with("# HELP " + c.family + " ");
    });
    ASSERT_NE(help, lines.end()) << c.family;
    // Guards the read of the following line: a HELP at the very end of the text would otherwise be
    // read past.
    ASSERT_LT(help + 1, lines.end()) << c.family;
    EXPECT_EQ(*(help + 1), "# TYPE " + c.family + " " + c.type) << c.family;
    // Stays on the first line after TYPE for the whole loop below; it marks where the block's
    // samples begin and is not moved on.
    auto line = help + 2;
    for (const auto& sample : c.samples) {
      ASSERT_LT(line, lines.end()) << c.family;
      // The other values of a labelled family may come in any order: look within the block.
      const auto block_end =
          std::find_if(line, lines.end(), [](const std::string& l) { return l.starts_with("#"); });
      // The search ends at the next line starting with #, so a sample printed under another
      // family's header counts as missing. If a family has no samples at all, block_end equals
      // line and the search finds nothing.
      EXPECT_NE(std::find(help + 2, block_end, sample), block_end)
          << c.family << ": no line " << sample;
    }
    // The format allows one TYPE line for a family, so a block written twice fails here even if
    // its samples are right.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "# TYPE " + c.family + " " + c.type), 1)
        << c.family;
  }
  // Every line is a HELP, a TYPE or a sample of one of the families above.
  for (const auto& line : lines) {
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;
    // The whole line is compared, value included. A sample added to the renderer therefore fails
    // this test until the table has it too.
    const bool known = std::any_of(cases.begin(), cases.end(), [&](const Case& c) {
      return std::find(c.samples.begin(), c.samples.end(), line) != c.samples.end();
    });
    EXPECT_TRUE(known) << "unexpected line: " << line;
  }
}

TEST(RenderFigures, LabelValuesAreEscapedAsTheFormatRequires) {
  struct Case {
    std::string name;
    std::string version;
    std::string sample;
  };
  // In the raw strings \n is a backslash and the letter n, while the version given has a real line
  // feed. Left as it is, that line feed would break the sample in two. Each byte that is not UTF-8
  // becomes one U+FFFD, the bytes EF BF BD, so \xFF\xFE gives two of them.
  const std::vector<Case> cases = {
      {"plain", "1.0.0", R"(tessarine_command_info{version="1.0.0"} 1)"},
      {"empty (no PING yet)", "", R"(tessarine_command_info{version=""} 1)"},
      {"backslash", R"(a\b)", R"(tessarine_command_info{version="a\\b"} 1)"},
      {"double quote", R"(say "hi")", R"(tessarine_command_info{version="say \"hi\""} 1)"},
      {"line feed", "one\ntwo", R"(tessarine_command_info{version="one\ntwo"} 1)"},
      {"all three", "\\\"\n", R"(tessarine_command_info{version="\\\"\n"} 1)"},
      {"tab and UTF-8 kept", "v\t\xC3\xA9", "tessarine_command_info{version=\"v\t\xC3\xA9\"} 1"},
      {"bytes that are not UTF-8", "v\xFF\xFE",
       "tessarine_command_info{version=\"v\xEF\xBF\xBD\xEF\xBF\xBD\"} 1"},
  };
  for (const auto& c : cases) {
    Figures f;
    f.command_version = c.version;
    const auto lines = lines_of(render_figures(f));
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.sample), lines.end())
        << c.name << ": no line " << c.sample;
  }
}

// What Prometheus' own checker says of the file: it parses every line and lints the names (a
// gauge may not end in _count, a counter must end in _total), so a family named against the
// conventions fails here before a fleet's scrape or lint does.
TEST(RenderFigures, PromtoolCheckMetricsFindsNothing) {
  // Without the tool the test is skipped rather than failed, so a machine that lacks it can still
  // run the rest.
  if (!fs::exists(testing_support::PROMTOOL)) {
    GTEST_SKIP() << testing_support::PROMTOOL
                 << " is not installed (Debian's package prometheus; "
                    "scripts/install-deps.sh --test installs it)";
  }
  // The versions hold a backslash, quotes, a line feed, a byte that is not UTF-8 and a non-ASCII
  // letter, so the real parser judges the escaping and not only the expected texts above.
  Figures escaped = distinct_figures();
  escaped.command_version = "a\\b \"q\" \nend \xFF";
  escaped.core_version = "2.2.16+\xC3\xA9";
  const std::vector<std::pair<std::string, Figures>> cases = {
      {"all zero", Figures{}},
      {"every field different", distinct_figures()},
      {"versions that need escapes", escaped},
  };
  for (const auto& [name, figures] : cases) {
    const auto text = render_figures(figures);
    const auto verdict = testing_support::promtool_check_metrics(text);
    // Looked at before the exit status and the output, and a set error ends the test with its
    // text.
    ASSERT_EQ(verdict.error, "") << name;
    EXPECT_EQ(verdict.exit_status, 0) << name << ": promtool says:\n"
                                      << verdict.output << "of:\n"
                                      << text;
    EXPECT_EQ(verdict.output, "") << name << ": promtool says:\n" << verdict.output;
  }
  // The check itself: a finding of the lint is an exit status that is not 0, with its text.
  const auto lint = testing_support::promtool_check_metrics(
      "# HELP tessarine_x_count A gauge.\n# TYPE tessarine_x_count gauge\ntessarine_x_count 1\n");
  ASSERT_EQ(lint.error, "");
  EXPECT_NE(lint.exit_status, 0);
  EXPECT_NE(lint.output.find("_count"), std::string::npos) << lint.output;
}

TEST(ParseFigures, ReadsBackWhatWasRendered) {
  struct Case {
    std::string name;
    Figures figures;
  };
  // Holds no byte that is not UTF-8, unlike the versions given to promtool: such a byte is
  // rendered as U+FFFD, so what is read back could not equal the original.
  Figures escaped = distinct_figures();
  escaped.command_version = "a\\b \"q\" \nend";
  escaped.core_version = "x\"y";
  const std::vector<Case> cases = {
      {"all zero", Figures{}},
      {"every field different", distinct_figures()},
      {"escaped versions", escaped},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_figures(render_figures(c.figures));
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.figures) << c.name;
  }
}

TEST(ParseFigures, RefusesWhatIsNotOurFile) {
  const auto good = render_figures(distinct_figures());
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // Removes a family's samples, with or without labels, but leaves its HELP and TYPE lines, which
  // start with #. The two cases that use it thus show that the headers alone do not make a family
  // present.
  auto without = [&](const std::string& family) {
    std::string out;
    for (const auto& line : lines_of(good)) {
      if (!line.starts_with(family + " ") && !line.starts_with(family + "{")) out += line + "\n";
    }
    return out;
  };
  // The bad lines are appended to a complete text, so the refusal cannot come from a missing
  // family, and the parser may not stop reading once it has seen them all. The text ends with a
  // line feed, which puts each addition on a line of its own.
  const std::vector<Case> cases = {
      {"empty", "", "no tessarine_core_info"},
      {"a family missing", without("tessarine_epoch"), "no tessarine_epoch"},
      {"a labelled family missing", without("tessarine_updates_total"),
       "no tessarine_updates_total"},
      {"a value that is not a number", good + "tessarine_epoch seven\n", "is not a sample"},
      {"a negative value", good + "tessarine_epoch -1\n", "is not a sample"},
      {"an unknown escape",
       good + R"(tessarine_command_info{version="a\tb"} 1)"
              "\n",
       "is not a sample"},
      {"an unterminated label",
       good + R"(tessarine_command_info{version="a} 1)"
              "\n",
       "is not a sample"},
      {"a labelled family without its label", good + "tessarine_updates_total 3\n",
       "without its label outcome"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_figures(c.text);
    ASSERT_FALSE(parsed) << c.name;
    // Only a part of the message is compared, enough to show that the case was refused for its own
    // reason.
    EXPECT_NE(parsed.error().message().find(c.error), std::string::npos)
        << c.name << ": " << parsed.error().message();
  }
}

TEST(ParseFigures, SkipsCommentsAndFamiliesItDoesNotKnow) {
  // The foreign lines come first and include a labelled sample and an empty line. A name that is
  // not known is passed over, while a malformed line of a known family is refused, as the test
  // above shows.
  const auto text =
      "# a comment\nnode_time_seconds 5\nfoo{a=\"b\"} 1\n\n" + render_figures(distinct_figures());
  const auto parsed = parse_figures(text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, distinct_figures());
}

// ---- The file ----------------------------------------------------------------------------------

class TextfileTest : public ::testing::Test {
 protected:
  TempDir dir{"metrics"};
  // The name is written out instead of taken from FIGURES_FILE, so a change of that constant shows
  // up in these tests.
  fs::path file() const { return dir.path() / "tessarine-core.prom"; }

  // Uses lstat, so a symbolic link is reported as a link and not as the file it points to; the
  // S_ISREG checks depend on that. On failure the test is marked failed and a zeroed struct comes
  // back.
  struct stat stat_of(const fs::path& p) const {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  // What is left in the directory besides `keep`.
  std::vector<std::string> others(const std::vector<std::string>& keep) const {
    // The iterator lists names that start with a dot too, so a forgotten .tessarine-core.prom.tmp
    // is found.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const auto name = e.path().filename().string();
      if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
    }
    return out;
  }
};

TEST_F(TextfileTest, WritesTheWholeTextWithMode0644WhateverTheUmask) {
  TextfileWriter writer(dir.path());
  writer.start();
  ASSERT_TRUE(writer.kept());
  // With this mask a file created with 0644 would end up as 0600, since 0644 & ~077 is 0600, so
  // the writer has to set the mode explicitly. The mask belongs to the whole process and is put
  // back before the checks, which may end the test early.
  const auto old_mask = ::umask(077);
  writer.write("a 1\n");
  ::umask(old_mask);
  EXPECT_EQ(read_file(file()), "a 1\n");
  const auto st = stat_of(file());
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(others({"tessarine-core.prom"}), std::vector<std::string>{});
}

// A rename replaces the file: a reader that opened the old one keeps reading all of it, and a
// text that did not change is not written again.
TEST_F(TextfileTest, ReplacesByRenameAndOnlyWhenTheTextChanged) {
  TextfileWriter writer(dir.path());
  writer.start();
  writer.write("a 1\n");
  const auto first = stat_of(file());
  // Holds the first file open across the replacement. This also keeps its inode in use, so the new
  // file cannot be given the same number and the comparison of st_ino below is reliable.
  const int reader = ::open(file().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  writer.write("a 1\n");
  const auto same = stat_of(file());
  // An unchanged inode rules out a rename, and the unchanged time below speaks against a rewrite
  // in place.
  EXPECT_EQ(same.st_ino, first.st_ino) << "rewritten although nothing changed";
  EXPECT_EQ(same.st_mtim.tv_nsec, first.st_mtim.tv_nsec);

  writer.write("a 2\n");
  const auto changed = stat_of(file());
  EXPECT_NE(changed.st_ino, first.st_ino) << "not replaced by a rename";
  EXPECT_EQ(read_file(file()), "a 2\n");
  // Zeroed and longer than the 4 bytes expected, so the text is still terminated when it is turned
  // into a string.
  char buf[16] = {};
  EXPECT_EQ(::pread(reader, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf), "a 1\n");
  ::close(reader);
}

TEST_F(TextfileTest, NeverWritesThroughALink) {
  struct Case {
    std::string name;
    std::string link_name;  // a symbolic link by this name in the directory
  };
  const std::vector<Case> cases = {
      {"the target name", "tessarine-core.prom"},
      {"the temporary name", ".tessarine-core.prom.tmp"},
  };
  for (const auto& c : cases) {
    TempDir victim_dir{"victim"};
    const auto victim = victim_dir.path() / "victim";
    // Mode 0600 differs from the 0644 the writer sets, so a chmod that went through the link would
    // show as well as a write.
    write_file(victim, "precious\n", fs::perms(0600));
    // Clears what the previous case left. Removing a link does not touch its target, and removing
    // a name that does not exist is no error. For the first case both calls mean the same name.
    fs::remove(dir.path() / c.link_name);
    fs::remove(file());
    fs::create_symlink(victim, dir.path() / c.link_name);

    // Called directly, so neither the look at start nor the comparison with the last text can keep
    // the write from happening.
    const auto written = TextfileWriter::replace(dir.path(), FIGURES_FILE, "a 1\n");
    ASSERT_TRUE(written) << c.name << ": " << written.error().message();
    EXPECT_EQ(read_file(victim), "precious\n") << c.name;
    EXPECT_EQ(stat_of(victim).st_mode & 07777, 0600u) << c.name;
    // The name must now be a regular file: for the first case this means the link itself was
    // replaced, not followed.
    EXPECT_TRUE(S_ISREG(stat_of(file()).st_mode)) << c.name;
    EXPECT_EQ(read_file(file()), "a 1\n") << c.name;
  }
}

TEST_F(TextfileTest, ADirectoryThatIsALinkIsNotKept) {
  TempDir real{"real"};
  const auto link = dir.path() / "node-exporter";
  fs::create_symlink(real.path(), link);
  TextfileWriter writer(link);
  writer.start();
  EXPECT_FALSE(writer.kept());
  writer.write("a 1\n");
  // Looks into the link's target, where a write that followed the link would have left its file.
  EXPECT_TRUE(fs::is_empty(real.path()));
  // Even when asked directly, the link is not followed.
  EXPECT_FALSE(TextfileWriter::replace(link, FIGURES_FILE, "a 1\n"));
  EXPECT_TRUE(fs::is_empty(real.path()));
}

TEST_F(TextfileTest, AMissingDirectoryIsOneDebugLineAndNothingElse) {
  // Made before start() so that a line logged there is caught too.
  log::Capture capture;
  const auto missing = dir.path() / "node-exporter";
  TextfileWriter writer(missing);
  writer.start();
  EXPECT_FALSE(writer.kept());
  for (int i = 0; i < 3; ++i)
    writer.write("a " + std::to_string(i) + "\n");
  // Made later, it stays unused for this run: the look at start decides.
  fs::create_directory(missing);
  writer.write("a 9\n");
  EXPECT_TRUE(fs::is_empty(missing));
  const auto events = capture.events();
  // Covers start() and all four writes: the writes, including the one after the directory
  // appeared, must add no line of their own.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].message,
            "[CORE] No directory \"" + missing.string() + "\" — figures are not kept");
}

TEST_F(TextfileTest, AnEmptyDirectoryNameKeepsNothingAndSaysNothing) {
  log::Capture capture;
  // The braces matter: with parentheses, writer(fs::path()) would declare a function instead of an
  // object.
  TextfileWriter writer{fs::path()};
  writer.start();
  writer.write("a 1\n");
  EXPECT_FALSE(writer.kept());
  // No line of any level is expected, not even the Debug line that a missing directory gets.
  EXPECT_TRUE(capture.events().empty());
}

// A directory by the file's name makes every rename fail, as a broken disk would.
TEST_F(TextfileTest, AFailureStreakIsOneWarnAndTheNextChangeTriesAgain) {
  log::Capture capture;
  TextfileWriter writer(dir.path());
  writer.start();
  // A regular file cannot be renamed over a directory, so the temporary file can be written but
  // the last step fails.
  fs::create_directory(file());
  writer.write("a 1\n");
  writer.write("a 2\n");
  writer.write("a 2\n");
  // Three writes have failed by now, with two different texts; a changed text does not start a new
  // streak.
  EXPECT_EQ(capture.messages(log::Level::Warn).size(), 1u);
  EXPECT_EQ(others({"tessarine-core.prom"}), std::vector<std::string>{})
      << "a temporary file was left behind";

  fs::remove(file());
  writer.write("a 2\n");  // the same text: the failed write did not count as written
  EXPECT_EQ(read_file(file()), "a 2\n");
  // The count stays at one after the success, which ends the streak without a warning.
  EXPECT_EQ(capture.messages(log::Level::Warn).size(), 1u);

  fs::remove(file());
  fs::create_directory(file());
  // The text has to be new: "a 2" was written successfully, so giving it again would be skipped as
  // unchanged and the directory in the way would not be noticed.
  writer.write("a 3\n");
  const auto warns = capture.messages(log::Level::Warn);
  ASSERT_EQ(warns.size(), 2u) << "a new streak says so again";
  EXPECT_TRUE(
      warns[1].starts_with("[CORE] Failed to write figures to \"" + file().string() + "\": "))
      << warns[1];
  EXPECT_TRUE(warns[1].ends_with(" — not saying again until a write succeeds")) << warns[1];
  EXPECT_TRUE(capture.messages(log::Level::Error).empty());
}

// A temporary file left by a Core that died while writing does not stop the next one.
TEST_F(TextfileTest, ALeftoverTemporaryFileIsReplaced) {
  // Stands under the exact name the writer uses for its temporary file, so creating that file
  // exclusively would fail if the old one were not removed first.
  write_file(dir.path() / ".tessarine-core.prom.tmp", "half", fs::perms(0600));
  ASSERT_TRUE(TextfileWriter::replace(dir.path(), FIGURES_FILE, "a 1\n"));
  EXPECT_EQ(read_file(file()), "a 1\n");
  EXPECT_EQ(others({"tessarine-core.prom"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessarine
