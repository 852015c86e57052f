// SIGTERM and SIGINT, the two signals that stop the Core. Only the main thread ever takes them,
// and only while the runner waits for them; every thread the Core starts is born blocking both
// (a new thread inherits the mask of the thread that starts it), so a signal that comes when no
// handler waits, such as a second one during the shutdown, stays pending and is never acted on.
#pragma once

#include <signal.h>

namespace tessarine {

// The two stop signals, for whoever handles, blocks or resets them.
inline constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT};

// The set of STOP_SIGNALS.
sigset_t stop_signals();

// Blocks both in the calling thread for the object's life, then restores the previous mask.
// Start threads while one lives.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked();
  ~StopSignalsBlocked();
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace tessarine
