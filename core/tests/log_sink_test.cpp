// Tests of the sink: set-up, files and rotation, the lossy queue, the flush guard, the capture
// seam, where the text copy goes, lines that do not reach the file (a directory that cannot be
// written, a full disk) and when the writer thread is woken.
#include "log/directory.hpp"
#include "log/log.hpp"
#include "log/reader.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace tessarine::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::wait_until;

struct TempDir : testing_support::TempDir {
  TempDir() : testing_support::TempDir("log_sink_test") {}
};
using TimePoint = system_clock::time_point;

TimePoint utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
              std::int64_t us = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         microseconds{us};
}

// The Unix time of `tp` in whole seconds, as a file set aside is named by it.
std::string unix_seconds(TimePoint tp) {
  return std::to_string(duration_cast<seconds>(tp.time_since_epoch()).count());
}

// ---------------------------------------------------------------------------------------------
// Set-up, files and the writer thread

std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line + "\n");
  return lines;
}

// Points a standard descriptor at a temporary file until `finish` or destruction.
class Redirect {
 public:
  explicit Redirect(int fd) : fd_(fd) {
    std::fflush(stdout);
    std::fflush(stderr);
    char tmpl[] = "/tmp/log_sink_test_fd.XXXXXX";
    file_fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    saved_ = ::dup(fd_);
    ::dup2(file_fd_, fd_);
  }
  ~Redirect() {
    finish();
    ::close(file_fd_);
    ::unlink(path_.c_str());
  }
  std::string content() const { return read_file(path_); }
  // Restores the descriptor and returns what was written to it.
  std::string finish() {
    if (saved_ >= 0) {
      std::fflush(fd_ == 1 ? stdout : stderr);
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
    return content();
  }

 private:
  int fd_;
  int file_fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

// A settable clock, safe to call from any thread and to outlive the test.
class ManualClock {
 public:
  explicit ManualClock(TimePoint start)
      : us_(std::make_shared<std::atomic<std::int64_t>>(to_us(start))) {}
  void set(TimePoint tp) { us_->store(to_us(tp)); }
  Clock clock() const {
    return [us = us_] { return TimePoint{microseconds{us->load()}}; };
  }

 private:
  static std::int64_t to_us(TimePoint tp) {
    return duration_cast<microseconds>(tp.time_since_epoch()).count();
  }
  std::shared_ptr<std::atomic<std::int64_t>> us_;
};

// A fixed clock that holds every caller other than the test thread (that is, the writer
// thread) until opened, so a test can keep the writer busy while it fills the queue.
class GateClock {
 public:
  explicit GateClock(TimePoint tp) : s_(std::make_shared<State>()) {
    s_->tp = tp;
    s_->owner = std::this_thread::get_id();
  }
  Clock clock() const {
    return [s = s_] {
      if (std::this_thread::get_id() != s->owner) {
        std::unique_lock lock(s->mu);
        s->held = true;
        s->cv.notify_all();
        s->cv.wait(lock, [&] { return s->open; });
      }
      return s->tp;
    };
  }
  bool wait_held() const {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, 5s, [&] { return s_->held; });
  }
  void open() const {
    std::lock_guard lock(s_->mu);
    s_->open = true;
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    TimePoint tp;
    std::thread::id owner;
    bool held = false;
    bool open = false;
  };
  std::shared_ptr<State> s_;
};

class LogSetupTest : public ::testing::Test {
 protected:
  Options options(Clock clock) const {
    Options o;
    o.directory = dir_.path() / "logs";
    o.console = true;
    o.color = false;
    o.clock = std::move(clock);
    return o;
  }
  std::filesystem::path log_dir() const { return dir_.path() / "logs"; }

  TempDir dir_;
};

TEST_F(LogSetupTest, CreatesDirectoryAndWritesFilteredJsonAndTextLines) {
  const auto tp = utc(2026, 3, 23, 8, 16, 38, 123456);
  ManualClock clock(tp);
  auto o = options(clock.clock());
  o.directory = dir_.path() / "a" / "b" / "logs";
  o.console = false;
  o.color = true;

  Redirect out(1), err(2);
  {
    auto guard = setup(o);
    ASSERT_TRUE(guard.ok()) << guard.error().message();
    info(target::core, "[CORE] tessarine-core v2.2.16 starting (mode={})", "svc");
    debug(target::ipc, "[CORE] dropped by the filter");
    warn(target::swap, "[CORE] path \"{}\" \xe2\x80\x94 kept", "/x\\y");
    guard->release();
  }
  const auto text_err = err.finish();
  const auto text_out = out.finish();

  const auto file = o.directory / "core.2026-03-23.log";
  EXPECT_EQ(read_file(file), format_json_line(tp, Level::Info, target::core,
                                              "[CORE] tessarine-core v2.2.16 starting (mode=svc)") +
                                 format_json_line(tp, Level::Warn, target::swap,
                                                  "[CORE] path \"/x\\y\" \xe2\x80\x94 kept"));
  EXPECT_EQ(text_err,
            "\x1b[2m2026-03-23T08:16:38.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2mtessarine_core:\x1b[0m [CORE] tessarine-core v2.2.16 starting (mode=svc)\n"
            "\x1b[2m2026-03-23T08:16:38.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[2mtessarine_core::swap:\x1b[0m [CORE] path \"/x\\y\" \xe2\x80\x94 kept\n");
  EXPECT_EQ(text_out, "");
}

// The directories and the file get fixed modes: under a umask of 000 nothing is writable by
// group or others, and a tight umask does not hide the log from its readers.
TEST_F(LogSetupTest, ModesDoNotDependOnTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    std::filesystem::remove_all(dir_.path() / "a");
    ManualClock clock(utc(2026, 3, 23, 8));
    auto o = options(clock.clock());
    o.directory = dir_.path() / "a" / "b" / "logs";
    Redirect out(1);
    const mode_t previous = ::umask(mask);
    auto guard = setup(o);
    ::umask(previous);
    ASSERT_TRUE(guard.ok()) << guard.error().message();
    guard->release();
    out.finish();
    for (const auto& [path, mode] : std::vector<std::pair<std::filesystem::path, mode_t>>{
             {dir_.path() / "a", 0755},
             {o.directory, 0755},
             {o.directory / "core.2026-03-23.log", 0644}}) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 07777, mode) << path << " under umask " << mask;
    }
  }
}

