// The real binary with a log directory it cannot write: in svc and debug the Core supervises on
// with the text copy alone, one ERROR says why, and a link at the directory's name is never
// followed. A log directory that fills up while the Core runs loses lines; once space returns,
// the day file says how many it missed and goes on with whole lines.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"

namespace {

using namespace e2e;

const std::string READ_ONLY = "Read-only file system (os error 30)";
const std::string PING = R"({"type":"PING"})";
const std::string PONG = R"({"type":"PONG"})";

std::string cannot_be_written(const std::string& error) {
  return "[CORE] Log directory /var/log/tessarine cannot be written: " + error +
         " \u2014 logging to standard error only";
}

// The lines of the text copy in `text` (colourless): whatever else shares the stream is left out.
std::vector<std::string> text_copy_lines(const std::string& text) {
  static const std::regex shape(
      R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{15}Z +[A-Z]+ tessarine_core(::[a-z:]+)?: .*$)");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (std::regex_match(line, shape)) lines.push_back(line);
  return lines;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

// Fills the file system of `dir` to the last byte with one file, "filler", whose removal frees
// it all again.
testing::AssertionResult fill(const fs::path& dir) {
  const auto path = dir / "filler";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return testing::AssertionFailure() << "open " << path << ": " << errno;
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, "f", 1) == 1) {
  }
  const int err = errno;
  ::close(fd);
  if (err != ENOSPC) return testing::AssertionFailure() << "filling stopped with errno " << err;
  return testing::AssertionSuccess();
}

// Whatever keeps the directory from being written, the Command runs, the control socket
// answers, the text copy (standard error in svc, standard output in debug) has the one ERROR,
// and the Core stops in order. Nothing is written through a link at the name, nor anywhere else.
TEST(UnwritableLogDirectory, SupervisionGoesOnWithTheTextCopyAlone) {
  const fs::path elsewhere = "/run/e2e/elsewhere";
  struct Case {
    const char* name;
    const char* mode;
    std::function<void()> spoil;
    std::string error;
  };
  const auto link = [&] {
    // A bare /var/log, where the name can be a link.
    ASSERT_EQ(mount_tmpfs("/var/log"), "");
    fs::create_directories(elsewhere);
    fs::create_symlink(elsewhere, LOG_DIR);
  };
  const std::vector<Case> cases = {
      {"read-only in svc", "svc", [] { ASSERT_TRUE(remount_readonly(LOG_DIR)); }, READ_ONLY},
      {"read-only in debug", "debug", [] { ASSERT_TRUE(remount_readonly(LOG_DIR)); }, READ_ONLY},
      {"a link in svc", "svc", link, "it is a symbolic link (not followed)"},
      {"a link in debug", "debug", link, "it is a symbolic link (not followed)"},
      {"missing and not creatable in svc", "svc",
       [] {
         ASSERT_EQ(mount_tmpfs("/var/log"), "");
         ASSERT_TRUE(remount_readonly("/var/log"));
       },
       READ_ONLY},
  };
  for (const auto& c : cases) {
    in_namespace([&] {
      auto inst = install();
      c.spoil();
      if (testing::Test::HasFatalFailure()) return;
      Core core;
      ASSERT_TRUE(core.start({"-m", c.mode}, {"NO_COLOR=1"}));
      EXPECT_TRUE(wait_until([&] { return inst.starts().size() == 1; }))
          << c.name << ": " << core.err();
      EXPECT_TRUE(wait_until([] { return request(PING) == PONG; })) << c.name;
      const bool debug = std::string(c.mode) == "debug";
      EXPECT_TRUE(core.wait_for_output(cannot_be_written(c.error))) << c.name;
      ASSERT_TRUE(core.signal(SIGTERM));
      const auto status = core.wait_exit();
      ASSERT_TRUE(status.has_value()) << c.name;
      EXPECT_EQ(exit_code(*status), 0) << c.name << ": " << describe_status(*status);

      const auto text = debug ? core.out() : core.err();
      EXPECT_EQ(occurrences(text, cannot_be_written(c.error)), 1u) << c.name << ": " << text;
      EXPECT_NE(text.find("[CORE] SIGTERM received"), std::string::npos) << c.name << ": " << text;
      if (fs::is_symlink(LOG_DIR)) {
        EXPECT_EQ(fs::read_symlink(LOG_DIR), elsewhere) << c.name;
        EXPECT_TRUE(fs::is_empty(elsewhere)) << c.name << ": something was made through the link";
      } else if (fs::exists(LOG_DIR)) {
        EXPECT_TRUE(fs::is_empty(LOG_DIR)) << c.name;
      }
    });
  }
}

