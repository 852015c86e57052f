#include "ipc/server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <list>
#include <optional>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/fd.hpp"
#include "common/file_identity.hpp"
#include "common/utf8.hpp"
#include "log/log.hpp"
#include "shared/async.hpp"

namespace tessarine {

namespace {

using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

constexpr auto AS_TUPLE = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t READ_CHUNK = 8 * 1024;

// The text of an I/O error as the log shows it: OS errors with their number.
std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == asio::system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

IpcMessage reply(std::string type) {
  return IpcMessage{std::move(type), {}, {}, {}, {}};
}

IpcMessage error_reply(std::string text) {
  auto message = reply("ERROR");
  message.error = std::move(text);
  return message;
}

struct Listener {
  UniqueFd fd;
  FileIdentity file;  // the socket file as bound; FileIdentity{} when it could not be told
};

// Creates, binds and listens; the socket file is made 0600 before any client can connect.
Result<Listener> open_listener(const std::filesystem::path& path) {
  const std::string& native = path.native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (native.size() >= sizeof addr.sun_path) return os_error(ENAMETOOLONG);
  std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return os_error(errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return os_error(errno);
  }
  const auto bound = identity_at(path);
  if (::chmod(native.c_str(), 0600) != 0) return os_error(errno);
  if (::listen(fd.get(), -1) != 0) return os_error(errno);
  return Listener{std::move(fd), bound};
}

// The stop removes the socket file only while it is still ours: a file put there since (by
// another Core, for instance) stays.
void remove_socket_file(const std::filesystem::path& path, const FileIdentity& bound) {
  if (bound != FileIdentity{} && identity_at(path) == bound) ::unlink(path.c_str());
}

// What the server has open that the shutdown must end: its accept wait and back-off, and every
// connection. Everything here lives on the event loop's one thread; the token's listener posts
// close() there. Closing a connection makes its pending read complete at once, so no read
// races the token.
class Openings {
 public:
  void set_acceptor(Acceptor* acceptor, asio::steady_timer* pause) {
    acceptor_ = acceptor;
    pause_ = pause;
  }
  std::list<Socket*>::iterator add(Socket* socket) {
    return sockets_.insert(sockets_.end(), socket);
  }
  void remove(std::list<Socket*>::iterator it) { sockets_.erase(it); }
  void close() {
    std::error_code ignored;
    if (acceptor_ != nullptr) acceptor_->cancel(ignored);  // closed after the socket file goes
    if (pause_ != nullptr) pause_->cancel();
    for (Socket* socket : sockets_)
      socket->close(ignored);
  }

 private:
  Acceptor* acceptor_ = nullptr;
  asio::steady_timer* pause_ = nullptr;
  std::list<Socket*> sockets_;
};

// A connection's place in the Openings for its handler's life.
class Opened {
 public:
  Opened(std::shared_ptr<Openings> openings, Socket* socket)
      : openings_(std::move(openings)), it_(openings_->add(socket)) {}
  ~Opened() { openings_->remove(it_); }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;

 private:
  std::shared_ptr<Openings> openings_;
  std::list<Socket*>::iterator it_;
};

// How many connections are open; a slot is held by each handler for its whole life. A plain
// count: the accept loop and every handler run on the loop thread.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<std::size_t> open) : open_(std::move(open)) { ++*open_; }
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ~ConnectionSlot() {
    if (open_) --*open_;
  }

 private:
  std::shared_ptr<std::size_t> open_;
};

// A connection's peer as the socket tells it, read once when it is accepted: who may talk to
// us, and whether it is the Command (spared by the limit; its PINGs are its heartbeat).
struct Peer {
  std::optional<ucred> cred;  // none when the socket does not tell
  int error = 0;              // why not
  pid_t group = -1;           // the peer's process group; -1 when unknown
};

Peer read_peer(int fd) {
  Peer peer;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    peer.error = errno;
    return peer;
  }
  peer.cred = cred;
  peer.group = process_group_of(cred.pid);
  return peer;
}

// Whether a new connection on descriptor `fd` keeps the reserve: fewer than max_connections
// open, and the descriptor (the lowest free one, so every one below it is in use) at least
// descriptor_reserve below the soft limit. The Command's own connections are not counted
// against max_connections: a flood of idle clients must not silence its heartbeat.
bool has_room(int fd, std::size_t open, const IpcOptions& options, const Heartbeat& heartbeat,
              const Peer& peer) {
  if (open >= options.max_connections && !heartbeat.is_command_group(peer.group)) return false;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  const auto soft = static_cast<std::uint64_t>(limit.rlim_cur);
  return static_cast<std::uint64_t>(fd) + options.descriptor_reserve < soft;
}

// The connection's peer may talk to us only as root or as our own user.
enum class PeerCheck { Allowed, Rejected, Failed };

PeerCheck check_peer(const Peer& peer) {
  if (!peer.cred) return PeerCheck::Failed;
  if (peer.cred->uid == 0 || peer.cred->uid == ::geteuid()) return PeerCheck::Allowed;
  log::warn(log::target::ipc, "[CORE] IPC peer rejected: uid={} pid={}", peer.cred->uid,
            peer.cred->pid);
  return PeerCheck::Rejected;
}