// A link at a day file's name is a file that cannot be opened, never a way to write elsewhere:
// at set-up the name without suffix is taken, and when that is a link too the set-up fails; at
// a rotation the old file is kept.
TEST_F(LogSetupTest, LinkAtADayFileIsAFileThatCannotBeOpened) {
  const auto day1 = utc(2026, 3, 23, 23);
  const auto day2 = utc(2026, 3, 24, 0, 0, 1);
  const auto victim = dir_.path() / "victim";
  { std::ofstream(victim) << "precious"; }
  std::filesystem::create_directories(log_dir());
  std::filesystem::create_symlink(victim, log_dir() / "core.2026-03-23.log");
  std::filesystem::create_symlink(dir_.path() / "created-through-a-link",
                                  log_dir() / "core.2026-03-24");
  ManualClock clock(day1);
  Redirect out(1), err(2);
  {
    auto guard = setup(options(clock.clock()));
    ASSERT_TRUE(guard.ok()) << guard.error().message();
    info(target::core, "[CORE] one");
    ASSERT_TRUE(wait_until([&] { return !read_file(log_dir() / "core.2026-03-23").empty(); }));
    clock.set(day2);
    info(target::core, "[CORE] two");
    guard->release();
  }
  out.finish();
  EXPECT_EQ(err.finish(), "Couldn't create writer for logs: " + os_error_text(ELOOP) + "\n");
  EXPECT_EQ(read_file(log_dir() / "core.2026-03-23"),
            format_json_line(day1, Level::Info, target::core, "[CORE] one") +
                format_json_line(day2, Level::Info, target::core, "[CORE] two"));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "created-through-a-link"));

  std::filesystem::remove(log_dir() / "core.2026-03-23");
  std::filesystem::create_symlink(victim, log_dir() / "core.2026-03-23");
  clock.set(day1);
  Redirect err2(2);
  auto failed = setup(options(clock.clock()));
  err2.finish();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "initializing rolling file appender failed: " + os_error_text(ELOOP));
  EXPECT_EQ(read_file(victim), "precious");
}

// What a file at a day file's name that someone besides root could have written becomes: the
// Core appends only to root's regular file with one link that group and others cannot write.
// Anything else is renamed aside, never over another name, and told of once, in the file and
// the text copy alike, after the first line of the run; a fresh file takes its name.
TEST_F(LogSetupTest, DayFileSomeoneElseCouldHaveWrittenIsRenamedAsideForAFreshOne) {
  const auto tp = utc(2026, 3, 23, 10);
  const std::string name = "core.2026-03-23.log";
  const auto aside = name + ".untrusted-" + unix_seconds(tp);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;  // at the day file's name
    std::string reason;                                       // empty: appended to
    std::string moved_to;
  };
  const auto forged = [](uid_t uid, mode_t mode) {
    return [=](const std::filesystem::path& file) {
      testing_support::write_file(file, "forged\n");
      ASSERT_EQ(::chown(file.c_str(), uid, 0), 0);
      ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    };
  };
  const std::vector<Case> cases = {
      {"root's own", forged(0, 0644), "", ""},
      {"another owner's", forged(1000, 0644), "it is owned by uid 1000, not by root", aside},
      {"writable by group", forged(0, 0664), "it is writable by group or others (mode 0664)",
       aside},
      {"writable by others", forged(0, 0646), "it is writable by group or others (mode 0646)",
       aside},
      {"a second link",
       [&](const std::filesystem::path& file) {
         forged(0, 0644)(file);
         std::filesystem::create_hard_link(file, file.parent_path() / "elsewhere");
       },
       "it has 2 links, not 1", aside},
      {"a FIFO",
       [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); },
       "it is not a regular file", aside},
      {"the name aside is taken",
       [&](const std::filesystem::path& file) {
         testing_support::write_file(file.parent_path() / aside, "set aside before\n");
         forged(1000, 0644)(file);
       },
       "it is owned by uid 1000, not by root", aside + ".1"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(log_dir());
    std::filesystem::create_directories(log_dir());
    const auto file = log_dir() / name;
    c.plant(file);
    struct stat planted {};
    ASSERT_EQ(::lstat(file.c_str(), &planted), 0) << c.name;
    ManualClock clock(tp);
    Capture capture;
    Redirect out(1);
    {
      auto guard = setup(options(clock.clock()));
      ASSERT_TRUE(guard.ok()) << c.name << ": " << guard.error().message();
      info(target::core, "[CORE] first");
    }
    const auto text = out.finish();
    const auto first = format_json_line(tp, Level::Info, target::core, "[CORE] first");
    if (c.reason.empty()) {
      EXPECT_EQ(read_file(file), "forged\n" + first) << c.name;
      EXPECT_TRUE(capture.messages(Level::Warn).empty()) << c.name;
      continue;
    }
    const auto warning = "[CORE] Day file " + file.native() + " cannot be trusted: " + c.reason +
                         " — renamed to " + c.moved_to + "; a fresh file is made";
    EXPECT_EQ(capture.messages(Level::Warn), std::vector<std::string>{warning}) << c.name;
    EXPECT_EQ(text, format_text_line(tp, Level::Info, target::core, "[CORE] first", false) +
                        format_text_line(tp, Level::Warn, target::core, warning, false))
        << c.name;
    EXPECT_EQ(read_file(file), first + format_json_line(tp, Level::Warn, target::core, warning))
        << c.name;
    struct stat fresh {};
    ASSERT_EQ(::lstat(file.c_str(), &fresh), 0) << c.name;
    EXPECT_TRUE(S_ISREG(fresh.st_mode)) << c.name;
    EXPECT_EQ(fresh.st_uid, 0u) << c.name;
    EXPECT_EQ(fresh.st_mode & 07777, 0644u) << c.name;
    EXPECT_EQ(fresh.st_nlink, 1u) << c.name;
    struct stat moved {};
    ASSERT_EQ(::lstat((log_dir() / c.moved_to).c_str(), &moved), 0) << c.name;
    EXPECT_EQ(moved.st_ino, planted.st_ino) << c.name << ": the planted file itself, untouched";
    if (S_ISREG(moved.st_mode)) {
      EXPECT_EQ(read_file(log_dir() / c.moved_to), "forged\n") << c.name;
    }
    if (c.moved_to != aside) {
      EXPECT_EQ(read_file(log_dir() / aside), "set aside before\n") << c.name;
    }
  }
}

