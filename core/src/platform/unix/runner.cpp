#include "platform/unix/runner.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <fmt/format.h>

#include "common/stop_signals.hpp"
#include "log/log.hpp"
#include "shared/async.hpp"
#include "swap/after_stop.hpp"

namespace tessarine {

namespace {

// Tasks woken by the token get this long to finish (the socket server removes its file)
// before the loop drops whatever is still pending.
constexpr auto SHUTDOWN_GRACE = std::chrono::milliseconds(300);

// Feeds systemd's watchdog every `interval` for as long as the loop runs the timer's handler.
class WatchdogFeeder {
 public:
  WatchdogFeeder(asio::io_context& ctx, Notifier& notifier, std::chrono::microseconds interval)
      : timer_(ctx), notifier_(notifier), interval_(interval) {
    arm();
  }
  void stop() { timer_.cancel(); }

 private:
  void arm() {
    timer_.expires_after(interval_);
    timer_.async_wait([this](std::error_code ec) {
      if (ec) return;  // stopped
      notifier_.watchdog();
      arm();
    });
  }

  asio::steady_timer timer_;
  Notifier& notifier_;
  std::chrono::microseconds interval_;
};

// The Notifier of this run; a socket that cannot be used costs the notifications, not the run.
Notifier open_notifier(const NotifyEnvironment& env, std::string_view target) {
  auto opened = Notifier::open(env.socket);
  if (!opened) {
    log::warn(target, "[CORE] Cannot notify systemd at {}: {}", env.socket,
              opened.error().message());
    return Notifier();
  }
  return std::move(opened.value());
}

// Runs the Supervisor on `ctx` until it ends or a stop signal comes, then lets the other tasks
// finish for a moment. Everything made here goes before the loop does.
Result<void> run_loop(asio::io_context& ctx, std::string_view target, SupervisorOptions options,
                      Notifier& notifier, std::optional<std::chrono::microseconds> watchdog) {
  std::optional<WatchdogFeeder> feeder;
  if (notifier.enabled() && watchdog) feeder.emplace(ctx, notifier, watchdog_interval(*watchdog));
  options.on_ready = [&notifier] { notifier.ready(); };
  options.on_status = [&notifier](const std::string& line) { notifier.status(line); };
  const auto core_mark = options.state_path.parent_path() / CORE_MARK_NAME;
  auto supervisor = std::make_unique<Supervisor>(ctx.get_executor(), std::move(options));
  const auto token = supervisor->shutdown_token();

  // While the loop runs this thread takes SIGTERM and SIGINT through the signal set; every
  // other thread is born blocking them. A stop signal abandons the run where it waits: the
  // Command is left running, nothing is saved; the token then stops the other tasks.
  asio::signal_set signals(ctx);
  std::error_code ec;
  for (const int sig : STOP_SIGNALS) {
    if (signals.add(sig, ec); ec) return os_error(ec.value());
  }
  asio::cancellation_signal abandon;
  bool abandoned = false;
  bool finished = false;
  Result<void> result = success();
  signals.async_wait([&](std::error_code error, int signal) {
    if (error) return;  // the run ended first
    if (signal == SIGTERM) {
      log::info(target, "[CORE] SIGTERM received — shutting down");
    } else {
      log::info(target, "[CORE] SIGINT received — shutting down");
    }
    // Asked for, not chosen: a new Core on trial tells the step after the stop (after_stop.hpp).
    note_stop_signal(core_mark);
    notifier.stopping();
    token.cancel();
    abandoned = true;
    abandon.emit(asio::cancellation_type::terminal);
  });
  asio::co_spawn(ctx, supervisor->run(),
                 asio::bind_cancellation_slot(abandon.slot(), [&](std::exception_ptr failure,
                                                                  Result<void> outcome) {
                   finished = true;
                   // Abandoned after a stop signal, as designed: the run did not fail.
                   if (abandoned && ended_by_abandonment(failure)) failure = nullptr;
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       outcome = Error(e.what());
                     }
                   }
                   // Logged, not returned: the service manager sees a clean exit
                   // and starts the Core again.
                   if (!outcome) {
                     log::error(target, "[CORE] Supervisor error: {}", outcome.error().message());
                   }
                 }));
  try {
    while (!finished && ctx.run_one() > 0) {
    }
  } catch (const std::exception& e) {
    result = Error(e.what());
  }

  // From here on a second stop signal stays pending: this thread blocks them before the signal
  // set goes (removing it restores the default action), and the log writer was born blocking.
  const sigset_t stop = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // The run ended on its own (or failed): the Core stops all the same.
  notifier.stopping();
  if (feeder) feeder->stop();
  signals.cancel();
  token.cancel();
  // However the run ended, the figures no longer show a Command under this Core.
  supervisor->publish_end();
  // The Command's handle goes with the Supervisor, so nothing of it keeps the loop busy.
  supervisor.reset();
  try {
    ctx.restart();
    ctx.run_for(SHUTDOWN_GRACE);
  } catch (const std::exception& e) {
    if (result) result = Error(e.what());
  }
  ctx.stop();
  // Helper threads post back to the loop: it must outlive them.
  wait_for_helper_threads();
  return result;
}

}  // namespace

Result<void> run_supervisor_runtime(std::string_view target, RunnerOptions options) {
  // Before anything else: a second Core must not sweep, rebind the socket or save the state
  // under the first one.
  auto instance = take_instance_lock(options.lock_path);
  if (!instance) return instance.error();
  if (!instance->fd) {
    log::error(target, "[CORE] Another tessarine-core is running (pid {}) — exiting",
               instance->holder);
    return Error(fmt::format("another tessarine-core is running (pid {})", instance->holder));
  }

  // One event loop, run by this thread alone: the supervision loop, the control socket, the
  // sweep, every timer and the signals. What may take long runs on helper threads that exist
  // only while they work (see off_loop).
  std::optional<asio::io_context> ctx;
  try {
    ctx.emplace(1);
  } catch (const std::system_error& e) {
    return os_error(e.code().value());
  }
  auto notifier = open_notifier(options.notify, target);
  const auto watchdog = watchdog_timeout(options.notify, ::getpid());
  if (notifier.enabled()) {
    log::debug(
        target, "[CORE] Notifying systemd at {}, watchdog {}", notifier.address(),
        watchdog ? fmt::format("every {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  watchdog_interval(*watchdog))
                                                  .count())
                 : std::string("off"));
  }
  auto result = run_loop(*ctx, target, std::move(options.supervisor), notifier, watchdog);
  ctx.reset();  // drops every task still pending
  return result;
}

}  // namespace tessarine
