// Small waits and task starts shared by the supervision loop, its tasks and the control socket.
// Coroutine helpers: each runs on the executor of the coroutine that awaits it.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "shared/shared_state.hpp"

namespace tessarine {

// Waits for `delay`, not combined with anything.
asio::awaitable<void> sleep_for(std::chrono::milliseconds delay);

// True when the task awaiting this has been cancelled by its owner (abandoned). A wait taken
// with `as_tuple` completes normally even then, so a task checks this after such a wait and
// before it acts: an abandoned task must not kill, save or remove anything. A task that is
// meant to end at these checks turns off Asio's throw_if_cancelled first; otherwise the
// co_await of this (or of any wait) throws operation_aborted once the task is cancelled, which
// ended_by_abandonment recognises.
asio::awaitable<bool> abandoned();

// True when `failure` is the operation_aborted that Asio throws out of a co_await once the
// coroutine's owner has cancelled it: the task was abandoned, it did not fail.
bool ended_by_abandonment(const std::exception_ptr& failure);

// Starts `task` on `ex` (the loop's executor) with nobody waiting for it. An exception that
// ends the task is logged at ERROR under `target` (one of log::target's constants) as
// "[CORE] {name} failed: {what}", never dropped; an abandonment (ended_by_abandonment) is no
// failure and is not logged.
void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task,
                    std::string_view name, std::string_view target);

// The same, and the returned latch opens when the task has ended.
ShutdownToken spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task,
                         std::string_view name, std::string_view target);

// Starts `body` on a thread of its own that ends with it, born blocking the stop signals;
// when no thread can be started, runs it on the caller's thread instead.
void run_on_helper_thread(std::function<void()> body);
// Waits until every thread started by run_on_helper_thread has ended. The event loop they post
// to must outlive them: its owner calls this before destroying it.
void wait_for_helper_threads();

// Runs `work` (non-void result) off the event loop, on a helper thread that exists only for
// it, and hands the result to the completion on its associated executor: by default resumes
// the awaiting coroutine; a handler bound to the loop's executor (asio::bind_executor) is
// called there instead. For what may take long (listing processes, a sweep's pause, a digest)
// and must not hold up the loop. The loop keeps running meanwhile; the work itself is never
// interrupted.
// Not a coroutine itself: the work goes straight to the initiation and is never a coroutine
// parameter. Callers pass a named object, not a temporary made in the co_await expression:
// GCC 12 destroys such temporaries twice.
template <class F, class CompletionToken = const asio::use_awaitable_t<>&>
auto off_loop(F work, CompletionToken&& token = asio::use_awaitable) {
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<CompletionToken, void(R)>(
      [](auto handler, F work) {
        // Outstanding work keeps the loop running until the result is back.
        auto tracked = asio::prefer(asio::get_associated_executor(handler),
                                    asio::execution::outstanding_work.tracked);
        auto shared =
            std::make_shared<std::pair<F, decltype(handler)>>(std::move(work), std::move(handler));
        run_on_helper_thread([shared, tracked] {
          auto result = std::make_shared<R>(shared->first());
          asio::post(tracked,
                     [shared, result]() mutable { std::move(shared->second)(std::move(*result)); });
        });
      },
      token, std::move(work));
}

}  // namespace tessarine
