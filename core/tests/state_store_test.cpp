// The state file: its exact layout, the strict reader, the fallbacks of load and the failures
// of save on real file systems (read-only and full tmpfs mounts in a private mount namespace).
#include "state/state_store.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "test_support.hpp"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using log::Level;
using testing_support::describe;
using testing_support::in_private_mounts;
using testing_support::mount_tmpfs;
using testing_support::read_file;
using testing_support::write_file;

// Gives each test its own temporary directory and a state path inside it. The members are
// initialised in the order they are declared and each is built from the one before, so that order
// must stay.
class StateStoreTest : public ::testing::Test {
 protected:
  testing_support::TempDir temp_{"state_store_test"};
  const fs::path dir_ = temp_.path();
  // The "lib" directory is deliberately not created here, so a test that writes the file by hand
  // must make it first, while save is expected to create it.
  const fs::path path_ = dir_ / "lib" / "core-state.json";
};

// The bytes are compared exactly, including the two-space indent and the missing newline at the
// end. Besides the renderer, tests that read a saved file back from disk compare with this text.
constexpr std::string_view DEFAULT_FILE =
    "{\n"
    "  \"epoch\": 0,\n"
    "  \"command_pid\": 0,\n"
    "  \"last_spawn_ts\": 0,\n"
    "  \"crash_count\": 0,\n"
    "  \"distress\": false,\n"
    "  \"command_version\": \"\"\n"
    "}";

TEST(RenderState, DefaultsGiveTheEightLineLayout) {
  EXPECT_EQ(render_state(PersistedState{}), DEFAULT_FILE);
}

TEST(RenderState, FullRecordWithEscapesKeepsKeyOrderAndNoFinalNewline) {
  // The numbers are the largest that 64 and 32 bits hold. The version mixes what needs escaping
  // (quote, backslash, newline, tab, a control byte) with what does not: the byte 0x7f and a
  // two-byte UTF-8 letter.
  PersistedState state{std::numeric_limits<std::uint64_t>::max(),
                       4294967295u,
                       1700000000,
                       3,
                       true,
                       "v\"1\\2\n\t\x01\x7f\xc3\xa9"};
  EXPECT_EQ(render_state(state),
            "{\n"
            "  \"epoch\": 18446744073709551615,\n"
            "  \"command_pid\": 4294967295,\n"
            "  \"last_spawn_ts\": 1700000000,\n"
            "  \"crash_count\": 3,\n"
            "  \"distress\": true,\n"
            "  \"command_version\": \"v\\\"1\\\\2\\n\\t\\u0001\x7f\xc3\xa9\"\n"
            "}");
  // The strict reader must accept the writer's own output, so the two are checked against each
  // other at the extreme values.
  auto back = parse_state(render_state(state));
  ASSERT_TRUE(back) << describe(back.error());
  EXPECT_EQ(*back, state);
}

TEST(ParseState, AcceptsValidRecords) {
  struct Case {
    const char* name;
    std::string_view text;
    PersistedState expected;
  };
  const Case cases[] = {
      {"only epoch", R"({"epoch": 7})", {7, 0, 0, 0, false, ""}},
      {"all keys, other order, compact",
       R"({"command_version":"v1","distress":true,"crash_count":3,"last_spawn_ts":1700000000,)"
       R"("command_pid":42,"epoch":9})",
       {9, 42, 1700000000, 3, true, "v1"}},
      {"unknown keys skipped with any value",
       R"({"extra": [{"epoch": "x", "deep": [1, {"a": null}]}], "epoch": 5,)"
       R"( "other": {"crash_count": [true]}, "n": -1.5, "s": "t"})",
       {5, 0, 0, 0, false, ""}},
      {"widths at their limits",
       R"({"epoch": 18446744073709551615, "command_pid": 4294967295, "crash_count": 4294967295,)"
       R"( "last_spawn_ts": 18446744073709551615})",
       {std::numeric_limits<std::uint64_t>::max(), 4294967295u,
        std::numeric_limits<std::uint64_t>::max(), 4294967295u, false, ""}},
      {"surrounding whitespace", " \t\r\n{\"crash_count\":\n2}\n \r\t", {0, 0, 0, 2, false, ""}},
      {"escaped version",
       R"({"command_version": "a\"b\\c\n\u00e9"})",
       {0, 0, 0, 0, false, "a\"b\\c\n\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_state(c.text);
    // The assertion must come before the dereference below, since a failed parse holds an error
    // and no state.
    ASSERT_TRUE(parsed) << c.name << ": " << describe(parsed.error());
    EXPECT_EQ(*parsed, c.expected) << c.name;
  }
}

