// The pieces the supervision loop shares with the control socket: CommandStatus, the heartbeat,
// the request queue and the shutdown token, driven from several threads at once.
#include "shared/shared_state.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "test_runtime.hpp"

namespace tessarine {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;

// The limit on waiting for a future. It is shorter than the 60s timers used in the races below, so
// a token that fails to wake its waiter shows up as a missed deadline before the timer can end the
// race.
constexpr auto DEADLINE = 20s;
// With as_tuple an error arrives as part of the result instead of as an exception, so a timer
// cancelled because it lost a race ends its coroutine normally.
constexpr auto AS_TUPLE = asio::experimental::as_tuple(asio::use_awaitable);
// An io_context run by several threads, as in the service.
using testing_support::Runtime;

template <class T>
bool finishes(std::future<T>& f) {
  // This only waits and does not take the value, so the caller can still call get() afterwards.
  return f.wait_for(DEADLINE) == std::future_status::ready;
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(AS_TUPLE);
}

// Coroutines take what they use as parameters: a lambda's captures would not outlive the
// expression that starts it.
asio::awaitable<int> race_token(ShutdownToken token, std::chrono::nanoseconds timeout) {
  // The result's index names the winner: 0 for the token, 1 for the timer. The operator cancels
  // the side that lost.
  auto r = co_await (token.wait() || sleep_for(timeout));
  co_return static_cast<int>(r.index());
}

asio::awaitable<void> wait_token(ShutdownToken token) {
  co_await token.wait();
}

// ---- CommandStatus ----

TEST(CommandStatus, StartsEmptyIdleAndNeverPinged) {
  CommandStatus status;
  EXPECT_EQ(status.reported_version(), "");
  EXPECT_FALSE(status.is_busy());
  status.set_busy(true);
  EXPECT_TRUE(status.is_busy());
  status.set_busy(false);
  EXPECT_FALSE(status.is_busy());
}

TEST(CommandStatus, RecordVersionKeepsItUnlessOneIsGiven) {
  struct Step {
    const char* name;
    std::optional<std::string> version;
    std::string reported_after;
  };
  // The steps run in order on one status, so each expected value depends on the rows before it. A
  // missing version keeps what is there, while an empty one overwrites it: after "2.0" and then
  // "", a missing version still reports "".
  const std::vector<Step> steps = {
      {"no version on a fresh status", std::nullopt, ""},
      {"a version", "1.2.3", "1.2.3"},
      {"no version keeps it", std::nullopt, "1.2.3"},
      {"another version replaces it", "2.0", "2.0"},
      {"an empty version is a version", "", ""},
      {"no version keeps the empty one", std::nullopt, ""},
  };
  CommandStatus status;
  for (const auto& step : steps) {
    status.record_version(step.version);
    EXPECT_EQ(status.reported_version(), step.reported_after) << step.name;
  }
  EXPECT_FALSE(status.is_busy()) << "a ping never touches busy";
}

// ---- Heartbeat ----

// A stand-in Command: leads its own process group, with one more process in that group.
struct CommandGroup {
  // Both processes must exist before a test uses them. The leader's PID is known from fork; the
  // member is a grandchild whose PID has to be searched for.
  CommandGroup() {
    leader = ::fork();
    // The child must never return into the test program, or a second copy of the tests would run.
    // It sleeps in pause until the destructor kills it.
    if (leader == 0) {
      ::setpgid(0, 0);
      // This fork comes after setpgid, so the new process is born into the leader's group.
      if (::fork() == 0) ::pause();
      ::pause();
      ::_exit(0);
    }
    ::setpgid(leader, leader);  // no race with the child's own call: either one suffices
    // The member is found through the group once it exists.
    for (int i = 0; i < 500 && member <= 0; ++i) {
      // At most 500 rounds of 2ms, about one second. If the member is still missing then, it stays
      // at -1 and the test's ASSERT_GT reports it.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      member = find_member();
    }
  }
  // The negative PID sends the signal to the whole group, so the member dies as well. Only the
  // leader can be waited for, because the member is not a direct child of this process.
  ~CommandGroup() {
    ::kill(-leader, SIGKILL);
    ::waitpid(leader, nullptr, 0);
  }
  pid_t find_member() const {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      // Only the all-digit names in /proc are processes. The check also keeps stoi from throwing
      // on the other entries.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      // A process that ended after the directory was listed makes getpgid return -1, which matches
      // no leader and is passed over.
      if (pid != leader && ::getpgid(pid) == leader) return pid;
    }
    return -1;
  }
  pid_t leader = -1;
  // The constructor's search loop runs while this is not positive, so the starting value of -1 is
  // what lets it begin.
  pid_t member = -1;
};

