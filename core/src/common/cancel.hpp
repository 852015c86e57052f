// A request to stop long work that runs beside the event loop (a digest, a try): set once, from
// any thread, by whoever owns the work; looked at by the work between its steps, and waited on
// as a descriptor by work that sleeps in poll(2). Shared by both sides (std::shared_ptr).
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "common/fd.hpp"

namespace tessarine {

class Cancel {
 public:
  // Without an eventfd (the descriptor table full) fd() is -1, and a waiter looks at
  // cancelled() every now and then instead (see POLL_SLICE_MS).
  Cancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;

  // The longest a waiter without the descriptor sleeps between two looks.
  static constexpr int POLL_SLICE_MS = 50;

  void cancel() {
    if (cancelled_.exchange(true)) return;
    if (fd_) {
      const std::uint64_t one = 1;
      static_cast<void>(::write(fd_.get(), &one, sizeof one));
    }
  }
  bool cancelled() const { return cancelled_.load(); }
  // Readable once cancel() has been called; -1 when there is none. Never read it: it stays
  // readable.
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace tessarine