TEST(ParseState, RefusesWithDescriptionAndPosition) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Lines and columns count from 1, and the column is where reading stopped. In {"epoch": "x"} the
  // closing quote of "x" is character 13, hence column 13; for a wrong opening brace or bracket it
  // is that character itself. Empty input reports column 0. Nothing is converted: "3" is not a
  // number and 1 is not a boolean. 4294967296 and 18446744073709551616 are each one too large for
  // their field, and 1e400 is refused even under an unknown key.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"hello", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"epoch\": 1,\n  \"epoch\": 2}", "duplicate field `epoch` at line 2 column 9"},
      {R"({"epoch": "x"})", "invalid type: string \"x\", expected u64 at line 1 column 13"},
      {R"({"crash_count": "3"})", "invalid type: string \"3\", expected u32 at line 1 column 19"},
      {R"({"epoch": 1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 13"},
      {R"({"distress": null})", "invalid type: null, expected a boolean at line 1 column 17"},
      {R"({"distress": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 14"},
      {R"({"command_version": true})",
       "invalid type: boolean `true`, expected a string at line 1 column 24"},
      {R"({"epoch": {}})", "invalid type: map, expected u64 at line 1 column 11"},
      {R"({"command_pid": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {R"({"crash_count": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
      {R"({"epoch": 18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 30"},
      {R"({"x": 1e400})", "number out of range at line 1 column 11"},
      {R"({"epoch": 1} x)", "trailing characters at line 1 column 14"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"[1]", "invalid type: sequence, expected struct PersistedState at line 1 column 1"},
      {"5", "invalid type: integer `5`, expected struct PersistedState at line 1 column 1"},
      {"{\"epoch\": 1", "EOF while parsing an object at line 1 column 11"},
      {"{\"a\":\"abc", "EOF while parsing a string at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_state(c.text);
    ASSERT_FALSE(parsed) << c.text;
    // The full text is compared because load puts it into its warning, where the fallback test
    // below expects it word for word.
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
}

TEST_F(StateStoreTest, MissingDirectoryGivesDefaultsAndFirstSaveCreatesIt) {
  // The capture must exist before load runs, or the messages of load would be missed.
  log::Capture capture;
  auto store = StateStore::load(path_);
  EXPECT_EQ(store.state(), PersistedState{});
  EXPECT_EQ(store.path(), path_);
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"[CORE] State file not found, starting fresh",
                                      "[CORE] State loaded: epoch=0 crashes=0"}));
  // A missing file is the normal first start, so it is logged at debug level and not as a warning.
  EXPECT_TRUE(
      capture.has(Level::Debug, log::target::state, "[CORE] State file not found, starting fresh"));
  // Loading creates nothing, not even the directory; that is left to the first save.
  EXPECT_FALSE(fs::exists(path_.parent_path()));

  ASSERT_TRUE(store.save());
  EXPECT_EQ(read_file(path_), DEFAULT_FILE);
  // The save goes through this neighbouring name, and nothing may remain there after it succeeds.
  EXPECT_FALSE(fs::exists(dir_ / "lib" / "core-state.json.tmp"));
  EXPECT_EQ(capture.messages().size(), 2u) << "save logs nothing";
}

TEST_F(StateStoreTest, SaveAndLoadRoundTripWithoutWarnings) {
  auto store = StateStore::load(path_);
  // state() gives access to the store's own record. The change reaches the disk only with the save
  // that follows.
  store.state() = {12, 4321, 1700000001, 2, true, "say \"hi\"\nbye"};
  ASSERT_TRUE(store.save());
  // The capture starts only now, so the messages of the first load are not mixed with those of the
  // second.
  log::Capture capture;
  auto again = StateStore::load(path_);
  EXPECT_EQ(again.state(), store.state());
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"[CORE] State loaded: epoch=12 crashes=2"});
  EXPECT_TRUE(
      capture.has(Level::Debug, log::target::state, "[CORE] State loaded: epoch=12 crashes=2"));
  // The newline must be stored as an escape; the raw string here contains a backslash and an n,
  // not a line break.
  EXPECT_NE(read_file(path_).find(R"("command_version": "say \"hi\"\nbye")"), std::string::npos);
}

