#include "platform/unix/runner.hpp"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <fmt/format.h>

#include "common/stop_signals.hpp"
#include "log/log.hpp"

namespace tessarine {

namespace {

using namespace asio::experimental::awaitable_operators;
using asio::experimental::as_tuple;

// Tasks woken by the token get this long to finish (the socket server removes its file)
// before the runtime drops whatever is still pending.
constexpr auto SHUTDOWN_GRACE = std::chrono::milliseconds(300);

// The signal registrations belong to the caller, which keeps them until every thread blocks
// the two signals: removing the last registration restores the default action.
asio::awaitable<Result<void>> runner(asio::io_context& ctx, std::string_view target,
                                     SupervisorOptions options, asio::signal_set& sigterm,
                                     asio::signal_set& sigint) {
  auto supervisor = std::make_unique<Supervisor>(ctx.get_executor(), std::move(options));

  std::error_code ec;
  sigterm.add(SIGTERM, ec);
  if (ec) co_return os_error(ec.value());
  sigint.add(SIGINT, ec);
  if (ec) co_return os_error(ec.value());
  auto token = supervisor->shutdown_token();

  auto winner = co_await (supervisor->run() || sigterm.async_wait(as_tuple(asio::use_awaitable)) ||
                          sigint.async_wait(as_tuple(asio::use_awaitable)));
  switch (winner.index()) {
    case 0:
      if (const auto& result = std::get<0>(winner); !result) {
        log::error(target, "[CORE] Supervisor error: {}", result.error().message());
      }
      break;
    case 1:
      log::info(target, "[CORE] SIGTERM received — shutting down");
      token.cancel();
      break;
    default:
      log::info(target, "[CORE] SIGINT received — shutting down");
      token.cancel();
      break;
  }
  co_return success();
}

// Starts `count` threads that run `ctx`, each counted down in `running` when it ends. A thread
// that cannot be started ends the others and yields the OS error.
Result<void> start_workers(asio::io_context& ctx, unsigned count, std::vector<std::thread>& workers,
                           std::mutex& mu, std::condition_variable& cv, unsigned& running) {
  workers.reserve(count);
  running = count;
  for (unsigned i = 0; i < count; ++i) {
    try {
      workers.emplace_back([&] {
        ctx.run();
        std::lock_guard lock(mu);
        --running;
        cv.notify_all();
      });
    } catch (const std::system_error& e) {
      ctx.stop();
      for (auto& t : workers)
        t.join();
      workers.clear();
      return os_error(e.code().value());
    }
  }
  return success();
}

}  // namespace

Result<void> run_supervisor_runtime(std::string_view target, RunnerOptions options) {
  // Before anything else: a second Core must not sweep, rebind the socket or save the state
  // under the first one.
  auto instance = take_instance_lock(options.lock_path);
  if (!instance) return instance.error();
  if (!instance->fd) {
    log::error(target, "[CORE] Another tessarine-core is running (pid {}) — exiting",
               instance->holder);
    return Error(fmt::format("another tessarine-core is running (pid {})", instance->holder));
  }

  std::optional<asio::io_context> ctx;
  try {
    ctx.emplace();
  } catch (const std::system_error& e) {
    return os_error(e.code().value());
  }
  auto work = asio::make_work_guard(*ctx);

  // Workers never take SIGTERM or SIGINT: while the runner races, the main thread receives them
  // (the handler only records them); afterwards every thread blocks them, so a second signal
  // during the rest of the shutdown is absorbed.
  const sigset_t stop_signals_set = stop_signals();
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  std::mutex mu;
  std::condition_variable cv;
  unsigned running = 0;
  std::vector<std::thread> workers;
  {
    const StopSignalsBlocked blocked;
    if (auto started = start_workers(*ctx, count, workers, mu, cv, running); !started) {
      return started.error().wrap("failed to start the runtime's threads");
    }
  }

  auto signals = std::make_optional<std::pair<asio::signal_set, asio::signal_set>>(
      std::piecewise_construct, std::forward_as_tuple(*ctx), std::forward_as_tuple(*ctx));
  Result<void> result = success();
  try {
    auto done = asio::co_spawn(
        asio::make_strand(*ctx),
        runner(*ctx, target, std::move(options.supervisor), signals->first, signals->second),
        asio::use_future);
    result = done.get();
  } catch (const std::exception& e) {
    result = Error(e.what());
  }
  ::pthread_sigmask(SIG_BLOCK, &stop_signals_set, nullptr);
  signals.reset();

  work.reset();
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, SHUTDOWN_GRACE, [&] { return running == 0; });
  }
  ctx->stop();
  for (auto& t : workers)
    t.join();
  ctx.reset();  // drops every task still pending
  return result;
}

}  // namespace tessarine
