// What the supervision loop shares with the control socket and the grace window: the Command's
// live status, the request queue and the one-shot shutdown token. All members are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace tessarine {

// Install the executable at `path` as the new Command.
struct ApplyUpdate {
  std::string path;
};
// Replace the Core's own executable.
struct CoreUpdate {
  std::string path;
  std::optional<std::string> expected_hash;
};
// Clear the distress flag and the crash count.
struct ClearDistress {};

using SupervisorRequest = std::variant<ApplyUpdate, CoreUpdate, ClearDistress>;

using MonoTime = std::chrono::steady_clock::time_point;

// The Command's status as the Core sees it. The lock is held only for the field accesses.
class CommandStatus {
 public:
  bool is_busy() const;
  void set_busy(bool busy);
  // last_ping := now; reported_version := version when one is given (even empty).
  void record_ping(const std::optional<std::string>& version,
                   MonoTime now = std::chrono::steady_clock::now());
  std::string reported_version() const;
  std::optional<MonoTime> last_ping() const;

 private:
  mutable std::shared_mutex mu_;
  std::string reported_version_;
  std::optional<MonoTime> last_ping_;
  bool busy_ = false;
};

using Doorbell = asio::experimental::concurrent_channel<void(std::error_code, int)>;

// Unbounded FIFO, many senders, one receiver (the supervision loop). Sending never waits.
// The receiver waits for an item without taking it, so abandoning the wait loses nothing.
class RequestQueue {
 public:
  explicit RequestQueue(const asio::any_io_executor& ex);

  void submit(SupervisorRequest request);
  std::optional<SupervisorRequest> try_take();
  bool empty() const;
  // Completes once the queue holds an item (or when the wait is cancelled); removes nothing.
  asio::awaitable<void> wait_nonempty();

 private:
  mutable std::mutex mu_;
  std::deque<SupervisorRequest> items_;
  Doorbell doorbell_;
};

struct SharedState {
  explicit SharedState(const asio::any_io_executor& ex) : io(ex), requests(ex) {}
  // The runtime's own executor (not a strand), for tasks that must run in parallel.
  asio::any_io_executor io;
  CommandStatus status;
  RequestQueue requests;
};

// One-shot broadcast: cancel() is permanent and idempotent and wakes every waiter; a wait that
// starts after cancellation completes at once. Copies share one state.
class ShutdownToken {
 public:
  explicit ShutdownToken(const asio::any_io_executor& ex);

  void cancel() const;
  bool is_cancelled() const;
  // Completes when the token is cancelled (or when the wait itself is cancelled).
  asio::awaitable<void> wait() const;

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : channel(ex) {}
    Doorbell channel;  // closed on cancel: every pending and later receive completes
    std::atomic<bool> cancelled{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace tessarine