// The log directory a tiny tmpfs, filled to the last byte while the Core runs; requests at
// debug level bring lines. Once the filler is gone, the next line written is preceded by the
// WARN with the count of every line the text copy has and the file does not, the line cut
// short included; everything after the WARN is whole.
TEST(FullLogDirectory, LostLinesAreCountedAndTheFileGoesOnWithWholeLines) {
  in_namespace([] {
    auto inst = install();
    ASSERT_EQ(mount_tmpfs(LOG_DIR, "size=16k,mode=0755"), "");
    const fs::path figures = "/var/lib/prometheus/node-exporter";
    fs::create_directories(figures);
    // tessarine_log_lines_dropped_total as the figures file has it (-1: none there).
    const auto dropped_figure = [&]() -> long long {
      const auto text = read_file(figures / "tessarine-core.prom").value_or("");
      const std::string name = "\ntessarine_log_lines_dropped_total ";
      const auto at = text.find(name);
      return at == std::string::npos ? -1 : std::stoll(text.substr(at + name.size()));
    };
    Core core;
    ASSERT_TRUE(core.start({"-m", "svc"}, {"NO_COLOR=1", "TESSARINE_LOG=debug"}));
    ASSERT_TRUE(wait_until([&] { return inst.starts().size() == 1; })) << core.err();
    ASSERT_TRUE(wait_for_log("[CORE] IPC server listening at"));
    ASSERT_TRUE(fill(LOG_DIR));

    // Each request logs a connection and a disconnection: past the room left in the day file's
    // last page the lines are lost, and the text copy runs ahead of the file for good.
    const auto lines_in_file = [] { return log_messages().size(); };
    ASSERT_TRUE(wait_until(
        [&] {
          request(PING);
          return text_copy_lines(core.err()).size() >= lines_in_file() + 10;
        },
        60s))
        << "no lines were lost";
    EXPECT_EQ(request(PING), PONG) << "the Core answers with its log directory full";
    // The first lost line reaches the figures at once: nothing else changed for them.
    EXPECT_TRUE(wait_until([&] { return dropped_figure() > 0; })) << dropped_figure();

    fs::remove(LOG_DIR / "filler");
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(request(PING), PONG);
    EXPECT_TRUE(wait_for_log("log line(s) could not be written"));
    ASSERT_TRUE(core.signal(SIGTERM));
    ASSERT_TRUE(core.wait_exit().has_value());

    const std::regex told(
        R"(\[CORE\] ([0-9]+) log line\(s\) could not be written: No space left on device \(os error 28\))");
    const auto lines = log_lines();
    std::vector<std::size_t> warns;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto json = nlohmann::json::parse(lines[i], nullptr, false);
      if (!json.is_discarded() && std::regex_match(json["fields"].value("message", ""), told))
        warns.push_back(i);
    }
    ASSERT_EQ(warns.size(), 1u) << testing::PrintToString(lines);
    const auto at = warns[0];
    const auto warn = nlohmann::json::parse(lines[at]);
    EXPECT_EQ(warn["level"], "WARN");
    EXPECT_EQ(warn["target"], "tessarine_core");

    // Before the WARN only the line cut short may fail to parse, and only right before it;
    // after it every line is whole, and some came.
    std::size_t unparsed = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!nlohmann::json::parse(lines[i], nullptr, false).is_discarded()) continue;
      ++unparsed;
      EXPECT_EQ(i + 1, at) << "a line that does not parse: " << lines[i];
    }
    EXPECT_LE(unparsed, 1u);
    EXPECT_GT(lines.size(), at + 1) << "no line after the WARN";

    std::smatch count;
    const auto message = warn["fields"]["message"].get<std::string>();
    ASSERT_TRUE(std::regex_match(message, count, told));
    const auto text = text_copy_lines(core.err());
    const auto whole = lines.size() - unparsed - 1;  // the WARN is the file's alone
    EXPECT_EQ(std::stoul(count[1].str()), text.size() - whole) << message;
    EXPECT_EQ(dropped_figure(), static_cast<long long>(std::stoul(count[1].str())));
    EXPECT_EQ(core.err().find("could not be written"), std::string::npos)
        << "the WARN is for the day file only";
  });
}

}  // namespace
