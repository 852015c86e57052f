/*
 * Hands the systemd notify settings to otherwise default runner options and blocks in the runner
 * until the run ends, returning its result.
 */
#include "platform/unix/service.hpp"

#include <utility>

#include "log/log.hpp"
#include "platform/unix/runner.hpp"

namespace tessarine {

Result<void> run_as_service(NotifyEnvironment notify) {
  log::info(log::target::platform_unix,
            "[CORE] Starting as system service (Unix foreground daemon)");
  RunnerOptions options;
  options.notify = std::move(notify);
  return run_supervisor_runtime(log::target::platform_unix, std::move(options));
}

}  // namespace tessarine
