#include "swap/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/quoted_path.hpp"
#include "common/sha256.hpp"
#include "log/log.hpp"
#include "swap/core_mark.hpp"
#include "swap/core_trial.hpp"
#include "swap/executables.hpp"
#include "swap/update_source.hpp"

namespace tessarine {

Result<std::string> sha256_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return os_error_cause(fmt::format("cannot open file for hashing: {}", quoted_bytes(path)),
                          errno);
  }
  return sha256_fd(fd.get());
}

namespace {

Error refusal_of(const std::string& path, const std::string& reason) {
  return Error(fmt::format("Core update refused: {}: {}", quoted_bytes(path), reason));
}

}  // namespace

Result<CoreUpdateFile> open_core_update(const std::string& path, bool hashed,
                                        const SelfUpdateOptions& options) {
  const auto dir = options.install_dir ? options.install_dir() : install_dir();
  // A path with a NUL byte goes straight to the checks, which refuse it: a status query would
  // look at the shorter path before the NUL.
  if (path.find('\0') == std::string::npos && !path_exists(path)) {
    return Error(fmt::format("Core update failed: new binary not found at {}", quoted_bytes(path)));
  }
  auto source = open_update_source(path, dir, UpdateFor::Core);
  if (const auto* refusal = source.refusal()) return refusal_of(path, refusal->reason);
  if (const auto* error = source.error()) {
    if (hashed) {
      return Error(fmt::format("cannot open file for hashing: {}", quoted_bytes(path)),
                   {error->message()});
    }
    return Error(fmt::format("Core update failed: new binary not found at {}", quoted_bytes(path)));
  }
  return CoreUpdateFile{path, dir, std::move(*source)};
}

Result<void> verify_core_digest(const Result<std::string>& actual, const std::string& expected) {
  if (!actual) return actual.error();
  if (*actual != expected) {
    return Error(fmt::format("Core update failed: hash mismatch (expected={} actual={})", expected,
                             *actual));
  }
  log::info(log::target::swap, "[CORE] Hash verified: {}", *actual);
  return success();
}

Result<std::string> try_core_update(const CoreUpdateFile& file, const SelfUpdateOptions& options,
                                    const Cancel* cancel) {
  // The try runs the file as it is (or a copy of it): its mode changes only in the promote.
  const int fd = file.source.fd.get();
  auto version = options.try_file ? options.try_file(fd) : try_core_file(fd, {}, cancel);
  if (!version) return refusal_of(file.path, "it does not run: " + version.error().message());
  return version;
}

Result<void> promote_core_update(const CoreUpdateFile& file, const std::string& version,
                                 const SelfUpdateOptions& options) {
  const auto& path = file.path;
  const auto& dir = file.install_dir;
  const auto& source = file.source;
  const auto current = dir / "tessarine-core";
  const auto old = dir / "tessarine-core.old";
  // The digest and the try were of the content as it is only if nobody has opened the file for
  // writing since the checks (only root can now). Looked at first with nothing changed yet, and
  // again at the last moment before the rename.
  const auto refuse_written = [&] {
    static_cast<void>(::fchmod(source.fd.get(), source.mode));
    return refusal_of(path, std::string(OPENED_FOR_WRITING));
  };
  if (!lease_unbroken(source)) return refuse_written();
  log::info(log::target::swap, "[CORE] Core self-update: {} → {}", quoted_bytes(path),
            quoted_path(current));

  static_cast<void>(::unlink(old.c_str()));
  // The backup is a second name for the running executable, so "tessarine-core" exists at
  // every moment: the rename below replaces it in one step. Moving it aside first would leave
  // a window in which a crash or power loss leaves the service nothing to restart.
  bool backed_up = false;
  if (path_exists(current)) {
    if (::link(current.c_str(), old.c_str()) != 0) {
      return os_error_cause("Core update: failed to rename current binary", errno);
    }
    backed_up = true;
  }

  // Whole and runnable before it is the file the service manager starts: through the checked
  // descriptor, so the mode and the flush land on the file that was checked. From here on a
  // file that does not go into place gets its own mode back.
  const auto mode_back = [&] { static_cast<void>(::fchmod(source.fd.get(), source.mode)); };
  if (auto ready = make_promotable(source.fd.get()); !ready) {
    if (backed_up) static_cast<void>(::unlink(old.c_str()));
    mode_back();
    return Error(
        fmt::format("Core update: failed to promote new binary: {}", ready.error().message()));
  }
  // The mark goes down before the rename: from the moment the new file is at "tessarine-core",
  // the step after a stop must know it is on trial. A mark whose rename never came is dropped
  // by the next stop or start (the Core name then holds another file). With no running
  // executable to keep there is nothing to go back to, and no mark.
  const bool marked = backed_up && !options.mark_path.empty();
  if (marked) {
    CoreMark mark;
    mark.new_core = source.identity;
    mark.previous = identity_at(old);
    mark.new_version = version;
    mark.previous_version = fmt::format("tessarine-core {}", TESSARINE_VERSION);
    mark.written = static_cast<std::int64_t>(::time(nullptr));
    if (auto written = write_mark(options.mark_path, mark); !written) {
      static_cast<void>(::unlink(old.c_str()));
      mode_back();
      return Error(fmt::format("Core update: failed to write the update mark {}: {}",
                               quoted_path(options.mark_path), written.error().message()));
    }
  }
  const auto unmark = [&] {
    if (marked) static_cast<void>(remove_mark(options.mark_path));
  };
  if (options.before_promote) options.before_promote();
  // The earlier backup is gone by now, as after a failed promote.
  if (!lease_unbroken(source)) {
    if (backed_up) static_cast<void>(::unlink(old.c_str()));
    unmark();
    return refuse_written();
  }
  if (::rename(path.c_str(), current.c_str()) != 0) {
    const auto error = os_error_text(errno);
    // The current executable never moved; drop the backup name so the layout is as before.
    if (backed_up) static_cast<void>(::unlink(old.c_str()));
    unmark();
    mode_back();
    return Error(fmt::format("Core update: failed to promote new binary: {}", error));
  }
  // The rename went by name: if the name was pointed at another file after the checks, that
  // file is what moved. Put it back where it was and the running executable back in place, in
  // that order, so "tessarine-core" still never goes missing.
  if (identity_at(current) != source.identity) {
    if (backed_up) {
      static_cast<void>(::link(current.c_str(), path.c_str()));
      static_cast<void>(::rename(old.c_str(), current.c_str()));
    } else {
      static_cast<void>(::rename(current.c_str(), path.c_str()));
    }
    flush_install_dir(dir);
    unmark();
    mode_back();
    return refusal_of(path, "it was replaced while it was being moved");
  }

  // The rename must be on the device before the exit hands over to the new executable.
  flush_install_dir(dir);
  log::info(log::target::swap, "[CORE] Core binary swapped. Triggering service restart via exit.");
  if (options.before_exit) options.before_exit();
  if (options.exit) {
    options.exit(1);
  } else {
    // Nothing unwinds past here: the log file gets its last lines first.
    log::flush();
    ::_exit(1);
  }
  return success();
}

Result<void> core_self_update(const std::string& path,
                              const std::optional<std::string>& expected_hash,
                              const SelfUpdateOptions& options) {
  auto file = open_core_update(path, expected_hash.has_value(), options);
  if (!file) return file.error();
  if (expected_hash) {
    if (auto verified = verify_core_digest(sha256_fd(file->source.fd.get()), *expected_hash);
        !verified)
      return verified;
  }
  auto version = try_core_update(*file, options);
  if (!version) return version.error();
  return promote_core_update(*file, *version, options);
}

}  // namespace tessarine
