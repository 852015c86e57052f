// The advice after a refusal is pasted into a root shell: whatever the file is called, the line
// runs install on that file and nothing else. And the PATH of the running Core, by which the
// client judges an interpreter's `env NAME`, is read from the Core's own environment.
#include "update.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessarine::ctl {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view HINT = "stage a copy as root: ";

// The words a POSIX shell makes of `command` (run through /bin/sh, as when pasted), with
// `command` given to `set --` so that nothing in it is run as a command.
std::vector<std::string> shell_words(const std::string& command) {
  const std::string script = "set -- " + command + "\nprintf '%s\\0' \"$@\"";
  std::vector<std::string> words;
  FILE* out = ::popen(script.c_str(), "r");
  if (out == nullptr) return words;
  std::string text;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0)
    text.append(buf, n);
  ::pclose(out);
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    words.push_back(text.substr(start, end - start));
  return words;
}

TEST(StagingHint, IsSafeToPasteWhateverTheFileIsCalled) {
  const fs::path marker = fs::temp_directory_path() / ("update_test." + std::to_string(::getpid()));
  fs::remove(marker);
  const std::string touch = "touch " + marker.native();
  struct Case {
    std::string given;
    std::string dir;
    std::string expected;  // the hint, after "stage a copy as root: "
    std::string file;      // the name install is given
  };
  const Case cases[] = {
      {"/tmp/x", "/opt/tessarine", "install -o root -m 0755 /tmp/x /opt/tessarine/", "/tmp/x"},
      {"cmd;" + touch + ";#", "/opt/tessarine",
       "install -o root -m 0755 'cmd;" + touch + ";#' /opt/tessarine/", "cmd;" + touch + ";#"},
      {"$(" + touch + ")", "/opt/tessarine",
       "install -o root -m 0755 '$(" + touch + ")' /opt/tessarine/", "$(" + touch + ")"},
      {"`" + touch + "`", "/opt/tessarine",
       "install -o root -m 0755 '`" + touch + "`' /opt/tessarine/", "`" + touch + "`"},
      {"-Dfoo", "/opt/tessarine", "install -o root -m 0755 ./-Dfoo /opt/tessarine/", "./-Dfoo"},
      {"--help me", "/opt/tessarine", "install -o root -m 0755 './--help me' /opt/tessarine/",
       "./--help me"},
      {"my command v2", "/opt/tessarine", "install -o root -m 0755 'my command v2' /opt/tessarine/",
       "my command v2"},
      {"it's", "/opt/tessarine", "install -o root -m 0755 'it'\\''s' /opt/tessarine/", "it's"},
      {"'; " + touch + "; '", "/opt/tessarine",
       "install -o root -m 0755 ''\\''; " + touch + "; '\\''' /opt/tessarine/",
       "'; " + touch + "; '"},
      {"x*?[a] ~/y \"$HOME\" &|<>", "/opt/my dir",
       "install -o root -m 0755 'x*?[a] ~/y \"$HOME\" &|<>' '/opt/my dir/'",
       "x*?[a] ~/y \"$HOME\" &|<>"},
      {"=ls", "/opt/tessarine", "install -o root -m 0755 '=ls' /opt/tessarine/", "=ls"},
      {"grüße", "/opt/tessarine", "install -o root -m 0755 'grüße' /opt/tessarine/", "grüße"},
  };
  for (const auto& c : cases) {
    const auto hint = staging_hint(c.given, c.dir);
    ASSERT_TRUE(hint) << c.given;
    EXPECT_EQ(*hint, std::string(HINT) + c.expected) << c.given;
    ASSERT_TRUE(hint->starts_with(HINT)) << *hint;
    const auto words = shell_words(hint->substr(HINT.size()));
    EXPECT_EQ(words, (std::vector<std::string>{"install", "-o", "root", "-m", "0755", c.file,
                                               c.dir + "/"}))
        << c.given;
    EXPECT_FALSE(fs::exists(marker)) << c.given << ": the shell ran a part of the name";
    fs::remove(marker);
  }

  // Names a terminal would not show as they are cannot be pasted back: no line then.
  for (const std::string given : {"a\nb", "a\tb", "a\x1b[2Jb", "\xff", "a\\b"}) {
    EXPECT_EQ(staging_hint(given, "/opt/tessarine"), std::nullopt) << given;
    EXPECT_EQ(staging_hint("/tmp/x", "/opt/" + given), std::nullopt) << given;
  }
  EXPECT_EQ(shell_word(""), "''");
}

std::string read_proc(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A process started with a PATH of its own, twice: the first one counts, as for getenv.
TEST(EnvironmentPath, IsThePathTheProcessWasStartedWith) {
  const auto started_with = [](std::vector<std::string> env) {
    std::vector<char*> envp;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    char sleep_name[] = "sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_name, seconds, nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, envp.data()), 0);
    // posix_spawn returns once the child has left the parent's memory, a moment before the exec
    // has laid out the new arguments and environment: their /proc files are empty until then.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_proc(pid, "cmdline").empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto path = environment_path(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return path;
  };
  auto two = started_with({"A=1", "PATH=/opt/x:/usr/bin", "XPATH=/no", "PATH=/later"});
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(*two, "/opt/x:/usr/bin");
  auto none = started_with({"A=1", "MYPATH=/no"});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, std::nullopt);

  const char* own = std::getenv("PATH");
  auto self = environment_path(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, own ? std::optional<std::string>(own) : std::nullopt);
  EXPECT_FALSE(environment_path(0x7ffffff0));
}

}  // namespace
}  // namespace tessarine::ctl
