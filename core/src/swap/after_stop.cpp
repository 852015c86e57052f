#include "swap/after_stop.hpp"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "common/durable.hpp"
#include "common/quoted_path.hpp"
#include "log/log.hpp"
#include "swap/executables.hpp"

namespace tessarine {

Result<AfterStop> after_stop(const AfterStopOptions& options) {
  auto read = read_mark(options.mark_path);
  if (!read) {
    return Error(
        fmt::format("cannot read {}: {}", quoted_path(options.mark_path), read.error().message()));
  }
  auto& mark = *read;
  const auto current = options.install_dir / "tessarine-core";
  const auto old = options.install_dir / "tessarine-core.old";
  const auto decision = decide_after_stop(mark, identity_at(current), identity_at(old),
                                          options.service_result == "success",
                                          static_cast<std::int64_t>(::time(nullptr)));
  const auto write = [&]() -> Result<void> {
    if (auto written = write_mark(options.mark_path, *mark); !written) {
      return Error(fmt::format("cannot write {}: {}", quoted_path(options.mark_path),
                               written.error().message()));
    }
    return success();
  };
  const auto remove = [&]() -> Result<void> {
    if (auto removed = remove_mark(options.mark_path); !removed) {
      return Error(fmt::format("cannot remove {}: {}", quoted_path(options.mark_path),
                               removed.error().message()));
    }
    return success();
  };
  switch (decision) {
    case AfterStop::Nothing:
      break;
    case AfterStop::Drop:
      if (auto removed = remove(); !removed) return removed.error();
      break;
    case AfterStop::Expire:
      if (auto removed = remove(); !removed) return removed.error();
      log::info(log::target::swap,
                "[CORE] Core update mark dropped: {} not confirmed within {} minutes",
                mark->new_version, TRIAL_SECONDS / 60);
      break;
    case AfterStop::Count:
      mark->stops += 1;
      if (auto written = write(); !written) return written.error();
      break;
    case AfterStop::RollBack: {
      // Said before it is done, so that a step cut short here finishes it next time and the
      // Core that comes back knows what happened.
      if (mark->stage == CoreMark::Stage::Trial) {
        mark->stops += 1;
        mark->stage = CoreMark::Stage::RolledBack;
        mark->reason = rollback_reason(mark->stops, options.service_result, options.exit_code,
                                       options.exit_status);
        if (auto written = write(); !written) return written.error();
      }
      // Runnable and on the device before it takes the name the service runs: the backup is a
      // link made long ago, and a mode or data of it that never reached the device would leave
      // the service nothing to start after a power cut.
      prepare_for_promotion(old);
      // One rename: "tessarine-core" names the new executable up to this instant and the
      // previous one from it on.
      if (std::rename(old.c_str(), current.c_str()) != 0) {
        return Error(fmt::format("cannot rename {} to {}: {}", quoted_path(old),
                                 quoted_path(current), os_error_text(errno)));
      }
      if (auto synced = sync_directory(options.install_dir); !synced) {
        log::warn(log::target::swap, "[CORE] Could not flush directory {}: {}",
                  quoted_path(options.install_dir), synced.error().message());
      }
      log::warn(log::target::swap, "[CORE] Core update rolled back: {} → {}: {}", mark->new_version,
                mark->previous_version, mark->reason);
      break;
    }
  }
  return decision;
}

}  // namespace tessarine
