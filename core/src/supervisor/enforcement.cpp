#include "supervisor/enforcement.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "shared/async.hpp"
#include "state/state_store.hpp"

namespace tessarine {

namespace {

// Every directory change of the loop's saves is flushed before a pass starts a helper thread
// (and, from it, pgrep).
asio::awaitable<void> saves_on_disk(const EnforcementOptions& options) {
  if (options.writer && !options.writer->idle()) co_await saves_written(*options.writer);
}

}  // namespace

asio::awaitable<void> enforcement_task(ShutdownToken token, EnforcementOptions options) {
  auto ex = co_await asio::this_coro::executor;
  // The token ends the wait between passes by cancelling the timer, on the loop's thread.
  auto timer = std::make_shared<asio::steady_timer>(ex);
  token.on_cancel([ex, weak = std::weak_ptr(timer)] {
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  auto next = std::chrono::steady_clock::now();  // the first tick comes at once
  for (;;) {
    if (token.is_cancelled()) co_return;
    timer->expires_at(next);
    co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (token.is_cancelled() || co_await abandoned()) co_return;
    // A late tick moves the schedule instead of catching up in a burst.
    next = std::max(next, std::chrono::steady_clock::now()) + options.period;

    co_await saves_on_disk(options);
    if (token.is_cancelled() || co_await abandoned()) co_return;
    // Named, not temporaries of the co_await expressions (GCC 12 destroys those twice).
    auto list = [find = options.enforcer.find] { return find(); };
    auto found = co_await off_loop(std::move(list));
    if (token.is_cancelled() || co_await abandoned()) co_return;
    // From here to the pinning of the targets nothing waits: no spawn can come in between, and
    // a fresh Command whose PID is not on disk yet is named by the running record.
    const auto owned = StateStore::load(options.state_path).state().command_pid;
    if (owned == 0) continue;
    const std::uint32_t running[] = {options.running->pid};
    auto listed = options.enforcer;
    listed.find = [&found] { return found; };
    auto targets =
        std::make_shared<std::vector<SweepTarget>>(enforce_targets(owned, running, listed));
    if (targets->empty()) continue;
    auto end_them = [targets, terminate = options.enforcer.terminate] {
      terminate(*targets);
      return true;
    };
    co_await saves_on_disk(options);
    co_await off_loop(std::move(end_them));
    log::info(log::target::supervisor, "[CORE] Enforcement: killed {} orphan(s)", targets->size());
    if (options.killed) options.killed(targets->size());
  }
}

}  // namespace tessarine
