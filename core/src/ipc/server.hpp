// The control socket: the listening server and one handler task per connection. The server
// runs as one task on the event loop; each handler owns its connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/result.hpp"
#include "ipc/message.hpp"
#include "ipc/socket_path.hpp"
#include "shared/shared_state.hpp"

namespace tessarine {

struct IpcOptions {
  std::filesystem::path socket_path = SOCKET_PATH;
  std::size_t max_line = 64 * 1024;  // a longer request line closes the connection
  std::chrono::milliseconds accept_backoff_min{100};
  std::chrono::milliseconds accept_backoff_max{1000};
  // A descriptor reserve for the rest of the Core (spawning the Command, state saves): at most
  // this many connections at once, and none whose descriptor comes within `descriptor_reserve`
  // of the soft RLIMIT_NOFILE. A connection beyond either is accepted and closed at once, with
  // at most one WARN per `limit_warn_interval`.
  std::size_t max_connections = 512;
  std::size_t descriptor_reserve = 64;
  std::chrono::milliseconds limit_warn_interval{60'000};
  // Test seam: takes the listening descriptor and returns a new connection's descriptor
  // (close-on-exec, non-blocking) or -1 with errno set. Empty: accept4.
  std::function<int(int)> accept;
  // Called once the socket listens, before the first accept.
  std::function<void()> on_listening;
};

// Binds, listens and accepts until the token is cancelled, then removes the socket file if it is
// still the one it bound.
// Completes with an error only when the socket cannot be bound.
asio::awaitable<Result<void>> run_ipc_server(std::shared_ptr<SharedState> shared,
                                             ShutdownToken token, IpcOptions options = {});

// The reply to one decoded request from a process of group `peer_group` (-1 when unknown); may
// log and queue a request.
IpcMessage answer_request(const IpcMessage& request, SharedState& shared, pid_t peer_group = -1);

}  // namespace tessarine
