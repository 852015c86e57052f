// The shared helpers: error values, the quoted path form, UTF-8 handling, JSON strings, the
// JSON readers' positions, descriptors, the running executable and child processes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fd.hpp"
#include "common/json_reader.hpp"
#include "common/json_text.hpp"
#include "common/quoted_path.hpp"
#include "common/result.hpp"
#include "common/self_exe.hpp"
#include "common/sha256.hpp"
#include "common/spawn.hpp"
#include "common/utf8.hpp"
#include "seccomp_filter.hpp"
#include "test_support.hpp"

namespace tessarine {
namespace {

TEST(ErrorValue, OsErrorTextAndCauseChain) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error(13).message(), "Permission denied (os error 13)");
  const auto e = os_error_cause("failed to back up current command binary", 18);
  EXPECT_EQ(e.message(), "failed to back up current command binary");
  EXPECT_EQ(e.causes(), std::vector<std::string>{"Invalid cross-device link (os error 18)"});
  const auto outer = e.wrap("failed to increment epoch");
  EXPECT_EQ(outer.message(), "failed to increment epoch");
  EXPECT_EQ(outer.causes(), (std::vector<std::string>{"failed to back up current command binary",
                                                      "Invalid cross-device link (os error 18)"}));
  EXPECT_EQ(outer.chain(),
            "failed to increment epoch: failed to back up current command binary: Invalid "
            "cross-device link (os error 18)");
  EXPECT_EQ(os_error(13).chain(), "Permission denied (os error 13)");
}

// Each backend gives the published digests, from the descriptor's offset on; the kernel's is
// tried only where the kernel has it.
class Sha256 : public ::testing::TestWithParam<HashBackend> {};

TEST_P(Sha256, DigestsTheRestOfTheDescriptor) {
  if (GetParam() == HashBackend::Kernel) {
    UniqueFd probe(::socket(AF_ALG, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!probe) GTEST_SKIP() << "this kernel has no AF_ALG: " << os_error_text(errno);
  }
  const testing_support::TempDir temp("sha256-test", "/tmp");
  const auto path = temp.path() / "data";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [content, digest] : cases) {
    std::ofstream(path, std::ios::binary) << "skip" << content;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::lseek(fd.get(), 4, SEEK_SET), 4);
    auto result = sha256_fd(fd.get(), GetParam());
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_EQ(*result, digest) << content.size() << " bytes";
  }
  UniqueFd dir(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto failed = sha256_fd(dir.get(), GetParam());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Is a directory (os error 21)");
}

INSTANTIATE_TEST_SUITE_P(Backends, Sha256,
                         ::testing::Values(HashBackend::Any, HashBackend::Kernel,
                                           HashBackend::Library));

// A host that refuses the kernel's hash (a seccomp filter or a security module makes the
// socket, its bind or its accept fail with EPERM or EACCES) gets the library's digest, as a
// kernel without the hash does; asked for the kernel's alone, the refusal is the error.
TEST(HashFallback, AKernelHashRefusedByTheHostFallsBackToTheLibrary) {
  struct Case {
    const char* name;
    int call;
    int err;
    bool after_socket;  // seen only where the kernel has AF_ALG
  };
  const std::vector<Case> cases = {
      {"socket EPERM", __NR_socket, EPERM, false},
      {"socket EACCES", __NR_socket, EACCES, false},
      {"bind EACCES", __NR_bind, EACCES, true},
      {"accept4 EPERM", __NR_accept4, EPERM, true},
  };
  const bool kernel_hash = UniqueFd(::socket(AF_ALG, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)).get() >= 0;
  const testing_support::TempDir temp("sha256-test", "/tmp");
  const auto path = temp.path() / "data";
  std::ofstream(path, std::ios::binary) << "skip"
                                        << "abc";
  for (const auto& c : cases) {
    if (c.after_socket && !kernel_hash) continue;
    const auto out = testing_support::in_private_mounts([&]() -> std::string {
      if (!testing_support::deny_syscalls({c.call}, c.err)) {
        return "no seccomp filter: " + os_error_text(errno);
      }
      std::string text;
      for (const auto backend : {HashBackend::Any, HashBackend::Kernel}) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || ::lseek(fd.get(), 4, SEEK_SET) != 4) return "cannot open the data";
        const auto digest = sha256_fd(fd.get(), backend);
        text += (digest ? *digest : digest.error().message()) + "\n";
      }
      return text;
    });
    EXPECT_EQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n" +
                       os_error_text(c.err) + "\n")
        << c.name;
  }
}

