/*
 * Carries one request to the Core over a Unix stream socket and turns its one-line reply into
 * words and an exit status. ask() runs the whole path: connect_core, encode, round_trip, decode.
 * On failure it has already written its message to stderr and returns 1 in place of an Answer. An
 * Answer goes to report(), which chooses the output and the exit status by the reply's type. The
 * Connection owns the descriptor, so the socket closes when it goes out of scope.
 */
#include "socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "cli.hpp"
#include "common/quoted_path.hpp"
#include "ipc/socket_path.hpp"

namespace tessarine::ctl {

Result<Connection> connect_core() {
  Connection c;
  c.fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!c.fd) return os_error(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the array holds, into a zeroed struct, keeps the path terminated.
  std::strncpy(addr.sun_path, SOCKET_PATH, sizeof addr.sun_path - 1);
  if (::connect(c.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return os_error(errno);
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  // A failure here is not an error: peer stays 0, which callers read as "PID not known".
  if (::getsockopt(c.fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) c.peer = cred.pid;
  // A Core that accepts but never answers must not hold the client.
  timeval tv{static_cast<time_t>(RECEIVE_TIMEOUT.count()), 0};
  static_cast<void>(::setsockopt(c.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv));
  return c;
}

Result<std::string> round_trip(Connection& c, const std::string& line) {
  if (auto sent = write_all(c.fd.get(), line); !sent) return sent.error();
  std::string reply;
  char buf[512];
  for (;;) {
    const auto n = read_some(c.fd.get(), buf, sizeof buf);
    if (!n) {
      // SO_RCVTIMEO makes a timed-out read fail with EAGAIN. Nothing may change errno between the
      // read and this test.
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return Error(fmt::format("no reply within {} s", RECEIVE_TIMEOUT.count()));
      return n.error();
    }
    // End of stream ends the reply too: text that came without a line feed is still returned, and
    // only an empty reply is an error.
    if (*n == 0) break;
    reply.append(buf, *n);
    if (reply.find('\n') != std::string::npos) break;
  }
  if (auto nl = reply.find('\n'); nl != std::string::npos) reply.resize(nl);
  if (reply.empty()) return Error("the Core closed the connection without a reply");
  return reply;
}

void unreachable_message(const Error& error) {
  to_stderr << fmt::format("tessarine-ctl: cannot reach the Core at {}: {}\n", SOCKET_PATH,
                           escaped_text(error.message()));
  if (::geteuid() != 0) to_stderr << "hint: the control socket is for root only; try sudo\n";
}

std::variant<Answer, int> ask(const IpcMessage& request) {
  auto c = connect_core();
  Result<std::string> raw =
      c ? round_trip(*c, encode_message(request)) : Result<std::string>(c.error());
  if (!raw) {
    unreachable_message(raw.error());
    return 1;
  }
  auto reply = decode_message(*raw);
  if (!reply) {
    to_stderr << "tessarine-ctl: unreadable reply: " << escaped_text(*raw) << "\n";
    return 1;
  }
  return Answer{std::move(*reply), std::move(*raw), c->peer};
}

int report(const IpcMessage& reply, const std::string& raw, bool json, bool quiet_ok) {
  // This comes before the JSON output, so a quiet OK prints nothing in either form.
  if (reply.type == "OK" && quiet_ok) return 0;
  if (json) to_stdout << json_output_line(raw);
  if (reply.type == "PONG") {
    if (!json) to_stdout << "PONG: the Core is alive\n";
    return 0;
  }
  if (reply.type == "STATUS") {
    if (!json)
      to_stdout << "Reported version: " << escaped_text(reply.version.value_or("")) << "\n";
    return 0;
  }
  if (reply.type == "OK") {
    if (!json) to_stdout << "OK: request queued; the Core's log tells the outcome\n";
    return 0;
  }
  if (reply.type == "BUSY") {
    if (!json) to_stdout << "BUSY: the Core is carrying out another request; try again\n";
    return 2;
  }
  // Any other type ends here, an unknown one included; without an error text the type itself is
  // shown.
  if (!json) to_stdout << "ERROR: " << escaped_text(reply.error.value_or(reply.type)) << "\n";
  return 1;
}

}  // namespace tessarine::ctl
