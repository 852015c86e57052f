// The runner of the service and debug modes: builds the runtime, races Supervisor::run against
// SIGTERM and SIGINT on it, and shuts the runtime down. Runs on the main thread.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "supervisor/supervisor.hpp"

namespace tessarine {

// `target` is the log target of the runner's own lines.
Result<void> run_supervisor_runtime(std::string_view target, SupervisorOptions options = {});

}  // namespace tessarine