// libcrypto reads the configuration file OPENSSL_CONF names on its first use unless told not
// to. Each configuration here would change the digest or fail it if it were read; the library
// backend still gives the right digest. Each case runs in a child of its own, since the library
// initialises once per process.
TEST(HashFallback, TheLibraryReadsNoConfigurationFromTheEnvironment) {
  const testing_support::TempDir temp("sha256-conf", "/tmp");
  const auto data = temp.path() / "data";
  std::ofstream(data, std::ios::binary) << "abc";
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Only the null provider, which has no digests: the default provider is not loaded.
      {"only the null provider",
       "openssl_conf = init\n[init]\nproviders = providers\n[providers]\nnull = null\n"
       "[null]\nactivate = 1\n"},
      // A provider module that does not exist, with errors made fatal.
      {"a missing provider module",
       "config_diagnostics = 1\nopenssl_conf = init\n[init]\nproviders = providers\n"
       "[providers]\nevil = evil\n[evil]\nmodule = " +
           (temp.path() / "evil.so").native() + "\nactivate = 1\n"},
  };
  for (const auto& [name, config] : cases) {
    const auto conf = temp.path() / "openssl.cnf";
    std::ofstream(conf, std::ios::trunc) << config;
    const auto out = testing_support::in_private_mounts([&]() -> std::string {
      ::setenv("OPENSSL_CONF", conf.c_str(), 1);
      UniqueFd fd(::open(data.c_str(), O_RDONLY | O_CLOEXEC));
      const auto digest = sha256_fd(fd.get(), HashBackend::Library);
      return digest ? *digest : digest.error().message();
    });
    EXPECT_EQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") << name;
  }
}

TEST(QuotedPath, EscapesLikeTheLogMessagesShowThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/x/tessarine-command", R"("/opt/x/tessarine-command")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("t\tn\nr\rz\0", 8), R"("t\tn\nr\rz\0")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x86\x92", "\"caf\xc3\xa9 \xe2\x86\x92\""},  // non-ASCII as it is
      {"zw\xe2\x80\x8b", R"("zw\u{200b}")"},
      {"bad\xff\xfe", R"("bad\xFF\xFE")"},
      {"cut\xe2\x86", R"("cut\xE2\x86")"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(quoted_path(in), out) << out;
}

// The quoted form's escapes without its quotes, for foreign text on a terminal.
TEST(EscapedText, ControlsAndBadBytesEscapedTextKept) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[CORE] Command spawned: PID=7", "[CORE] Command spawned: PID=7"},
      {std::string("t\tn\nr\rz\0", 8), R"(t\tn\nr\rz\0)"},
      {"\x1b]0;owned\x07\x1b[2J", R"(\u{1b}]0;owned\u{7}\u{1b}[2J)"},  // a title, then a clear
      {"\x01\x1f", R"(\u{1}\u{1f})"},
      {"del\x7f", R"(del\u{7f})"},
      {"c1 \xc2\x80\xc2\x9b"
       "31m\xc2\x9f",
       R"(c1 \u{80}\u{9b}31m\u{9f})"},  // C1, CSI among them
      {"rtl\xe2\x80\xae"
       "cod.exe",
       R"(rtl\u{202e}cod.exe)"},
      {"bad\xff\xfe", R"(bad\xFF\xFE)"},
      {"cut\xe2\x86", R"(cut\xE2\x86)"},
      {"caf\xc3\xa9 \xe2\x86\x92 \xe2\x80\x94 \xe6\x97\xa5",
       "caf\xc3\xa9 \xe2\x86\x92 \xe2\x80\x94 \xe6\x97\xa5"},
      // No quotes to close: the quote and the backslash are kept, so text in the quoted form
      // already (the Core's paths) shows as it is.
      {R"(refused: "/opt/a\u{1b}b": it is "x\\y")", R"(refused: "/opt/a\u{1b}b": it is "x\\y")"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(escaped_text(in), out) << testing::PrintToString(in);
    EXPECT_EQ(escaped_text(out), out) << "escaped twice: " << out;
    // The same rules as the quoted form, but for the quote and the backslash.
    if (in.find_first_of("\"\\") == std::string::npos) {
      EXPECT_EQ(quoted_bytes(in), '"' + out + '"') << out;
    }
  }
}

