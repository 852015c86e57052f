#include "supervisor/enforcement.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "state/state_store.hpp"
#include "supervisor/async.hpp"

namespace tessarine {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> enforcement_task(ShutdownToken token, EnforcementOptions options) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next = std::chrono::steady_clock::now();  // the first tick comes at once
  for (;;) {
    if (token.is_cancelled()) co_return;
    timer.expires_at(next);
    auto winner = co_await (timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) ||
                            token.wait());
    if (winner.index() == 1 || token.is_cancelled() || co_await abandoned()) co_return;
    // A late tick moves the schedule instead of catching up in a burst.
    next = std::max(next, std::chrono::steady_clock::now()) + options.period;

    // The targets are listed and pinned by their pidfds under the lock, so a pass never
    // sees a fresh Command before its PID is on disk; the signals and the pause come after,
    // so a spawn never waits for them.
    std::vector<SweepTarget> targets;
    {
      std::lock_guard lock(options.running->spawn_lock);
      const auto owned = StateStore::load(options.state_path).state().command_pid;
      if (owned == 0) continue;
      const std::uint32_t running[] = {options.running->pid.load()};
      targets = enforce_targets(owned, running, options.enforcer);
    }
    if (!targets.empty()) options.enforcer.terminate(targets);
    const auto count = targets.size();
    if (count > 0) {
      log::info(log::target::supervisor, "[CORE] Enforcement: killed {} orphan(s)", count);
    }
  }
}

}  // namespace tessarine
