/*
 * Judges an updated Command once its window has run out and, after a healthy verdict, works
 * through the scheduled attempts at removing its backup. No timer runs here: the caller reads
 * deadline() and calls step() at or after that time. An unhealthy verdict returns straight to
 * Idle, so the backup stays for a rollback.
 */
#include "supervisor/grace_window.hpp"

#include "log/log.hpp"
#include "supervisor/policy.hpp"

namespace tessarine {

void GraceWindow::open(MonoTime now) {
  phase_ = Phase::Judging;
  due_ = now + options_.window;
  attempts_ = 0;
}

void GraceWindow::close(std::string_view why) {
  if (phase_ == Phase::Idle) return;
  log::debug(log::target::supervisor, "[CORE] Grace window closed by {} — leaving .old alone", why);
  phase_ = Phase::Idle;
}

std::optional<MonoTime> GraceWindow::deadline() const {
  if (phase_ == Phase::Idle) return std::nullopt;
  return due_;
}

std::optional<VerdictLabel> GraceWindow::step(MonoTime now,
                                              const std::optional<MonoTime>& last_heartbeat,
                                              const CommandPaths& paths) {
  std::optional<VerdictLabel> verdict;
  while (phase_ != Phase::Idle && now >= due_) {
    if (phase_ == Phase::Judging) {
      // Heartbeats are stamped on the monotonic clock: a step of the wall clock must neither
      // make a silent Command look fresh nor a live one stale.
      if (is_healthy(last_heartbeat, now, options_.freshness)) {
        log::info(log::target::supervisor,
                  "[CORE] Grace window passed — Command healthy, cleaning up .old");
        phase_ = Phase::Discarding;
        verdict = VerdictLabel::Passed;
        attempts_ = 0;
        due_ = now + options_.discard[0];
      } else {
        log::warn(
            log::target::supervisor,
            "[CORE] Grace window passed but Command is NOT healthy — keeping .old for rollback");
        phase_ = Phase::Idle;
        verdict = VerdictLabel::Failed;
      }
      // Going round again lets a first discard delay of zero make its attempt within this same
      // call.
      continue;
    }
    ++attempts_;
    if (discard_attempt(paths, attempts_, options_.discard.size())) {
      phase_ = Phase::Idle;
    } else {
      // After attempt 1 fails the wait is discard[1]. The index stays in range only if
      // discard_attempt returns true on attempt number discard.size().
      due_ = now + options_.discard[attempts_];
    }
  }
  return verdict;
}

}  // namespace tessarine
