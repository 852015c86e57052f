// The Supervisor's side of a Core update's trial: at start-up it reads the mark a Core update
// left (swap/core_mark.hpp), and a new Core on trial clears it once it has supervised one Command
// for the healthy uptime; from then on the step after a stop no longer counts its stops. On the
// loop's thread.
#include <sys/stat.h>

#include "common/quoted_path.hpp"
#include "shared/async.hpp"
#include "supervisor/supervisor.hpp"

namespace tessarine {

namespace {

constexpr auto target = log::target::supervisor;

// The file this process runs, whatever its name is now.
FileIdentity running_executable() {
  struct stat st {};
  if (::stat("/proc/self/exe", &st) != 0) return {};
  return identity_of(st);
}

}  // namespace

void Supervisor::take_core_mark() {
  auto mark = read_mark(core_mark_path_);
  if (!mark) {
    // Nothing can be made of it, by this Core or by the step after a stop: it goes.
    log::warn(target, "[CORE] Core update mark {} unreadable, removed: {}",
              quoted_path(core_mark_path_), mark.error().message());
    static_cast<void>(remove_mark(core_mark_path_));
    return;
  }
  switch (decide_at_start(*mark, running_executable())) {
    case AtStart::Nothing:
      return;
    case AtStart::Trial:
      core_trial_ = **mark;
      return;
    case AtStart::Counted:
      // The step after a stop put this executable back and logged it; the count is this
      // process's, as every figure is.
      figures_.core_updates[UpdateLabel::RolledBack] += 1;
      publish();
      [[fallthrough]];
    case AtStart::Stale:
      if (auto removed = remove_mark(core_mark_path_); !removed) {
        log::warn(target, "[CORE] Could not remove the Core update mark {}: {}",
                  quoted_path(core_mark_path_), removed.error().message());
      }
      return;
  }
}

asio::awaitable<void> Supervisor::confirm_core_update(MonoTime now) {
  if (!core_confirm_at_ || now < *core_confirm_at_ || !child_ || stopping_ != Stopping::No) {
    co_return;
  }
  core_confirm_at_.reset();
  // The removal's flush beside the loop.
  co_await saves_before_file_change();
  auto remove = [path = core_mark_path_] { return remove_mark(path); };
  const auto removed = co_await off_loop(std::move(remove));
  if (!removed) {
    // Tried again after the next start: a mark left standing would count this Core's stops.
    log::warn(target, "[CORE] Could not remove the Core update mark {}: {}",
              quoted_path(core_mark_path_), removed.error().message());
    co_return;
  }
  log::info(
      target, "[CORE] Core update confirmed: {} has supervised its Command for {}s",
      core_trial_->new_version,
      std::chrono::duration_cast<std::chrono::seconds>(options_.timings.healthy_uptime).count());
  core_trial_.reset();
}

}  // namespace tessarine
