#include "swap/update_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "swap/core_trial.hpp"
#include "swap/interpreter.hpp"

namespace tessarine {

namespace {

// Takes the read lease on `fd`; the reason when it cannot be had.
std::optional<Refusal> take_lease(int fd) {
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return std::nullopt;
  const int err = errno;
  if (err == EAGAIN) return Refusal{"it is open for writing by another process", true};
  // No lease support in the file system, or leases turned off (sysctl fs.leases-enable = 0):
  // a writer holding the file open could not be told from none.
  if (err == EINVAL) {
    return Refusal{"its file system does not support leases, so other writers cannot be ruled out",
                   true};
  }
  return Refusal{fmt::format("it cannot be leased ({}), so other writers cannot be ruled out",
                             os_error_text(err)),
                 true};
}

// The file starts as a program the kernel runs: an ELF image or a script with an interpreter
// line. Anything else (data, a config file, an archive) would be installed as a Command or a
// Core that can never start, and made readable by everyone on the way.
std::optional<Refusal> check_program(int fd) {
  char head[4] = {};
  ssize_t n;
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    return Refusal{fmt::format("its first bytes cannot be read: {}", os_error_text(errno))};
  constexpr char ELF_MAGIC[] = {'\x7f', 'E', 'L', 'F'};
  constexpr char SCRIPT_MAGIC[] = {'#', '!'};
  const auto starts_with = [&](const auto& magic) {
    return static_cast<std::size_t>(n) >= sizeof magic &&
           std::memcmp(head, magic, sizeof magic) == 0;
  };
  if (starts_with(ELF_MAGIC) || starts_with(SCRIPT_MAGIC)) return std::nullopt;
  return Refusal{"it is not a program"};
}

// The checks of open_checked_program, with `also` (given the file's identity) after those of
// the file's status and before the lease, and the interpreter judged for `search_paths`.
Checked<UpdateSource> open_checked(const std::string& path,
                                   const std::function<std::optional<Refusal>(FileIdentity)>& also,
                                   const std::vector<std::string>& search_paths) {
  // A C path ends at the first NUL: the file opened would not be the one named.
  if (path.find('\0') != std::string::npos) return Refusal{"the path contains a NUL byte"};

  // O_NONBLOCK: a FIFO or a device opens at once instead of waiting for a peer; it is refused
  // below without a read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    const int err = errno;
    struct stat st {};
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Refusal{"it is a symbolic link", true};
    }
    return os_error(err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return Refusal{"it is not a regular file"};
  if (st.st_uid != 0) {
    return Refusal{fmt::format("it is owned by uid {}, not by root", st.st_uid), true};
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Refusal{
        fmt::format("it is writable by group or others (mode {:04o})", st.st_mode & 07777), true};
  }
  if (st.st_nlink != 1) {
    return Refusal{fmt::format("it has {} links, not 1", static_cast<unsigned long>(st.st_nlink)),
                   true};
  }
  const auto identity = identity_of(st);
  if (also) {
    if (auto refused = also(identity)) return *refused;
  }
  // Only root can open it for writing from here on; the lease rules out a writer from before.
  // The first bytes are read under it, so no writer changes them after the look.
  if (auto refused = take_lease(fd.get())) return *refused;
  if (auto refused = check_program(fd.get())) return *refused;
  // What root will run at every start of the file: judged under the lease too, so the line read
  // is the line that stays.
  if (auto refused = check_interpreter(fd.get(), search_paths)) return *refused;
  return UpdateSource{std::move(fd), identity, static_cast<mode_t>(st.st_mode & 07777)};
}

}  // namespace

std::optional<std::string> own_search_path() {
  // Nothing in the Core changes PATH, so this thread reads it as it was at the start.
  const char* value = std::getenv("PATH");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> search_paths_for(UpdateFor target,
                                          const std::optional<std::string>& core_path) {
  std::vector<std::string> paths = {core_path.value_or(std::string(EXECVP_DEFAULT_PATH))};
  if (target == UpdateFor::Core) paths.emplace_back(TRY_PATH);
  return paths;
}

Checked<UpdateSource> open_checked_program(const std::string& path) {
  return open_checked(path, {}, search_paths_for(UpdateFor::Command, own_search_path()));
}

Checked<UpdateSource> open_update_source(const std::string& path,
                                         const std::filesystem::path& install_dir,
                                         UpdateFor target) {
  return open_update_source(path, install_dir, target, own_search_path());
}

Checked<UpdateSource> open_update_source(const std::string& path,
                                         const std::filesystem::path& install_dir, UpdateFor target,
                                         const std::optional<std::string>& core_path) {
  // By identity, not by name: "./x", "../inst/x", a linked directory or a bind mount all
  // spell the same file differently, and the file is what would be moved.
  const auto not_own = [&](FileIdentity identity) -> std::optional<Refusal> {
    const auto is_at = [&](const char* name) {
      struct stat own {};
      return ::stat((install_dir / name).c_str(), &own) == 0 && identity_of(own) == identity;
    };
    for (const char* name : OWN_NAMES) {
      if (is_at(name)) return Refusal{fmt::format("it is the Core's own {}", name)};
    }
    if (target == UpdateFor::Core && is_at(COMMAND_STAGING_NAME)) {
      return Refusal{fmt::format("it is the Core's own {}", COMMAND_STAGING_NAME)};
    }
    return std::nullopt;
  };
  return open_checked(path, not_own, search_paths_for(target, core_path));
}

bool lease_unbroken(const UpdateSource& source) {
  // A broken read lease reads F_UNLCK from the moment of the open that broke it.
  return ::fcntl(source.fd.get(), F_GETLEASE) == F_RDLCK;
}

void release_lease(const UpdateSource& source) {
  static_cast<void>(::fcntl(source.fd.get(), F_SETLEASE, F_UNLCK));
}

}  // namespace tessarine