TEST(Utf8, ValidityLossyAndTrimming) {
  EXPECT_TRUE(is_valid_utf8("plain \xe2\x80\x94 text"));
  for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x86"})
    EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(bad);
  // One replacement for the longest prefix that could have begun a sequence.
  EXPECT_EQ(to_utf8_lossy("a\xe2\x86z"), "a\xef\xbf\xbdz");
  EXPECT_EQ(to_utf8_lossy("a\xff\xfez"), "a\xef\xbf\xbd\xef\xbf\xbdz");
  EXPECT_EQ(trim_unicode(" \t\r\n\xc2\xa0x y\xe3\x80\x80\n"), "x y");
  EXPECT_EQ(trim_unicode("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not space
  EXPECT_EQ(trim_unicode("   "), "");
}

TEST(Utf8, WalksSequencesAndReplaceableRuns) {
  // Each step: "U+{code point}" for a sequence, "x{bytes}" for a run one U+FFFD replaces.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"a\xc3\xa9", {"U+61", "U+E9"}},
      {"\xf0\x9f\x98\x80", {"U+1F600"}},
      {"a\xe2\x86z", {"U+61", "xE286", "U+7A"}},
      {"\xff\xfe", {"xFF", "xFE"}},
      {"\xed\xa0\x80", {"xED", "xA0", "x80"}},  // a surrogate: no prefix could begin one
      {"\xf4\x8f", {"xF48F"}},
      {"\xf4\x90\x80\x80", {"xF4", "x90", "x80", "x80"}},  // beyond U+10FFFF
  };
  for (const auto& [in, expected] : cases) {
    std::vector<std::string> steps;
    for_each_utf8(
        in,
        [&](char32_t cp, std::string_view) {
          steps.push_back(fmt::format("U+{:X}", static_cast<std::uint32_t>(cp)));
        },
        [&](std::string_view bytes) {
          std::string step = "x";
          for (const char b : bytes)
            step += fmt::format("{:02X}", static_cast<unsigned char>(b));
          steps.push_back(step);
        });
    EXPECT_EQ(steps, expected) << testing::PrintToString(in);
  }
}

TEST(JsonText, EscapesExactlyAndStaysValid) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f\xe2\x80\x94", "\"\x7f\xe2\x80\x94\""},
      {"x\xff", "\"x\xef\xbf\xbd\""},
  };
  for (const auto& [in, out] : cases) {
    std::string s;
    append_json_string(s, in);
    EXPECT_EQ(s, out);
    EXPECT_FALSE(nlohmann::json::parse(s, nullptr, false).is_discarded()) << s;
  }
}

TEST(JsonReader, PlacesBytesByLineAndColumn) {
  struct Case {
    std::string text;
    std::size_t index;  // text.size(): just past the end
    std::size_t line;
    std::size_t column;
  };
  const std::vector<Case> cases = {
      {"abc", 0, 1, 1},       // columns count from 1
      {"abc", 2, 1, 3},       // the last byte
      {"ab\ncd", 2, 1, 3},    // a line feed is the last byte of its line
      {"ab\ncd", 3, 2, 1},    // the byte after it starts the next
      {"ab\n\ncd", 4, 3, 1},  // an empty line counts
      {"abc", 3, 1, 3},       // the end: just past the last byte
      {"ab\n", 3, 2, 0},      // the end after a line feed: column 0
      {"", 0, 1, 0},          // the end of nothing
  };
  for (const auto& c : cases) {
    const auto at =
        c.index < c.text.size() ? position_of_byte(c.text, c.index) : position_at_end(c.text);
    EXPECT_EQ(at.line, c.line) << testing::PrintToString(c.text) << " at " << c.index;
    EXPECT_EQ(at.column, c.column) << testing::PrintToString(c.text) << " at " << c.index;
  }
  EXPECT_EQ(positioned_error("expected value", {2, 5}).message(),
            "expected value at line 2 column 5");
}

// Records how many bytes the lexer had read when each value was handed over.
struct ConsumedRecorder {
  using json = nlohmann::json;
  const std::size_t& consumed;
  std::vector<std::size_t> at;

