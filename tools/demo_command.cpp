// A demo Command for trying the Core out: started by the Core with
//   tessarine-command -m agentsvc --epoch N --core-pid P
// it pings the control socket every 5 seconds with its version.
//
// How it honours what the Core relies on:
// 1. It never exits with status 0 by itself (that would stop the supervision).
// 2. A crash is any other end; the "crashing" build exits with status 3 after two seconds.
// 3. It keeps no state that SIGKILL could corrupt.
// 4. Its heartbeat, a PING with its version, comes every 5 seconds, well inside 15.
// 5. It runs from the file "tessarine-command", so the Core's sweeps find it by name.
//
// It leaves with its Core: when its parent is no longer the process that started it, or when
// several PINGs in a row got no reply (a Core that is gone or wedged), it exits with status 1.
// It prints one line at start and then only changes (a PING without reply, the first reply
// after failures, a reply that differs from the last one), because under systemd every line
// lands in the journal.
//
// For trying it out and for its tests: --socket PATH, --ping-interval-ms N and --max-missed N
// override the fixed socket path, the 5-second interval and the three missed PINGs.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/fd.hpp"
#include "ipc/socket_path.hpp"

#ifndef DEMO_VERSION
#define DEMO_VERSION "1.0.0"
#endif
#ifndef DEMO_CRASH_AFTER_SECONDS
#define DEMO_CRASH_AFTER_SECONDS 0
#endif

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Options {
  std::string epoch = "?";
  std::string core_pid = "?";
  std::string socket = tessarine::SOCKET_PATH;
  milliseconds interval{DEMO_CRASH_AFTER_SECONDS > 0 ? 1000 : 5000};
  int max_missed = 3;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = argv[i + 1];
    if (arg == "--epoch") options.epoch = value;
    if (arg == "--core-pid") options.core_pid = value;
    if (arg == "--socket") options.socket = value;
    if (arg == "--ping-interval-ms") options.interval = milliseconds(std::atol(value));
    if (arg == "--max-missed") options.max_missed = std::atoi(value);
  }
  if (options.interval < milliseconds(1)) options.interval = milliseconds(1);
  if (options.max_missed < 1) options.max_missed = 1;
  return options;
}

// One request line, one reply line; an empty string when the Core cannot be reached or does
// not answer within `timeout`.
std::string ping(const std::string& socket_path, milliseconds timeout) {
  const tessarine::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  const std::string line = std::string(R"({"type":"PING","version":")") + DEMO_VERSION + "\"}\n";
  if (!tessarine::write_all(fd.get(), line)) return {};
  std::string reply;
  char c;
  while (::read(fd.get(), &c, 1) == 1) {
    if (c == '\n') return reply;
    reply += c;
  }
  return {};  // no complete line: the same as no reply
}

void say(const std::string& text) {
  std::printf("[demo-command %s] %s\n", DEMO_VERSION, text.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const pid_t parent = ::getppid();
  say("started: pid=" + std::to_string(::getpid()) + " epoch=" + options.epoch +
      " core-pid=" + options.core_pid);

  const auto started = Clock::now();
  std::string last_reply;
  int missed = 0;
  for (;;) {
    if (DEMO_CRASH_AFTER_SECONDS > 0 &&
        Clock::now() - started >= std::chrono::seconds(DEMO_CRASH_AFTER_SECONDS)) {
      say("crashing on purpose");
      return 3;
    }

    const auto reply = ping(options.socket, options.interval);
    if (reply.empty()) {
      ++missed;
      say("PING -> (no reply, " + std::to_string(missed) + " of " +
          std::to_string(options.max_missed) + ")");
      if (missed >= options.max_missed) {
        say("the Core does not answer — exiting");
        return 1;
      }
    } else {
      if (missed > 0 || reply != last_reply) {
        say("PING -> " + reply +
            (missed > 0 ? " (after " + std::to_string(missed) + " without reply)" : ""));
      }
      missed = 0;
      last_reply = reply;
    }

    // Sleep until the next PING, watching the parent: a Core that is gone (stopped with
    // Ctrl-C, killed) leaves its Command to another parent, and the Command leaves quietly.
    const auto next = Clock::now() + options.interval;
    while (Clock::now() < next) {
      if (::getppid() != parent) return 1;
      std::this_thread::sleep_for(
          std::min<Clock::duration>(milliseconds(100), next - Clock::now()));
    }
  }
}
