#include "swap/after_stop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "common/durable.hpp"
#include "common/fd.hpp"
#include "common/quoted_path.hpp"
#include "log/log.hpp"
#include "swap/executables.hpp"

namespace tessarine {

namespace {

// A note is a hundred bytes or so.
constexpr std::size_t NOTE_LIMIT = 4096;

// Renamed into place so that the step reads a whole note or none. No fsync: the file lives in
// memory (see STOP_NOTE_PATH).
Result<void> write_stop_note(const std::filesystem::path& path, const StopNote& note) {
  return replace_unflushed(path, render_stop_note(note), 0600);
}

// The note as the step takes it: a bad one is said and counts as none.
std::optional<StopNote> take_note_for_step(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  auto taken = take_stop_note(path);
  if (taken) return *taken;
  log::warn(log::target::swap, "[CORE] Stop note {} unreadable, removed: {}", quoted_path(path),
            taken.error().message());
  return std::nullopt;
}

}  // namespace

Result<std::optional<StopNote>> take_stop_note(const std::filesystem::path& note_path) {
  UniqueFd fd(::open(note_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  const int open_errno = errno;
  // Whatever it is, it is this stop's at most: it goes now, so that no later stop reads it.
  if (::unlink(note_path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  if (!fd) {
    if (open_errno == ENOENT) return std::optional<StopNote>();
    return os_error(open_errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  if (st.st_uid != ::geteuid()) return Error(fmt::format("owned by uid {}", st.st_uid));
  auto text = read_bounded(fd.get(), NOTE_LIMIT);
  if (!text) return text.error();
  auto note = parse_stop_note(*text);
  if (!note) return note.error();
  return std::optional<StopNote>(std::move(*note));
}

Result<bool> note_stop(const std::filesystem::path& mark_path,
                       const std::filesystem::path& note_path, FileIdentity self,
                       std::string_view invocation) {
  // A mark that cannot be read names no Core; the step after the stop cannot read it either,
  // and says so.
  auto read = read_mark(mark_path);
  const auto mark = read ? *read : std::nullopt;
  // A Core whose trial is over (confirmed: no mark) or was never its own has nothing to note.
  if (!mark || mark->stage != CoreMark::Stage::Trial || mark->new_core != self) return false;
  if (auto written = write_stop_note(note_path, StopNote{self, std::string(invocation)});
      !written) {
    return Error(
        fmt::format("cannot write {}: {}", quoted_path(note_path), written.error().message()));
  }
  return true;
}

void note_stop_signal(const std::filesystem::path& mark_path) {
  // stat follows the link to the image this process runs, whatever its name is now.
  struct stat st {};
  const FileIdentity self = ::stat("/proc/self/exe", &st) == 0 ? identity_of(st) : FileIdentity{};
  const char* invocation = std::getenv("INVOCATION_ID");
  auto noted = note_stop(mark_path, STOP_NOTE_PATH, self, invocation != nullptr ? invocation : "");
  if (!noted) {
    log::warn(log::target::swap, "[CORE] Stop not noted for the Core update's trial: {}",
              noted.error().message());
  }
}

Result<AfterStop> after_stop(const AfterStopOptions& options) {
  // First, whatever comes next: the note is this stop's or none's.
  const auto note = take_note_for_step(options.note_path);
  auto read = read_mark(options.mark_path);
  if (!read) {
    return Error(
        fmt::format("cannot read {}: {}", quoted_path(options.mark_path), read.error().message()));
  }
  auto& mark = *read;
  const auto current = options.install_dir / "tessarine-core";
  const auto old = options.install_dir / "tessarine-core.old";
  const auto cause =
      stop_cause(options.service_result, options.exit_code, note, mark, options.invocation);
  const auto decision = decide_after_stop(mark, identity_at(current), identity_at(old), cause,
                                          static_cast<std::int64_t>(::time(nullptr)));
  const auto write = [&]() -> Result<void> {
    if (auto written = write_mark(options.mark_path, *mark); !written) {
      return Error(fmt::format("cannot write {}: {}", quoted_path(options.mark_path),
                               written.error().message()));
    }
    return success();
  };
  const auto remove = [&]() -> Result<void> {
    if (auto removed = remove_mark(options.mark_path); !removed) {
      return Error(fmt::format("cannot remove {}: {}", quoted_path(options.mark_path),
                               removed.error().message()));
    }
    return success();
  };
  switch (decision) {
    case AfterStop::Nothing:
      break;
    case AfterStop::Drop:
      if (auto removed = remove(); !removed) return removed.error();
      break;
    case AfterStop::Expire:
      if (auto removed = remove(); !removed) return removed.error();
      log::info(log::target::swap,
                "[CORE] Core update mark dropped: {} not confirmed within {} minutes",
                mark->new_version, TRIAL_SECONDS / 60);
      break;
    case AfterStop::Count:
      mark->stops += 1;
      if (auto written = write(); !written) return written.error();
      break;
    case AfterStop::RollBack: {
      // Said before it is done, so that a step cut short here finishes it next time and the
      // Core that comes back knows what happened.
      if (mark->stage == CoreMark::Stage::Trial) {
        mark->stops += 1;
        mark->stage = CoreMark::Stage::RolledBack;
        mark->reason = rollback_reason(mark->stops, options.service_result, options.exit_code,
                                       options.exit_status);
        if (auto written = write(); !written) return written.error();
      }
      // Runnable and on the device before it takes the name the service runs: the backup is a
      // link made long ago, and a mode or data of it that never reached the device would leave
      // the service nothing to start after a power cut.
      prepare_for_promotion(old);
      // One rename: "tessarine-core" names the new executable up to this instant and the
      // previous one from it on.
      if (std::rename(old.c_str(), current.c_str()) != 0) {
        return Error(fmt::format("cannot rename {} to {}: {}", quoted_path(old),
                                 quoted_path(current), os_error_text(errno)));
      }
      if (auto synced = sync_directory(options.install_dir); !synced) {
        log::warn(log::target::swap, "[CORE] Could not flush directory {}: {}",
                  quoted_path(options.install_dir), synced.error().message());
      }
      log::warn(log::target::swap, "[CORE] Core update rolled back: {} → {}: {}", mark->new_version,
                mark->previous_version, mark->reason);
      break;
    }
  }
  return decision;
}

}  // namespace tessarine
