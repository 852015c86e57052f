// End-to-end harness: runs a test body in a private mount and PID namespace where the Core's
// fixed paths are fresh tmpfs directories, and drives the real tessarine-core binary there.
// Everything here is called from the test body's single thread.
//
// Layout inside the namespace:
//   /run, /var/log/tessarine, /var/lib/tessarine, /etc/systemd/system: empty tmpfs each
//   (/var/run is the host's symbolic link to /run, so the control socket lands on the tmpfs)
//   /var/lib/prometheus: an empty tmpfs too, so node_exporter's directory is missing unless a
//   test makes it
//   /proc: a proc of the new PID namespace
//   /run/e2e/inst: the install directory made by install()
//   /run/e2e/out: captured standard streams of the Cores started
//
// Zombies: the namespace's PID 1 is a small reaper, not the test body. The body runs as its
// child (PID 2) and waits only for the processes it starts itself (Core, run_core); every
// orphan (a Command left behind by a Core that exited, for instance) is reparented to PID 1,
// which reaps it at once, so `pgrep` never lists a dead Command. When the body ends, PID 1
// exits with the body's status and the kernel kills whatever still runs in the namespace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

inline const fs::path LOG_DIR = "/var/log/tessarine";
inline const fs::path STATE_FILE = "/var/lib/tessarine/core-state.json";
inline const fs::path UNIT_FILE = "/etc/systemd/system/tessarine-core.service";
inline const fs::path SOCKET_PATH = "/run/tessarine-core.sock";
inline const fs::path INSTALL_DIR = "/run/e2e/inst";

// Runs `body` in a forked process inside fresh mount and PID namespaces (see the layout
// above). GoogleTest failures inside the body are printed by the child and make this test
// fail; so does a body that crashes or outlives `timeout` (the whole namespace is killed then).
void in_namespace(const std::function<void()>& body, Millis timeout = 120s);

// ---- Install directory ----------------------------------------------------------------------

struct Install {
  fs::path dir;
  fs::path core() const { return dir / "tessarine-core"; }
  fs::path command() const { return dir / "tessarine-command"; }
  fs::path command_old() const { return dir / "tessarine-command.old"; }
  fs::path command_new() const { return dir / "tessarine-command.new"; }
  // What the fake Command records (see fake_command.cpp).
  fs::path starts_log() const { return dir / "starts.log"; }
  fs::path pings_log() const { return dir / "pings.log"; }

  // Writes the behaviour line of every fake Command, or of those tagged `tag`.
  void set_behaviour(const std::string& line, const std::string& tag = "") const;
  // The parsed lines of starts.log, in order (lines that do not parse are skipped).
  std::vector<nlohmann::json> starts() const;
  std::vector<nlohmann::json> pings() const;
};

// Creates `dir` afresh (removing what was there), copies the built Core into it as
// "tessarine-core" (0755) and, when asked, a fake Command tagged `tag` as "tessarine-command".
Install install(bool with_command = true, const std::string& tag = "v1",
                const fs::path& dir = INSTALL_DIR);
// Copies the fake Command to `path` (0755) with the trailer "\nFAKETAG=<tag>\n".
void install_fake(const fs::path& path, const std::string& tag);

// ---- Processes --------------------------------------------------------------------------------

// How a standard output or error stream of a started Core is set up.
enum class Stream {
  capture,      // a file under /run/e2e/out, read by out() / err()
  closed,       // the descriptor is closed when the Core starts
  broken_pipe,  // a pipe whose read end is already closed
};

struct StartOptions {
  fs::path exe = INSTALL_DIR / "tessarine-core";
  Stream out = Stream::capture;
  Stream err = Stream::capture;
  bool close_stdin = false;      // else /dev/null
  bool sigchld_ignored = false;  // the Core inherits SIGCHLD set to SIG_IGN
};

// Exit status of a raw wait status: the exit code, or 128 + the signal number.
int exit_code(int raw_status);
// "exit status 1" or "killed by signal 9": for failure messages.
std::string describe_status(int raw_status);