TEST_F(StateStoreTest, UnusableFileFallsBackToDefaultsWithoutRewritingIt) {
  struct Case {
    const char* name;
    // Puts the unusable thing at the given path. Its parent directory has just been emptied and
    // made anew, so no row sees what an earlier one left.
    std::function<void(const fs::path&)> make;
    std::string warning;
  };
  // One bad field discards the whole record: the row with a valid epoch of 3 still ends with epoch
  // 0. The last row holds 12 bytes of JSON and 65525 spaces, 65537 in all, so it is refused for
  // its size although its content would parse. The device row needs the right to create device
  // nodes.
  const Case cases[] = {
      {"empty file", [](const fs::path& p) { write_file(p, ""); },
       "[CORE] State parse error (using defaults): EOF while parsing a value at line 1 column 0"},
      {"one bad field",
       [](const fs::path& p) { write_file(p, R"({"epoch": 3, "command_pid": -1})"); },
       "[CORE] State parse error (using defaults): invalid value: integer `-1`, expected u32 at "
       "line 1 column 30"},
      {"not UTF-8", [](const fs::path& p) { write_file(p, "{\"command_version\": \"\xff\"}"); },
       "[CORE] State read error (using defaults): stream did not contain valid UTF-8"},
      {"directory in its place", [](const fs::path& p) { fs::create_directory(p); },
       "[CORE] State read error (using defaults): Is a directory (os error 21)"},
      // Nothing but a regular file is read: a link is not followed, and a FIFO without a
      // writer or an endless device would hold or flood the reader.
      {"link to a good file",
       [](const fs::path& p) {
         // The target is a valid state with epoch 8, so ending up with epoch 0 proves that the
         // link was not followed.
         write_file(p.string() + ".real", R"({"epoch": 8})");
         fs::create_symlink(p.string() + ".real", p);
       },
       "[CORE] State read error (using defaults): Too many levels of symbolic links (os error "
       "40)"},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "[CORE] State read error (using defaults): not a regular file"},
      {"character device (/dev/zero's numbers)",
       [](const fs::path& p) { ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0); },
       "[CORE] State read error (using defaults): not a regular file"},
      {"one byte over 64 KiB",
       [](const fs::path& p) { write_file(p, R"({"epoch": 8})" + std::string(65536 - 11, ' ')); },
       "[CORE] State read error (using defaults): larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    fs::remove_all(path_.parent_path());
    fs::create_directories(path_.parent_path());
    c.make(path_);
    // Only regular files are read here, because opening the FIFO would block and the device has no
    // end. is_regular_file follows links, so for the link row the target's content is what gets
    // compared.
    const auto before = fs::is_regular_file(path_) ? read_file(path_) : "";
    log::Capture capture;
    auto store = StateStore::load(path_);
    EXPECT_EQ(store.state(), PersistedState{}) << c.name;
    EXPECT_TRUE(capture.has(Level::Warn, log::target::state, c.warning)) << c.name;
    // The list must match exactly: one warning, then the usual summary with the default values,
    // and nothing else.
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{c.warning, "[CORE] State loaded: epoch=0 crashes=0"}))
        << c.name;
    if (fs::is_regular_file(path_)) {
      EXPECT_EQ(read_file(path_), before) << c.name;
    }
  }
}

TEST_F(StateStoreTest, LeftoverTemporaryFileIsIgnoredThenReused) {
  fs::create_directories(path_.parent_path());
  write_file(path_, R"({"epoch": 4})");
  const auto tmp = dir_ / "lib" / "core-state.json.tmp";
  // The leftover is longer than the new state. If save wrote over it without emptying it first,
  // the remaining x characters would follow the closing brace, the parser would refuse the file,
  // and the last check would see epoch 0 instead of 5.
  write_file(tmp, std::string(1000, 'x'));
  auto store = StateStore::load(path_);
  EXPECT_EQ(store.state().epoch, 4u);
  store.state().epoch = 5;
  ASSERT_TRUE(store.save());
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(StateStore::load(path_).state().epoch, 5u);
}

