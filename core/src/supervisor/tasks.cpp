/*
 * Runs the work that goes on beside the supervision loop: serving the control socket, sweeping
 * orphans and judging a freshly updated Command. spawn_task gives a task its own strand and hands
 * back a latch that opens at the task's end. The sweep and the grace window race a timer against
 * the shutdown token and check what ended the wait before they act. The sweep meets the loop
 * through the state file, the running PID and a shared mutex, while the grace window learns of the
 * Command through its last PING.
 */
#include "supervisor/tasks.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "state/state_store.hpp"
#include "supervisor/supervisor.hpp"

namespace tessarine {

using namespace asio::experimental::awaitable_operators;
using asio::use_awaitable;
using asio::experimental::as_tuple;

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // as_tuple returns a cancelled wait as a value, not an exception, so a sleep cut short also ends
  // normally.
  co_await timer.async_wait(as_tuple(use_awaitable));
}

asio::awaitable<bool> sleep_or_shutdown(std::chrono::milliseconds delay,
                                        const ShutdownToken& token) {
  if (token.is_cancelled()) co_return true;
  auto winner = co_await (sleep_for(delay) || token.wait());
  // For that reason index 0 alone does not prove that the delay ran out; a cancel from outside can
  // end the timer too.
  co_return winner.index() == 1 || co_await abandoned();
}

asio::awaitable<bool> abandoned() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

ShutdownToken spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  ShutdownToken done(ex);
  asio::co_spawn(asio::make_strand(ex), std::move(task),
                 [done](std::exception_ptr) { done.cancel(); });
  return done;
}

asio::awaitable<void> ipc_server_task(std::shared_ptr<SharedState> shared, ShutdownToken token,
                                      IpcOptions options) {
  auto result = co_await run_ipc_server(std::move(shared), std::move(token), std::move(options));
  if (!result) {
    log::error(log::target::supervisor, "[CORE] IPC server error: {}", result.error().message());
  }
}

asio::awaitable<void> enforcement_task(ShutdownToken token, EnforcementOptions options) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next = std::chrono::steady_clock::now();  // the first tick comes at once
  for (;;) {
    if (token.is_cancelled()) co_return;
    // A time already past fires at once: with a 30 s period, a pass from 0 s to 40 s is followed
    // directly by the next, which then plans for 70 s.
    timer.expires_at(next);
    auto winner = co_await (timer.async_wait(as_tuple(use_awaitable)) || token.wait());
    if (winner.index() == 1 || token.is_cancelled() || co_await abandoned()) co_return;
    // A late tick moves the schedule instead of catching up in a burst.
    next = std::max(next, std::chrono::steady_clock::now()) + options.period;

    // Taken before the state is read, so that a Command being spawned is not seen half recorded.
    // Nothing is awaited until the lock is released, as a std::mutex must be unlocked by the
    // thread that locked it.
    std::lock_guard lock(*options.spawn_lock);
    const auto owned = StateStore::load(options.state_path).state().command_pid;
    if (owned == 0) continue;
    // A copy for this pass; wrapping options.enforcer itself would stack one more filter on every
    // tick.
    auto sweep = options.enforcer;
    sweep.find = [find = options.enforcer.find, running = options.running_pid->load()] {
      auto pids = find();
      std::erase(pids, running);
      return pids;
    };
    const auto count = enforce(owned, sweep);
    if (count > 0) {
      log::info(log::target::supervisor, "[CORE] Enforcement: killed {} orphan(s)", count);
    }
  }
}

bool is_healthy(const std::optional<MonoTime>& last_ping, MonoTime now,
                std::chrono::milliseconds freshness) {
  if (!last_ping) return false;
  if (*last_ping > now) return true;
  // Strictly less: with 15 s of freshness, a PING 14.999 s old passes and one exactly 15 s old
  // does not.
  return now - *last_ping < freshness;
}

asio::awaitable<void> grace_window_task(CommandPaths paths, ShutdownToken token,
                                        std::shared_ptr<SharedState> shared, GraceOptions options) {
  if (co_await sleep_or_shutdown(options.window, token)) co_return;
  const auto last_ping = shared->status.last_ping();
  if (is_healthy(last_ping, std::chrono::steady_clock::now(), options.freshness)) {
    log::info(log::target::supervisor,
              "[CORE] Grace window passed — Command healthy, cleaning up .old");
    co_await discard_backup(std::move(paths), options.discard);
  } else {
    log::warn(log::target::supervisor,
              "[CORE] Grace window passed but Command is NOT healthy — keeping .old for rollback");
  }
}

}  // namespace tessarine
