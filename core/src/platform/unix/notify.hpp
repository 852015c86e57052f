// Telling systemd how the Core is: the datagrams of its notify protocol (READY=1, STATUS=...,
// STOPPING=1, WATCHDOG=1) on the socket that NOTIFY_SOCKET names. The runner owns the one
// Notifier of a run; it is used on the event loop's thread only.
//
// The datagram is sent by our own few lines rather than by libsystemd's sd_notify: systemd keeps
// the protocol stable for exactly this, and linking libsystemd would map seven more shared
// libraries into a Core that otherwise maps libc alone (libsystemd, libcap, libgcrypt,
// libgpg-error, liblzma, libzstd, liblz4): about 1.1 MiB more VmRSS on Debian 12 (1.3 MiB for a
// bare program, 2.4 MiB with sd_notify called), against the 2.5 MiB the whole Core keeps today.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace tessarine {

// What systemd passed in the environment; every field empty when it was not set.
struct NotifyEnvironment {
  std::string socket;         // NOTIFY_SOCKET: "/path" or "@abstract name"
  std::string watchdog_usec;  // WATCHDOG_USEC: the watchdog timeout in microseconds
  std::string watchdog_pid;   // WATCHDOG_PID: the process the watchdog is meant for
};

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID and removes them from the environment, so
// that no child (the Command above all) takes systemd's socket or watchdog for its own. Call it
// before any other thread exists: unsetenv is not safe beside another thread's getenv.
NotifyEnvironment take_notify_environment();

// The watchdog timeout systemd enforces on process `self`: WATCHDOG_USEC as a positive decimal,
// when WATCHDOG_PID is unset or names `self`. nullopt when there is none for us (also for a
// value that does not parse: a watchdog is never fed on a guess).
std::optional<std::chrono::microseconds> watchdog_timeout(const NotifyEnvironment& env, pid_t self);

// How often to feed a watchdog of timeout `timeout`: at half of it, as systemd advises, so one
// late wake-up of the loop does not cost a restart; never more often than once a millisecond.
std::chrono::microseconds watchdog_interval(std::chrono::microseconds timeout);

class Notifier {
 public:
  // Sends nothing.
  Notifier() = default;

  // For `address` ("/path" or "@name"; empty: a Notifier that sends nothing and makes no
  // socket). Fails when the address is of another kind or too long, or the socket cannot be
  // made.
  static Result<Notifier> open(std::string_view address);

  bool enabled() const { return fd_.get() >= 0; }

  void ready();
  // "STATUS=<line>", only when `line` differs from the last status that was sent. A line feed
  // would end the assignment early: it is sent as a space.
  void status(std::string_view line);
  void stopping();
  void watchdog();

  // One datagram, never blocking: a full socket or one that is gone fails at once. The first
  // failure after a success is logged at WARN, later ones of the same streak not at all.
  Result<void> send(std::string_view message);

  const std::string& address() const { return address_; }

 private:
  UniqueFd fd_;
  sockaddr_un addr_{};
  socklen_t addr_len_ = 0;
  std::string address_;
  std::optional<std::string> last_status_;
  bool failing_ = false;
  bool stopping_ = false;
};

}  // namespace tessarine