// The warning is the writer's own line: set aside at set-up, before the facility is installed,
// it still reaches the file when nothing else is logged; set aside at the day's change, it goes
// to the new day's file.
TEST_F(LogSetupTest, DayFileSetAsideIsToldOfAtAStopAndAtTheDaysChange) {
  const auto day1 = utc(2026, 3, 23, 23);
  const auto day2 = utc(2026, 3, 24, 0, 0, 1);
  const auto warning = [&](const std::string& name, TimePoint tp) {
    return "[CORE] Day file " + (log_dir() / name).native() +
           " cannot be trusted: it is owned by uid 1000, not by root — renamed to " + name +
           ".untrusted-" + unix_seconds(tp) + "; a fresh file is made";
  };
  const auto plant = [&](const std::string& name) {
    testing_support::write_file(log_dir() / name, "forged\n");
    ASSERT_EQ(::chown((log_dir() / name).c_str(), 1000, 0), 0);
  };
  std::filesystem::create_directories(log_dir());
  plant("core.2026-03-23.log");
  ManualClock clock(day1);
  Redirect out(1);
  {
    auto guard = setup(options(clock.clock()));
    ASSERT_TRUE(guard.ok()) << guard.error().message();
  }
  EXPECT_EQ(
      read_file(log_dir() / "core.2026-03-23.log"),
      format_json_line(day1, Level::Warn, target::core, warning("core.2026-03-23.log", day1)));

  plant("core.2026-03-24.log");
  {
    auto guard = setup(options(clock.clock()));
    ASSERT_TRUE(guard.ok()) << guard.error().message();
    clock.set(day2);
    info(target::core, "[CORE] the next day");
  }
  out.finish();
  EXPECT_EQ(
      read_file(log_dir() / "core.2026-03-24.log"),
      format_json_line(day2, Level::Info, target::core, "[CORE] the next day") +
          format_json_line(day2, Level::Warn, target::core, warning("core.2026-03-24.log", day2)));
  EXPECT_EQ(read_file(log_dir() / ("core.2026-03-24.log.untrusted-" + unix_seconds(day2))),
            "forged\n");
}

// A link at the directory's name, whether it points to a directory or to nothing, is a directory
// that cannot be written: nothing is made where it points, the link stays, and the set-up fails
// as for any directory without a day file (the name without suffix tried too).
TEST_F(LogSetupTest, LinkAtTheDirectoryNameIsADirectoryThatCannotBeWritten) {
  struct Case {
    const char* name;
    std::filesystem::path target;
    bool target_is_directory;
    std::string diagnostic;  // on stderr
  };
  const std::vector<Case> cases = {
      {"to a directory", dir_.path() / "elsewhere", true, ""},
      {"to nothing", dir_.path() / "nowhere", false,
       "[WARN] Failed to create log directory " + log_dir().native() + ": " +
           os_error_text(ENOENT) + "\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log_dir());
    if (c.target_is_directory) std::filesystem::create_directory(c.target);
    std::filesystem::create_symlink(c.target, log_dir());
    ManualClock clock(utc(2026, 3, 23, 10));
    Redirect err(2);
    auto guard = setup(options(clock.clock()));
    EXPECT_EQ(err.finish(), c.diagnostic) << c.name;
    ASSERT_FALSE(guard.ok()) << c.name;
    EXPECT_EQ(guard.error().message(),
              "initializing rolling file appender failed: " + log_dir().native() +
                  ": it is a symbolic link (not followed)")
        << c.name;
    EXPECT_EQ(std::filesystem::read_symlink(log_dir()), c.target) << c.name;
    if (c.target_is_directory) {
      EXPECT_TRUE(std::filesystem::is_empty(c.target)) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(c.target))) << c.name;
    }
  }
}