// One connection: read a line, answer it, repeat, until the peer closes, an I/O error, an
// oversized or non-UTF-8 line, or the token. Replies are written whole before the next read.
asio::awaitable<void> handle_connection(Socket socket, std::shared_ptr<SharedState> shared,
                                        ShutdownToken token, std::size_t max_line, pid_t peer_group,
                                        ConnectionSlot /*slot*/,
                                        std::shared_ptr<Openings> openings) {
  // The shutdown may have come between the accept and this start.
  if (token.is_cancelled()) co_return;
  const Opened opened(std::move(openings), &socket);
  log::debug(log::target::ipc, "[CORE] IPC client connected");
  std::string pending;      // bytes received and not yet consumed, from `start`
  std::size_t start = 0;    // first byte of the current line in `pending`
  std::size_t scanned = 0;  // bytes from `start` already known to hold no line feed
  bool at_eof = false;
  std::array<char, READ_CHUNK> chunk;

  for (;;) {
    const auto newline = pending.find('\n', start + scanned);
    const std::size_t available = pending.size() - start;
    std::string_view line;
    if (newline != std::string::npos) {
      if (newline - start > max_line) {
        log::warn(log::target::ipc, "[CORE] IPC request too long \u2014 closing connection");
        co_return;
      }
      line = std::string_view(pending).substr(start, newline + 1 - start);
    } else if (available > max_line) {
      log::warn(log::target::ipc, "[CORE] IPC request too long \u2014 closing connection");
      co_return;
    } else if (at_eof) {
      if (available == 0) {
        log::debug(log::target::ipc, "[CORE] IPC client disconnected");
        co_return;
      }
      line = std::string_view(pending).substr(start);  // the last line lacks its line feed
    } else {
      scanned = available;
      if (start > 0) {
        pending.erase(0, start);
        start = 0;
      }
      const auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), AS_TUPLE);
      if (token.is_cancelled()) co_return;  // shutting down: the stop closed the socket
      if (ec == asio::error::eof) {
        at_eof = true;
      } else if (ec) {
        log::debug(log::target::ipc, "[CORE] IPC read error: {}", error_text(ec));
        co_return;
      }
      pending.append(chunk.data(), n);
      continue;
    }

    start += line.size();
    scanned = 0;
    if (!is_valid_utf8(line)) {
      log::debug(log::target::ipc, "[CORE] IPC read error: stream did not contain valid UTF-8");
      co_return;
    }
    const auto trimmed = trim_unicode(line);
    if (trimmed.empty()) continue;

    IpcMessage answer;
    if (auto request = decode_message(trimmed); request.ok()) {
      answer = answer_request(*request, *shared, peer_group);
    } else {
      log::warn(log::target::ipc, "[CORE] IPC invalid JSON: {}", request.error().message());
      answer = error_reply("invalid JSON");
    }
    const std::string bytes = encode_message(answer);
    const auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), AS_TUPLE);
    if (ec || n != bytes.size()) co_return;
  }
}

void start_handler(const asio::any_io_executor& ex, UniqueFd fd,
                   const std::shared_ptr<SharedState>& shared, const ShutdownToken& token,
                   std::size_t max_line, pid_t peer_group, ConnectionSlot slot,
                   std::shared_ptr<Openings> openings) {
  Socket socket(ex);
  std::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) {
    fd.reset();
    log::warn(log::target::ipc, "[CORE] IPC accept error: {}", error_text(ec));
    return;
  }
  fd.release();  // the socket owns it now
  spawn_detached(ex,
                 handle_connection(std::move(socket), shared, token, max_line, peer_group,
                                   std::move(slot), std::move(openings)),
                 "IPC handler", log::target::ipc);
}

