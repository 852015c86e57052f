// The state record's saves, made in order, beside the event loop when they are slow. A durable
// save is a write, two fsyncs and a rename: tens of microseconds on tmpfs, a millisecond or more
// on a disk, most of it spent waiting for the device. Each save is timed. While the fastest of
// the last few took less than `inline_limit` and none is queued, the next one is made at once on
// the caller's thread: a hand-over would cost more than the save. Otherwise the loop hands a copy
// of the record over and goes on; one helper thread writes the copies in the order they were handed
// over, each one whole. Whatever must come after a save on disk (a change to the executables, a
// process or thread started, the end of the process) waits for the writer first.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "state/state_store.hpp"

namespace tessarine {

class StateWriter {
 public:
  // `inline_limit`: saves that take less are made on the caller's thread (zero: every save is
  // handed over; the Core's value is SupervisorTimings::inline_save). `linger`: how long the
  // helper thread waits for the next save before it ends, so that the saves of one event (an
  // exit, a crash, the next start) share a thread.
  StateWriter(std::filesystem::path path, std::chrono::microseconds inline_limit,
              std::chrono::milliseconds linger = std::chrono::milliseconds(20));
  // Waits until every save handed over has been written.
  ~StateWriter();
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // Saves `record` after those handed over before: at once when the last save was quick and
  // none is queued, else queued for the helper thread. A failed save is dropped: the next one
  // writes the whole record again. Called from one thread only (the loop's).
  void save(const PersistedState& record);

  // True when every save handed over has been written (or has failed).
  bool idle() const;

  // Calls `done` once every save handed over so far has been written: at once on the caller's
  // thread when nothing is queued, else on the writer's thread right after the last of them.
  void when_saved(std::function<void()> done);

  // Returns when every save handed over so far has been written. Blocks the caller: only for
  // what is rare and must come after the saves on disk (a change to the executables).
  void wait_saved();

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
};

// Resumes the awaiting coroutine on its executor once every save handed over to `writer` so far
// has been written; the loop's thread goes on meanwhile. Not a coroutine itself (see off_loop).
inline asio::awaitable<void> saves_written(StateWriter& writer) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [](auto handler, StateWriter* writer) {
        auto tracked = asio::prefer(asio::get_associated_executor(handler),
                                    asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        writer->when_saved([shared, tracked] {
          asio::post(tracked, [shared]() mutable { std::move (*shared)(); });
        });
      },
      asio::use_awaitable, &writer);
}

}  // namespace tessarine
