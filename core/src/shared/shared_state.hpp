// What the supervision loop shares with the control socket and the grace window: the Command's
// live status, the request queue and the one-shot shutdown token. In the Core all of them run on
// the loop thread (see the thread map in platform/unix/runner.hpp), so the locks below are never
// contended there; they stay because the component tests drive these pieces from threads of
// their own (several senders, a cancel from a thread without a loop), and an uncontended lock
// costs nanoseconds against the system calls each request already makes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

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
  // reported_version := version when one is given (even empty).
  void record_version(const std::optional<std::string>& version);
  std::string reported_version() const;
  // Called, on the recording thread, when a recorded version differs from the one before (set
  // before the first record_version).
  void on_version_change(std::function<void()> listener);

 private:
  mutable std::shared_mutex mu_;
  std::string reported_version_;
  std::function<void()> on_version_change_;
  bool busy_ = false;
};

// The process group of process `pid`; -1 when it is unknown (no such process, or pid <= 0).
pid_t process_group_of(pid_t pid);

// The running Command's heartbeat: the PINGs sent from its own process group since it started.
// Any root client may PING, but only the Command's PINGs tell that the Command is alive.
class Heartbeat {
 public:
  // Called, on the recording thread, when a Command's first PING is recorded (set before the
  // first begin()).
  void on_first(std::function<void()> listener);
  // A Command started as the leader of process group `command`: earlier PINGs no longer count.
  void begin(pid_t command);
  // Whether process group `group` is the running Command's.
  bool is_command_group(pid_t group) const;
  bool is_command(pid_t peer) const { return is_command_group(process_group_of(peer)); }
  // Records a PING from a process of group `group` at `now` when that is the Command's group;
  // true when it was recorded. The control socket looks a connection's group up once.
  bool record_for_group(pid_t group, MonoTime now = std::chrono::steady_clock::now());
  bool record_from(pid_t peer, MonoTime now = std::chrono::steady_clock::now()) {
    return record_for_group(process_group_of(peer), now);
  }
  // The time of the Command's last PING, if it has sent one.
  std::optional<MonoTime> last() const;

 private:
  mutable std::mutex mu_;
  pid_t command_ = 0;
  std::optional<MonoTime> last_;
  std::function<void()> on_first_;
};

using Doorbell = asio::experimental::concurrent_channel<void(std::error_code, int)>;

// Unbounded FIFO, many senders, one receiver (the supervision loop). Sending never waits; the
// receiver learns of new items through its listener and takes them when it is ready.
class RequestQueue {
 public:
  // Called after every submit, on the sender's thread (set before the first submit).
  void on_submit(std::function<void()> listener);
  void submit(SupervisorRequest request);
  std::optional<SupervisorRequest> try_take();
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::deque<SupervisorRequest> items_;
  std::function<void()> listener_;
};

struct SharedState {
  explicit SharedState(const asio::any_io_executor& ex) : io(ex) {}
  // The event loop's executor: the control socket's server and handlers run on it.
  asio::any_io_executor io;
  CommandStatus status;
  Heartbeat heartbeat;
  RequestQueue requests;
};

// One-shot broadcast: cancel() is permanent and idempotent and wakes every waiter; a wait that
// starts after cancellation completes at once. Copies share one state.
class ShutdownToken {
 public:
  explicit ShutdownToken(const asio::any_io_executor& ex);

  void cancel() const;
  bool is_cancelled() const;
  // Calls `listener` on the cancelling thread when the token is cancelled, or at once when it
  // already is.
  void on_cancel(std::function<void()> listener) const;
  // Completes when the token is cancelled (or when the wait itself is cancelled).
  asio::awaitable<void> wait() const;

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : channel(ex) {}
    Doorbell channel;  // closed on cancel: every pending and later receive completes
    std::atomic<bool> cancelled{false};
    std::mutex mu;
    std::vector<std::function<void()>> listeners;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tessarine
