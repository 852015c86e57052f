// Service mode ("svc"): the foreground daemon that systemd starts. Runs on the main thread.
#pragma once

#include "common/result.hpp"
#include "platform/unix/notify.hpp"

namespace tessarine {

// `notify`: what systemd passed for its notify socket and watchdog.
Result<void> run_as_service(NotifyEnvironment notify);

}  // namespace tessarine