// The directory is the one opened at set-up: renamed and replaced by a link to another place, it
// still gets the next day's file, and the link's target gets nothing.
TEST_F(LogSetupTest, NextDayFileGoesToTheDirectoryOpenedAtSetupNotWhereANewLinkPoints) {
  const auto day1 = utc(2026, 3, 23, 23);
  const auto day2 = utc(2026, 3, 24, 0, 0, 1);
  const auto moved = dir_.path() / "moved";
  const auto elsewhere = dir_.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  ManualClock clock(day1);
  Redirect out(1), err(2);
  {
    auto guard = setup(options(clock.clock()));
    ASSERT_TRUE(guard.ok()) << guard.error().message();
    info(target::core, "[CORE] one");
    ASSERT_TRUE(wait_until([&] { return !read_file(log_dir() / "core.2026-03-23.log").empty(); }));
    std::filesystem::rename(log_dir(), moved);
    std::filesystem::create_symlink(elsewhere, log_dir());
    clock.set(day2);
    info(target::core, "[CORE] two");
    guard->release();
  }
  out.finish();
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(read_file(moved / "core.2026-03-24.log"),
            format_json_line(day2, Level::Info, target::core, "[CORE] two"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// Root's own directory, writable by root alone, is the one that needs no word; any other owner,
// and a group or others write bit (sticky or not), are named.
TEST(LogDirectoryExposure, NamesTheOwnerAndModeOfADirectoryOthersCanWriteIn) {
  struct Case {
    uid_t uid;
    mode_t mode;
    bool exposed;
  };
  const std::vector<Case> cases = {
      {0, 0755, false}, {0, 0700, false}, {0, 02755, false},  {0, 0775, true},    {0, 0757, true},
      {0, 01777, true}, {0, 0720, true},  {1000, 0755, true}, {1000, 0700, true},
  };
  for (const auto& c : cases) {
    struct stat st {};
    st.st_uid = c.uid;
    st.st_mode = S_IFDIR | c.mode;
    const auto exposure = exposure_of(st);
    ASSERT_EQ(exposure.has_value(), c.exposed) << c.uid << " " << std::oct << c.mode;
    if (exposure) {
      EXPECT_EQ(exposure->owner, c.uid);
      EXPECT_EQ(exposure->mode, c.mode);
    }
  }
}

// Set-up goes on in a directory others can write in; the warning, asked for once, is one WARN
// line in the file and the text copy alike, with the owner and the mode in octal.
TEST_F(LogSetupTest, DirectoryOthersCanWriteInIsWarnedAboutAndUsed) {
  struct Case {
    uid_t uid;
    mode_t mode;
    std::string warning;  // empty: none
  };
  const auto dir = log_dir().native();
  const std::vector<Case> cases = {
      {0, 0755, ""},
      {0, 0775,
       "[CORE] Log directory " + dir +
           " is owned by uid 0 with mode 0775: others "
           "can alter the log"},
      {0, 01777,
       "[CORE] Log directory " + dir +
           " is owned by uid 0 with mode 1777: others "
           "can alter the log"},
      {1000, 0755,
       "[CORE] Log directory " + dir +
           " is owned by uid 1000 with mode 0755: "
           "others can alter the log"},
  };
  const auto tp = utc(2026, 3, 23, 10);
  for (const auto& c : cases) {
    std::filesystem::remove_all(log_dir());
    std::filesystem::create_directory(log_dir());
    ASSERT_EQ(::chown(log_dir().c_str(), c.uid, 0), 0);
    ASSERT_EQ(::chmod(log_dir().c_str(), c.mode), 0);
    ManualClock clock(tp);
    Capture capture;
    Redirect out(1);
    {
      auto guard = setup(options(clock.clock()));
      ASSERT_TRUE(guard.ok()) << guard.error().message();
      report_directory_exposure();
      info(target::core, "[CORE] on");
    }
    const auto text = out.finish();
    const auto warnings = capture.messages(Level::Warn);
    const auto expected =
        c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning};
    EXPECT_EQ(warnings, expected) << std::oct << c.mode;
    const auto on = format_json_line(tp, Level::Info, target::core, "[CORE] on");
    EXPECT_EQ(
        read_file(log_dir() / "core.2026-03-23.log"),
        c.warning.empty() ? on : format_json_line(tp, Level::Warn, target::core, c.warning) + on);
    if (!c.warning.empty()) {
      EXPECT_NE(text.find(" WARN tessarine_core: " + c.warning + "\n"), std::string::npos) << text;
    }
  }
}

TEST_F(LogSetupTest, ConsoleFlagChoosesStdoutOverStderr) {
  const auto tp = utc(2026, 3, 23, 1, 2, 3, 4);
  for (const bool console : {true, false}) {
    ManualClock clock(tp);
    auto o = options(clock.clock());
    o.console = console;
    Redirect out(1), err(2);
    {
      auto guard = setup(o);
      ASSERT_TRUE(guard.ok());
      error(target::enforcer, "[CORE] one");
    }
    const auto e = err.finish();
    const auto s = out.finish();
    const auto line = format_text_line(tp, Level::Error, target::enforcer, "[CORE] one", false);
    EXPECT_EQ(s, console ? line : "") << "console=" << console;
    EXPECT_EQ(e, console ? "" : line) << "console=" << console;
  }
}

TEST_F(LogSetupTest, DebugFilterPassesDebugToBothOutputs) {
  const auto tp = utc(2026, 3, 23, 9);
  ManualClock clock(tp);
  auto o = options(clock.clock());
  o.filter = *Filter::parse("debug");
  Redirect out(1);
  {
    auto guard = setup(o);
    ASSERT_TRUE(guard.ok());
    debug(target::ipc, "[CORE] IPC client connected");
    trace(target::ipc, "[CORE] too verbose");
  }
  EXPECT_EQ(out.finish(),
            format_text_line(tp, Level::Debug, target::ipc, "[CORE] IPC client connected", false));
  EXPECT_EQ(read_file(log_dir() / "core.2026-03-23.log"),
            format_json_line(tp, Level::Debug, target::ipc, "[CORE] IPC client connected"));
}

TEST_F(LogSetupTest, CaptureSeesEventsTheFilterDrops) {
  ManualClock clock(utc(2026, 3, 23, 9));
  Capture capture;
  Redirect out(1);
  {
    auto guard = setup(options(clock.clock()));
    ASSERT_TRUE(guard.ok());
    EXPECT_TRUE(enabled(Level::Debug, target::ipc));
    debug(target::ipc, "[CORE] IPC client connected");
  }
  EXPECT_EQ(out.finish(), "");
  EXPECT_EQ(read_file(log_dir() / "core.2026-03-23.log"), "");
  EXPECT_TRUE(capture.has(Level::Debug, target::ipc, "[CORE] IPC client connected"));
}

TEST_F(LogSetupTest, RotatesAtMidnightUtc) {
  const auto before = utc(2026, 3, 23, 23, 59, 59, 999999);
  const auto after = utc(2026, 3, 24);
  ManualClock clock(before);
  Redirect out(1);
  auto guard = setup(options(clock.clock()));
  ASSERT_TRUE(guard.ok());
  info(target::supervisor, "[CORE] before");
  const auto day1 = log_dir() / "core.2026-03-23.log";
  ASSERT_TRUE(wait_until([&] { return !read_file(day1).empty(); }));
  clock.set(after);
  info(target::supervisor, "[CORE] after");
  guard->release();
  out.finish();

  EXPECT_EQ(read_file(day1),
            format_json_line(before, Level::Info, target::supervisor, "[CORE] before"));
  EXPECT_EQ(read_file(log_dir() / "core.2026-03-24.log"),
            format_json_line(after, Level::Info, target::supervisor, "[CORE] after"));
}

// A line an earlier run left cut short (a full disk) gets its line feed before the next line.
TEST_F(LogSetupTest, AppendsAcrossSetupsOfTheSameDayOnAFreshLine) {
  const auto tp = utc(2026, 3, 23, 10);
  ManualClock clock(tp);
  std::filesystem::create_directories(log_dir());
  const auto file = log_dir() / "core.2026-03-23.log";
  { std::ofstream(file) << "earlier\n{\"cut"; }
  Redirect out(1);
  for (const char* msg : {"[CORE] first run", "[CORE] second run"}) {
    auto guard = setup(options(clock.clock()));
    ASSERT_TRUE(guard.ok());
    info(target::core, "{}", msg);
  }
  out.finish();
  EXPECT_EQ(read_file(file),
            "earlier\n{\"cut\n" +
                format_json_line(tp, Level::Info, target::core, "[CORE] first run") +
                format_json_line(tp, Level::Info, target::core, "[CORE] second run"));
}

TEST_F(LogSetupTest, FallsBackToTheNameWithoutSuffixAndKeepsItAcrossRotation) {
  const auto day1 = utc(2026, 3, 23, 23);
  const auto day2 = utc(2026, 3, 24, 0, 0, 1);
  ManualClock clock(day1);
  std::filesystem::create_directories(log_dir() / "core.2026-03-23.log");
  Redirect out(1);
  auto guard = setup(options(clock.clock()));
  ASSERT_TRUE(guard.ok()) << guard.error().message();
  info(target::core, "[CORE] one");
  ASSERT_TRUE(wait_until([&] { return !read_file(log_dir() / "core.2026-03-23").empty(); }));
  clock.set(day2);
  info(target::core, "[CORE] two");
  guard->release();
  out.finish();
  EXPECT_EQ(read_file(log_dir() / "core.2026-03-23"),
            format_json_line(day1, Level::Info, target::core, "[CORE] one"));
  EXPECT_EQ(read_file(log_dir() / "core.2026-03-24"),
            format_json_line(day2, Level::Info, target::core, "[CORE] two"));
  EXPECT_FALSE(std::filesystem::exists(log_dir() / "core.2026-03-24.log"));
}

TEST_F(LogSetupTest, FailsWhenTheDirectoryCannotBeCreated) {
  ManualClock clock(utc(2026, 3, 23, 10));
  { std::ofstream(dir_.path() / "plain") << "x"; }
  auto o = options(clock.clock());
  o.directory = dir_.path() / "plain" / "logs";
  Redirect err(2);
  auto guard = setup(o);
  const auto diag = err.finish();
  ASSERT_FALSE(guard.ok());
  EXPECT_NE(guard.error().message().find("initializing rolling file appender failed"),
            std::string::npos)
      << guard.error().message();
  EXPECT_NE(guard.error().message().find(os_error_text(ENOTDIR)), std::string::npos)
      << guard.error().message();
  EXPECT_EQ(diag, "[WARN] Failed to create log directory " + o.directory.string() + ": " +
                      os_error_text(ENOTDIR) + "\n");
}

TEST_F(LogSetupTest, KeepsTheOldFileWhenTheNewDayCannotBeOpened) {
  const auto t1 = utc(2026, 3, 23, 22);
  const auto t2 = utc(2026, 3, 24, 0, 0, 1);
  const auto t3 = utc(2026, 3, 24, 12);
  const auto t4 = utc(2026, 3, 25);
  ManualClock clock(t1);
  std::filesystem::create_directories(log_dir() / "core.2026-03-24.log");
  const auto old_file = log_dir() / "core.2026-03-23.log";

  Redirect out(1), err(2);
  auto guard = setup(options(clock.clock()));
  ASSERT_TRUE(guard.ok());
  std::size_t expected_lines = 0;
  for (const auto& [tp, msg] : std::vector<std::pair<TimePoint, std::string>>{
           {t1, "[CORE] a"}, {t2, "[CORE] b"}, {t3, "[CORE] c"}}) {
    clock.set(tp);
    info(target::core, "{}", msg);
    ++expected_lines;
    ASSERT_TRUE(wait_until([&] { return read_lines(old_file).size() == expected_lines; }));
  }
  clock.set(t4);
  info(target::core, "[CORE] d");
  guard->release();
  out.finish();
  const auto diag = err.finish();

  EXPECT_EQ(read_file(old_file), format_json_line(t1, Level::Info, target::core, "[CORE] a") +
                                     format_json_line(t2, Level::Info, target::core, "[CORE] b") +
                                     format_json_line(t3, Level::Info, target::core, "[CORE] c"));
  EXPECT_EQ(read_file(log_dir() / "core.2026-03-25.log"),
            format_json_line(t4, Level::Info, target::core, "[CORE] d"));
  // One diagnostic: the line at 12:00 does not try again before the next boundary.
  EXPECT_EQ(diag, "Couldn't create writer for logs: " + os_error_text(EISDIR) + "\n");
}

// The lines a full queue refuses are counted, and the file tells of them where they are missing:
// before the next line written, or at the stop when none follows.
TEST_F(LogSetupTest, FullQueueDropsNewLinesWithoutBlockingAndTheFileTellsOfThem) {
  const auto tp = utc(2026, 3, 23, 10);
  const auto line = [&](std::string_view message) {
    return format_json_line(tp, Level::Info, target::core, message);
  };
  const auto told =
      format_json_line(tp, Level::Warn, target::core,
                       "[CORE] 1000 log line(s) could not be written: the log queue was full");
  for (const bool line_after : {true, false}) {
    std::filesystem::remove_all(log_dir());
    GateClock gate(tp);
    auto o = options(gate.clock());
    o.queue_capacity = 1;
    Redirect out(1);
    auto guard = setup(o);
    ASSERT_TRUE(guard.ok());
    info(target::core, "[CORE] taken by the writer");
    ASSERT_TRUE(gate.wait_held());  // the writer holds the first line and waits on the clock
    info(target::core, "[CORE] queued");
    for (int i = 0; i < 1000; ++i)
      info(target::core, "[CORE] dropped {}", i);
    EXPECT_EQ(lines_dropped(), 1000u);
    gate.open();
    if (line_after) {
      ASSERT_TRUE(flush(5s));
      info(target::core, "[CORE] after");
    }
    guard->release();
    out.finish();
    EXPECT_EQ(read_file(log_dir() / "core.2026-03-23.log"),
              line("[CORE] taken by the writer") + line("[CORE] queued") + told +
                  (line_after ? line("[CORE] after") : ""))
        << "line after: " << line_after;
  }
  EXPECT_EQ(lines_dropped(), 0u) << "no facility installed";
}

TEST_F(LogSetupTest, StopRequestThatFindsTheQueueFullIsReportedOnStdout) {
  const auto tp = utc(2026, 3, 23, 10);
  GateClock gate(tp);
  auto o = options(gate.clock());
  o.queue_capacity = 1;
  o.send_timeout = 20ms;
  o.console = false;
  Redirect out(1), err(2);
  auto guard = setup(o);
  ASSERT_TRUE(guard.ok());
  info(target::core, "[CORE] first");
  ASSERT_TRUE(gate.wait_held());
  info(target::core, "[CORE] second");  // fills the queue
  guard->release();
  const auto said = out.finish();
  EXPECT_EQ(said,
            "Failed to send shutdown signal to logging worker. Error: timed out waiting on send "
            "operation\n");
  gate.open();
  const auto file = log_dir() / "core.2026-03-23.log";
  EXPECT_TRUE(wait_until([&] { return read_lines(file).size() == 2; }));
  // Replace the facility this test left behind with one that is stopped properly.
  auto again = setup(options(ManualClock(tp).clock()));
  ASSERT_TRUE(again.ok());
  again->release();
  err.finish();
}

TEST_F(LogSetupTest, DrainTimeoutLeavesTheWriterToFinishOnItsOwn) {
  const auto tp = utc(2026, 3, 23, 10);
  GateClock gate(tp);
  auto o = options(gate.clock());
  o.drain_timeout = 20ms;
  Capture capture;
  Redirect out(1);
  auto guard = setup(o);
  ASSERT_TRUE(guard.ok());
  info(target::core, "[CORE] first");
  ASSERT_TRUE(gate.wait_held());
  info(target::core, "[CORE] second");
  guard->release();  // returns although the writer is still held
  info(target::core, "[CORE] after release");
  const auto said = out.finish();
  gate.open();
  const auto file = log_dir() / "core.2026-03-23.log";
  EXPECT_TRUE(wait_until([&] { return read_lines(file).size() == 2; }));
  EXPECT_EQ(read_file(file), format_json_line(tp, Level::Info, target::core, "[CORE] first") +
                                 format_json_line(tp, Level::Info, target::core, "[CORE] second"));
  // Uninstalled: the late event reaches only the capture.
  EXPECT_EQ(said, format_text_line(tp, Level::Info, target::core, "[CORE] first", false) +
                      format_text_line(tp, Level::Info, target::core, "[CORE] second", false));
  EXPECT_TRUE(capture.has(Level::Info, target::core, "[CORE] after release"));
}

TEST_F(LogSetupTest, SecondSetupReplacesTheFirst) {
  const auto tp = utc(2026, 3, 23, 10);
  ManualClock clock(tp);
  auto first = options(clock.clock());
  first.directory = dir_.path() / "first";
  auto second = options(clock.clock());
  second.directory = dir_.path() / "second";
  Redirect out(1);
  auto g1 = setup(first);
  ASSERT_TRUE(g1.ok());
  auto g2 = setup(second);
  ASSERT_TRUE(g2.ok());
  info(target::core, "[CORE] to the second");
  g1->release();  // stops only its own writer; the second facility stays installed
  info(target::core, "[CORE] still the second");
  g2->release();
  info(target::core, "[CORE] nowhere");
  const auto said = out.finish();
  EXPECT_EQ(read_file(first.directory / "core.2026-03-23.log"), "");
  EXPECT_EQ(read_file(second.directory / "core.2026-03-23.log"),
            format_json_line(tp, Level::Info, target::core, "[CORE] to the second") +
                format_json_line(tp, Level::Info, target::core, "[CORE] still the second"));
  EXPECT_EQ(said.find("nowhere"), std::string::npos);
  EXPECT_FALSE(enabled(Level::Error, target::core));
}

TEST_F(LogSetupTest, ConcurrentEmittersWriteWholeLines) {
  const auto tp = utc(2026, 3, 23, 10);
  ManualClock clock(tp);
  Redirect out(1);
  auto guard = setup(options(clock.clock()));
  ASSERT_TRUE(guard.ok());
  constexpr int THREADS = 4, LINES = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < LINES; ++i)
        info(target::supervisor, "[CORE] thread {} line {}", t, i);
    });
  }
  for (auto& th : threads)
    th.join();
  guard->release();
  const auto text = out.finish();

  const auto lines = read_lines(log_dir() / "core.2026-03-23.log");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * LINES));
  std::vector<int> next(THREADS, 0);
  for (const auto& line : lines) {
    const auto j = nlohmann::json::parse(line);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(j["fields"]["message"].get<std::string>().c_str(),
                          "[CORE] thread %d line %d", &t, &i),
              2);
    ASSERT_TRUE(t >= 0 && t < THREADS);
    EXPECT_EQ(i, next[t]++);  // each thread's lines keep their order
  }
  std::istringstream in(text);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count)
    EXPECT_EQ(line.rfind("2026-03-23T10:00:00.000000Z  INFO tessarine_core::supervisor: "
                         "[CORE] thread ",
                         0),
              0u)
        << line;
  EXPECT_EQ(count, THREADS * LINES);
}

