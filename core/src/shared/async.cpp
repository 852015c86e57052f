/*
 * Starts coroutines and helper threads for the event loop and tells an abandoned task from a
 * failed one. A task's completion handler logs real failures and, for spawn_task, then opens a
 * latch. Helper threads are detached, so one mutex-guarded count stands in for joining them.
 */
#include "shared/async.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/stop_signals.hpp"
#include "log/log.hpp"

namespace tessarine {

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // as_tuple turns a cancelled wait into an error code, dropped here, so an early end can look
  // like a full delay.
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> abandoned() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

bool ended_by_abandonment(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

namespace {

void log_failure(std::exception_ptr failure, std::string_view name, std::string_view target) {
  if (!failure || ended_by_abandonment(failure)) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::error(target, "[CORE] {} failed: {}", name, e.what());
  } catch (...) {
    log::error(target, "[CORE] {} failed", name);
  }
}

}  // namespace

void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task,
                    std::string_view name, std::string_view target) {
  // The name is copied because the task may outlive the caller's view; target stays a view, so its
  // text must outlive the task.
  asio::co_spawn(ex, std::move(task),
                 [name = std::string(name), target](std::exception_ptr failure) {
                   log_failure(failure, name, target);
                 });
}

ShutdownToken spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task,
                         std::string_view name, std::string_view target) {
  ShutdownToken done(ex);
  asio::co_spawn(ex, std::move(task),
                 [done, name = std::string(name), target](std::exception_ptr failure) {
                   log_failure(failure, name, target);
                   // Reached after a failure or abandonment too, so waiters are not left hanging.
                   done.cancel();
                 });
  return done;
}

namespace {

std::mutex g_helpers_mu;
std::condition_variable g_helpers_cv;
std::size_t g_helpers = 0;  // guarded by g_helpers_mu

}  // namespace

void run_on_helper_thread(std::function<void()> body) {
  {
    // Counted before the thread starts; otherwise a waiter could see zero while a helper is still
    // starting.
    std::lock_guard lock(g_helpers_mu);
    ++g_helpers;
  }
  auto done = [] {
    std::lock_guard lock(g_helpers_mu);
    --g_helpers;
    g_helpers_cv.notify_all();
  };
  try {
    // A new thread inherits its creator's signal mask.
    const StopSignalsBlocked blocked;
    std::thread([body, done] {
      body();
      done();
    }).detach();
  } catch (const std::system_error& e) {
    log::warn(log::target::supervisor, "[CORE] No helper thread ({}) — working on the loop",
              e.what());
    body();
    done();
  }
}

void wait_for_helper_threads() {
  std::unique_lock lock(g_helpers_mu);
  // With two helpers, the first to finish leaves 1 and the wait goes on; at 0 it returns.
  g_helpers_cv.wait(lock, [] { return g_helpers == 0; });
}

}  // namespace tessarine
