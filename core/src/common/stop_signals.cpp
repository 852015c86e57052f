/*
 * Blocks the stop signals through a guard that puts back the saved mask, so nested guards must end
 * in reverse order, on their own thread.
 */
#include "common/stop_signals.hpp"

#include <pthread.h>

namespace tessarine {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : STOP_SIGNALS)
    sigaddset(&set, sig);
  return set;
}

StopSignalsBlocked::StopSignalsBlocked() {
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

StopSignalsBlocked::~StopSignalsBlocked() {
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace tessarine