// ---------------------------------------------------------------------------------------------
// Lines that do not reach the file

std::string told_of(TimePoint tp, std::uint64_t n, const std::string& error) {
  return format_json_line(tp, Level::Warn, target::core,
                          fmt::format("[CORE] {} log line(s) could not be written: {}", n, error));
}

// Runs `body` on a thread of its own in a private mount namespace (root only). The namespace is
// the thread's, not the process's: the writer threads the body starts (and stops) share it, and
// its mounts go with them. No fork, so the body may assert and start threads as it likes.
void in_own_mount_namespace(const std::function<void()>& body) {
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ADD_FAILURE() << "mount namespace unavailable: " << os_error_text(errno);
      return;
    }
    body();
  }).join();
}

testing::AssertionResult remount(const std::filesystem::path& path, unsigned long flags) {
  if (::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | flags, nullptr) == 0)
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "remount of " << path << ": " << os_error_text(errno);
}

// Set up for a supervising mode, a directory that cannot be written leaves the text copy alone:
// one ERROR says why, the lines are counted, and a link at the name is still never followed.
// Once the directory can be written again (found by the retry timer, or at the day's change),
// the day file begins with the count of the lines it missed and the news that it is back, and
// the writer parks again without a timer.
TEST_F(LogSetupTest, DirectoryThatCannotBeWrittenLeavesTheTextCopyUntilItCanBe) {
  const auto root = dir_.path();
  const auto elsewhere = root / "elsewhere";
  const auto read_only = root / "ro";
  struct Case {
    const char* name;
    std::filesystem::path directory;
    std::function<testing::AssertionResult()> spoil;
    std::function<testing::AssertionResult()> mend;
    std::string error;
    bool at_day_change;  // else the retry timer finds it
  };
  const std::vector<Case> cases = {
      {"a link at the name", log_dir(),
       [&] {
         std::filesystem::create_directory(elsewhere);
         std::filesystem::create_symlink(elsewhere, log_dir());
         return testing::AssertionSuccess();
       },
       [&] {
         std::filesystem::remove(log_dir());
         std::filesystem::create_directory(log_dir());
         return testing::AssertionSuccess();
       },
       "it is a symbolic link (not followed)", false},
      {"a read-only file system", read_only,
       [&] {
         if (auto e = testing_support::mount_tmpfs(read_only); !e.empty())
           return testing::AssertionFailure() << e;
         return remount(read_only, MS_RDONLY);
       },
       [&] { return remount(read_only, 0); }, os_error_text(EROFS), false},
      {"a file where a parent goes", root / "plain" / "logs",
       [&] {
         testing_support::write_file(root / "plain", "x");
         return testing::AssertionSuccess();
       },
       [&] {
         std::filesystem::remove(root / "plain");
         return testing::AssertionSuccess();
       },
       os_error_text(ENOTDIR), true},
  };
  const auto day1 = utc(2026, 3, 23, 23);
  const auto day2 = utc(2026, 3, 24, 0, 0, 1);
  for (const auto& c : cases) {
    in_own_mount_namespace([&] {
      ASSERT_TRUE(c.spoil()) << c.name;
      ManualClock clock(day1);
      auto o = options(clock.clock());
      o.directory = c.directory;
      o.tolerate_unwritable_directory = true;
      const auto retry = c.at_day_change ? std::chrono::milliseconds(1h) : 5ms;
      Capture capture;
      Redirect out(1), err(2);
      auto guard = setup(o, WriterTiming{.linger = 1ms, .linger_rounds = 2, .retry = retry});
      ASSERT_TRUE(guard.ok()) << c.name << ": " << guard.error().message();
      report_unwritable_directory();
      info(target::core, "[CORE] while it cannot be written");
      ASSERT_TRUE(flush(5s));
      EXPECT_EQ(lines_dropped(), 2u) << c.name;
      if (!c.at_day_change) {
        // With no line to write, its timer has it try again.
        const auto waits = writer_stats().waits;
        EXPECT_TRUE(wait_until([&] { return writer_stats().waits >= waits + 3; })) << c.name;
      }
      ASSERT_TRUE(c.mend()) << c.name;
      const auto tp = c.at_day_change ? day2 : day1;
      // A retry that comes while the directory is being mended may find the day's name not yet
      // writable and the name without suffix writable, which set-up's rule then takes.
      const auto with_suffix = c.directory / file_name(tp);
      const auto without_suffix = c.directory / file_name(tp, false);
      const auto day_file = [&] {
        return std::filesystem::exists(with_suffix) || !std::filesystem::exists(without_suffix)
                   ? with_suffix
                   : without_suffix;
      };
      if (c.at_day_change) {
        clock.set(day2);
        info(target::core, "[CORE] the next day");
      }
      const auto back =
          "[CORE] Log directory " + c.directory.native() + " writable again — day files resumed";
      EXPECT_TRUE(wait_until([&] { return capture.has(back) && flush(5s); })) << c.name;
      // The writer queues its own line as it reopens, so a flush may come just before it: the
      // file is looked at until it holds the gap's WARN and that line.
      const auto next_day_line =
          format_json_line(day2, Level::Info, target::core, "[CORE] the next day");
      const auto in_file = told_of(tp, 2, c.error) + (c.at_day_change ? next_day_line : "") +
                           format_json_line(tp, Level::Info, target::core, back);
      EXPECT_TRUE(wait_until([&] { return read_file(day_file()) == in_file; })) << c.name;
      EXPECT_TRUE(wait_until([] { return writer_stats().parked; })) << c.name;
      guard->release();
      err.finish();

      const auto error_line = "[CORE] Log directory " + c.directory.native() +
                              " cannot be written: " + c.error +
                              " — logging to standard error only";
      EXPECT_EQ(capture.messages(Level::Error), std::vector<std::string>{error_line}) << c.name;
      const auto next_day =
          format_json_line(day2, Level::Info, target::core, "[CORE] the next day");
      EXPECT_EQ(read_file(day_file()), told_of(tp, 2, c.error) + (c.at_day_change ? next_day : "") +
                                           format_json_line(tp, Level::Info, target::core, back))
          << c.name;
      EXPECT_EQ(out.finish(),
                format_text_line(day1, Level::Error, target::core, error_line, false) +
                    format_text_line(day1, Level::Info, target::core,
                                     "[CORE] while it cannot be written", false) +
                    (c.at_day_change ? format_text_line(day2, Level::Info, target::core,
                                                        "[CORE] the next day", false)
                                     : "") +
                    format_text_line(tp, Level::Info, target::core, back, false))
          << c.name;
    });
  }
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "nothing made through the link";
}

