// The request half of the Supervisor: what each request of the control socket does, on the
// loop's thread, one at a time. The loop (supervisor.cpp) takes a request when it is ready and
// hands it here; every request ends in the fresh start below.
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

void Supervisor::on_request(MonoTime now) {
  // Only this loop takes requests, so a ready queue still holds its item.
  auto request = shared_->requests.try_take();
  if (!request) return;
  if (handle_request(*request)) restart_afresh(now);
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
bool Supervisor::handle_request(const SupervisorRequest& request) {
  shared_->status.set_busy(true);
  // A request type without its case here does not compile.
  const bool done =
      std::visit(Overloaded{
                     [&](const ApplyUpdate& update) {
                       apply_update(update.path);
                       return true;
                     },
                     [&](const CoreUpdate& update) { return begin_core_update(update); },
                     [&](const ClearDistress&) {
                       clear_distress();
                       return true;
                     },
                 },
                 request);
  if (done) shared_->status.set_busy(false);
  return done;
}

void Supervisor::clear_distress() {
  log::info(target, "[CORE] Clearing distress flag");
  auto& state = store_.state();
  state.distress = false;
  state.crash_count = 0;
  save_ignoring_errors();
  publish();
}

void Supervisor::apply_update(const std::string& path) {
  log::info(target, "{}", SEPARATOR);
  log::info(target, "[CORE] UPGRADE: Applying update from: {}", path);
  log::info(target, "{}", SEPARATOR);
  const auto refused = [&](const Refusal& refusal) {
    log::error(target, "[CORE] Update refused: {}: {}", quoted_bytes(path), refusal.reason);
    count_update(UpdateLabel::Refused);
  };
  before_file_change();
  auto staged = stage_command_binary(paths_, path);
  if (const auto* refusal = staged.refusal()) return refused(*refusal);
  if (const auto* error = staged.error()) {
    log::error(target, "[CORE] Failed to stage new binary: {}", error->message());
    count_update(UpdateLabel::Failed);
    return;
  }
  auto swapped = swap_staged_command_binary(paths_, *staged, path);
  if (const auto* refusal = swapped.refusal()) return refused(*refusal);
  if (const auto* error = swapped.error()) {
    log::error(target, "[CORE] Binary swap failed: {}", error->message());
    count_update(UpdateLabel::Failed);
    return;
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
  pending_core_update_ = PendingCoreUpdate{opened, update.expected_hash, checks};
  auto check = [opened, expected = update.expected_hash, digest_of = options_.core_digest,
                self_update = options_.self_update] {
    CoreUpdateChecks made;
    if (expected) {
      made.digest = digest_of(opened->source.fd.get());
      if (!*made.digest || **made.digest != *expected) return made;
    }
    made.version = try_core_update(*opened, self_update);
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

void Supervisor::finish_core_update(MonoTime now) {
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
    promote_core(*pending.file, **checks.version);
  }
  shared_->status.set_busy(false);
  restart_afresh(now);
}

// Only a stop cuts an accepted Core update short, and then it says so: the request was answered
// OK and must not vanish without a word.
void Supervisor::drop_core_update() {
  if (!pending_core_update_) return;
  log::warn(target, "[CORE] Core update abandoned: {}: {}",
            quoted_bytes(pending_core_update_->file->path), "the Core was stopped by a signal");
  pending_core_update_.reset();
  shared_->status.set_busy(false);
}

void Supervisor::promote_core(const CoreUpdateFile& file, const std::string& version) {
  // On success this ends the process: nothing queued may be lost with it.
  before_file_change();
  auto options = options_.self_update;
  // The figures say so before the process ends, and that no Command runs under it any more.
  options.before_exit = [this] {
    figures_.core_updates[UpdateLabel::Installed] += 1;
    publish_now(true);
  };
  if (auto r = promote_core_update(file, version, options); !r) {
    log::error(target, "[CORE] {}", r.error().message());
    count_core_update(r.error());
  }
}

}  // namespace tessarine