// The accept loop, on the event loop's thread with the handlers it starts. The stop cancels
// its wait and its back-off through the Openings.
asio::awaitable<void> accept_loop(Acceptor& acceptor, const std::shared_ptr<SharedState>& shared,
                                  const ShutdownToken& token, const IpcOptions& options) {
  const auto ex = co_await asio::this_coro::executor;
  const int fd = acceptor.native_handle();
  // Made up front: when accept fails for want of descriptors, nothing new should be needed.
  asio::steady_timer pause(ex);
  auto openings = std::make_shared<Openings>();
  openings->set_acceptor(&acceptor, &pause);
  token.on_cancel([ex, weak = std::weak_ptr(openings)] {
    asio::post(ex, [weak] {
      if (auto o = weak.lock()) o->close();
    });
  });
  std::chrono::milliseconds backoff{0};
  auto open = std::make_shared<std::size_t>(0);
  std::optional<std::chrono::steady_clock::time_point> last_limit_warning;
  for (;;) {
    if (token.is_cancelled()) co_return;
    const auto [ready] = co_await acceptor.async_wait(Acceptor::wait_read, AS_TUPLE);
    if (token.is_cancelled()) co_return;
    int err = 0;
    UniqueFd client;
    if (const auto ec = ready; ec) {
      err = ec.value();
    } else {
      // Accepted sockets are close-on-exec from birth: the Command never inherits one.
      client.reset(options.accept ? options.accept(fd)
                                  : ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client) err = errno;
    }
    if (!client) {
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;  // readiness was stale
      if (token.is_cancelled()) co_return;
      log::warn(log::target::ipc, "[CORE] IPC accept error: {}", os_error_text(err));
      // A persistent cause (out of descriptors) must not spin: back off, up to a ceiling.
      backoff = backoff.count() == 0 ? options.accept_backoff_min
                                     : std::min(backoff * 2, options.accept_backoff_max);
      pause.expires_after(backoff);
      co_await pause.async_wait(AS_TUPLE);
      if (token.is_cancelled()) co_return;
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    // Looked up once: a PING then costs no system call to tell the Command from others.
    const Peer peer = read_peer(client.get());
    if (!has_room(client.get(), *open, options, shared->heartbeat, peer)) {
      client.reset();
      const auto now = std::chrono::steady_clock::now();
      if (!last_limit_warning || now - *last_limit_warning >= options.limit_warn_interval) {
        last_limit_warning = now;
        log::warn(log::target::ipc,
                  "[CORE] IPC connection limit reached \u2014 closing new connections");
      }
      continue;
    }
    switch (check_peer(peer)) {
      case PeerCheck::Allowed:
        start_handler(ex, std::move(client), shared, token, options.max_line, peer.group,
                      ConnectionSlot(open), openings);
        break;
      case PeerCheck::Rejected:
        client.reset();
        break;
      case PeerCheck::Failed:
        client.reset();
        log::warn(log::target::ipc, "[CORE] IPC accept error: {}", os_error_text(peer.error));
        break;
    }
  }
}

// Owns the listening socket from the first accept to the stop.
asio::awaitable<void> serve(Acceptor acceptor, FileIdentity bound,
                            std::shared_ptr<SharedState> shared, ShutdownToken token,
                            IpcOptions options) {
  std::exception_ptr failure;
  try {
    co_await accept_loop(acceptor, shared, token, options);
  } catch (...) {
    failure = std::current_exception();
  }
  remove_socket_file(options.socket_path, bound);
  std::error_code ignored;
  acceptor.close(ignored);
  if (failure) std::rethrow_exception(failure);
  log::info(log::target::ipc, "[CORE] IPC server stopped");
}

}  // namespace

asio::awaitable<Result<void>> run_ipc_server(std::shared_ptr<SharedState> shared,
                                             ShutdownToken token, IpcOptions options) {
  const auto path = options.socket_path;
  ::unlink(path.c_str());  // a leftover of an earlier run; any failure shows at bind

  auto listener = open_listener(path);
  if (!listener) co_return listener.error();

  Acceptor acceptor(shared->io);
  std::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), listener->fd.get(), ec);
  if (ec) co_return os_error(ec.value());  // the listener closes on the way out
  listener->fd.release();                  // the acceptor owns it now
  log::info(log::target::ipc, "[CORE] IPC server listening at {}", path.native());
  if (options.on_listening) options.on_listening();

  try {
    co_await asio::co_spawn(shared->io,
                            serve(std::move(acceptor), listener->file, shared, token, options),
                            asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return Error(e.what());
  }
  co_return success();
}

IpcMessage answer_request(const IpcMessage& request, SharedState& shared, pid_t peer_group) {
  const auto& type = request.type;
  if (type == "PING") {
    // Every peer gets its PONG; only the Command's own PINGs are its heartbeat.
    shared.heartbeat.record_for_group(peer_group);
    shared.status.record_version(request.version);
    return reply("PONG");
  }
  if (type == "STATUS") {
    auto message = reply("STATUS");
    message.version = shared.status.reported_version();
    return message;
  }
  if (type == "APPLY_UPDATE") {
    if (!request.path) return error_reply("path required");
    if (shared.status.is_busy()) {
      log::warn(log::target::ipc, "[CORE] Update rejected: Core is busy");
      return reply("BUSY");
    }
    log::info(log::target::ipc, "[CORE] APPLY_UPDATE received: {}", *request.path);
    shared.requests.submit(ApplyUpdate{*request.path});
    return reply("OK");
  }
  if (type == "CORE_UPDATE") {
    if (!request.path) return error_reply("path required");
    if (shared.status.is_busy()) {
      log::warn(log::target::ipc, "[CORE] Core update rejected: Core is busy");
      return reply("BUSY");
    }
    log::info(log::target::ipc, "[CORE] CORE_UPDATE received: {}", *request.path);
    shared.requests.submit(CoreUpdate{*request.path, request.expected_hash});
    return reply("OK");
  }
  if (type == "CLEAR_DISTRESS") {
    if (shared.status.is_busy()) return reply("BUSY");
    log::info(log::target::ipc, "[CORE] CLEAR_DISTRESS received");
    shared.requests.submit(ClearDistress{});
    return reply("OK");
  }
  log::warn(log::target::ipc, "[CORE] Unknown IPC message type: {}", type);
  return error_reply(fmt::format("unknown message type: {}", type));
}

}  // namespace tessarine