  bool record() {
    at.push_back(consumed);
    return true;
  }
  bool null() { return record(); }
  bool boolean(bool) { return record(); }
  bool number_integer(json::number_integer_t) { return record(); }
  bool number_unsigned(json::number_unsigned_t) { return record(); }
  bool number_float(json::number_float_t, const json::string_t&) { return record(); }
  bool string(json::string_t&) { return record(); }
  bool binary(json::binary_t&) { return record(); }
  bool start_object(std::size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

TEST(JsonReader, CountsTheBytesTheLexerRead) {
  std::size_t consumed = 0;
  ConsumedRecorder recorder{consumed, {}};
  const std::string text = R"([10,true,"x",null] )";
  ASSERT_TRUE(sax_parse_counting(text, consumed, recorder));
  // A number is only known to end at the byte after it; a literal or a string at its last byte.
  EXPECT_EQ(recorder.at, (std::vector<std::size_t>{4, 8, 12, 17}));
  EXPECT_EQ(consumed, text.size());
}

TEST(JsonReader, WordsTheParserContexts) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", "expected value"},
      {"{1}", "key must be a string"},
      {R"({"a" 1})", "expected `:`"},
      {R"({"a":1 2})", "expected `,` or `}`"},
      {"[1 2]", "expected `,` or `]`"},
      {"[-]", "expected value"},  // the lexer's fault names a context too
  };
  for (const auto& [text, expected] : cases) {
    std::string what;
    try {
      [[maybe_unused]] const auto parsed = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
      what = e.what();
    }
    ASSERT_FALSE(what.empty()) << text;
    const auto wording = describe_parse_context(what);
    EXPECT_EQ(wording ? std::optional<std::string>(*wording) : std::nullopt, expected) << what;
  }
  EXPECT_EQ(describe_parse_context("number overflow parsing '1e999'"), std::nullopt);
}

TEST(Descriptors, WholeWritesReadsAndTheirOsErrors) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  ASSERT_TRUE(write_all(write_end.get(), "first line\n").ok());
  ASSERT_TRUE(write_end.close().ok());
  EXPECT_FALSE(write_end);

  char buf[4];
  std::string got;
  std::vector<std::size_t> counts;
  for (;;) {
    const auto n = read_some(read_end.get(), buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    counts.push_back(*n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "first line\n");
  EXPECT_EQ(counts, (std::vector<std::size_t>{4, 4, 3, 0}));

  // A descriptor that is not open: the OS error, with its number kept.
  const int closed = read_end.release();
  ASSERT_EQ(::close(closed), 0);
  const auto read_failure = read_some(closed, buf, sizeof buf);
  ASSERT_FALSE(read_failure.ok());
  EXPECT_EQ(read_failure.error().message(), "Bad file descriptor (os error 9)");
  EXPECT_EQ(read_failure.error().os_errno(), EBADF);
  const auto write_failure = write_all(closed, "x");
  ASSERT_FALSE(write_failure.ok());
  EXPECT_EQ(write_failure.error().message(), "Bad file descriptor (os error 9)");
}

// A whole small file up to its limit, in pieces larger than one read; one byte more is refused,
// and a descriptor that cannot be read gives its OS error.
TEST(Descriptors, BoundedReadsStopPastTheLimit) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t limit;
    std::string result;  // "ok" or the error
  };
  const Case cases[] = {
      {"empty", 0, 0, "ok"},
      {"exactly the limit, over two reads", 6000, 6000, "ok"},
      {"one byte over", 6001, 6000, "larger than 6000 bytes"},
      {"far over", 70000, 65536, "larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const std::string content(c.size, 'x');
    ASSERT_TRUE(write_all(::fileno(file), content).ok()) << c.name;
    ASSERT_EQ(::lseek(::fileno(file), 0, SEEK_SET), 0) << c.name;
    const auto read = read_bounded(::fileno(file), c.limit);
    EXPECT_EQ(read ? "ok" : read.error().message(), c.result) << c.name;
    if (read) {
      EXPECT_EQ(*read, content) << c.name;
    }
    std::fclose(file);
  }
  const UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto failure = read_bounded(dir.get(), 10);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().message(), "Is a directory (os error 21)");
}

TEST(SelfExecutable, NamesThisTestProgram) {
  const auto exe = self_executable();
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  EXPECT_TRUE(exe->is_absolute()) << exe->native();
  EXPECT_EQ(exe->filename(), "common_test");
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe)) << exe->native();
}

