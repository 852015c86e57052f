/*
 * Finds the directory the running Core was started from. find_running_core takes the PID from a
 * connection's peer credentials and running_core turns it into a directory through
 * /proc/<pid>/exe. An error on that path is not the end: install_dir_to_use falls back to the
 * client's own directory and keeps the error's text as the reason.
 */
#include "running_core.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "socket.hpp"
#include "swap/executables.hpp"

namespace tessarine::ctl {

namespace {

constexpr std::string_view DELETED = " (deleted)";

// The words for "no Core answers" when the socket has no listener.
constexpr std::string_view NO_CORE = "no Core answers";

}  // namespace

std::filesystem::path exe_dir_of_link(std::string_view link) {
  if (link.ends_with(DELETED)) link.remove_suffix(DELETED.size());
  return std::filesystem::path(link).parent_path();
}

Result<RunningCore> running_core(pid_t pid) {
  const auto link = fmt::format("/proc/{}/exe", pid);
  char buf[4096];
  const auto n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return os_error(errno).wrap(link);
  // readlink cuts a long path without an error and adds no terminator, so a full buffer may hold
  // only part of the path and is refused.
  if (static_cast<std::size_t>(n) == sizeof buf) return Error(link + ": the path is too long");
  auto dir = exe_dir_of_link(std::string_view(buf, static_cast<std::size_t>(n)));
  if (dir.empty()) return Error(link + ": not an absolute path: " + std::string(buf, n));
  return RunningCore{pid, std::move(dir)};
}

Result<RunningCore> find_running_core() {
  auto c = connect_core();
  if (!c) return Error(std::string(NO_CORE)).with_os_errno(c.error().os_errno());
  if (c->peer <= 0) return Error("the Core's PID is not known");
  return running_core(c->peer);
}

InstallDir install_dir_to_use(const Result<RunningCore>& core) {
  if (core) return InstallDir{core->install_dir, true, {}};
  return InstallDir{install_dir(), false, core.error().chain()};
}

}  // namespace tessarine::ctl
