#include "supervisor/grace_window.hpp"

#include "log/log.hpp"
#include "supervisor/async.hpp"
#include "supervisor/policy.hpp"

namespace tessarine {

asio::awaitable<void> grace_window_task(CommandPaths paths, ShutdownToken token,
                                        std::shared_ptr<SharedState> shared, GraceOptions options) {
  if (co_await sleep_or_shutdown(options.window, token)) co_return;
  // PINGs are stamped on the monotonic clock: a step of the wall clock must neither make a
  // silent Command look fresh nor a live one stale.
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