TEST(Spawn, CapturesOutputAndReportsFailures) {
  auto run = run_capture("/bin/sh", {"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->out, "out\n");
  EXPECT_TRUE(WIFEXITED(run->status));
  EXPECT_EQ(WEXITSTATUS(run->status), 3);

  // SIGPIPE and SIGIO are back to their default in the child although the parent ignores them.
  auto previous_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto previous_io = ::signal(SIGIO, SIG_IGN);
  auto ignored = run_capture("/usr/bin/grep", {"grep", "SigIgn", "/proc/self/status"});
  ::signal(SIGPIPE, previous_pipe);
  ::signal(SIGIO, previous_io);
  ASSERT_TRUE(ignored.ok());
  const auto mask = std::stoull(ignored->out.substr(ignored->out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << ignored->out;
  EXPECT_EQ(mask & (1ull << (SIGIO - 1)), 0u) << ignored->out;

  auto missing = run_capture("/no-such-program-anywhere", {"no-such-program-anywhere"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  SpawnOptions group;
  group.new_process_group = true;
  auto spawned = spawn_process("/bin/sh", {"sh", "-c", "[ $(ps -o pgid= $$) -eq $$ ]"}, group);
  ASSERT_TRUE(spawned.ok());
  auto status = wait_child(spawned->pid);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "the child leads its own process group";
}

TEST(Spawn, CaptureRunsWithTheGivenEnvironmentOnly) {
  const std::vector<std::string> env = {"PATH=/nowhere", "LC_ALL=C"};
  ::setenv("TESSARINE_CAPTURE_PROBE", "leaked", 1);
  CaptureOptions options;
  options.environment = &env;
  auto run = run_capture("/usr/bin/env", {"env"}, options);
  ::unsetenv("TESSARINE_CAPTURE_PROBE");
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->out, "PATH=/nowhere\nLC_ALL=C\n");
  EXPECT_FALSE(run->timed_out);
}

// Whether `pid` has ended (gone, or a zombie nobody has reaped yet).
bool ended(pid_t pid) {
  const auto stat = testing_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  return stat.empty() || stat.find(") Z ") != std::string::npos;
}

TEST(Spawn, CaptureKillsAChildAndItsGroupAtTheTimeLimit) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::string script;
    bool times_out;
  };
  // Each prints the PID of a helper it started in its group first.
  const std::vector<Case> cases = {
      {"silent after its first line", "sleep 30 & echo $!; wait", true},
      {"closed its output, still running", "sleep 30 & echo $!; exec >&-; wait", true},
      {"done in time", "sleep 0 & echo $!; wait; echo done", false},
  };
  for (const auto& c : cases) {
    CaptureOptions options;
    options.time_limit = 300ms;
    const auto begin = std::chrono::steady_clock::now();
    auto run = run_capture("/bin/sh", {"sh", "-c", c.script}, options);
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(run.ok()) << c.name << ": " << run.error().message();
    EXPECT_EQ(run->timed_out, c.times_out) << c.name;
    const pid_t helper = std::atoi(run->out.c_str());
    ASSERT_GT(helper, 0) << c.name << ": " << run->out;
    if (c.times_out) {
      EXPECT_TRUE(WIFSIGNALED(run->status) && WTERMSIG(run->status) == SIGKILL)
          << c.name << ": status " << run->status;
      EXPECT_GE(took, 300ms) << c.name;
      EXPECT_LT(took, 10s) << c.name;
      EXPECT_TRUE(testing_support::wait_until([&] { return ended(helper); }, 5s))
          << c.name << ": the helper in the child's group outlived the limit";
    } else {
      EXPECT_TRUE(WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0) << c.name;
      EXPECT_NE(run->out.find("done\n"), std::string::npos) << c.name;
    }
  }
}

TEST(Spawn, ChildStartsWithAnEmptyMaskAndAPidfdAndExecFailuresAreReported) {
  // A signal blocked by the parent is not blocked in the child.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &term, &previous);
  auto blocked = run_capture("/usr/bin/grep", {"grep", "SigBlk", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(blocked.ok());
  EXPECT_EQ(std::stoull(blocked->out.substr(blocked->out.find(':') + 1), nullptr, 16), 0u)
      << blocked->out;

  // The pidfd is the child's: it becomes readable when the child ends.
  auto spawned = spawn_process("/bin/sh", {"sh", "-c", "exit 4"}, SpawnOptions{});
  ASSERT_TRUE(spawned.ok());
  pollfd p{spawned->pidfd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  auto status = wait_child(spawned->pid);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(WEXITSTATUS(*status), 4);

  // An exec that fails is the spawn's error, and the child is reaped.
  const auto dir = std::filesystem::temp_directory_path();
  auto not_executable = spawn_process(dir.native(), {"x"}, SpawnOptions{});
  ASSERT_FALSE(not_executable.ok());
  EXPECT_EQ(not_executable.error().message(), "Permission denied (os error 13)");
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace tessarine
