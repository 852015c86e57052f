// tessarine-ctl: the operator's control client. Sends one request on the Core's control socket,
// prints the reply in words, and for `status` also shows the state file and the executables.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/quoted_path.hpp"
#include "common/result.hpp"
#include "common/sha256.hpp"
#include "ipc/message.hpp"
#include "ipc/socket_path.hpp"
#include "state/state_store.hpp"
#include "swap/executables.hpp"
#include "swap/self_update.hpp"
#include "swap/update_source.hpp"

namespace fs = std::filesystem;
using namespace tessarine;

namespace {

constexpr const char* USAGE =
    "Usage: tessarine-ctl [--json] <command>\n"
    "Commands:\n"
    "  ping [--version V]                 check that the Core answers\n"
    "  status                             show the Core's view of the Command\n"
    "  apply-update PATH                  install PATH as the new Command\n"
    "  core-update PATH [--sha256 HEX | --verify]\n"
    "                                     replace the Core's own executable\n"
    "  clear-distress                     clear the distress flag and the crash count\n";

int usage_error(const std::string& why) {
  std::cerr << "tessarine-ctl: " << why << "\n\n" << USAGE;
  return 1;
}

// One request line, one reply line.
Result<std::string> exchange(const std::string& line) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return os_error(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, SOCKET_PATH, sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return os_error(errno);
  }
  if (auto sent = write_all(fd.get(), line); !sent) return sent.error();
  std::string reply;
  char buf[512];
  for (;;) {
    const auto n = read_some(fd.get(), buf, sizeof buf);
    if (!n || *n == 0) break;
    reply.append(buf, *n);
    if (reply.find('\n') != std::string::npos) break;
  }
  if (auto nl = reply.find('\n'); nl != std::string::npos) reply.resize(nl);
  if (reply.empty()) return Error("the Core closed the connection without a reply");
  return reply;
}

// Prints the reply and returns the exit status: 0 PONG/STATUS/OK, 2 BUSY, 1 otherwise.
int report(const IpcMessage& reply, const std::string& raw, bool json) {
  if (json) std::cout << raw << "\n";
  if (reply.type == "PONG") {
    if (!json) std::cout << "PONG: the Core is alive\n";
    return 0;
  }
  if (reply.type == "STATUS") {
    if (!json) std::cout << "Reported version: " << reply.version.value_or("") << "\n";
    return 0;
  }
  if (reply.type == "OK") {
    if (!json) std::cout << "OK: request queued; the Core's log tells the outcome\n";
    return 0;
  }
  if (reply.type == "BUSY") {
    if (!json) std::cout << "BUSY: the Core is carrying out another request; try again\n";
    return 2;
  }
  if (!json) std::cout << "ERROR: " << reply.error.value_or(reply.type) << "\n";
  return 1;
}

std::string ago(std::uint64_t ts) {
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  if (ts == 0) return "never";
  if (ts > now) return "in the future";
  auto s = now - ts;
  return fmt::format("{}h {:02}m {:02}s ago", s / 3600, (s / 60) % 60, s % 60);
}

void print_status(const std::string& version) {
  const auto store = StateStore::load(STATE_PATH);
  const auto& st = store.state();
  const bool running = st.command_pid != 0 && ::kill(static_cast<pid_t>(st.command_pid), 0) == 0;
  std::cout << "tessarine-core\n";
  std::cout << fmt::format("  Epoch:       {}\n", st.epoch);
  if (st.command_pid == 0) {
    std::cout << "  Command:     not running\n";
  } else {
    std::cout << fmt::format("  Command:     PID {} ({})\n", st.command_pid,
                             running ? "running" : "not found");
  }
  std::cout << fmt::format("  Last start:  {}\n", ago(st.last_spawn_ts));
  std::cout << fmt::format("  Crashes:     {}\n", st.crash_count);
  std::cout << fmt::format("  Distress:    {}\n", st.distress ? "YES" : "no");
  std::cout << fmt::format("  Version:     {}\n", version.empty() ? "(none reported)" : version);
  const auto paths = CommandPaths::make(install_dir());
  const auto presence = paths.presence();
  auto mark = [](bool present) { return present ? "present" : "absent"; };
  std::cout << fmt::format("  Files in {}:\n", paths.current.parent_path().native());
  std::cout << fmt::format("    tessarine-command      {}\n", mark(presence.current));
  std::cout << fmt::format("    tessarine-command.old  {}\n", mark(presence.old));
  std::cout << fmt::format("    tessarine-command.new  {}\n", mark(presence.new_));
}

