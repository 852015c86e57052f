// A demo Command for trying the Core out: started by the Core with
//   tessarine-command -m agentsvc --epoch N --core-pid P
// it pings the control socket every 5 seconds with its version and prints one line per ping.
//
// How it honours what the Core relies on:
// 1. It never exits with status 0 by itself (that would stop the supervision).
// 2. A crash is any other end; the "crashing" build exits with status 3 after two seconds.
// 3. It keeps no state that SIGKILL could corrupt.
// 4. Its heartbeat, a PING with its version, comes every 5 seconds, well inside 15.
// 5. It runs from the file "tessarine-command", so the Core's sweeps find it by name.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/fd.hpp"
#include "ipc/socket_path.hpp"

#ifndef DEMO_VERSION
#define DEMO_VERSION "1.0.0"
#endif
#ifndef DEMO_CRASH_AFTER_SECONDS
#define DEMO_CRASH_AFTER_SECONDS 0
#endif

namespace {

using tessarine::SOCKET_PATH;

// One request line, one reply line; an empty string when the Core cannot be reached.
std::string ping() {
  const tessarine::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, SOCKET_PATH, sizeof addr.sun_path - 1);
  std::string reply;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string line = std::string(R"({"type":"PING","version":")") + DEMO_VERSION + "\"}\n";
    if (tessarine::write_all(fd.get(), line)) {
      char c;
      while (::read(fd.get(), &c, 1) == 1 && c != '\n')
        reply += c;
    }
  }
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  std::string epoch = "?", core_pid = "?";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--epoch") == 0) epoch = argv[i + 1];
    if (std::strcmp(argv[i], "--core-pid") == 0) core_pid = argv[i + 1];
  }
  std::printf("[demo-command %s] started: pid=%d epoch=%s core-pid=%s\n", DEMO_VERSION,
              static_cast<int>(::getpid()), epoch.c_str(), core_pid.c_str());
  std::fflush(stdout);

  const std::time_t started = std::time(nullptr);
  for (;;) {
    if (DEMO_CRASH_AFTER_SECONDS > 0 && std::time(nullptr) - started >= DEMO_CRASH_AFTER_SECONDS) {
      std::printf("[demo-command %s] crashing on purpose\n", DEMO_VERSION);
      return 3;
    }
    const auto reply = ping();
    std::printf("[demo-command %s] PING -> %s\n", DEMO_VERSION,
                reply.empty() ? "(no reply)" : reply.c_str());
    std::fflush(stdout);
    ::sleep(DEMO_CRASH_AFTER_SECONDS > 0 ? 1 : 5);
  }
}