// A disk that fills up: the line that went out in part is lost with those after it, the file
// goes on at a line boundary once there is space again, and it tells how many lines it missed,
// by the retry timer when no line comes. The readers take every line but the cut one.
TEST_F(LogSetupTest, FullDiskLosesLinesCountsThemAndResumesOnAFreshLine) {
  const auto tp = utc(2026, 3, 23, 10);
  const auto mnt = dir_.path() / "tiny";
  const auto line = [&](std::string_view message) {
    return format_json_line(tp, Level::Info, target::core, message);
  };
  // About 6 KiB in all: more than the page the day file has room in.
  std::vector<std::string> sent = {"[CORE] before"};
  for (int i = 0; i < 60; ++i)
    sent.push_back(fmt::format("[CORE] line {:02} {}", i, std::string(70, 'x')));
  in_own_mount_namespace([&] {
    // Two pages: one for the day file, one for the filler.
    ASSERT_EQ(testing_support::mount_tmpfs(mnt, "size=8k"), "");
    ManualClock clock(tp);
    auto o = options(clock.clock());
    o.directory = mnt / "logs";
    Redirect out(1);
    auto guard = setup(o, WriterTiming{.linger = 1ms, .linger_rounds = 2, .retry = 5ms});
    ASSERT_TRUE(guard.ok()) << guard.error().message();
    info(target::core, "{}", sent[0]);
    ASSERT_TRUE(flush(5s));
    {
      std::ofstream filler(mnt / "filler", std::ios::binary);
      const std::string block(512, 'f');
      while (filler.write(block.data(), block.size()) && filler.flush()) {
      }
    }
    for (std::size_t i = 1; i < sent.size(); ++i) {
      info(target::core, "{}", sent[i]);
      ASSERT_TRUE(flush(5s));
    }
    const auto lost = lines_dropped();
    std::filesystem::remove(mnt / "filler");
    const auto file = o.directory / "core.2026-03-23.log";
    EXPECT_TRUE(wait_until([&] {
      return read_file(file).find("could not be written") != std::string::npos;
    })) << "no WARN without a line to write";
    info(target::core, "[CORE] after");
    ASSERT_TRUE(flush(5s));
    EXPECT_TRUE(wait_until([] { return writer_stats().parked; }));
    guard->release();
    out.finish();

    // What went out of the lines sent: a prefix, ending in the middle of a line.
    std::string all;
    for (const auto& message : sent)
      all += line(message);
    const auto content = read_file(file);
    const auto kept = static_cast<std::size_t>(
        std::mismatch(all.begin(), all.end(), content.begin(), content.end()).first - all.begin());
    std::size_t whole = 0, at = 0;
    while (whole < sent.size() && at + line(sent[whole]).size() <= kept)
      at += line(sent[whole++]).size();
    ASSERT_LT(whole, sent.size()) << "nothing was lost: " << content;
    ASSERT_GT(whole, 1u) << "the disk was full before the numbered lines: " << content;
    ASSERT_GT(kept, at) << "the disk did not fill in the middle of a line";
    EXPECT_EQ(lost, sent.size() - whole);
    EXPECT_EQ(content, all.substr(0, kept) + "\n" + told_of(tp, lost, os_error_text(ENOSPC)) +
                           line("[CORE] after"));

    // The readers see the cut line as one that does not parse, and every other line whole.
    auto shown = last_lines(o.directory);
    ASSERT_TRUE(shown.ok()) << shown.error().message();
    std::size_t parsed = 0, unparsed = 0;
    for (const auto& l : *shown)
      ++(parse_json_line(l).ok() ? parsed : unparsed);
    EXPECT_EQ(unparsed, 1u);
    EXPECT_EQ(parsed, whole + 2);
  });
}