// An update file the Core will take: the absolute path and the checked open file.
struct CheckedFile {
  std::string path;
  UpdateSource source;
};

// Checks an update file by the Core's own rules before asking, so a refusal is explained here
// rather than only in the Core's log; the error message says what to do.
Result<CheckedFile> checked_file(const std::string& given) {
  std::error_code ec;
  auto abs = fs::absolute(given, ec);
  if (ec) return Error(fmt::format("{}: {}", given, os_error_text(ec.value())));
  const auto path = abs.lexically_normal().native();
  const auto dir = install_dir();
  auto source = open_update_source(path, dir);
  if (const auto* refusal = source.refusal()) {
    return Error(fmt::format("{}: {}\nstage it as root: install -o root -m 0755 {} {}/",
                             quoted_bytes(path), refusal->reason, given, dir.native()));
  }
  if (const auto* error = source.error()) {
    return Error(fmt::format("{}: {}", path, error->message()));
  }
  struct stat st {};
  if (::fstat(source->fd.get(), &st) != 0 || (st.st_mode & 0111) == 0)
    return Error(fmt::format("{}: not an executable file", path));
  return CheckedFile{path, std::move(*source)};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool json = false;
  std::erase_if(args, [&](const std::string& a) { return a == "--json" ? (json = true) : false; });
  if (args.empty()) return usage_error("no command given");

  const std::string command = args[0];
  IpcMessage request;
  if (command == "ping") {
    request.type = "PING";
    if (args.size() == 3 && args[1] == "--version") {
      request.version = args[2];
    } else if (args.size() != 1) {
      return usage_error("ping takes only --version V");
    }
  } else if (command == "status" || command == "clear-distress") {
    if (args.size() != 1) return usage_error(command + " takes no arguments");
    request.type = command == "status" ? "STATUS" : "CLEAR_DISTRESS";
  } else if (command == "apply-update" || command == "core-update") {
    if (args.size() < 2) return usage_error(command + " needs a PATH");
    auto file = checked_file(args[1]);
    if (!file) {
      std::cerr << "tessarine-ctl: " << file.error().message() << "\n";
      return 1;
    }
    request.type = command == "apply-update" ? "APPLY_UPDATE" : "CORE_UPDATE";
    request.path = file->path;
    if (command == "apply-update" && args.size() != 2)
      return usage_error("apply-update takes one PATH");
    if (command == "core-update") {
      if (args.size() == 4 && args[2] == "--sha256") {
        request.expected_hash = args[3];
      } else if (args.size() == 3 && args[2] == "--verify") {
        auto digest = sha256_fd(file->source.fd.get());
        if (!digest) {
          std::cerr << "tessarine-ctl: " << digest.error().message() << "\n";
          return 1;
        }
        request.expected_hash = *digest;
      } else if (args.size() != 2) {
        return usage_error("core-update takes PATH [--sha256 HEX | --verify]");
      }
    }
  } else {
    return usage_error("unknown command: " + command);
  }

  auto raw = exchange(encode_message(request));
  if (!raw) {
    std::cerr << fmt::format("tessarine-ctl: cannot reach the Core at {}: {}\n", SOCKET_PATH,
                             raw.error().message());
    if (::geteuid() != 0) std::cerr << "hint: the control socket is for root only; try sudo\n";
    return 1;
  }
  auto reply = decode_message(*raw);
  if (!reply) {
    std::cerr << "tessarine-ctl: unreadable reply: " << *raw << "\n";
    return 1;
  }
  const int status = report(*reply, *raw, json);
  if (command == "status" && status == 0 && !json) print_status(reply->version.value_or(""));
  return status;
}