TEST(Heartbeat, CountsOnlyPingsFromTheCommandsGroupSinceItStarted) {
  CommandGroup command;
  ASSERT_GT(command.member, 0);
  Heartbeat heartbeat;
  int firsts = 0;
  heartbeat.on_first([&] { ++firsts; });
  // The time is handed to record_from rather than read inside it, so last() can be compared for
  // exact equality.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(heartbeat.record_from(command.leader, t0)) << "no Command started yet";
  EXPECT_FALSE(heartbeat.last().has_value());

  heartbeat.begin(command.leader);
  // The test process stays in its own group, because only the forked leader moved into a new one.
  EXPECT_FALSE(heartbeat.record_from(::getpid(), t0)) << "a client outside the group";
  EXPECT_FALSE(heartbeat.record_from(0, t0)) << "a peer of unknown PID";
  EXPECT_FALSE(heartbeat.last().has_value());
  EXPECT_TRUE(heartbeat.record_from(command.leader, t0));
  EXPECT_EQ(heartbeat.last(), t0);
  // The member has another PID than the one given to begin, so this passes only if the group is
  // what counts.
  EXPECT_TRUE(heartbeat.record_from(command.member, t0 + std::chrono::seconds(1)));
  EXPECT_EQ(heartbeat.last(), t0 + std::chrono::seconds(1));
  EXPECT_EQ(firsts, 1) << "only the Command's first PING is announced";

  // The next Command starts: the previous one's PINGs neither remain nor count.
  heartbeat.begin(::getpid());
  EXPECT_FALSE(heartbeat.last().has_value());
  // The old leader is still alive at this point, so the refusal comes from its group and not from
  // the process being gone.
  EXPECT_FALSE(heartbeat.record_from(command.leader, t0 + std::chrono::seconds(2)));
  EXPECT_FALSE(heartbeat.last().has_value());
}

TEST(CommandStatus, ConcurrentWritersAndReadersSeeWholeValues) {
  CommandStatus status;
  // The strings differ in both length and letter, so a mixture of two writes would equal none of
  // them.
  const std::vector<std::string> versions = {std::string(100, 'a'), std::string(300, 'b'),
                                             std::string(1, 'c')};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (const auto& v : versions) {
    threads.emplace_back([&, v] {
      for (int i = 0; i < 2000; ++i) {
        status.record_version(v);
        status.set_busy(i % 2 == 0);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      const auto v = status.reported_version();
      // An empty version is allowed, since the reader may look before the first write has
      // happened.
      if (!v.empty() && std::find(versions.begin(), versions.end(), v) == versions.end()) ++torn;
      (void)status.is_busy();
    }
  });
  // The writers, which come first in the vector, are joined before stop is set, so the reader
  // keeps reading for as long as anything is written.
  for (std::size_t i = 0; i < versions.size(); ++i)
    threads[i].join();
  stop = true;
  threads.back().join();
  EXPECT_EQ(torn.load(), 0);
}

// ---- RequestQueue ----

std::string describe(const std::optional<SupervisorRequest>& r) {
  if (!r) return "<none>";
  if (auto* a = std::get_if<ApplyUpdate>(&*r)) return "ApplyUpdate(" + a->path + ")";
  if (auto* c = std::get_if<CoreUpdate>(&*r)) {
    // A missing hash is spelled out, so it cannot be confused with an empty one.
    return "CoreUpdate(" + c->path + "," + c->expected_hash.value_or("<absent>") + ")";
  }
  return "ClearDistress";
}

TEST(RequestQueue, FirstInFirstOutWithPayloads) {
  RequestQueue queue;
  EXPECT_TRUE(queue.empty());
  queue.submit(ApplyUpdate{"/a"});
  queue.submit(CoreUpdate{"/b", "ab12"});
  queue.submit(ClearDistress{});
  // Empty paths and a missing hash must pass through unchanged; the queue does not judge its
  // payloads.
  queue.submit(CoreUpdate{"", std::nullopt});
  queue.submit(ApplyUpdate{""});
  EXPECT_FALSE(queue.empty());
  // The last entry is one take more than there were submits: an empty queue returns no value
  // instead of blocking.
  const std::vector<std::string> expected = {"ApplyUpdate(/a)", "CoreUpdate(/b,ab12)",
                                             "ClearDistress",   "CoreUpdate(,<absent>)",
                                             "ApplyUpdate()",   "<none>"};
  for (const auto& e : expected)
    EXPECT_EQ(describe(queue.try_take()), e);
  EXPECT_TRUE(queue.empty());
}

// The loop is told of each request by the listener and takes what is there when it gets to it:
// with senders on other threads, every request comes out once, in order, and every submit is
// announced.
TEST(RequestQueue, ConcurrentSendersAnnounceEveryItemAndLoseNothing) {
  RequestQueue queue;
  constexpr int COUNT = 3000;
  std::atomic<int> announced{0};
  // The listener is registered before the producer starts; otherwise early submits would go
  // uncounted and the total would fall short of COUNT.
  queue.on_submit([&] { ++announced; });
  std::vector<std::string> taken;
  std::thread producer([&] {
    std::mt19937 rng(11);
    for (int i = 0; i < COUNT; ++i) {
      queue.submit(ApplyUpdate{std::to_string(i)});
      // About one submit in eight is followed by a pause of up to 49 microseconds, so the consumer
      // meets both an empty queue and a filled one. The fixed seed keeps the sequence of pauses
      // the same in each run.
      if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50));
    }
  });
  while (taken.size() < static_cast<std::size_t>(COUNT)) {
    if (auto item = queue.try_take()) {
      taken.push_back(std::get<ApplyUpdate>(*item).path);
    } else {
      std::this_thread::yield();
    }
  }
  // The announcements are counted only after the producer has ended, because an item may be taken
  // before its listener has finished.
  producer.join();
  for (int i = 0; i < COUNT; ++i)
    ASSERT_EQ(taken[i], std::to_string(i)) << "position " << i;
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(announced.load(), COUNT);
}