TEST_F(StateStoreTest, FileOfExactly64KiBIsRead) {
  fs::create_directories(path_.parent_path());
  // The JSON takes 12 bytes and the newlines fill the rest, exactly 65536 in all. The limit itself
  // is therefore still allowed, and whitespace after the object is accepted.
  write_file(path_, R"({"epoch": 8})" + std::string(65536 - 12, '\n'));
  log::Capture capture;
  EXPECT_EQ(StateStore::load(path_).state().epoch, 8u);
  EXPECT_TRUE(capture.messages(Level::Warn).empty());
}

// The modes are set explicitly: under a umask of 000 nothing is writable by group or others,
// and a tighter umask does not take the read bits others rely on.
TEST_F(StateStoreTest, ModesDoNotDependOnTheUmask) {
  // The two masks fail in opposite ways. Under 0 nothing is removed from whatever mode a file is
  // created with; under 027 a requested 0644 would shrink to 0640 and 0755 to 0750.
  for (const mode_t mask : {mode_t{0}, mode_t{027}}) {
    fs::remove_all(dir_ / "lib");
    // The umask belongs to the whole process. It is put back before the first ASSERT, because a
    // failing ASSERT leaves the test at once and would carry the mask into later tests.
    const mode_t previous = ::umask(mask);
    auto store = StateStore::load(path_);
    auto saved = store.save();
    // The second save replaces an existing file, and the mode must hold for that case too.
    auto again = store.save();
    ::umask(previous);
    ASSERT_TRUE(saved) << mask;
    ASSERT_TRUE(again) << mask;
    EXPECT_EQ(fs::status(path_).permissions(), fs::perms(0644)) << mask;
    EXPECT_EQ(fs::status(path_.parent_path()).permissions(), fs::perms(0755)) << mask;
  }
}

// A link at the temporary name would have the root-run save write through it: it is removed,
// not followed, whether it points to a file or to a name that does not exist yet.
TEST_F(StateStoreTest, LinkAtTheTemporaryNameIsNotFollowed) {
  const auto tmp = dir_ / "lib" / "core-state.json.tmp";
  const auto victim = dir_ / "victim";
  const auto nowhere = dir_ / "would-be-created";
  // One target exists and the other does not, since writing through a link does different harm: it
  // overwrites the first and creates the second.
  for (const auto& target : {victim, nowhere}) {
    fs::remove_all(dir_ / "lib");
    fs::create_directories(dir_ / "lib");
    write_file(victim, "precious");
    // The mode differs from the 0644 that save sets, so a mode change that went through the link
    // would be noticed below.
    fs::permissions(victim, fs::perms(0600));
    fs::create_symlink(target, tmp);
    auto store = StateStore::load(path_);
    store.state().epoch = 3;
    ASSERT_TRUE(store.save()) << target;
    EXPECT_EQ(read_file(victim), "precious") << target;
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0600)) << target;
    EXPECT_FALSE(fs::exists(nowhere)) << target;
    EXPECT_FALSE(fs::is_symlink(tmp)) << target;
    // symlink_status looks at the entry itself. With status, a link that had been moved into place
    // as the state file would pass as a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path_))) << target;
    EXPECT_EQ(StateStore::load(path_).state().epoch, 3u) << target;
  }
}

