#include "supervisor/state_writer.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/async.hpp"

namespace tessarine {

struct StateWriter::Queue {
  std::filesystem::path path;
  std::chrono::milliseconds linger{};
  std::chrono::microseconds inline_limit{};

  mutable std::mutex mu;
  std::condition_variable changed;     // a record was queued, or the queue drained
  std::deque<PersistedState> records;  // guarded by mu; the front is being written
  bool writing = false;                // guarded by mu: a helper thread runs
  // Guarded by mu: called once the queue is empty again.
  std::vector<std::function<void()>> waiters;
  // Guarded by mu: how long the last saves took, the oldest overwritten first (zero before the
  // first ones, which are therefore tried on the caller's thread).
  std::array<std::chrono::steady_clock::duration, 4> costs{};
  std::size_t next_cost = 0;

  // Writes `record` and notes how long that took.
  void write(const PersistedState& record) {
    const auto started = std::chrono::steady_clock::now();
    (void)save_state(path, record);
    const auto cost = std::chrono::steady_clock::now() - started;
    std::lock_guard lock(mu);
    costs[next_cost++ % costs.size()] = cost;
  }

  // Whether the device takes saves quickly: the fastest of the last saves, so that one save
  // slowed by a busy processor does not send the next ones over to the thread. Needs mu.
  bool quick() const { return *std::min_element(costs.begin(), costs.end()) < inline_limit; }

  // The helper thread's body: writes the front record, then drops it, until the queue has
  // stayed empty for `linger` (or is empty, when no thread could be started and this runs on
  // the caller's).
  void drain(bool on_helper) {
    std::unique_lock lock(mu);
    for (;;) {
      if (records.empty()) {
        auto done = std::move(waiters);
        waiters.clear();
        changed.notify_all();
        if (!done.empty()) {
          lock.unlock();
          for (auto& call : done)
            call();
          lock.lock();
          continue;
        }
        if (!on_helper || !changed.wait_for(lock, linger, [this] { return !records.empty(); })) {
          writing = false;
          return;
        }
      }
      const PersistedState record = records.front();
      lock.unlock();
      write(record);
      lock.lock();
      records.pop_front();
    }
  }
};

StateWriter::StateWriter(std::filesystem::path path, std::chrono::microseconds inline_limit,
                         std::chrono::milliseconds linger)
    : queue_(std::make_shared<Queue>()) {
  queue_->path = std::move(path);
  queue_->linger = linger;
  queue_->inline_limit = inline_limit;
}

StateWriter::~StateWriter() {
  wait_saved();
}

void StateWriter::save(const PersistedState& record) {
  std::unique_lock lock(queue_->mu);
  // Only one thread saves, so with nothing queued no other save can come in between.
  if (queue_->records.empty() && queue_->quick()) {
    lock.unlock();
    queue_->write(record);
    return;
  }
  queue_->records.push_back(record);
  const bool start = !std::exchange(queue_->writing, true);
  lock.unlock();
  if (start) {
    run_on_helper_thread([queue = queue_, caller = std::this_thread::get_id()] {
      queue->drain(std::this_thread::get_id() != caller);
    });
  } else {
    queue_->changed.notify_all();
  }
}

bool StateWriter::idle() const {
  std::lock_guard lock(queue_->mu);
  return queue_->records.empty();
}

void StateWriter::when_saved(std::function<void()> done) {
  {
    std::lock_guard lock(queue_->mu);
    if (!queue_->records.empty()) {
      queue_->waiters.push_back(std::move(done));
      return;
    }
  }
  done();
}

void StateWriter::wait_saved() {
  std::unique_lock lock(queue_->mu);
  queue_->changed.wait(lock, [this] { return queue_->records.empty(); });
}

}  // namespace tessarine