// ---------------------------------------------------------------------------------------------
// When the writer thread is woken

// Each line is taken by the writer before the next one is emitted, so every line finds the
// queue empty; an awake writer still gets no wake-up from the emitting thread.
TEST_F(LogSetupTest, SteadyStreamDoesNotWakeTheWriter) {
  const auto tp = utc(2026, 3, 23, 10);
  ManualClock clock(tp);
  Redirect out(1);
  auto guard = setup(options(clock.clock()), WriterTiming{.linger = 1ms, .linger_rounds = 1000000});
  ASSERT_TRUE(guard.ok());
  constexpr std::uint64_t LINES = 10;
  std::string expected;
  for (std::uint64_t i = 0; i < LINES; ++i) {
    info(target::supervisor, "[CORE] line {}", i);
    expected +=
        format_json_line(tp, Level::Info, target::supervisor, fmt::format("[CORE] line {}", i));
    ASSERT_TRUE(wait_until([&] { return writer_stats().written == i + 1; })) << i;
  }
  EXPECT_EQ(writer_stats().wakeups, 0u);
  guard->release();
  out.finish();
  EXPECT_EQ(read_file(log_dir() / "core.2026-03-23.log"), expected);
}

// Past its linger the writer parks: no timer while nothing is logged, and the first line wakes it.
TEST_F(LogSetupTest, ParkedWriterHasNoTimerAndWakesForTheFirstLine) {
  ManualClock clock(utc(2026, 3, 23, 10));
  Redirect out(1);
  auto guard = setup(options(clock.clock()), WriterTiming{.linger = 1ms, .linger_rounds = 2});
  ASSERT_TRUE(guard.ok());
  for (std::uint64_t round = 1; round <= 2; ++round) {
    ASSERT_TRUE(wait_until([] { return writer_stats().parked; }));
    const auto parked = writer_stats();
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(writer_stats().parked);
    EXPECT_EQ(writer_stats().waits, parked.waits) << "the parked writer woke up by itself";
    info(target::core, "[CORE] after a pause");
    ASSERT_TRUE(wait_until([&] { return writer_stats().written == round; }));
    EXPECT_EQ(writer_stats().wakeups, round);
  }
  guard->release();
  out.finish();
}

