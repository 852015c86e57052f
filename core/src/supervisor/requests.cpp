// The request half of the Supervisor: what each request of the control socket does, on the
// loop's thread, one at a time. The loop (supervisor.cpp) takes a request when it is ready and
// hands it here; every request ends in the fresh start below.
#include <unistd.h>

#include <memory>
#include <utility>
#include <variant>

#include <asio/bind_executor.hpp>

#include "common/quoted_path.hpp"
#include "shared/async.hpp"
#include "supervisor/supervisor.hpp"

namespace tessarine {

namespace {

constexpr auto target = log::target::supervisor;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

asio::awaitable<void> Supervisor::on_request(MonoTime now) {
  // Only this loop takes requests, so a ready queue still holds its item.
  auto request = shared_->requests.try_take();
  if (!request) co_return;
  const bool done = co_await handle_request(*request);
  // Stopped by a signal while the files moved: nothing is killed or saved any more.
  if (co_await abandoned()) co_return;
  if (done) restart_afresh(now);
}

// Every request ends in a kill and a fresh start, a failed one too: whatever the request
// changed, the Command then runs what is in place now, with a crash count of zero. The step
// begins here and ends in finish_restart_afresh, at once when there is nothing to wait for, or
// when the killed Command's exit is reaped.
void Supervisor::restart_afresh(MonoTime now) {
  if (child_) {
    log::info(target, "[CORE] Killing Command process for binary swap restart");
    if (child_->kill()) {
      stopping_ = Stopping::ForRequest;
      return;
    }
    // Not even SIGKILL could be sent: let go of the handle and start afresh.
    child_.reset();
  }
  // Nothing to wait for: whatever wait the loop was in ends here.
  finish_restart_afresh(now);
}

void Supervisor::finish_restart_afresh(MonoTime now) {
  store_.state().crash_count = 0;
  save_ignoring_errors();
  publish();
  next_start_ = now;
}

// False while a Core update's digest is being made: the request is then still in hand, and
// finish_core_update ends it.
asio::awaitable<bool> Supervisor::handle_request(const SupervisorRequest& request) {
  shared_->status.set_busy(true);
  // A request type without its case here does not compile. The Command update's file work is
  // awaited beside the loop, so its case names the update and the await follows.
  const ApplyUpdate* command_update = nullptr;
  bool done = std::visit(Overloaded{
                             [&](const ApplyUpdate& update) {
                               command_update = &update;
                               return true;
                             },
                             [&](const CoreUpdate& update) { return begin_core_update(update); },
                             [&](const ClearDistress&) {
                               clear_distress();
                               return true;
                             },
                         },
                         request);
  if (command_update) co_await apply_update(command_update->path);
  if (done) shared_->status.set_busy(false);
  co_return done;
}

void Supervisor::clear_distress() {
  log::info(target, "[CORE] Clearing distress flag");
  auto& state = store_.state();
  state.distress = false;
  state.crash_count = 0;
  save_ignoring_errors();
  publish();
}

asio::awaitable<void> Supervisor::apply_update(const std::string& path) {
  log::info(target, "{}", SEPARATOR);
  log::info(target, "[CORE] UPGRADE: Applying update from: {}", path);
  log::info(target, "{}", SEPARATOR);
  const auto refused = [&](const Refusal& refusal) {
    log::error(target, "[CORE] Update refused: {}: {}", quoted_bytes(path), refusal.reason);
    count_update(UpdateLabel::Refused);
  };
  // The checks, renames and flushes beside the loop, which goes on feeding the watchdog and
  // answering the socket; the loop itself waits for them, so nothing else moves the files.
  struct Moved {
    Checked<UpdateSource> staged;
    std::optional<Checked<std::monostate>> swapped;
  };
  co_await saves_before_file_change();
  auto move = [this, &path] {
    before_file_change();
    Moved moved{stage_command_binary(paths_, path), std::nullopt};
    if (moved.staged) moved.swapped = swap_staged_command_binary(paths_, *moved.staged, path);
    return moved;
  };
  const auto moved = co_await off_loop(std::move(move));
  const auto& staged = moved.staged;
  if (const auto* refusal = staged.refusal()) co_return refused(*refusal);
  if (const auto* error = staged.error()) {
    log::error(target, "[CORE] Failed to stage new binary: {}", error->message());
    count_update(UpdateLabel::Failed);
    co_return;
  }
  const auto& swapped = *moved.swapped;
  if (const auto* refusal = swapped.refusal()) co_return refused(*refusal);
  if (const auto* error = swapped.error()) {
    log::error(target, "[CORE] Binary swap failed: {}", error->message());
    count_update(UpdateLabel::Failed);
    co_return;
  }
  log::info(target, "[CORE] Binary swap succeeded — entering 45s grace window");
  // `.old` now belongs to this update: an earlier window must not judge it.
  grace_.close("a later update");
  swap_pending_ = true;
  // The update before it, if still unsettled, is neither installed nor rolled back: replaced.
  update_fate_ = UpdateFate::Unsettled;
}

bool Supervisor::begin_core_update(const CoreUpdate& update) {
  auto file = open_core_update(update.path, update.expected_hash.has_value(), options_.self_update);
  if (!file) {
    log::error(target, "[CORE] {}", file.error().message());
    count_core_update(file.error());
    return true;
  }
  auto opened = std::make_shared<const CoreUpdateFile>(std::move(*file));
  // The digest of a file of any size, and the try of the file (which may take seconds), are made
  // beside the loop, which goes on with its other events and finishes the update when they ring.
  // A file whose digest does not match is never run.
  auto checks = std::make_shared<std::optional<CoreUpdateChecks>>();
  auto cancel = std::make_shared<Cancel>();
  pending_core_update_ = PendingCoreUpdate{opened, update.expected_hash, checks, cancel};
  auto check = [opened, expected = update.expected_hash, digest_of = options_.core_digest,
                self_update = options_.self_update, cancel] {
    CoreUpdateChecks made;
    if (expected) {
      made.digest = digest_of(opened->source.fd.get(), *cancel);
      if (!*made.digest || **made.digest != *expected) return made;
    }
    made.version = try_core_update(*opened, self_update, cancel.get());
    return made;
  };
  off_loop(std::move(check),
           asio::bind_executor(
               ex_, [checks, bell = std::weak_ptr<Doorbell>(wake_)](CoreUpdateChecks made) {
                 *checks = std::move(made);
                 if (auto b = bell.lock()) b->try_send(std::error_code{}, 0);
               }));
  return false;
}

asio::awaitable<void> Supervisor::finish_core_update(MonoTime now) {
  const auto pending = std::move(*pending_core_update_);
  pending_core_update_.reset();
  const auto& checks = **pending.checks;
  auto verified = pending.expected_hash ? verify_core_digest(*checks.digest, *pending.expected_hash)
                                        : Result<void>(success());
  if (verified && !*checks.version) verified = checks.version->error();
  if (!verified) {
    log::error(target, "[CORE] {}", verified.error().message());
    count_core_update(verified.error());
  } else {
    co_await promote_core(*pending.file, **checks.version);
    if (co_await abandoned()) co_return;
  }
  shared_->status.set_busy(false);
  restart_afresh(now);
}

// Only a stop cuts an accepted Core update short, and then it says so: the request was answered
// OK and must not vanish without a word.
void Supervisor::drop_core_update() {
  if (!pending_core_update_) return;
  // The digest or the try beside the loop ends now, not when it would have finished.
  pending_core_update_->cancel->cancel();
  log::warn(target, "[CORE] Core update abandoned: {}: {}",
            quoted_bytes(pending_core_update_->file->path), "the Core was stopped by a signal");
  pending_core_update_.reset();
  shared_->status.set_busy(false);
}

asio::awaitable<void> Supervisor::promote_core(const CoreUpdateFile& file,
                                               const std::string& version) {
  // On success this ends the process: nothing queued may be lost with it.
  co_await saves_before_file_change();
  // The renames and flushes beside the loop; the exit that follows them is the loop's own, so
  // on the helper the promotion only says that it got that far.
  bool promoted = false;
  auto options = options_.self_update;
  options.before_exit = [&promoted] { promoted = true; };
  options.exit = [](int) {};
  auto promote = [this, &file, &version, &options] {
    before_file_change();
    return promote_core_update(file, version, options);
  };
  const auto r = co_await off_loop(std::move(promote));
  if (promoted) {
    // The figures say so before the process ends, and that no Command runs under it any more.
    figures_.core_updates[UpdateLabel::Installed] += 1;
    publish_now(true);
    if (options_.self_update.exit) {
      options_.self_update.exit(1);
    } else {
      // Nothing unwinds past here: the log file gets its last lines first.
      log::flush();
      ::_exit(1);
    }
    co_return;
  }
  if (!r) {
    log::error(target, "[CORE] {}", r.error().message());
    count_core_update(r.error());
  }
}

}  // namespace tessarine
