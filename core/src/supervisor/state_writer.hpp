// The state record's saves, made in order beside the event loop. A durable save is a write, two
// fsyncs and a rename: tens of microseconds on tmpfs, a millisecond or more on a disk, and on a
// dying disk a single fsync can take minutes. None of it ever runs on the loop's thread: the loop
// hands a copy of the record over and goes on; the writer's one thread (started at the first
// save, parked without a timer while idle, joined by the destructor) writes the copies in the
// order they were handed over, each one whole. Whatever must come after a save on disk (a change to
// the executables, a start, the end of the process) waits for the writer first, for a bounded time.
//
// A save that fails (a full or read-only disk) does not stop anything: the record in memory stays
// the truth, and the save is owed. An owed save is made again with the next record handed over,
// and on a back-off timer while nothing newer comes; the first failure of a streak is logged once,
// the first success after it too. The live record in /run (state/live_state.hpp) says at every
// moment what the Core holds and whether the file holds the same.
#pragma once

#include <chrono>
#include <cstdint>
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

#include "state/live_state.hpp"
#include "state/state_store.hpp"

namespace tessarine {

struct StateWriterOptions {
  std::filesystem::path path;       // the state file
  std::filesystem::path live_path;  // the live record; empty: none is kept
  // While a save is owed, it is tried again after `retry`, then after twice as long each time,
  // up to `retry_max`.
  std::chrono::milliseconds retry{1000};
  std::chrono::milliseconds retry_max{30000};
  // The save itself; tests make it fail or hold it.
  std::function<Result<void>(const std::filesystem::path&, const PersistedState&)> save =
      save_state;
  // Called on the writer's thread each time the save status changes (a failure, the first
  // success after failures).
  std::function<void()> on_status;
};

class StateWriter {
 public:
  explicit StateWriter(StateWriterOptions options);
  // Stops the retries, waits until every save handed over has been written (or has failed) and
  // ends the writer's thread.
  ~StateWriter();
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // Hands `record` over, to be saved after those handed over before, and replaces the live record
  // at once. `start_up`: one of the saves that open a run, whose failure is an ERROR (the Core
  // starts supervising without its record on disk) rather than a WARN. Called from one thread only
  // (the loop's).
  void save(const PersistedState& record, bool start_up = false);

  // True when every save handed over has been written (or has failed). A retry of an owed save is
  // not waited for.
  bool idle() const;

  // Calls `done` once every save handed over so far has been written: at once on the caller's
  // thread when nothing is queued, else on the writer's thread right after the last of them.
  void when_saved(std::function<void()> done);

  // Returns when every save handed over so far has been written, or after `timeout`: false then.
  // Blocks the caller: only for what is rare and must come after the saves on disk.
  bool wait_saved(std::chrono::milliseconds timeout = std::chrono::milliseconds::max());

  // Whether the file holds the last record handed over, and the streak of failures if not.
  SaveStatus status() const;
  // Failed saves since the writer was made.
  std::uint64_t failures() const;

  // No more retries: an owed save stays owed. Saves handed over later are still made.
  void close();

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
