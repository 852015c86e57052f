/*
 * Keeps each shared object behind its own mutex and hands events on through stored listeners. A
 * listener is copied or swapped out under the lock and called after its release, so it may call
 * back into the same object without deadlocking. Shutdown adds an atomic flag for lock-free checks
 * and a channel whose closing wakes suspended coroutines.
 */
#include "shared/shared_state.hpp"

#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace tessarine {

bool CommandStatus::is_busy() const {
  std::shared_lock lock(mu_);
  return busy_;
}

void CommandStatus::set_busy(bool busy) {
  std::unique_lock lock(mu_);
  busy_ = busy;
}

void CommandStatus::record_version(const std::optional<std::string>& version) {
  if (!version) return;
  std::function<void()> listener;
  {
    std::unique_lock lock(mu_);
    // Repeats stay silent: "1.0", "1.0", "1.1" after another version calls the listener twice.
    if (reported_version_ == *version) return;
    reported_version_ = *version;
    listener = on_version_change_;
  }
  if (listener) listener();
}

void CommandStatus::on_version_change(std::function<void()> listener) {
  std::unique_lock lock(mu_);
  on_version_change_ = std::move(listener);
}

std::string CommandStatus::reported_version() const {
  std::shared_lock lock(mu_);
  return reported_version_;
}

void Heartbeat::on_first(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  on_first_ = std::move(listener);
}

void Heartbeat::begin(pid_t command) {
  std::lock_guard lock(mu_);
  command_ = command;
  // With no last PING, the next matching one counts as first, so on_first_ fires once per begin().
  last_.reset();
}

pid_t process_group_of(pid_t pid) {
  // getpgid(0) would return the caller's own group, so zero must stop here.
  if (pid <= 0) return -1;
  const pid_t group = ::getpgid(pid);
  return group > 0 ? group : -1;
}

bool Heartbeat::is_command_group(pid_t group) const {
  std::lock_guard lock(mu_);
  // The Command leads its own process group, and what it starts stays in that group.
  return command_ > 0 && group == command_;
}

bool Heartbeat::record_for_group(pid_t group, MonoTime now) {
  std::function<void()> listener;
  {
    std::lock_guard lock(mu_);
    // Before begin() command_ is 0, which must not match a group of 0.
    if (command_ <= 0 || group != command_) return false;
    if (!last_) listener = on_first_;
    last_ = now;
  }
  if (listener) listener();
  return true;
}

std::optional<MonoTime> Heartbeat::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

void RequestQueue::on_submit(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

void RequestQueue::submit(SupervisorRequest request) {
  std::function<void()> listener;
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(request));
    // The item is already queued when the listener runs, so try_take() there can find it.
    listener = listener_;
  }
  if (listener) listener();
}

std::optional<SupervisorRequest> RequestQueue::try_take() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  auto item = std::move(items_.front());
  items_.pop_front();
  return item;
}

bool RequestQueue::empty() const {
  std::lock_guard lock(mu_);
  return items_.empty();
}

ShutdownToken::ShutdownToken(const asio::any_io_executor& ex)
    : state_(std::make_shared<State>(ex)) {}

void ShutdownToken::cancel() const {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(state_->mu);
    // Setting the flag under mu means a concurrent on_cancel() either lands in the swapped list or
    // sees the flag; no listener is lost or run twice.
    if (state_->cancelled.exchange(true)) return;
    listeners.swap(state_->listeners);
  }
  state_->channel.close();
  for (auto& listener : listeners)
    listener();
}

void ShutdownToken::on_cancel(std::function<void()> listener) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load()) {
      state_->listeners.push_back(std::move(listener));
      return;
    }
  }
  listener();
}

bool ShutdownToken::is_cancelled() const {
  return state_->cancelled.load();
}

asio::awaitable<void> ShutdownToken::wait() const {
  auto state = state_;  // the frame keeps the state alive
  if (state->cancelled.load()) co_return;
  // A cancel() just after the check above still ends this receive, because the channel is closed;
  // as_tuple returns that error instead of throwing.
  co_await state->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace tessarine
