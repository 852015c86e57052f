// The client's view of a process: the stat line parsed from a table of texts, and a pidfd held
// on real children, alive and exited.
#include "process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace tessarine::ctl {
namespace {

TEST(ProcStat, ParsesTheFieldsAroundAnyName) {
  // 52 fields as Linux writes them; the 22nd (starttime) is 98765.
  const auto line = [](const std::string& comm) {
    return "1234 (" + comm +
           ") S 77 1234 1234 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 98765 1000000 200 "
           "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  };
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> comm;  // nullopt: not a stat line
  };
  const Case cases[] = {
      {"plain", line("tessarine-comma"), "tessarine-comma"},
      {"spaces and parentheses in the name", line("a) S 1 (b"), "a) S 1 (b"},
      {"empty name", line(""), ""},
      {"cut after the name", "1234 (x) S 77 1234", std::nullopt},
      {"no name", "1234 x S 77", std::nullopt},
      {"parent not a number", "1234 (x) S x7" + line("x").substr(13), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto stat = parse_proc_stat(c.text);
    ASSERT_EQ(stat.has_value(), c.comm.has_value()) << c.name;
    if (!stat) continue;
    EXPECT_EQ(stat->comm, *c.comm) << c.name;
    EXPECT_EQ(stat->state, 'S') << c.name;
    EXPECT_EQ(stat->ppid, 77) << c.name;
    EXPECT_EQ(stat->start_ticks, 98765u) << c.name;
  }
}

TEST(HeldProcess, TellsALiveChildFromAnExitedOneBeforeItIsReaped) {
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(gate[1]);
    char byte;
    static_cast<void>(!::read(gate[0], &byte, 1));
    ::_exit(0);
  }
  ::close(gate[0]);

  auto held = HeldProcess::open(child);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(held->alive());
  EXPECT_EQ(held->stat().ppid, ::getpid());
  EXPECT_EQ(held->stat().comm, read_proc_stat(::getpid())->comm);  // a fork keeps the name
  EXPECT_GE(held->age_seconds(), 0.0);
  EXPECT_EQ(find_command_of(::getpid()), std::nullopt);  // not named like the Command

  // Exited, not yet reaped: the PID still names a process, but not a live one.
  ::close(gate[1]);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(held->alive());
  EXPECT_FALSE(HeldProcess::open(child));

  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(held->alive());
  EXPECT_FALSE(HeldProcess::open(child));
}

}  // namespace
}  // namespace tessarine::ctl
