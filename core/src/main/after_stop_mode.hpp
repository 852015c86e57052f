// The mode "after-stop": what systemd runs after every stop of the service (swap/after_stop.hpp).
// Quiet when there is no Core update mark: nothing logged, no log file opened. On the main
// thread, in place of the other modes.
#pragma once

namespace tessarine {

// The process's exit status: 0, also after a stop with nothing to do; 1 when the step failed
// (logged); FATAL_EXIT_STATUS when the log cannot be set up.
int run_after_stop_mode(bool console);

}  // namespace tessarine