// One run of the Core, started with the given arguments (argv[0] is the executable path) and
// the test's environment without TESSARINE_LOG and NO_COLOR, plus `env` ("KEY=VALUE" entries,
// which override). The destructor kills a Core that still runs and reaps it.
class Core {
 public:
  Core() = default;
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Adds a test failure and returns false when the process cannot be started.
  [[nodiscard]] bool start(const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {},
                           const StartOptions& options = {});

  pid_t pid() const { return pid_; }
  bool running();
  // kill(pid, sig); false when that fails.
  bool signal(int sig);
  // The raw wait status, or nullopt when the Core still runs after `timeout`.
  std::optional<int> wait_exit(Millis timeout = 30s);
  // The status of an exited Core (after wait_exit).
  std::optional<int> status() const { return status_; }

  // What the Core has written so far on its captured standard output and error.
  std::string out() const;
  std::string err() const;
  // Polls the captured streams (written synchronously by the Core) for `text`.
  bool wait_for_output(std::string_view text, Millis timeout = 10s) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path out_path_;
  fs::path err_path_;
};

struct Run {
  std::optional<int> status;  // raw wait status; nullopt when killed after the timeout
  std::string out;
  std::string err;
  // exit_code(*status), or -1 after a timeout.
  int code() const;
};

// Starts the Core and waits for it (SIGKILL after `timeout`).
Run run_core(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
             Millis timeout = 30s, const StartOptions& options = {});

// ---- The control client -----------------------------------------------------------------------

// Copies the built tessarine-ctl into `dir` (made when missing) and returns its path.
fs::path install_ctl_in(const fs::path& dir = INSTALL_DIR);
// Runs the tessarine-ctl at `ctl` with `args` and waits for it (SIGKILL after `timeout`).
Run run_ctl(const fs::path& ctl, const std::vector<std::string>& args, Millis timeout = 30s);

// ---- Files and waiting ------------------------------------------------------------------------

std::optional<std::string> read_file(const fs::path& path);
// Creates or replaces `path` with `content` and `mode` (0644 unless given); throws when it cannot.
using tessarine::testing_support::write_file;

// Polls `condition` every few milliseconds until it holds or `timeout` passes (10 s unless
// given): the one the component tests use.
using tessarine::testing_support::wait_until;

// The log files core.* in /var/log/tessarine, by name (which is by day).
std::vector<fs::path> log_files();
// Every line of every log file, in order.
std::vector<std::string> log_lines();
// The `fields.message` of every log line that parses as JSON.
std::vector<std::string> log_messages();
// How many log messages contain `text`.
std::size_t count_log(std::string_view text);
// Polls the log files (written asynchronously by the Core's writer thread) until at least
// `count` messages contain `text`.
bool wait_for_log(std::string_view text, Millis timeout = 10s, std::size_t count = 1);

// ---- Control socket ---------------------------------------------------------------------------

// Connects, sends `line` and a line feed, and returns the reply line without its line feed;
// nullopt when the connection fails or no complete line arrives within `timeout`.
std::optional<std::string> request(const std::string& line, const fs::path& path = SOCKET_PATH,
                                   Millis timeout = 5s);

// ---- Provoking failures -----------------------------------------------------------------------

// Makes `path` (a directory or file) read-only for everyone, root included, by bind-mounting it
// over itself and remounting the bind read-only.
testing::AssertionResult remount_readonly(const fs::path& path);
// Bind-mounts the file `source` over the file `target`, which must exist, for the rest of the
// namespace: a stand-in in the place of a host tool that the Core runs by its fixed path.
testing::AssertionResult bind_file(const fs::path& source, const fs::path& target);
// Mounts a fresh, empty tmpfs on a path (created when missing), mode 0755 unless other options
// are given: "" when done, else why not.
using tessarine::testing_support::mount_tmpfs;

}  // namespace e2e
