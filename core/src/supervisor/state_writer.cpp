#include "supervisor/state_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/quoted_path.hpp"
#include "common/stop_signals.hpp"
#include "log/log.hpp"

namespace tessarine {

namespace {

constexpr auto target = log::target::supervisor;

std::uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

struct Save {
  PersistedState record;
  bool start_up = false;
};

}  // namespace

struct StateWriter::Queue {
  StateWriterOptions options;
  std::uint32_t core_pid = static_cast<std::uint32_t>(::getpid());

  mutable std::mutex mu;
  std::condition_variable changed;  // a record was queued, the queue drained, or closed
  std::deque<Save> records;         // guarded by mu; the front is being written
  bool closed = false;              // guarded by mu: no more retries, no more status calls
  bool ending = false;              // guarded by mu: the thread ends once the queue is empty
  // The writer's own thread, started at the first save and joined by ~StateWriter; it parks
  // without a timer while there is nothing to write and nothing owed. Not a helper thread of
  // off_loop's: it lives as long as the writer, not as long as one piece of work.
  std::thread thread;
  bool started = false;      // guarded by mu: the thread was tried
  bool inline_only = false;  // guarded by mu: no thread could be started
  // Guarded by mu: called once the queue is empty again.
  std::vector<std::function<void()>> waiters;
  // Guarded by mu: the last record handed over, and where the file stands against it.
  PersistedState latest;
  SaveStatus status;
  std::uint64_t failures_total = 0;
  // Guarded by mu: the record whose save failed last, while no later save has succeeded.
  std::optional<Save> owed;

  // Serialises the writes of the live record, so that the last one written is the newest.
  std::mutex live_mu;
  bool live_failing = false;  // guarded by live_mu: said once per streak

  // Replaces the live record with the newest record and status. Never waits for a disk: /run is
  // memory.
  void write_live() {
    if (options.live_path.empty()) return;
    std::lock_guard live_lock(live_mu);
    LiveState live;
    live.core_pid = core_pid;
    {
      std::lock_guard lock(mu);
      live.record = latest;
      live.save = status;
    }
    auto written = write_live_state(options.live_path, live);
    if (!written && !live_failing) {
      log::warn(target, "[CORE] Could not write the live state to {}: {}",
                quoted_path(options.live_path), written.error().message());
    } else if (written && live_failing) {
      log::info(target, "[CORE] Live state written again to {}", quoted_path(options.live_path));
    }
    live_failing = !written;
  }

  // Makes one save and notes what came of it. Runs on the writer's thread.
  void write(const Save& save) {
    auto saved = options.save(options.path, save.record);
    bool changed_status = false;
    {
      std::unique_lock lock(mu);
      if (saved) {
        owed.reset();
        if (!status.saved) {
          const auto failed = status.failed_saves;
          status = SaveStatus{};
          changed_status = true;
          lock.unlock();
          log::info(target, "[CORE] State saved again after {} failed save(s)", failed);
        }
      } else {
        const bool first = status.saved;
        ++failures_total;
        ++status.failed_saves;
        status.saved = false;
        status.error = saved.error().message();
        if (first) status.unsaved_since = unix_now();
        owed = save;
        changed_status = true;
        lock.unlock();
        if (first && save.start_up) {
          log::error(target,
                     "[CORE] State could not be saved: {} — supervising with the state in memory",
                     saved.error().message());
        } else if (first) {
          log::warn(target, "[CORE] State could not be saved: {} — values kept in memory",
                    saved.error().message());
        }
      }
    }
    if (changed_status) {
      write_live();
      std::function<void()> on_status;
      {
        std::lock_guard lock(mu);
        if (!closed) on_status = options.on_status;
      }
      if (on_status) on_status();
    }
  }

  // The writer thread's body: writes the front record, then drops it; while a save is owed, tries
  // it again on the back-off timer; otherwise parks until a record comes. Ends once ending with
  // nothing queued. Without a thread of its own (none could be started) it runs on the caller's,
  // and then neither parks nor retries: the next save makes the owed one.
  void drain(bool on_thread) {
    std::unique_lock lock(mu);
    auto backoff = options.retry;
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
        if (!on_thread || ending) return;
        const auto has_work = [this] { return !records.empty() || ending; };
        if (owed && !closed) {
          if (!changed.wait_for(lock, backoff, [this] { return !records.empty() || closed; })) {
            // Nothing newer came: the owed record is tried again.
            const Save retry = *owed;
            backoff = std::min(backoff * 2, options.retry_max);
            lock.unlock();
            write(retry);
            lock.lock();
          }
          continue;
        }
        changed.wait(lock, has_work);
        continue;
      }
      const Save save = records.front();
      lock.unlock();
      write(save);
      lock.lock();
      records.pop_front();
      // A new record is a fresh start of the back-off.
      backoff = options.retry;
    }
  }
};

StateWriter::StateWriter(StateWriterOptions options) : queue_(std::make_shared<Queue>()) {
  queue_->options = std::move(options);
}

StateWriter::~StateWriter() {
  close();
  wait_saved();
  {
    std::lock_guard lock(queue_->mu);
    queue_->ending = true;
  }
  queue_->changed.notify_all();
  if (queue_->thread.joinable()) queue_->thread.join();
}

void StateWriter::save(const PersistedState& record, bool start_up) {
  std::unique_lock lock(queue_->mu);
  queue_->latest = record;
  queue_->records.push_back(Save{record, start_up});
  const bool start = !std::exchange(queue_->started, true);
  const bool inline_only = queue_->inline_only;
  lock.unlock();
  // Before any process can be started with what it holds (the epoch above all).
  queue_->write_live();
  if (start) {
    try {
      const StopSignalsBlocked blocked;  // the thread is born blocking them
      queue_->thread = std::thread([queue = queue_.get()] { queue->drain(true); });
      return;
    } catch (const std::system_error& e) {
      log::warn(target, "[CORE] No thread for the state writer ({}) — saving on the loop",
                e.what());
      std::lock_guard relock(queue_->mu);
      queue_->inline_only = true;
    }
    queue_->drain(false);
  } else if (inline_only) {
    queue_->drain(false);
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

bool StateWriter::wait_saved(std::chrono::milliseconds timeout) {
  std::unique_lock lock(queue_->mu);
  const auto empty = [this] { return queue_->records.empty(); };
  if (timeout == std::chrono::milliseconds::max()) {
    queue_->changed.wait(lock, empty);
    return true;
  }
  return queue_->changed.wait_for(lock, timeout, empty);
}

SaveStatus StateWriter::status() const {
  std::lock_guard lock(queue_->mu);
  return queue_->status;
}

std::uint64_t StateWriter::failures() const {
  std::lock_guard lock(queue_->mu);
  return queue_->failures_total;
}

void StateWriter::close() {
  {
    std::lock_guard lock(queue_->mu);
    queue_->closed = true;
  }
  queue_->changed.notify_all();
}

}  // namespace tessarine
