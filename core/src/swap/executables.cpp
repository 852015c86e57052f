#include "swap/executables.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "common/durable.hpp"
#include "common/fd.hpp"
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

Result<void> make_promotable(int fd) {
  // The mode first: the flush then carries it to the device with the data.
  set_executable_mode(fd);
  return sync_fd(fd);
}

void prepare_for_promotion(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    log::warn(log::target::swap, "[CORE] Could not flush {} before promoting it: {}",
              quoted_path(path), os_error_text(errno));
    return;
  }
  prepare_for_promotion(path, fd.get());
}

void prepare_for_promotion(const std::filesystem::path& path, int fd) {
  if (auto ready = make_promotable(fd); !ready) {
    log::warn(log::target::swap, "[CORE] Could not flush {} before promoting it: {}",
              quoted_path(path), ready.error().message());
  }
}

void flush_install_dir(const std::filesystem::path& dir) {
  if (auto synced = sync_directory(dir); !synced) {
    log::warn(log::target::swap, "[CORE] Could not flush directory {}: {}", quoted_path(dir),
              synced.error().message());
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

// How the backup of `current` was made.
enum class Backup { none, link, rename };

// Errors for which a file system cannot make a hard link at all; the backup is then a rename.
bool without_hard_links(int err) {
  return err == EPERM || err == EXDEV || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS;
}

// `old` becomes a second name of `current`: `current` itself never moves. An earlier `old` is
// removed first; killed or cut off in between, `current` still names the running Command. Only
// with `may_rename` does a file system without hard links get a backup by rename, which leaves
// no `current` until the promote: the start-up completes the update from `new` then, so `new`
// must be whole by that time. Without it there is no backup (Backup::none).
Result<Backup> back_up(const CommandPaths& paths, bool may_rename) {
  constexpr const char* FAILED = "failed to back up current command binary";
  if (::unlink(paths.old.c_str()) != 0 && errno != ENOENT) return os_error_cause(FAILED, errno);
  if (::link(paths.current.c_str(), paths.old.c_str()) == 0) return Backup::link;
  const int err = errno;
  if (!without_hard_links(err)) return os_error_cause(FAILED, err);
  if (!may_rename) return Backup::none;
  // Without a hard link the current name is missing from here until the promote.
  log::debug(log::target::swap, "[CORE] No hard link possible ({}): backup {} by a rename",
             os_error_text(err), quoted_path(paths.current));
  if (::rename(paths.current.c_str(), paths.old.c_str()) != 0) return os_error_cause(FAILED, errno);
  return Backup::rename;
}

// The swap's steps; with `staged`, the promoted name is checked against the staged file, which
// goes back to `origin` when it is refused before the promote.
Checked<std::monostate> swap(const CommandPaths& paths, const std::string& source,
                             const UpdateSource* staged, const std::string& origin) {
  const auto dir = paths.current.parent_path();
  // Whole and runnable before anything else: before it has the name that is run, and before a
  // backup by rename leaves the start-up nothing else to complete. A source given by name is
  // opened here; its descriptor is what gets the mode and the flush. A failure is the promote's.
  UniqueFd own;
  int fd = -1;
  int open_errno = 0;
  if (staged != nullptr) {
    fd = staged->fd.get();
  } else {
    fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    open_errno = errno;
    own.reset(fd);
  }
  std::string failure;
  if (fd < 0) {
    failure = os_error_text(open_errno);
  } else if (auto ready = make_promotable(fd); !ready) {
    failure = ready.error().message();
  }

  // The last look at the staged file before the names change (from here to the promote there
  // are only a link and an unlink): someone who opened it for writing since its checks (only
  // root can now) has the new Command's content in hand. Refused with the layout as before and
  // the file back where it came from, with its own mode.
  if (failure.empty() && staged != nullptr && !lease_unbroken(*staged)) {
    static_cast<void>(::fchmod(staged->fd.get(), staged->mode));
    if (!same_path(origin, paths.new_) && identity_at(paths.new_) == staged->identity) {
      static_cast<void>(::rename(paths.new_.c_str(), origin.c_str()));
      flush_install_dir(dir);
    }
    return Refusal{std::string(OPENED_FOR_WRITING)};
  }

  Backup backup = Backup::none;
  if (path_exists(paths.current)) {
    log::debug(log::target::swap, "[CORE] Backup: {} → {}", quoted_path(paths.current),
               quoted_path(paths.old));
    auto made = back_up(paths, failure.empty());
    if (!made) return made.error();
    backup = *made;
  }

  log::debug(log::target::swap, "[CORE] Promote: {} → {}", quoted_bytes(source),
             quoted_path(paths.current));
  if (failure.empty() && ::rename(source.c_str(), paths.current.c_str()) != 0) {
    failure = os_error_text(errno);
  }
  if (!failure.empty()) {
    // A backup of this swap, or a stale one where there is no `current`, is put back.
    if (path_exists(paths.old) && (backup != Backup::none || !path_exists(paths.current))) {
      log::warn(log::target::swap, "[CORE] Swap failed, restoring from .old: {}", failure);
      if (backup == Backup::link) {
        // `current` never moved: only the second name goes.
        static_cast<void>(::unlink(paths.old.c_str()));
      } else {
        static_cast<void>(::rename(paths.old.c_str(), paths.current.c_str()));
      }
      flush_install_dir(dir);
    }
    return Error(fmt::format("failed to promote new command binary: {}", failure));
  }

  if (staged != nullptr && identity_at(paths.current) != staged->identity) {
    // Put the stranger back under its name and the previous Command in place, in that order
    // where a link allows it, so that `current` never goes missing.
    if (backup == Backup::link) {
      static_cast<void>(::link(paths.current.c_str(), source.c_str()));
      static_cast<void>(::rename(paths.old.c_str(), paths.current.c_str()));
    } else {
      static_cast<void>(::rename(paths.current.c_str(), source.c_str()));
      if (backup == Backup::rename) {
        static_cast<void>(::rename(paths.old.c_str(), paths.current.c_str()));
      }
    }
    flush_install_dir(dir);
    return Refusal{REPLACED_WHILE_MOVED};
  }
  flush_install_dir(dir);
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
  if (!lease_unbroken(*checked)) return Refusal{std::string(OPENED_FOR_WRITING)};
  if (::rename(source.c_str(), paths.new_.c_str()) != 0) return os_error(errno);
  // The name was checked through a descriptor, the rename went by name: if the name was
  // pointed at another file in between, that file is what moved.
  if (identity_at(paths.new_) != checked->identity) {
    static_cast<void>(::rename(paths.new_.c_str(), source.c_str()));
    flush_install_dir(paths.new_.parent_path());
    return Refusal{REPLACED_WHILE_MOVED};
  }
  flush_install_dir(paths.new_.parent_path());
  return checked;
}

Result<void> swap_command_binary(const CommandPaths& paths, const std::string& source) {
  auto result = swap(paths, source, nullptr, source);
  if (const auto* error = result.error()) return *error;
  return success();
}

Checked<std::monostate> swap_staged_command_binary(const CommandPaths& paths,
                                                   const UpdateSource& staged,
                                                   const std::string& origin) {
  return swap(paths, paths.new_.native(), &staged, origin);
}

}  // namespace tessarine
