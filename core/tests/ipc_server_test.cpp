// The control socket end to end over real Unix sockets: framing, replies byte for byte, the
// log lines, peer checks, limits, shutdown and descriptor hygiene.
#include "ipc/server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "log/log.hpp"
#include "test_runtime.hpp"
#include "test_support.hpp"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::Level;
using testing_support::wait_until;

// Upper bound for waits on the server, not an expected duration: a poll ends as soon as its
// condition holds. It is longer than the client's 20 s receive timeout.
constexpr auto DEADLINE = 30s;
constexpr int NOBODY = 65534;

// Counts the entries of /proc/self/fd. Both ends of a test connection live in this process, so a
// descriptor kept by either the server or a client shows up as a difference between two calls.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
    ++n;
  return n - 1;  // the directory stream itself
}

// The structure starts zeroed and the copy leaves out the last byte, so the path stays
// null-terminated. A path that does not fit in sun_path would be cut short, which is why callers
// need a short directory.
sockaddr_un address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// A blocking client with a receive timeout, so that a missing reply fails the test instead of
// hanging it.
class Client {
 public:
  // Creates the socket without connecting it, so a test can hold the descriptor before it lowers
  // the descriptor limit, or try a connect that is expected to fail.
  Client() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // The result of the connect is dropped here; a failure shows in the first send or read.
  // Connecting succeeds once the connection is in the listener's queue, possibly before the server
  // has accepted it, so tests that depend on a running handler use the fixture's connect()
  // instead.
  explicit Client(const fs::path& path) : Client() { connect(path); }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connect(const fs::path& path) {
    const auto addr = address_of(path);
    return ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  void close() {
    // Marking the descriptor as closed makes a second call harmless. Without it the destructor
    // could close an unrelated descriptor that has since been given the same number.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view bytes) {
    // A stream socket may take only part of the data, so the loop drops what was accepted and
    // sends the rest. MSG_NOSIGNAL turns a write to a connection the server has closed into a
    // false result instead of a SIGPIPE that would kill the test process.
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Closes only the sending direction: the server sees the end of the stream while its last
  // replies can still be read.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // One line with its line feed; nullopt on end of stream, error or timeout.
  std::optional<std::string> read_line() {
    // Looks in the buffer before receiving, because one receive can bring several replies. If two
    // PONG lines arrive together, the first call returns the first and leaves the second for the
    // next call, which then needs no receive.
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        auto line = buffer_.substr(0, nl + 1);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // Everything up to the end of the stream; "<timeout>" when the server never closes.
  std::string read_to_end() {
    // Reads until fill() reports an end, an error or a timeout. A reset connection counts as
    // closed just like an orderly end; only the timeout is told apart, so an empty result means
    // that the server closed without sending anything more.
    while (fill()) {
    }
    if (timed_out_) return "<timeout>";
    return std::exchange(buffer_, {});
  }

 private:
  // Makes one successful receive of up to 4096 bytes and appends it to the buffer. False means
  // that no more data can be expected, for whichever reason.
  bool fill() {
    char chunk[4096];
    for (;;) {
      const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // On a blocking socket with SO_RCVTIMEO, an expired timeout is reported as EAGAIN or
      // EWOULDBLOCK. The flag stays set for the life of the client.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timed_out_ = true;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string buffer_;
  bool timed_out_ = false;
};

// A request line and the exact reply and log lines it must produce.
struct Step {
  std::string request;  // sent with a line feed appended
  std::string reply;    // the exact reply bytes, line feed included
  // Leaving this empty is itself a check: run_steps() compares the whole list, so such a request
  // must log nothing.
  std::vector<std::pair<Level, std::string>> logs = {};
};

// Runs the server as a coroutine on the test runtime while the test thread plays the clients.
// Tests see the server from outside through socket replies, the captured log, the shared state and
// the future with its final result; cancelling the token is how they end it.
class IpcServerTest : public ::testing::Test {
 protected:
  // Some tests call this again to run a second server within one test. It then gives them fresh
  // shared state and a token that has not been cancelled, so the previous server must have
  // finished first.
  void SetUp() override {
    path_ = dir_ / "core.sock";
    shared_ = std::make_shared<SharedState>(runtime_.executor());
    token_.emplace(runtime_.executor());
  }

  void TearDown() override {
    // The future is valid only while a started server's result has not been collected. After
    // stop(), or in a test that took the result itself, there is nothing left to cancel or wait
    // for.
    if (server_.valid()) {
      token_->cancel();
      EXPECT_EQ(server_.wait_for(DEADLINE), std::future_status::ready);
    }
    // Comes after the wait, so that the runtime is still running while the server works through
    // its cancellation.
    runtime_.stop();
  }

  // Starts the server on the shared runtime and waits until it listens (or has failed).
  void start(IpcOptions options = {}) {
    // Overwrites whatever path the caller passed, so tests set only the options they are about.
    options.socket_path = path_;
    server_ = asio::co_spawn(runtime_.context(), run_ipc_server(shared_, *token_, options),
                             asio::use_future);
    const auto listening = "[CORE] IPC server listening at " + path_.native();
    ASSERT_TRUE(wait_until(
        [&] {
          // A failed bind finishes the coroutine without the listening line. Accepting a ready
          // future as well ends the wait at once in that case, and the test can then look at the
          // error.
          return capture_.has(listening) || server_.wait_for(0s) == std::future_status::ready;
        },
        DEADLINE));
  }

  // Collecting the result makes the future invalid, so this works once per start(). On a timeout
  // the future stays valid and TearDown() waits for the server again.
  Result<void> stop() {
    token_->cancel();
    if (server_.wait_for(DEADLINE) != std::future_status::ready) {
      return Error("server did not stop");
    }
    return server_.get();
  }

  // A client whose handler has started (and logged so).
  std::unique_ptr<Client> connect() {
    // Counts the lines before connecting and waits for one more, so earlier clients do not satisfy
    // the wait. The count cannot say whose line arrived, so no other client should be connecting
    // at the same time.
    const auto before = capture_.count("[CORE] IPC client connected");
    auto client = std::make_unique<Client>(path_);
    EXPECT_TRUE(wait_until([&] { return capture_.count("[CORE] IPC client connected") > before; },
                           DEADLINE));
    return client;
  }

  // Empties the queue as it reads it: a second call returns only what was queued in between. An
  // absent hash is written as "<absent>" to keep it apart from an empty one.
  std::vector<std::string> taken_requests() {
    std::vector<std::string> out;
    while (auto r = shared_->requests.try_take()) {
      if (auto* a = std::get_if<ApplyUpdate>(&*r)) {
        out.push_back("ApplyUpdate(" + a->path + ")");
      } else if (auto* c = std::get_if<CoreUpdate>(&*r)) {
        out.push_back("CoreUpdate(" + c->path + "," + c->expected_hash.value_or("<absent>") + ")");
      } else {
        out.push_back("ClearDistress");
      }
    }
    return out;
  }

  // Sends each request on one connection and checks the reply and exactly the log lines the
  // request caused, all under the ipc target.
  void run_steps(Client& client, const std::vector<Step>& steps) {
    // The client must come from connect(): with a bare Client, the line about the new connection
    // could land after the clear and be counted as the first request's. Reading the log right
    // after the reply relies on the handler logging before it answers.
    for (const auto& step : steps) {
      capture_.clear();
      ASSERT_TRUE(client.send(step.request + "\n")) << step.request;
      const auto reply = client.read_line();
      ASSERT_TRUE(reply.has_value()) << "no reply to " << step.request;
      EXPECT_EQ(*reply, step.reply) << "request " << step.request;
      std::vector<std::pair<Level, std::string>> logged;
      for (const auto& e : capture_.events()) {
        EXPECT_EQ(e.target, log::target::ipc) << e.message;
        logged.emplace_back(e.level, e.message);
      }
      EXPECT_EQ(logged, step.logs) << "request " << step.request;
    }
  }

  // Order matters for destruction: the runtime outlives everything bound to it.
  log::Capture capture_;
  testing_support::TempDir temp_{"ipc-test", "/tmp"};
  // The directory stays fixed while path_ may be pointed elsewhere by a test, as the bind failure
  // cases do.
  const fs::path dir_ = temp_.path();
  testing_support::Runtime runtime_;
  std::shared_ptr<SharedState> shared_;
  // Optional because a token is used up by cancelling it; emplacing a new one prepares the fixture
  // for another server.
  std::optional<ShutdownToken> token_;
  std::future<Result<void>> server_;
  fs::path path_;
};

TEST_F(IpcServerTest, AnswersEveryRequestKindByteForByte) {
  start();
  auto client = connect();
  // The steps share one connection and one state, so their order matters: a PING with a version
  // changes later STATUS replies, one without leaves them alone, and an empty version clears them.
  // Columns in the parse errors count bytes from 1. In {"type":5} the key ends at column 7 and the
  // colon is column 8, so the 5 is at column 9. The array form gives the fields by position, type
  // first and path second, and needs all five.
  const std::vector<Step> steps = {
      {R"({"type":"STATUS"})", "{\"type\":\"STATUS\",\"version\":\"\"}\n"},
      {R"({"type":"PING"})", "{\"type\":\"PONG\"}\n"},
      {R"({"type":"PING","version":"1.4.2"})", "{\"type\":\"PONG\"}\n"},
      {R"({"type":"STATUS"})", "{\"type\":\"STATUS\",\"version\":\"1.4.2\"}\n"},
      {R"({"type":"PING"})", "{\"type\":\"PONG\"}\n"},
      {R"({"type":"STATUS"})", "{\"type\":\"STATUS\",\"version\":\"1.4.2\"}\n"},
      {R"({"type":"PING","version":""})", "{\"type\":\"PONG\"}\n"},
      {R"({"type":"STATUS"})", "{\"type\":\"STATUS\",\"version\":\"\"}\n"},
      {R"({"type":"PING","version":"a\"b\nc\u0001\u007f/é"})", "{\"type\":\"PONG\"}\n"},
      {R"({"type":"STATUS"})",
       "{\"type\":\"STATUS\",\"version\":\"a\\\"b\\nc\\u0001\x7f/\xC3\xA9\"}\n"},
      {R"({"type":"APPLY_UPDATE"})", "{\"type\":\"ERROR\",\"error\":\"path required\"}\n"},
      {R"({"type":"APPLY_UPDATE","path":null})",
       "{\"type\":\"ERROR\",\"error\":\"path required\"}\n"},
      {R"({"type":"APPLY_UPDATE","path":""})",
       "{\"type\":\"OK\"}\n",
       {{Level::Info, "[CORE] APPLY_UPDATE received: "}}},
      {R"({"type":"APPLY_UPDATE","path":"/opt/new cmd","expected_hash":"x","version":"y"})",
       "{\"type\":\"OK\"}\n",
       {{Level::Info, "[CORE] APPLY_UPDATE received: /opt/new cmd"}}},
      {R"({"type":"CORE_UPDATE"})", "{\"type\":\"ERROR\",\"error\":\"path required\"}\n"},
      {R"({"type":"CORE_UPDATE","path":"/c","expected_hash":"ab"})",
       "{\"type\":\"OK\"}\n",
       {{Level::Info, "[CORE] CORE_UPDATE received: /c"}}},
      {R"({"type":"CORE_UPDATE","path":"/d","expected_hash":null})",
       "{\"type\":\"OK\"}\n",
       {{Level::Info, "[CORE] CORE_UPDATE received: /d"}}},
      {R"({"type":"CLEAR_DISTRESS","error":"ignored","path":"p"})",
       "{\"type\":\"OK\"}\n",
       {{Level::Info, "[CORE] CLEAR_DISTRESS received"}}},
      {R"({"type":"ping"})",
       "{\"type\":\"ERROR\",\"error\":\"unknown message type: ping\"}\n",
       {{Level::Warn, "[CORE] Unknown IPC message type: ping"}}},
      {R"({"type":""})",
       "{\"type\":\"ERROR\",\"error\":\"unknown message type: \"}\n",
       {{Level::Warn, "[CORE] Unknown IPC message type: "}}},
      {R"({"type":"x\"y"})",
       "{\"type\":\"ERROR\",\"error\":\"unknown message type: x\\\"y\"}\n",
       {{Level::Warn, "[CORE] Unknown IPC message type: x\"y"}}},
      {R"({"type":5})",
       "{\"type\":\"ERROR\",\"error\":\"invalid JSON\"}\n",
       {{Level::Warn,
         "[CORE] IPC invalid JSON: invalid type: integer `5`, expected a string at line 1 "
         "column 9"}}},
      {R"({"path":"/x"})",
       "{\"type\":\"ERROR\",\"error\":\"invalid JSON\"}\n",
       {{Level::Warn, "[CORE] IPC invalid JSON: missing field `type` at line 1 column 13"}}},
      {R"({"type":"PING","type":"PING"})",
       "{\"type\":\"ERROR\",\"error\":\"invalid JSON\"}\n",
       {{Level::Warn, "[CORE] IPC invalid JSON: duplicate field `type` at line 1 column 21"}}},
      {R"({"type":"PING"} {"type":"PING"})",
       "{\"type\":\"ERROR\",\"error\":\"invalid JSON\"}\n",
       {{Level::Warn, "[CORE] IPC invalid JSON: trailing characters at line 1 column 17"}}},
      {R"(["PING",null,null,null])",
       "{\"type\":\"ERROR\",\"error\":\"invalid JSON\"}\n",
       {{Level::Warn,
         "[CORE] IPC invalid JSON: invalid length 4, expected struct IpcMessage with 5 elements "
         "at line 1 column 23"}}},
      {"hello",
       "{\"type\":\"ERROR\",\"error\":\"invalid JSON\"}\n",
       {{Level::Warn, "[CORE] IPC invalid JSON: expected value at line 1 column 1"}}},
      {"nothing",
       "{\"type\":\"ERROR\",\"error\":\"invalid JSON\"}\n",
       {{Level::Warn, "[CORE] IPC invalid JSON: expected ident at line 1 column 2"}}},
      {R"(["APPLY_UPDATE","/arr",null,null,null])",
       "{\"type\":\"OK\"}\n",
       {{Level::Info, "[CORE] APPLY_UPDATE received: /arr"}}},
      {R"({"type":"PING","extra":[{"type":1},{"b":[2,{"c":null}]}]})", "{\"type\":\"PONG\"}\n"},
      {" \t{\"type\":\"PING\"}\xC2\xA0\xE3\x80\x80  ", "{\"type\":\"PONG\"}\n"},
  };
  run_steps(*client, steps);
  // Only accepted requests reach the queue, in sending order. An empty path counts as given,
  // whereas a missing or null path was answered with an error. A null hash arrives as no hash.
  EXPECT_EQ(
      taken_requests(),
      (std::vector<std::string>{"ApplyUpdate()", "ApplyUpdate(/opt/new cmd)", "CoreUpdate(/c,ab)",
                                "CoreUpdate(/d,<absent>)", "ClearDistress", "ApplyUpdate(/arr)"}));
  EXPECT_FALSE(shared_->status.is_busy()) << "the handler never sets busy";
}

TEST_F(IpcServerTest, BusyRejectsUpdatesButAnswersPingAndStatus) {
  start();
  // Set directly on the shared status, since no request the clients send would set it.
  shared_->status.set_busy(true);
  auto client = connect();
  // The order of the checks shows in the two requests without a path: they get "path required"
  // rather than BUSY, so the path is looked at before the busy flag. The refused CLEAR_DISTRESS is
  // the one refusal here that logs nothing.
  const std::vector<Step> busy_steps = {
      {R"({"type":"APPLY_UPDATE","path":"/a"})",
       "{\"type\":\"BUSY\"}\n",
       {{Level::Warn, "[CORE] Update rejected: Core is busy"}}},
      {R"({"type":"CORE_UPDATE","path":"/b"})",
       "{\"type\":\"BUSY\"}\n",
       {{Level::Warn, "[CORE] Core update rejected: Core is busy"}}},
      {R"({"type":"CLEAR_DISTRESS"})", "{\"type\":\"BUSY\"}\n"},
      {R"({"type":"APPLY_UPDATE"})", "{\"type\":\"ERROR\",\"error\":\"path required\"}\n"},
      {R"({"type":"CORE_UPDATE"})", "{\"type\":\"ERROR\",\"error\":\"path required\"}\n"},
      {R"({"type":"PING","version":"9"})", "{\"type\":\"PONG\"}\n"},
      {R"({"type":"STATUS"})", "{\"type\":\"STATUS\",\"version\":\"9\"}\n"},
  };
  run_steps(*client, busy_steps);
  EXPECT_TRUE(taken_requests().empty()) << "nothing is queued while busy";

  shared_->status.set_busy(false);
  // The same connection is served once the flag is cleared, so the flag is read for each request
  // and not once per client.
  run_steps(*client, {{R"({"type":"CLEAR_DISTRESS"})",
                       "{\"type\":\"OK\"}\n",
                       {{Level::Info, "[CORE] CLEAR_DISTRESS received"}}}});
  EXPECT_EQ(taken_requests(), std::vector<std::string>{"ClearDistress"});
}

TEST_F(IpcServerTest, OnlyPingsFromTheCommandsProcessGroupAreItsHeartbeat) {
  start();
  auto client = connect();
  const Step ping = {R"({"type":"PING","version":"3"})", "{\"type\":\"PONG\"}\n"};
  const Step status = {R"({"type":"STATUS"})", "{\"type\":\"STATUS\",\"version\":\"3\"}\n"};

  // Some other process group is the Command's: this client is a stranger, answered all the same.
  shared_->heartbeat.begin(1);
  // The STATUS reply shows that the stranger's version was still stored; only the heartbeat is
  // withheld.
  run_steps(*client, {ping, status});
  EXPECT_FALSE(shared_->heartbeat.last().has_value());

  // This client's own group is the Command's.
  shared_->heartbeat.begin(::getpgrp());
  // Taken before the PING, so a heartbeat at or after this time must come from that PING.
  const auto before = std::chrono::steady_clock::now();
  run_steps(*client, {ping});
  ASSERT_TRUE(shared_->heartbeat.last().has_value());
  EXPECT_GE(*shared_->heartbeat.last(), before);
}

// Line framing: however the bytes arrive, each line gets one reply, in order.
TEST_F(IpcServerTest, FramesLinesHoweverTheyArrive) {
  start();
  const std::string ping = R"({"type":"PING"})";
  const std::string pong = "{\"type\":\"PONG\"}\n";
  const std::string status = "{\"type\":\"STATUS\",\"version\":\"\"}\n";
  Client client(path_);

  // CRLF.
  ASSERT_TRUE(client.send(ping + "\r\n"));
  EXPECT_EQ(client.read_line(), pong);
  // Two requests in one write.
  ASSERT_TRUE(client.send(ping + "\n" + R"({"type":"STATUS"})" + "\n"));
  // Both replies may arrive in a single receive; the client's buffer splits them, so this checks
  // the order of the replies and not how they were packed.
  EXPECT_EQ(client.read_line(), pong);
  EXPECT_EQ(client.read_line(), status);
  // One request split over many writes.
  for (const char c : R"({"type":"STATUS"})" + std::string("\n")) {
    // Each byte is a separate send, so the server has to collect the pieces until the line feed,
    // the last byte of the loop, completes the request.
    ASSERT_TRUE(client.send(std::string(1, c)));
  }
  EXPECT_EQ(client.read_line(), status);
  // Blank lines get no reply; the next request's reply is the next line.
  ASSERT_TRUE(client.send("\n   \n\t\r\n\xC2\xA0\n" + ping + "\n"));
  // The blank lines before this request include one with a lone no-break space (C2 A0), so white
  // space beyond ASCII counts as blank too. Any reply to them would be read here in place of the
  // PONG.
  EXPECT_EQ(client.read_line(), pong);
  // A final request without its line feed is answered when the client stops sending.
  capture_.clear();
  ASSERT_TRUE(client.send(ping));
  client.shutdown_write();
  // Reading to the end checks two things: the unfinished line was answered exactly once, and the
  // server closed the connection afterwards.
  EXPECT_EQ(client.read_to_end(), pong);
  EXPECT_TRUE(wait_until(
      [&] {
        return capture_.has(Level::Debug, log::target::ipc, "[CORE] IPC client disconnected");
      },
      DEADLINE));
}

TEST_F(IpcServerTest, WhiteSpaceBeforeEndOfStreamGetsNoReply) {
  start();
  Client client(path_);
  ASSERT_TRUE(client.send(" \t "));
  client.shutdown_write();
  EXPECT_EQ(client.read_to_end(), "");
  EXPECT_TRUE(wait_until([&] { return capture_.has("[CORE] IPC client disconnected"); }, DEADLINE));
  // Had the leftover spaces been parsed as a request, an invalid JSON warning would be here.
  EXPECT_EQ(capture_.messages(Level::Warn), std::vector<std::string>{});
}

TEST_F(IpcServerTest, InvalidUtf8ClosesWithoutReply) {
  start();
  // FF cannot occur in UTF-8, C3 needs a continuation byte that 28 is not, and E2 82 is a
  // three-byte sequence without its last byte. The last case shows that a bad line does not take
  // back the reply to an earlier good one.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"in a string", "{\"type\":\"PI\xFFG\"}\n"},
      {"outside JSON", "\xC3\x28\n"},
      {"truncated sequence at the end of a final line", "{\"type\":\"PING\"}\xE2\x82"},
      {"after an answered request", "{\"type\":\"PING\"}\n\xFF\n"},
  };
  for (const auto& [name, bytes] : cases) {
    capture_.clear();
    Client client(path_);
    ASSERT_TRUE(client.send(bytes)) << name;
    // Without a line feed the server cannot know that the line is finished, so the client ends the
    // stream to have it judged.
    if (bytes.back() != '\n') client.shutdown_write();
    const auto expected = std::string(name).starts_with("after") ? "{\"type\":\"PONG\"}\n" : "";
    EXPECT_EQ(client.read_to_end(), expected) << name;
    EXPECT_TRUE(wait_until(
        [&] {
          return capture_.has(Level::Debug, log::target::ipc,
                              "[CORE] IPC read error: stream did not contain valid UTF-8");
        },
        DEADLINE))
        << name;
    // A read error ends the handler by another path than an orderly disconnect, and only one of
    // the two lines is logged.
    EXPECT_EQ(capture_.count("[CORE] IPC client disconnected"), 0u) << name;
  }
}

// The default bound, 64 KiB counted without the line feed, written out rather than read from
// IpcOptions: 65,536 bytes are served, 65,537 close the connection. Clients are told this
// figure, so a changed default must fail here.
TEST_F(IpcServerTest, BoundsTheLineLength) {
  start();  // the default options
  const std::string head = R"({"type":"APPLY_UPDATE","path":")";
  auto request_of_length = [&](std::size_t n) {  // n bytes before the line feed
    // Fills the path so that the whole request has n bytes: the head takes 31 and the closing
    // quote and brace 2, so 65,536 leaves 65,503 letters. n must be at least 33, or the
    // subtraction wraps around.
    return head + std::string(n - head.size() - 2, 'p') + "\"}";
  };
  ASSERT_EQ(request_of_length(65'536).size(), 65'536u);
  {
    // A long but admissible path, read over several 8 KiB reads.
    Client client(path_);
    ASSERT_TRUE(client.send(request_of_length(65'536) + "\n"));
    EXPECT_EQ(client.read_line(), "{\"type\":\"OK\"}\n");
    ASSERT_TRUE(client.send(std::string(65'536, ' ') + "\n" + R"({"type":"PING"})" + "\n"));
    EXPECT_EQ(client.read_line(), "{\"type\":\"PONG\"}\n") << "a blank line at the bound";
  }
  // The second case has no line feed and the client keeps the connection open, so the server has
  // to close on the count alone instead of waiting for the end of the line.
  const std::vector<std::pair<const char*, std::string>> too_long = {
      {"one byte over", request_of_length(65'537) + "\n"},
      {"never ending", std::string(65'537, 'x')},
  };
  for (const auto& [name, bytes] : too_long) {
    capture_.clear();
    Client client(path_);
    ASSERT_TRUE(client.send(bytes)) << name;
    EXPECT_EQ(client.read_to_end(), "") << name;
    EXPECT_TRUE(wait_until(
        [&] {
          return capture_.has(Level::Warn, log::target::ipc,
                              "[CORE] IPC request too long \u2014 closing connection");
        },
        DEADLINE))
        << name;
  }
  // The one request is the path at the bound; the one a single byte longer was dropped, not cut
  // down and queued.
  EXPECT_EQ(taken_requests().size(), 1u);
}

TEST_F(IpcServerTest, SocketFileIsPrivateWhateverTheUmask) {
  // With no umask bits set, nothing but the server itself can narrow the file's mode. The umask
  // belongs to the whole process and is restored once start() has seen the server listening, when
  // the file already exists.
  const mode_t old = ::umask(0);
  start();
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(IpcServerTest, ReplacesLeftoverFileAtSocketPath) {
  { std::ofstream(path_) << "left behind"; }
  start();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  Client client(path_);
  ASSERT_TRUE(client.send("{\"type\":\"PING\"}\n"));
  EXPECT_EQ(client.read_line(), "{\"type\":\"PONG\"}\n");
}

TEST_F(IpcServerTest, BindFailureReturnsTheOsError) {
  // The cases run in this order on one fixture: the first leaves a directory at the usual path,
  // and the second moves path_ below a parent that does not exist.
  const std::vector<std::tuple<const char*, std::function<void()>, std::string>> cases = {
      {"directory at the socket path", [&] { fs::create_directory(path_); },
       "Address already in use (os error 98)"},
      {"missing parent directory", [&] { path_ = dir_ / "missing" / "core.sock"; },
       "No such file or directory (os error 2)"},
  };
  for (const auto& [name, prepare, error] : cases) {
    prepare();
    token_.emplace(runtime_.executor());
    capture_.clear();
    start();
    // The future must be ready before get(), which would otherwise block for good if the server
    // had started after all.
    ASSERT_EQ(server_.wait_for(DEADLINE), std::future_status::ready) << name;
    const auto result = server_.get();
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error().message(), error) << name;
    // A bind failure is reported only through the returned error; the server logs nothing about
    // it.
    EXPECT_EQ(capture_.messages(), std::vector<std::string>{}) << name;
  }
  // Spelled out from dir_, because path_ now names the second case's location.
  EXPECT_TRUE(fs::is_directory(dir_ / "core.sock")) << "the directory is left as found";
}

TEST_F(IpcServerTest, CancelStopsServerAndIdleHandlersSilently) {
  start();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i)
    clients.push_back(std::make_unique<Client>(path_));
  ASSERT_TRUE(clients[0]->send(R"({"type":)"));  // one is half-way through a line
  ASSERT_TRUE(clients[1]->send("{\"type\":\"PING\"}\n"));
  ASSERT_EQ(clients[1]->read_line(), "{\"type\":\"PONG\"}\n");
  // Waits for all four handlers. A connection still waiting to be accepted would be closed with
  // the listener and would not show that a running handler stops.
  ASSERT_TRUE(
      wait_until([&] { return capture_.count("[CORE] IPC client connected") == 4; }, DEADLINE));

  const auto stopped = stop();
  ASSERT_TRUE(stopped.ok()) << testing_support::describe(stopped.error());
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
  EXPECT_EQ(capture_.count("[CORE] IPC server stopped"), 1u);
  EXPECT_TRUE(capture_.has(Level::Info, log::target::ipc, "[CORE] IPC server stopped"));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // This includes the client that was half-way through a line: its fragment is dropped without
    // an error reply.
    EXPECT_EQ(clients[i]->read_to_end(), "") << "client " << i << " must be closed";
  }
  EXPECT_EQ(capture_.count("[CORE] IPC client disconnected"), 0u);
  for (const auto& m : capture_.messages()) {
    EXPECT_FALSE(m.starts_with("[CORE] IPC read error")) << m;
  }
  Client late;
  EXPECT_FALSE(late.connect(path_)) << "nobody listens after the stop";
}

// Runs in a forked child: drops to `uid`, connects and sends a PING. Exit status: 0 when the
// connection was closed without a reply, 1 on a reply, 10 when connect was refused with
// EACCES, 2 on anything else. Raw system calls only: the parent is multi-threaded.
[[noreturn]] void unprivileged_client(const fs::path& path, int uid) {
  // The same number serves as user and group id.
  const long gid = uid;
  // Groups go first and the user id last, because giving up root also gives up the right to change
  // groups. Exit status 3 marks a failure to drop privileges, so that it is not taken for an
  // answer from the server.
  if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
      ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
    ::_exit(3);
  }
  const long fd = ::syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) ::_exit(2);
  timeval tv{20, 0};
  ::syscall(SYS_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto addr = address_of(path);
  // EACCES has its own status because it comes from the permissions of the socket file, before the
  // server is involved at all.
  if (::syscall(SYS_connect, fd, &addr, sizeof addr) != 0) ::_exit(errno == EACCES ? 10 : 2);
  static const char ping[] = "{\"type\":\"PING\"}\n";
  ::syscall(SYS_sendto, fd, ping, sizeof ping - 1, MSG_NOSIGNAL, nullptr, 0);
  char buf[64];
  // The receive decides the outcome, and the result of the send is ignored, since the server may
  // already have closed the connection. An end of stream and a reset both count as closed without
  // a reply.
  const long n = ::syscall(SYS_recvfrom, fd, buf, sizeof buf, 0, nullptr, nullptr);
  ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : n > 0 ? 1 : 2);
}

// Hands back the child's pid as well, because the server's rejection line names it. Waits for the
// child to exit and returns its status, or -1 if it was killed by a signal.
int run_unprivileged_client(const fs::path& path, pid_t& pid) {
  pid = ::fork();
  if (pid == 0) unprivileged_client(path, NOBODY);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(IpcServerTest, OnlyRootOrOwnUserIsServed) {
  ASSERT_EQ(::geteuid(), 0u) << "this test needs root";
  // Other users must be able to pass through the directory; otherwise the refusal below would come
  // from the directory and say nothing about the socket file.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  start();

  pid_t pid = 0;
  EXPECT_EQ(run_unprivileged_client(path_, pid), 10) << "the 0600 file keeps others out";

  // Even with the file opened up, the peer's credentials are checked.
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  capture_.clear();
  EXPECT_EQ(run_unprivileged_client(path_, pid), 0) << "refused without a reply";
  EXPECT_TRUE(capture_.has(Level::Warn, log::target::ipc,
                           fmt::format("[CORE] IPC peer rejected: uid={} pid={}", NOBODY, pid)));
  // The credentials are checked before a handler starts, so a rejected peer leaves no line about a
  // connection.
  EXPECT_EQ(capture_.count("[CORE] IPC client connected"), 0u);

  Client root(path_);
  ASSERT_TRUE(root.send("{\"type\":\"PING\"}\n"));
  EXPECT_EQ(root.read_line(), "{\"type\":\"PONG\"}\n");
}

// Many clients at once, each pipelining requests (half of them split mid-line), one idle
// client that never sends: all answered in order, requests queued per connection in order, and
// every descriptor released afterwards.
TEST_F(IpcServerTest, ManyConcurrentPipelinedClientsLeakNothing) {
  constexpr int CLIENTS = 1000;
  IpcOptions options;
  // The limit has to allow for every client plus the idle one, or the last to connect would be
  // closed without replies.
  options.max_connections = CLIENTS + 1;  // all of them at once, the idle one included
  start(options);
  // Measured with the server listening and no client yet, so the listening socket is part of the
  // baseline and both ends of each later connection are not.
  const auto baseline = open_descriptors();
  Client idle(path_);

  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::string> batches;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.push_back(std::make_unique<Client>(path_));
    // Each batch holds four requests whose replies differ in kind, and the client's number appears
    // in the version, the paths and the unknown type. A reply that went to the wrong client would
    // show in the error line.
    batches.push_back(
        fmt::format("{{\"type\":\"PING\",\"version\":\"v{0}\"}}\n"
                    "{{\"type\":\"APPLY_UPDATE\",\"path\":\"/c{0}/0\"}}\n"
                    "{{\"type\":\"T{0}\"}}\n"
                    "{{\"type\":\"APPLY_UPDATE\",\"path\":\"/c{0}/1\"}}\n",
                    i));
  }
  for (int i = 0; i < CLIENTS; ++i) {
    const auto& b = batches[i];
    // Even clients send their batch whole, odd ones only the first half. The second halves follow
    // after all the first ones, so many handlers hold unfinished input at the same time.
    ASSERT_TRUE(clients[i]->send(i % 2 ? b.substr(0, b.size() / 2) : b)) << i;
  }
  for (int i = 1; i < CLIENTS; i += 2) {
    const auto& b = batches[i];
    ASSERT_TRUE(clients[i]->send(b.substr(b.size() / 2))) << i;
  }
  for (int i = 0; i < CLIENTS; ++i) {
    const std::vector<std::string> expected = {
        "{\"type\":\"PONG\"}\n", "{\"type\":\"OK\"}\n",
        fmt::format("{{\"type\":\"ERROR\",\"error\":\"unknown message type: T{}\"}}\n", i),
        "{\"type\":\"OK\"}\n"};
    for (const auto& e : expected) {
      const auto got = clients[i]->read_line();
      ASSERT_EQ(got, e) << "client " << i;
    }
  }

  // Per connection, requests reach the queue in the order they were sent.
  const auto queued = taken_requests();
  ASSERT_EQ(queued.size(), 2u * CLIENTS);
  // Requests of different clients may be mixed in the queue, so the next expected index is kept
  // per client: each must show 0 and then 1.
  std::vector<int> seen(CLIENTS, 0);
  for (const auto& q : queued) {
    int client = -1, index = -1;
    ASSERT_EQ(std::sscanf(q.c_str(), "ApplyUpdate(/c%d/%d)", &client, &index), 2) << q;
    EXPECT_EQ(index, seen[client]++) << q;
  }

  // The idle client still has its handler.
  ASSERT_TRUE(idle.send("{\"type\":\"PING\"}\n"));
  EXPECT_EQ(idle.read_line(), "{\"type\":\"PONG\"}\n");

  clients.clear();
  idle.close();
  // Counts the 1000 clients and the idle one. The server notices a closed client in its own time,
  // so both this and the descriptor count are polled.
  EXPECT_TRUE(wait_until(
      [&] { return capture_.count("[CORE] IPC client disconnected") == CLIENTS + 1u; }, DEADLINE));
  EXPECT_TRUE(wait_until([&] { return open_descriptors() == baseline; }, DEADLINE))
      << "before " << baseline << ", after " << open_descriptors();
}

// An accept that fails with `err` for its first `failures` calls (all calls when negative),
// recording when it was called.
struct FailingAccept {
  explicit FailingAccept(int failures) : failures(failures) {}

  int failures;
  int err = EMFILE;
  // The hook runs on the server's side while the test thread reads the recorded calls.
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> calls;

  std::function<int(int)> hook() {
    // The hook keeps a pointer to this object, so the server must be stopped before the object
    // goes out of scope.
    return [this](int fd) {
      std::lock_guard lock(mu);
      calls.push_back(std::chrono::steady_clock::now());
      // The current call is already recorded, so with failures = 5 calls 1 to 5 fail and the sixth
      // accepts. A failure sets errno and returns -1, as accept4 does.
      if (failures < 0 || static_cast<int>(calls.size()) <= failures) {
        errno = err;
        return -1;
      }
      return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    };
  }
};

constexpr auto EMFILE_WARNING = "[CORE] IPC accept error: Too many open files (os error 24)";

TEST_F(IpcServerTest, AcceptErrorsBackOffDoublingToTheCeiling) {
  FailingAccept accept{5};
  IpcOptions options;
  options.accept_backoff_min = 10ms;
  options.accept_backoff_max = 40ms;
  options.accept = accept.hook();
  start(options);
  // The client connects while accept still fails; its connection and its request wait in the
  // kernel until a call succeeds.
  Client client(path_);
  ASSERT_TRUE(client.send("{\"type\":\"PING\"}\n"));
  EXPECT_EQ(client.read_line(), "{\"type\":\"PONG\"}\n") << "served once accept works again";
  EXPECT_EQ(capture_.count(EMFILE_WARNING), 5u);
  ASSERT_TRUE(stop().ok());  // the hook refers to this frame

  std::lock_guard lock(accept.mu);
  // Five failures and one success. A further call would mean that accept ran again with no
  // connection waiting.
  ASSERT_EQ(accept.calls.size(), 6u);
  // The pause doubles from the minimum of 10 ms and stays at 40 ms, where the next doubling would
  // give 80. Only lower bounds are checked, since a busy machine can make a pause longer.
  const std::vector<std::chrono::milliseconds> least = {10ms, 20ms, 40ms, 40ms, 40ms};
  for (std::size_t i = 0; i < least.size(); ++i) {
    EXPECT_GE(accept.calls[i + 1] - accept.calls[i], least[i]) << "pause after failure " << i;
  }
}

TEST_F(IpcServerTest, AcceptErrorPauseEndsOnCancel) {
  FailingAccept accept{-1};
  IpcOptions options;
  // Ten minutes is far beyond DEADLINE, so stop() can succeed only if the cancellation interrupts
  // the pause.
  options.accept_backoff_min = options.accept_backoff_max = std::chrono::minutes(10);
  options.accept = accept.hook();
  start(options);
  // Sends nothing: a waiting connection is enough to make the server call accept.
  Client client(path_);
  ASSERT_TRUE(wait_until(
      [&] { return capture_.has(Level::Warn, log::target::ipc, EMFILE_WARNING); }, DEADLINE));

  const auto stopped = stop();
  ASSERT_TRUE(stopped.ok()) << testing_support::describe(stopped.error());
  EXPECT_EQ(capture_.count(EMFILE_WARNING), 1u) << "a failing accept must not be retried at once";
  EXPECT_TRUE(capture_.has("[CORE] IPC server stopped"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
}

// The real thing: the process runs out of descriptors, accept fails, and the server serves the
// waiting client once descriptors are free again.
TEST_F(IpcServerTest, AcceptRecoversFromDescriptorExhaustion) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check probes memory through a pipe, which cannot be made while the process
  // is out of descriptors, and reports every probe it could not make.
  GTEST_SKIP() << "not meaningful under AddressSanitizer+UBSan";
#endif
  IpcOptions options;
  options.accept_backoff_min = 1ms;
  options.accept_backoff_max = 4ms;
  start(options);
  Client client;  // its descriptor exists before the limit drops
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  // A new descriptor takes the lowest free number, so opening and closing one reveals it. The
  // limit is one above the highest number allowed: if 20 is the lowest free, a limit of 20 blocks
  // every new descriptor while the open ones keep working.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(lowest_free);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const bool connected = client.connect(path_);
  // The outcome is stored and asserted only after the old limit is back; an assertion that
  // returned earlier would leave the rest of the test process without descriptors.
  const bool warned =
      connected &&
      wait_until([&] { return capture_.has(Level::Warn, log::target::ipc, EMFILE_WARNING); },
                 DEADLINE);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(warned);
  ASSERT_TRUE(client.send("{\"type\":\"PING\"}\n"));
  EXPECT_EQ(client.read_line(), "{\"type\":\"PONG\"}\n");
}

constexpr std::string_view LIMIT_WARNING =
    "[CORE] IPC connection limit reached \u2014 closing new connections";

TEST_F(IpcServerTest, ConnectionsBeyondTheLimitAreClosedAtOnceWithOneWarning) {
  IpcOptions options;
  options.max_connections = 3;
  start(options);
  std::vector<std::unique_ptr<Client>> served;
  // Uses connect(), so all three places are taken before the first extra client arrives.
  for (int i = 0; i < 3; ++i)
    served.push_back(connect());
  for (int i = 0; i < 4; ++i) {
    Client extra(path_);
    EXPECT_EQ(extra.read_to_end(), "") << "extra connection " << i << " must be closed at once";
  }
  EXPECT_TRUE(wait_until([&] { return capture_.count(LIMIT_WARNING) > 0; }, DEADLINE));
  EXPECT_EQ(capture_.count(LIMIT_WARNING), 1u) << "one warning per minute at most";
  EXPECT_TRUE(capture_.has(Level::Warn, log::target::ipc, LIMIT_WARNING));
  // An extra connection is closed before it gets a handler, so only the served clients have this
  // line.
  EXPECT_EQ(capture_.count("[CORE] IPC client connected"), 3u);
  for (auto& client : served) {
    ASSERT_TRUE(client->send("{\"type\":\"PING\"}\n"));
    EXPECT_EQ(client->read_line(), "{\"type\":\"PONG\"}\n");
  }

  // A closed connection frees its place.
  served[0]->close();
  // Waits until the server has noticed the close; a client connecting earlier could still find
  // every place taken.
  ASSERT_TRUE(
      wait_until([&] { return capture_.count("[CORE] IPC client disconnected") == 1; }, DEADLINE));
  auto next = connect();
  ASSERT_TRUE(next->send("{\"type\":\"PING\"}\n"));
  EXPECT_EQ(next->read_line(), "{\"type\":\"PONG\"}\n");
  EXPECT_EQ(capture_.count(LIMIT_WARNING), 1u);
}

// Idle clients filling every place must not silence the Command's heartbeat.
TEST_F(IpcServerTest, TheCommandIsServedBeyondTheConnectionLimit) {
  IpcOptions options;
  options.max_connections = 1;
  start(options);
  auto held = connect();
  {
    Client stranger(path_);
    EXPECT_EQ(stranger.read_to_end(), "") << "the limit holds for others";
  }
  shared_->heartbeat.begin(::getpgrp());  // this process's group is now the Command's
  // The single place is still held, so this handler can start only because the peer belongs to the
  // Command's process group.
  auto command = connect();
  ASSERT_TRUE(command->send("{\"type\":\"PING\"}\n"));
  EXPECT_EQ(command->read_line(), "{\"type\":\"PONG\"}\n");
  EXPECT_TRUE(shared_->heartbeat.last().has_value());
}

TEST_F(IpcServerTest, TheLimitWarningComesAgainOnlyAfterItsInterval) {
  IpcOptions options;
  options.max_connections = 1;
  options.limit_warn_interval = 200ms;
  start(options);
  auto held = connect();
  // True when the connection was closed without a byte; a server that kept it open would give
  // "<timeout>" instead.
  const auto refused = [&] {
    Client extra(path_);
    return extra.read_to_end() == "";
  };
  ASSERT_TRUE(refused());
  ASSERT_TRUE(refused());
  EXPECT_TRUE(wait_until([&] { return capture_.count(LIMIT_WARNING) > 0; }, DEADLINE));
  EXPECT_EQ(capture_.count(LIMIT_WARNING), 1u);
  // The first warning was logged before the sleep, so 250 ms is sure to outlast the 200 ms
  // interval. Nothing is logged when the interval ends; it takes another refused connection.
  std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(refused());
  EXPECT_TRUE(wait_until([&] { return capture_.count(LIMIT_WARNING) == 2; }, DEADLINE));
}

TEST_F(IpcServerTest, TheDescriptorReserveNearTheSoftLimitIsKept) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The lowest free descriptor is the one the next connection gets.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(lowest_free);
  struct Case {
    std::string name;
    std::size_t reserve;
    bool served;
  };
  // Accepting takes one more descriptor of the server's, so the reserve is measured from a
  // few above the lowest free one.
  const auto room =
      static_cast<std::size_t>(limit.rlim_cur) - static_cast<std::size_t>(lowest_free);
  // With a limit of 1024 and 20 as the lowest free number, room is 1004. Keeping 1004 in reserve
  // leaves only the numbers below 20, which are in use, so the client is refused. Keeping 988
  // leaves those up to 35, enough for the few the server and the client take.
  const std::vector<Case> cases = {
      {"reserve covering every descriptor", static_cast<std::size_t>(limit.rlim_cur), false},
      {"reserve just above the next descriptor", room, false},
      {"reserve well below the next descriptor", room - 16, true},
  };
  for (const auto& c : cases) {
    // Fresh state and a fresh token for each round; the stop() at the end of the previous one
    // makes it possible to replace them.
    SetUp();
    // start() looks for the listening line anywhere in the capture, so the previous round's must
    // be gone, and the warnings are counted per round.
    capture_.clear();
    IpcOptions options;
    options.descriptor_reserve = c.reserve;
    start(options);
    Client client(path_);
    (void)client.send("{\"type\":\"PING\"}\n");  // fails when the server has closed it already
    const auto reply = client.read_line();
    EXPECT_EQ(reply.has_value(), c.served) << c.name;
    if (!c.served) {  // the connection is closed before the line is written
      EXPECT_TRUE(wait_until([&] { return capture_.count(LIMIT_WARNING) == 1; }, DEADLINE))
          << c.name;
    }
    // Also covers the served case, where nothing was waited for: the reply has been read by then,
    // and no warning may have come with it.
    EXPECT_EQ(capture_.count(LIMIT_WARNING), c.served ? 0u : 1u) << c.name;
    ASSERT_TRUE(stop().ok()) << c.name;
    server_ = {};
  }
}

TEST_F(IpcServerTest, TheStopRemovesOnlyTheSocketFileItBound) {
  start();
  // Another socket file takes the name while the server runs (as a second Core's would).
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  std::ofstream(path_) << "someone else's";
  // Finding another file at its path is not an error for the server: it still stops with success.
  ASSERT_TRUE(stop().ok());
  EXPECT_TRUE(fs::exists(path_)) << "a file this server did not bind was removed";

  // Its own file it removes.
  fs::remove(path_);
  server_ = {};
  // A second server in the same test needs a new token, since the first one's has been cancelled.
  SetUp();
  start();
  ASSERT_TRUE(stop().ok());
  server_ = {};
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
}

}  // namespace
}  // namespace tessarine
