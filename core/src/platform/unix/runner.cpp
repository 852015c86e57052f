#include "platform/unix/runner.hpp"

namespace tessarine {

Result<void> run_supervisor_runtime(std::string_view, SupervisorOptions) {
  return Error("the supervisor runtime is not built yet");
}

}  // namespace tessarine