TEST_F(StateStoreTest, FailedSaveReturnsTheOsErrorAndKeepsTheOldFile) {
  struct Case {
    const char* name;
    // Breaks the prepared layout so that save has to fail at one particular step.
    std::function<void()> make;
    std::string error;
  };
  const auto tmp = dir_ / "lib" / "core-state.json.tmp";
  // Each row blocks another step: opening the temporary file, creating the directory, and putting
  // the finished file in its place. The error must be the system's own text in each case.
  const Case cases[] = {
      {"directory where the temporary file goes", [&] { fs::create_directory(tmp); },
       "Is a directory (os error 21)"},
      {"file where the directory goes",
       [&] {
         // The parent directory is replaced by a plain file of the same name, so the old state
         // file is gone as well.
         fs::remove_all(path_.parent_path());
         write_file(path_.parent_path(), "not a directory");
       },
       "Not a directory (os error 20)"},
      {"non-empty directory where the file goes",
       [&] {
         // The state path becomes a directory with something inside, which a file cannot replace.
         fs::remove(path_);
         fs::create_directories(path_ / "inner");
       },
       "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(path_.parent_path());
    fs::create_directories(path_.parent_path());
    write_file(path_, R"({"epoch": 1})");
    c.make();
    // This is true only for the first row. The other two destroy the state file themselves, so
    // there is no old content to compare.
    const bool file_before = fs::is_regular_file(path_);
    auto store = StateStore::load(path_);
    store.state().epoch = 99;
    // Started after load, so that only what save itself logs is captured. It must log nothing and
    // leave the reporting to its caller.
    log::Capture capture;
    EXPECT_EQ(describe(store.save()), c.error) << c.name;
    EXPECT_TRUE(capture.events().empty()) << c.name;
    if (file_before) {
      // The epoch of 99 set above must not have reached the disk.
      EXPECT_EQ(read_file(path_), R"({"epoch": 1})") << c.name;
    }
  }
}

TEST_F(StateStoreTest, VersionThatIsNotUtf8IsRefusedByTheWriter) {
  auto store = StateStore::load(path_);
  ASSERT_TRUE(store.save());
  store.state().command_version = "v\xff";
  // The index counts bytes from 0: the letter v is at 0 and the invalid byte at 1.
  EXPECT_EQ(describe(store.save()), "invalid UTF-8 byte at index 1: 0xFF");
  // The refusal comes before the old file is touched, so the first save is still there in full.
  EXPECT_EQ(read_file(path_), DEFAULT_FILE);
}

TEST_F(StateStoreTest, SaveOnReadOnlyMountFails) {
  const auto mnt = dir_ / "ro";
  // The lambda returns each outcome as text, including trouble with the setup, so a failed mount
  // appears in the final comparison instead of passing unnoticed.
  const auto out = in_private_mounts([&]() -> std::string {
    if (auto e = mount_tmpfs(mnt, "size=64k"); !e.empty()) return e;
    auto store = StateStore::load(mnt / "core-state.json");
    store.state().epoch = 1;
    if (auto r = store.save(); !r) return "first save: " + describe(r.error());
    // The mount turns read-only only after the first save, since epoch 1 has to be on disk to show
    // that it survives.
    if (::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return "remount failed: " + os_error_text(errno);
    }
    store.state().epoch = 2;
    // The save runs in its own statement so that it is over before the file is loaded again below.
    // Reading still works on a read-only mount, which is how the kept epoch is found.
    const auto error = describe(store.save());
    return error + " | kept epoch=" +
           std::to_string(StateStore::load(mnt / "core-state.json").state().epoch);
  });
  EXPECT_EQ(out, "Read-only file system (os error 30) | kept epoch=1");
}

TEST_F(StateStoreTest, SaveOnFullFileSystemFailsAndKeepsTheOldFile) {
  const auto mnt = dir_ / "tiny";
  const auto out = in_private_mounts([&]() -> std::string {
    // One page: the state file fits, a second copy beside it does not.
    if (auto e = mount_tmpfs(mnt, "size=4k"); !e.empty()) return e;
    auto store = StateStore::load(mnt / "core-state.json");
    store.state().epoch = 1;
    // The first save must succeed: it proves that the mount is large enough for one copy, so the
    // later failure comes from the second.
    if (auto r = store.save(); !r) return "first save: " + describe(r.error());
    const auto before = read_file(mnt / "core-state.json");
    store.state().epoch = 2;
    // The old file still takes up its page while the new one is written beside it, so the space
    // runs out before anything is replaced.
    const auto error = describe(store.save());
    // The contents are compared byte for byte, so a shortened or half-written file would count as
    // changed.
    return error + (read_file(mnt / "core-state.json") == before ? " | intact" : " | changed");
  });
  EXPECT_EQ(out, "No space left on device (os error 28) | intact");
}

}  // namespace
}  // namespace tessarine