// An awake writer is woken at once by a flush, a queue half full and the stop request: none of
// them waits for the end of its linger (an hour here).
TEST_F(LogSetupTest, FlushHalfFullQueueAndStopWakeAnAwakeWriter) {
  const auto tp = utc(2026, 3, 23, 10);
  ManualClock clock(tp);
  auto o = options(clock.clock());
  o.queue_capacity = 4;  // half full at 2 lines
  Redirect out(1);
  auto guard = setup(o, WriterTiming{.linger = 1h, .linger_rounds = 1});
  ASSERT_TRUE(guard.ok());
  ASSERT_TRUE(wait_until([] { return writer_stats().waits >= 1; }));  // in its first linger
  const auto file = log_dir() / "core.2026-03-23.log";
  const auto line = [&](std::string_view message) {
    return format_json_line(tp, Level::Info, target::core, message);
  };

  info(target::core, "[CORE] flushed");
  EXPECT_TRUE(flush(5s));
  EXPECT_EQ(read_file(file), line("[CORE] flushed"));
  EXPECT_EQ(writer_stats().wakeups, 0u);

  ASSERT_TRUE(wait_until([] { return writer_stats().waits >= 2; }));  // lingering again
  info(target::core, "[CORE] first of two");
  EXPECT_EQ(writer_stats().wakeups, 0u);
  info(target::core, "[CORE] second of two");
  EXPECT_EQ(writer_stats().wakeups, 1u);
  ASSERT_TRUE(wait_until([] { return writer_stats().written == 3; }));

  info(target::core, "[CORE] at the stop");
  guard->release();
  out.finish();
  EXPECT_EQ(read_file(file), line("[CORE] flushed") + line("[CORE] first of two") +
                                 line("[CORE] second of two") + line("[CORE] at the stop"));
}

}  // namespace
}  // namespace tessarine::log
