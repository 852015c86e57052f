// The runner of the service and debug modes: runs the event loop on the main thread with
// Supervisor::run and the stop signals on it, and shuts it down.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"
#include "platform/unix/instance_lock.hpp"
#include "supervisor/supervisor.hpp"

namespace tessarine {

struct RunnerOptions {
  std::filesystem::path lock_path = INSTANCE_LOCK_PATH;
  SupervisorOptions supervisor;
};

// `target` is the log target of the runner's own lines. First takes the instance lock: when
// another Core holds it, logs that and fails before anything is read, swept, bound or saved.
Result<void> run_supervisor_runtime(std::string_view target, RunnerOptions options = {});

}  // namespace tessarine
