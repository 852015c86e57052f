// The demo Command as a process: it leaves when its parent goes or its PINGs go unanswered,
// and it prints only changes. It talks to a scripted socket server in a temporary directory.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A control socket that answers the n-th connection with script[n] (an empty entry: read the
// request, then close without a reply) and every connection past the script without a reply.
class ScriptedServer {
 public:
  ScriptedServer(fs::path path, std::vector<std::string> script)
      : path_(std::move(path)), script_(std::move(script)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0)
      ADD_FAILURE() << "cannot listen on " << path_ << ": " << std::strerror(errno);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  // The request lines received so far (read after the client has gone).
  std::vector<std::string> requests() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  void serve() {
    std::size_t n = 0;
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string line;
      char c;
      while (::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
      requests_.push_back(line);
      const std::string reply = n < script_.size() ? script_[n] : "";
      if (!reply.empty()) (void)!::write(fd, (reply + "\n").data(), reply.size() + 1);
      ::close(fd);
      ++n;
    }
  }

  fs::path path_;
  std::vector<std::string> script_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<std::string> requests_;
  std::thread thread_;
};

class DemoCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/demo-command-test.XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts the demo Command with its standard output in a file.
  pid_t start(const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ::dup2(out, 1);
      std::vector<char*> argv{const_cast<char*>(DEMO_COMMAND_BIN)};
      for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(DEMO_COMMAND_BIN, argv.data());
      ::_exit(127);
    }
    return pid;
  }

  // The raw wait status of `pid`, or nullopt when it still runs after `timeout`.
  static std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return status;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  std::vector<std::string> output_lines() const {
    std::ifstream in(out_path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  fs::path out_path() const { return dir_ / "out.txt"; }
  fs::path socket_path() const { return dir_ / "ctl.sock"; }

  fs::path dir_;
};

const std::string PONG = R"({"type":"PONG"})";
const std::string P = "[demo-command 1.0.0] ";

// Replies, silences and a changed reply: one line per change, never one per PING, and the
// third silence in a row ends it with status 1.
TEST_F(DemoCommandTest, PrintsOnlyChangesAndLeavesAfterThreeMissedPings) {
  const std::string error = R"({"type":"ERROR","error":"invalid message: x"})";
  ScriptedServer server(socket_path(),
                        {PONG, PONG, PONG, PONG, PONG, "", "", PONG, PONG, PONG, error, error, ""});
  const pid_t pid = start({"-m", "agentsvc", "--epoch", "7", "--core-pid", "1", "--socket",
                           socket_path(), "--ping-interval-ms", "10"});
  const auto status = wait_exit(pid, 10s);
  if (!status) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(status) << "the demo Command did not leave after the PINGs went unanswered";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "raw status " << *status;

  const auto lines = output_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind(P + "started: pid=" + std::to_string(pid) + " epoch=7 core-pid=1", 0),
            0u)
      << lines[0];
  const std::vector<std::string> expected{
      P + "PING -> " + PONG,
      P + "PING -> (no reply, 1 of 3)",
      P + "PING -> (no reply, 2 of 3)",
      P + "PING -> " + PONG + " (after 2 without reply)",
      P + "PING -> " + error,
      P + "PING -> (no reply, 1 of 3)",
      P + "PING -> (no reply, 2 of 3)",
      P + "PING -> (no reply, 3 of 3)",
      P + "the Core does not answer — exiting",
  };
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);

  const auto requests = server.requests();
  EXPECT_EQ(requests.size(), 15u);
  for (const auto& r : requests)
    EXPECT_EQ(r, R"({"type":"PING","version":"1.0.0"})");
}

// No socket at all (a Core that is gone): the same three misses, with the default count.
TEST_F(DemoCommandTest, LeavesWhenNoCoreListens) {
  const pid_t pid = start({"--socket", socket_path(), "--ping-interval-ms", "10"});
  const auto status = wait_exit(pid, 10s);
  if (!status) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "raw status " << *status;
  EXPECT_EQ(output_lines().size(), 5u);  // started, three misses, the farewell
}

// A parent that exits (a Core stopped with Ctrl-C) makes it leave at once and quietly, even
// though the socket still answers: no line after the first reply.
TEST_F(DemoCommandTest, LeavesQuietlyWhenItsParentExits) {
  ScriptedServer server(socket_path(), std::vector<std::string>(10000, PONG));
  // This process adopts the orphan, so it can reap the Command after its parent is gone.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t parent = ::fork();
  if (parent == 0) {
    const pid_t command =
        start({"--socket", socket_path(), "--ping-interval-ms", "5", "--max-missed", "1000"});
    (void)!::write(pipe_fds[1], &command, sizeof command);
    // Long enough for dozens of PINGs, each of which must stay silent after the first.
    std::this_thread::sleep_for(300ms);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  pid_t command = -1;
  ASSERT_EQ(::read(pipe_fds[0], &command, sizeof command), static_cast<ssize_t>(sizeof command));
  ::close(pipe_fds[0]);
  ASSERT_TRUE(wait_exit(parent, 5s));

  const auto status = wait_exit(command, 3s);
  if (!status) ::kill(command, SIGKILL), ::waitpid(command, nullptr, 0);
  ASSERT_TRUE(status) << "the demo Command outlived its parent";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "raw status " << *status;
  const auto lines = output_lines();
  ASSERT_EQ(lines.size(), 2u) << "more than the start line and the first reply";
  EXPECT_EQ(lines[1], P + "PING -> " + PONG);
  EXPECT_GT(server.requests().size(), 10u) << "it should have kept pinging while its parent ran";
}

}  // namespace
