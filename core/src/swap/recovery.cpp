#include "swap/recovery.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "common/quoted_path.hpp"
#include "log/log.hpp"

namespace tessarine {

// The new file is preferred to the backup: with `current` missing and both others present, the
// state a backup by rename leaves before the promote, the upgrade is finished, not undone.
Recovery recovery_for(const CommandPresence& presence) {
  if (presence.current) return Recovery::None;
  if (presence.new_) return Recovery::CompleteUpgrade;
  if (presence.old) return Recovery::EmergencyRestore;
  return Recovery::AwaitReinstall;
}

namespace {

// The file at `path`, judged as an update file is, before the start-up promotes it: whatever
// left it there (a swap cut short, an undo that failed, a hand), it becomes what root runs.
// An open that fails is the operation's failure `failed`.
Checked<UpdateSource> judge(const std::filesystem::path& path, const char* failed) {
  auto checked = open_checked_program(path.native());
  if (const auto* error = checked.error()) return Error(failed, {error->message()});
  return checked;
}

// The refusal or the error of a file that did not pass.
Checked<std::monostate> not_passed(const Checked<UpdateSource>& judged) {
  if (const auto* refusal = judged.refusal()) return *refusal;
  return *judged.error();
}

}  // namespace

Checked<std::monostate> complete_interrupted_upgrade(const CommandPaths& paths) {
  constexpr const char* FAILED = "complete new install failed";
  if (!path_exists(paths.new_)) {
    return Error(
        fmt::format("cannot complete install: {} does not exist", quoted_path(paths.new_)));
  }
  auto judged = judge(paths.new_, FAILED);
  if (!judged) return not_passed(judged);
  log::info(log::target::swap, "[CORE] Completing interrupted upgrade: {} → {}",
            quoted_path(paths.new_), quoted_path(paths.current));
  prepare_for_promotion(paths.new_, judged->fd.get());
  if (::rename(paths.new_.c_str(), paths.current.c_str()) != 0) {
    return os_error_cause(FAILED, errno);
  }
  flush_install_dir(paths.current.parent_path());
  return std::monostate{};
}

Result<void> rollback(const CommandPaths& paths) {
  // Checked before the unlink below, so that a missing backup leaves the failed binary where it
  // is.
  if (!path_exists(paths.old)) {
    return Error(fmt::format("cannot rollback: {} does not exist", quoted_path(paths.old)));
  }
  // Whole and runnable before anything changes: the backup is all that is left after the
  // failed binary goes.
  prepare_for_promotion(paths.old);
  if (path_exists(paths.current)) {
    log::debug(log::target::swap, "[CORE] Removing failed binary: {}", quoted_path(paths.current));
    // If this fails the rename below replaces `current` anyway, or fails itself.
    static_cast<void>(::unlink(paths.current.c_str()));
  }
  log::info(log::target::swap, "[CORE] Rollback: {} → {}", quoted_path(paths.old),
            quoted_path(paths.current));
  if (::rename(paths.old.c_str(), paths.current.c_str()) != 0) {
    // Saved first, because the flush and its logging may overwrite errno.
    const int err = errno;
    flush_install_dir(paths.current.parent_path());  // the removal may have happened
    return os_error_cause("rollback rename failed", err);
  }
  flush_install_dir(paths.current.parent_path());
  return success();
}

Checked<std::monostate> emergency_restore(const CommandPaths& paths) {
  constexpr const char* FAILED = "emergency restore failed";
  if (!path_exists(paths.old)) {
    return Error(
        fmt::format("cannot emergency restore: {} does not exist", quoted_path(paths.old)));
  }
  auto judged = judge(paths.old, FAILED);
  if (!judged) return not_passed(judged);
  log::warn(log::target::swap, "[CORE] Emergency restore: {} → {}", quoted_path(paths.old),
            quoted_path(paths.current));
  prepare_for_promotion(paths.old, judged->fd.get());
  if (::rename(paths.old.c_str(), paths.current.c_str()) != 0) {
    return os_error_cause(FAILED, errno);
  }
  flush_install_dir(paths.current.parent_path());
  return std::monostate{};
}

// True tells the caller to stop, which includes giving up: with `attempts` at 3, a failed unlink
// returns false for attempts 1 and 2, then warns and returns true for attempt 3.
bool discard_attempt(const CommandPaths& paths, std::size_t attempt, std::size_t attempts) {
  if (!path_exists(paths.old)) return true;
  if (::unlink(paths.old.c_str()) == 0) {
    flush_install_dir(paths.old.parent_path());
    log::info(log::target::swap, "[CORE] Removed old backup: {}", quoted_path(paths.old));
    return true;
  }
  const auto error = os_error_text(errno);
  if (attempt < attempts) {
    log::debug(log::target::swap, "[CORE] .old cleanup attempt {} failed (retrying): {}", attempt,
               error);
    return false;
  }
  log::warn(log::target::swap, "[CORE] .old cleanup failed after {} attempts: {}", attempt, error);
  return true;
}

}  // namespace tessarine
