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

void set_executable_mode(int fd) {
  while (::fchmod(fd, 0755) != 0 && errno == EINTR) {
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

namespace {

constexpr const char* REPLACED_WHILE_MOVED = "it was replaced while it was being moved";

// The swap's steps; with `staged`, the promoted name is checked against the staged file.
Checked<std::monostate> swap(const CommandPaths& paths, const std::string& source,
                             const UpdateSource* staged) {
  bool backed_up = false;
  if (path_exists(paths.current)) {
    log::debug(log::target::swap, "[CORE] Backup: {} → {}", quoted_path(paths.current),
               quoted_path(paths.old));
    if (::rename(paths.current.c_str(), paths.old.c_str()) != 0) {
      return os_error_cause("failed to back up current command binary", errno);
    }
    backed_up = true;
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

  if (staged == nullptr) {
    set_executable_mode(paths.current);
  } else {
    if (identity_at(paths.current) != staged->identity) {
      static_cast<void>(::rename(paths.current.c_str(), source.c_str()));
      if (backed_up) static_cast<void>(::rename(paths.old.c_str(), paths.current.c_str()));
      return Refusal{REPLACED_WHILE_MOVED};
    }
    set_executable_mode(staged->fd.get());
  }
  log::info(log::target::swap, "[CORE] Binary swap complete");
  return std::monostate{};
}

}  // namespace

Checked<UpdateSource> stage_command_binary(const CommandPaths& paths, const std::string& source,
                                           const std::function<void()>& before_move) {
  auto checked = open_update_source(source, paths.current.parent_path());
  if (!checked) return checked;
  if (same_path(source, paths.new_)) return checked;
  if (before_move) before_move();
  if (::rename(source.c_str(), paths.new_.c_str()) != 0) return os_error(errno);
  // The name was checked through a descriptor, the rename went by name: if the name was
  // pointed at another file in between, that file is what moved.
  if (identity_at(paths.new_) != checked->identity) {
    static_cast<void>(::rename(paths.new_.c_str(), source.c_str()));
    return Refusal{REPLACED_WHILE_MOVED};
  }
  return checked;
}

Result<void> swap_command_binary(const CommandPaths& paths, const std::string& source) {
  auto result = swap(paths, source, nullptr);
  if (const auto* error = result.error()) return *error;
  return success();
}

Checked<std::monostate> swap_staged_command_binary(const CommandPaths& paths,
                                                   const UpdateSource& staged) {
  return swap(paths, paths.new_.native(), &staged);
}

}  // namespace tessarine
