#include "platform/unix/notify.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "log/log.hpp"

namespace tessarine {

namespace {

constexpr auto target = log::target::platform_unix;

std::string take_variable(const char* name) {
  const char* value = std::getenv(name);
  std::string taken = value ? value : "";
  ::unsetenv(name);
  return taken;
}

// A decimal made of digits alone (no sign, no blanks), as systemd writes it.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

NotifyEnvironment take_notify_environment() {
  NotifyEnvironment env;
  env.socket = take_variable("NOTIFY_SOCKET");
  env.watchdog_usec = take_variable("WATCHDOG_USEC");
  env.watchdog_pid = take_variable("WATCHDOG_PID");
  return env;
}

std::optional<std::chrono::microseconds> watchdog_timeout(const NotifyEnvironment& env,
                                                          pid_t self) {
  const auto usec = parse_decimal<std::uint64_t>(env.watchdog_usec);
  if (!usec || *usec == 0 ||
      *usec > static_cast<std::uint64_t>(std::chrono::microseconds::max().count())) {
    return std::nullopt;
  }
  // Set for another process (a shell or wrapper that started us): that one is watched, not we.
  if (!env.watchdog_pid.empty()) {
    const auto pid = parse_decimal<pid_t>(env.watchdog_pid);
    if (!pid || *pid != self) return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<std::int64_t>(*usec));
}

std::chrono::microseconds watchdog_interval(std::chrono::microseconds timeout) {
  return std::max(timeout / 2, std::chrono::microseconds(std::chrono::milliseconds(1)));
}

Result<Notifier> Notifier::open(std::string_view address) {
  Notifier notifier;
  if (address.empty()) return notifier;
  auto& addr = notifier.addr_;
  addr.sun_family = AF_UNIX;
  // A path is sent with its terminating NUL; an abstract name ("@" for the leading NUL) is
  // exactly as long as it is.
  const bool abstract = address.front() == '@';
  if (!abstract && address.front() != '/') {
    return Error("unsupported address (neither a path nor an abstract name)");
  }
  if (address.size() + (abstract ? 0 : 1) > sizeof(addr.sun_path)) {
    return Error("address too long");
  }
  std::memcpy(addr.sun_path, address.data(), address.size());
  if (abstract) addr.sun_path[0] = '\0';
  notifier.addr_len_ =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));

  // Not connected: each datagram goes to the address, so a socket that systemd has made again
  // (after a re-exec) is reached without a new descriptor.
  notifier.fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!notifier.fd_) return os_error(errno);
  notifier.address_ = std::string(address);
  return notifier;
}

Result<void> Notifier::send(std::string_view message) {
  if (!enabled()) return success();
  ssize_t sent;
  do {
    sent = ::sendto(fd_.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&addr_), addr_len_);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    const int err = errno;
    // WARN, not DEBUG: with the watchdog on, systemd restarts a Core it stops hearing from, and
    // the reason belongs in the log beside that restart. Once per streak: a socket that stays
    // full or gone must not flood it.
    if (!std::exchange(failing_, true)) {
      log::warn(target, "[CORE] Cannot notify systemd at {}: {}", address_, os_error_text(err));
    }
    return os_error(err);
  }
  failing_ = false;
  return success();
}

void Notifier::ready() {
  if (stopping_) return;  // a stop that came first is what systemd must keep
  (void)send("READY=1");
}

void Notifier::status(std::string_view line) {
  if (!enabled() || line == last_status_) return;
  std::string text(line);
  std::replace(text.begin(), text.end(), '\n', ' ');
  // Only what reached systemd counts as sent: after a failure the next change is sent whole.
  if (send("STATUS=" + text)) {
    last_status_ = std::string(line);
  } else {
    last_status_.reset();
  }
}

void Notifier::stopping() {
  if (std::exchange(stopping_, true)) return;
  (void)send("STOPPING=1");
}

void Notifier::watchdog() {
  (void)send("WATCHDOG=1");
}

}  // namespace tessarine
