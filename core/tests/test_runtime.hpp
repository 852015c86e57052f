// The event loop of the asynchronous component tests: one io_context run by one thread, as in
// the service (tests of the thread-safe pieces may ask for more).
#pragma once

#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "shared/async.hpp"

namespace tessarine::testing_support {

class Runtime {
 public:
  explicit Runtime(int threads = 1) : guard_(asio::make_work_guard(ctx_)) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Runtime() { stop(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return ctx_; }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

  // Runs `task` on the loop and hands back its future.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(ctx_, std::move(task), asio::use_future);
  }

  // Stops the loop and joins its threads; handlers not yet run are dropped. For fixtures that
  // must stop the loop before tearing down what its handlers use; idempotent.
  void stop() {
    // Helper threads post their results to the loop, which must outlive them.
    wait_for_helper_threads();
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_)
      t.join();
    threads_.clear();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace tessarine::testing_support
