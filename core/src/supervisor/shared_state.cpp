/*
 * Passes status, requests and cancellation between threads. Status and queue items sit behind
 * mutexes, while channels serve purely as wake-up signals and carry no data. A waiter therefore
 * checks the real state, the queue or the cancelled flag, rather than trusting a wake-up to mean
 * something.
 */
#include "supervisor/shared_state.hpp"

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

void CommandStatus::record_ping(const std::optional<std::string>& version, MonoTime now) {
  std::unique_lock lock(mu_);
  last_ping_ = now;
  // A ping without a version keeps the one reported earlier.
  if (version) reported_version_ = *version;
}

std::string CommandStatus::reported_version() const {
  std::shared_lock lock(mu_);
  return reported_version_;
}

std::optional<MonoTime> CommandStatus::last_ping() const {
  std::shared_lock lock(mu_);
  return last_ping_;
}

RequestQueue::RequestQueue(const asio::any_io_executor& ex) : doorbell_(ex, 1) {}

void RequestQueue::submit(SupervisorRequest request) {
  {
    // The item goes in before the bell rings, so a receiver woken by it finds the item; the lock
    // is released first.
    std::lock_guard lock(mu_);
    items_.push_back(std::move(request));
  }
  // A full doorbell already means "look again"; the result is of no interest.
  doorbell_.try_send(std::error_code{}, 0);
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

asio::awaitable<void> RequestQueue::wait_nonempty() {
  for (;;) {
    // Checked again after each ring, because a ring can outlast its item when try_take() has
    // already removed it.
    if (!empty()) co_return;
    auto [ec, unused] =
        co_await doorbell_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)unused;
    if (ec) co_return;  // cancelled: the caller abandoned the wait
  }
}

ShutdownToken::ShutdownToken(const asio::any_io_executor& ex)
    : state_(std::make_shared<State>(ex)) {}

void ShutdownToken::cancel() const {
  // Set before the channel closes, so that a waiter woken by the close already sees is_cancelled()
  // as true.
  state_->cancelled.store(true);
  state_->channel.close();
}

bool ShutdownToken::is_cancelled() const {
  return state_->cancelled.load();
}

asio::awaitable<void> ShutdownToken::wait() const {
  auto state = state_;  // the frame keeps the state alive
  // A cancel that lands just after this check is not missed: receiving from the closed channel
  // completes too.
  if (state->cancelled.load()) co_return;
  co_await state->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace tessarine
