#include "supervisor/state_writer.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "supervisor/async.hpp"

namespace tessarine {

struct StateWriter::Queue {
  std::filesystem::path path;
  std::chrono::milliseconds linger{};

  mutable std::mutex mu;
  std::condition_variable changed;     // a record was queued, or the queue drained
  std::deque<PersistedState> records;  // guarded by mu; the front is being written
  bool writing = false;                // guarded by mu: a helper thread runs
  // Guarded by mu: called once the queue is empty again.
  std::vector<std::function<void()>> waiters;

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
      (void)save_state(path, record);
      lock.lock();
      records.pop_front();
    }
  }
};

StateWriter::StateWriter(std::filesystem::path path, std::chrono::milliseconds linger)
    : queue_(std::make_shared<Queue>()) {
  queue_->path = std::move(path);
  queue_->linger = linger;
}

StateWriter::~StateWriter() {
  wait_saved();
}

void StateWriter::save(const PersistedState& record) {
  bool start = false;
  {
    std::lock_guard lock(queue_->mu);
    queue_->records.push_back(record);
    start = !std::exchange(queue_->writing, true);
  }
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