// ---- ShutdownToken ----

TEST(ShutdownToken, CancelIsPermanentIdempotentAndShared) {
  Runtime rt(1);
  ShutdownToken token(rt.executor());
  // Copies share one state, and even a const copy can cancel: the call on clone below is seen
  // through token.
  const ShutdownToken clone = token;
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_FALSE(clone.is_cancelled());
  clone.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(clone.is_cancelled());
  token.cancel();
  EXPECT_TRUE(token.is_cancelled());
  const ShutdownToken later = token;
  EXPECT_TRUE(later.is_cancelled());
}

TEST(ShutdownToken, WaitStartedAfterCancelCompletesAtOnce) {
  Runtime rt(4);
  ShutdownToken token(rt.executor());
  token.cancel();
  for (int round = 0; round < 3; ++round) {  // and again: the cancellation is not used up
    // The timer lasts 60s, so index 0 within the deadline can only come from the token.
    auto f = rt.spawn(race_token(token, 60s));
    ASSERT_TRUE(finishes(f));
    EXPECT_EQ(f.get(), 0) << "round " << round;
  }
}

// 0 once the token has ended the wait, alone or in a race with a long timer.
asio::awaitable<int> waiter(ShutdownToken token, std::atomic<int>& started, bool raced) {
  // This says that the coroutine runs, not that it already waits. The cancel may arrive between
  // this line and the wait, and it must end the wait all the same.
  ++started;
  if (!raced) {
    co_await token.wait();
    co_return 0;
  }
  auto r = co_await (sleep_for(60s) || token.wait());
  // The operands are the other way round than in race_token: the timer has index 0 and the token
  // index 1. Subtracting 1 gives 0 for the token, as in the branch without a race, and -1 for the
  // timer.
  co_return static_cast<int>(r.index()) - 1;
}

TEST(ShutdownToken, CancelWakesEveryWaiter) {
  Runtime rt(4);
  ShutdownToken token(rt.executor());
  constexpr int WAITERS = 64;
  std::atomic<int> started{0};
  std::vector<std::future<int>> waiters;
  for (int i = 0; i < WAITERS; ++i) {
    // Odd numbers race against a timer and even ones wait alone, 32 of each.
    waiters.push_back(rt.spawn(waiter(token, started, i % 2 == 1)));
  }
  while (started.load() < WAITERS)
    std::this_thread::yield();
  std::thread([&] { token.cancel(); }).join();  // from a thread that runs no event loop
  for (int i = 0; i < WAITERS; ++i) {
    ASSERT_TRUE(finishes(waiters[i])) << "waiter " << i;
    EXPECT_EQ(waiters[i].get(), 0) << "waiter " << i;
  }
}

TEST(ShutdownToken, ListenersRunOnceAtTheCancelOrAtOnceWhenItIsPast) {
  Runtime rt(1);
  ShutdownToken token(rt.executor());
  std::atomic<int> calls{0};
  for (int i = 0; i < 3; ++i)
    token.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 0);
  std::thread([&] { token.cancel(); }).join();
  // No waiting is needed after the join: the listeners must have run by the time cancel returns.
  EXPECT_EQ(calls.load(), 3);
  token.cancel();
  EXPECT_EQ(calls.load(), 3) << "a second cancel calls nobody again";
  token.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 4) << "a listener added too late runs at once";
}

TEST(ShutdownToken, AbandonedWaitLeavesTokenUsable) {
  Runtime rt(4);
  ShutdownToken token(rt.executor());
  for (int round = 0; round < 20; ++round) {
    // The timer wins after 100 microseconds and the token's wait is abandoned. Twenty such rounds
    // must leave neither a cancelled token nor one that can no longer wake a waiter.
    auto f = rt.spawn(race_token(token, std::chrono::microseconds(100)));
    ASSERT_TRUE(finishes(f));
    EXPECT_EQ(f.get(), 1) << "the timer wins while nobody cancels";
  }
  EXPECT_FALSE(token.is_cancelled());
  auto f = rt.spawn(wait_token(token));
  // The coroutine may not have reached its wait yet. It must finish in either order, whether it
  // was already waiting or starts to wait afterwards.
  token.cancel();
  EXPECT_TRUE(finishes(f));
}

}  // namespace
}  // namespace tessarine
