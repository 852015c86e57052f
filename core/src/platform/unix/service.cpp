#include "platform/unix/service.hpp"

#include "log/log.hpp"
#include "platform/unix/runner.hpp"

namespace tessarine {

Result<void> run_as_service() {
  log::info(log::target::platform_unix,
            "[CORE] Starting as system service (Unix foreground daemon)");
  return run_supervisor_runtime(log::target::platform_unix);
}

}  // namespace tessarine
