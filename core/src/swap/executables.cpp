#include "swap/executables.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "common/quoted_path.hpp"
#include "common/self_exe.hpp"
#include "log/log.hpp"

namespace tessarine {

std::filesystem::path install_dir() {
  const auto exe = self_executable();
  if (!exe) return ".";
  auto dir = exe->parent_path();
  if (dir.empty()) return ".";
  return dir;
}

CommandPaths CommandPaths::make(const std::filesystem::path& dir) {
  return CommandPaths{dir / "tessarine-command", dir / "tessarine-command.old",
                      dir / "tessarine-command.new"};
}

CommandPresence CommandPaths::presence() const {
  return CommandPresence{path_exists(current), path_exists(old), path_exists(new_)};
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void set_executable_mode(const std::filesystem::path& path) {
  while (::chmod(path.c_str(), 0755) != 0 && errno == EINTR) {
  }
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : p) {
      // A leading "." is kept (it makes the path relative to the working directory).
      if (part.empty() || (part == "." && !out.empty())) continue;
      out.push_back(part);
    }
    return out;
  };
  return parts(a) == parts(b);
}

Result<void> stage_command_binary(const CommandPaths& paths, const std::string& source) {
  if (same_path(source, paths.new_)) return success();
  if (::rename(source.c_str(), paths.new_.c_str()) != 0) return os_error(errno);
  return success();
}

Result<void> swap_command_binary(const CommandPaths& paths, const std::string& source) {
  if (path_exists(paths.current)) {
    log::debug(log::target::swap, "[CORE] Backup: {} → {}", quoted_path(paths.current),
               quoted_path(paths.old));
    if (::rename(paths.current.c_str(), paths.old.c_str()) != 0) {
      return os_error_cause("failed to back up current command binary", errno);
    }
  }

  log::debug(log::target::swap, "[CORE] Promote: {} → {}", quoted_bytes(source),
             quoted_path(paths.current));
  if (::rename(source.c_str(), paths.current.c_str()) != 0) {
    const auto error = os_error_text(errno);
    if (path_exists(paths.old)) {
      log::warn(log::target::swap, "[CORE] Swap failed, restoring from .old: {}", error);
      static_cast<void>(::rename(paths.old.c_str(), paths.current.c_str()));
    }
    return Error(fmt::format("failed to promote new command binary: {}", error));
  }

  set_executable_mode(paths.current);
  log::info(log::target::swap, "[CORE] Binary swap complete");
  return success();
}

}  // namespace tessarine
