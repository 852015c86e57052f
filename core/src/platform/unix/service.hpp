// Service mode ("svc"): the foreground daemon that systemd starts. Runs on the main thread.
#pragma once

#include "common/result.hpp"

namespace tessarine {

Result<void> run_as_service();

}  // namespace tessarine
