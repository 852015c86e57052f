// The Core's control socket as the client uses it: one connection per request, one request line
// and one reply line, a receive timeout so that a Core that accepts but never answers cannot
// hold the client, and the reply put in words with the exit status it means.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <variant>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "ipc/message.hpp"

namespace tessarine::ctl {

using namespace std::chrono_literals;

constexpr auto RECEIVE_TIMEOUT = 5s;

struct Connection {
  UniqueFd fd;
  pid_t peer = 0;  // the Core's PID, from the socket's peer credentials; 0 if not known
};

// Connects to the Core's socket. Errors: the OS error of socket() or connect().
Result<Connection> connect_core();

// Sends `line` (one encoded request) and returns the reply line without its line feed. Errors:
// the OS error of a write or read, no reply within RECEIVE_TIMEOUT, a closed connection.
Result<std::string> round_trip(Connection& c, const std::string& line);

// "cannot reach the Core at ...", with a hint for a user who is not root.
void unreachable_message(const Error& error);

// Sends `request`; the decoded reply and its raw line, or the exit status (1) after a message.
struct Answer {
  IpcMessage reply;
  std::string raw;
  pid_t peer = 0;  // the Core that answered (Connection::peer)
};
std::variant<Answer, int> ask(const IpcMessage& request);

// Prints the reply and returns the exit status: 0 PONG/STATUS/OK, 2 BUSY, 1 otherwise. `quiet_ok`
// leaves an OK unprinted (the outcome follows).
int report(const IpcMessage& reply, const std::string& raw, bool json, bool quiet_ok = false);

}  // namespace tessarine::ctl
