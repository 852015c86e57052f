// Small waits and task starts shared by the supervision loop, its tasks and the control socket.
// Coroutine helpers: each runs on the executor of the coroutine that awaits it.
#pragma once

#include <chrono>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "supervisor/shared_state.hpp"

namespace tessarine {

// Waits for `delay`, not combined with anything.
asio::awaitable<void> sleep_for(std::chrono::milliseconds delay);

// True when the task awaiting this has been cancelled by its owner (abandoned). A wait taken
// with `as_tuple` completes normally even then, so a task checks this after such a wait and
// before it acts: an abandoned task must not kill, save or remove anything.
asio::awaitable<bool> abandoned();

// Starts `task` on `ex` (pass a strand to keep it on one thread at a time) with nobody waiting
// for it. An exception that ends the task is logged at ERROR under `target` (one of
// log::target's constants) as "[CORE] {name} failed: {what}", never dropped.
void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task,
                    std::string_view name, std::string_view target);

// The same, and the returned latch opens when the task has ended.
ShutdownToken spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task,
                         std::string_view name, std::string_view target);

}  // namespace tessarine
