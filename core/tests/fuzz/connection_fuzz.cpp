// Fuzz target: the whole connection handler behind a real Unix socket, fed any byte stream.
// The first byte sets the busy flag (odd: busy) so that both sides of the busy checks are
// reached; the rest is written to one connection, whose sending side is then shut. The server
// must answer with well-formed reply lines only, close the connection by itself, and leave no
// socket and no queued request behind once it has.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_target.hpp"
#include "ipc/server.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// A short line limit, so that the oversized-line paths are reached by short inputs too.
constexpr std::size_t MAX_LINE = 512;
// Rounds without any progress after which the connection counts as hung.
constexpr int STALL_LIMIT = 100000;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "connection fuzz: %s\n", what);
  std::abort();
}

// Sockets only: the sanitizers' symbolizer, which libFuzzer may start at any time, holds pipes
// and files of its own.
std::size_t open_sockets() {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).native().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// One server for the whole run, driven by polling its single-threaded event loop.
struct Server {
  asio::io_context io;
  std::shared_ptr<tessarine::SharedState> shared;
  tessarine::ShutdownToken token;
  tessarine::testing_support::TempDir dir{"tessarine-fuzz", "/tmp"};
  fs::path socket_path = dir.path() / "core.sock";
  std::size_t sockets = 0;  // the listening one

  Server()
      : shared(std::make_shared<tessarine::SharedState>(io.get_executor())),
        token(io.get_executor()) {
    tessarine::IpcOptions options;
    options.socket_path = socket_path;
    options.max_line = MAX_LINE;
    asio::co_spawn(io, tessarine::run_ipc_server(shared, token, options),
                   [](std::exception_ptr failure, const tessarine::Result<void>& result) {
                     if (failure || !result) finding("the server ended");
                   });
    for (int i = 0; i < 1000 && !fs::exists(socket_path); ++i)
      io.run_one_for(std::chrono::milliseconds(10));
    if (!fs::exists(socket_path)) finding("the server does not listen");
    sockets = open_sockets();
  }
};

Server& server() {
  // Lives as long as the process (its event loop is never torn down); only its directory is
  // removed at the end.
  static Server* s = [] {
    auto* created = new Server();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(server().dir.path(), ec);
    });
    return created;
  }();
  return *s;
}

int connect_client(Server& s) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) finding("socket failed");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", s.socket_path.c_str());
  for (int i = 0; i < STALL_LIMIT; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno != EAGAIN && errno != EINTR) finding("connect failed");
    s.io.poll();
  }
  finding("connect never succeeded");
}

void check_replies(const std::string& replies) {
  static const std::set<std::string> types = {"PONG", "STATUS", "OK", "BUSY", "ERROR"};
  std::size_t begin = 0;
  while (begin < replies.size()) {
    const auto end = replies.find('\n', begin);
    if (end == std::string::npos) finding("a reply without its line feed");
    const auto reply = nlohmann::json::parse(replies.substr(begin, end - begin), nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) finding("a reply that is not a JSON object");
    const auto type = reply.find("type");
    if (type == reply.end() || !type->is_string() || types.count(type->get<std::string>()) == 0)
      finding("a reply of no known type");
    begin = end + 1;
  }
}

}  // namespace

TESSARINE_FUZZ_TARGET(connection) {
  auto& s = server();
  s.shared->status.set_busy(size > 0 && (data[0] & 1) != 0);
  const std::string_view stream =
      size > 0 ? std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1) : "";

  const int fd = connect_client(s);
  std::size_t sent = 0;
  bool sending = true;
  std::string replies;
  for (int stalled = 0;; ++stalled) {
    if (stalled > STALL_LIMIT) finding("the connection hangs");
    if (sending) {
      if (sent == stream.size()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
      } else {
        const ssize_t n =
            ::send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
          stalled = 0;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          sending = false;  // the server has closed the connection
        }
      }
    }
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) break;  // closed by the server
    if (n > 0) {
      replies.append(buf, static_cast<std::size_t>(n));
      stalled = 0;
    }
    if (s.io.poll() > 0) stalled = 0;
  }
  ::close(fd);
  s.io.poll();

  check_replies(replies);
  while (s.shared->requests.try_take()) {
  }
  if (open_sockets() != s.sockets) finding("a socket was left open");
  return 0;
}
