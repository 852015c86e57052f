#include "swap/core_mark.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/durable.hpp"
#include "common/fd.hpp"

namespace tessarine {

namespace {

using json = nlohmann::ordered_json;

// A mark is a few hundred bytes; anything much larger is not one.
constexpr std::size_t MARK_LIMIT = 64 * 1024;

// These words are the file format. The previous Core's executable reads marks in its after-stop
// mode, so a changed word could make it refuse the mark of a newer Core.
constexpr std::string_view STAGE_TRIAL = "trial";
constexpr std::string_view STAGE_ROLLED_BACK = "rolled_back";

json identity_json(FileIdentity id) {
  // Stored as unsigned 64-bit numbers because parse_identity accepts no other kind.
  return json{{"dev", static_cast<std::uint64_t>(id.dev)},
              {"ino", static_cast<std::uint64_t>(id.ino)}};
}

bool parse_identity(const json& j, FileIdentity& id) {
  // The contains checks come first: operator[] on a const json must not be given a missing key.
  // Negative and fractional numbers are refused.
  if (!j.is_object() || !j.contains("dev") || !j.contains("ino") ||
      !j["dev"].is_number_unsigned() || !j["ino"].is_number_unsigned())
    return false;
  id.dev = static_cast<dev_t>(j["dev"].get<std::uint64_t>());
  id.ino = static_cast<ino_t>(j["ino"].get<std::uint64_t>());
  return true;
}

bool has_string(const json& j, const char* key) {
  return j.contains(key) && j[key].is_string();
}

}  // namespace

std::string render_mark(const CoreMark& mark) {
  json j;
  j["stage"] = mark.stage == CoreMark::Stage::Trial ? STAGE_TRIAL : STAGE_ROLLED_BACK;
  j["new"] = identity_json(mark.new_core);
  j["previous"] = identity_json(mark.previous);
  j["new_version"] = mark.new_version;
  j["previous_version"] = mark.previous_version;
  j["written"] = mark.written;
  j["stops"] = mark.stops;
  j["reason"] = mark.reason;
  // The replace handler puts a substitute character where a version or reason is not valid UTF-8;
  // the default handler would throw and no mark would be written.
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

Result<CoreMark> parse_mark(std::string_view text) {
  // With exceptions off, bad JSON comes back as a discarded value, which the next line turns into
  // an error.
  const auto j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error("not a JSON object");
  CoreMark mark;
  if (!has_string(j, "stage")) return Error("no stage");
  const auto stage = j["stage"].get<std::string>();
  if (stage == STAGE_TRIAL) {
    mark.stage = CoreMark::Stage::Trial;
  } else if (stage == STAGE_ROLLED_BACK) {
    mark.stage = CoreMark::Stage::RolledBack;
  } else {
    return Error(fmt::format("unknown stage \"{}\"", stage));
  }
  if (!j.contains("new") || !parse_identity(j["new"], mark.new_core)) {
    return Error("no identity of the new Core");
  }
  if (!j.contains("previous") || !parse_identity(j["previous"], mark.previous)) {
    return Error("no identity of the previous Core");
  }
  if (!has_string(j, "new_version") || !has_string(j, "previous_version") ||
      !has_string(j, "reason"))
    return Error("a text field is missing");
  mark.new_version = j["new_version"].get<std::string>();
  mark.previous_version = j["previous_version"].get<std::string>();
  mark.reason = j["reason"].get<std::string>();
  if (!j.contains("written") || !j["written"].is_number_integer()) return Error("no time");
  mark.written = j["written"].get<std::int64_t>();
  if (!j.contains("stops") || !j["stops"].is_number_integer()) return Error("no count of stops");
  const auto stops = j["stops"].get<std::int64_t>();
  // Checked in 64 bits before narrowing: 2147483648 would not fit a 32-bit int. An unsigned number
  // too large for int64 turns negative in the conversion and is refused as well.
  if (stops < 0 || stops > std::numeric_limits<int>::max()) return Error("bad count of stops");
  mark.stops = static_cast<int>(stops);
  return mark;
}

Result<std::optional<CoreMark>> read_mark(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // No file means no update on trial, a normal answer; any other failure is an error, so that it
    // is not mistaken for that.
    if (errno == ENOENT) return std::optional<CoreMark>();
    return os_error(errno);
  }
  auto text = read_bounded(fd.get(), MARK_LIMIT);
  if (!text) return text.error();
  auto mark = parse_mark(*text);
  if (!mark) return mark.error();
  return std::optional<CoreMark>(std::move(*mark));
}

Result<void> write_mark(const std::filesystem::path& path, const CoreMark& mark) {
  auto tmp = path;
  tmp += ".tmp";
  // A fresh file: whatever stands at the temporary name goes, and O_EXCL|O_NOFOLLOW refuse
  // anything that appears there meanwhile.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  UniqueFd fd(::open(tmp.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd) return os_error(errno);
  if (auto written = write_all(fd.get(), render_mark(mark)); !written) return written;
  // The data is flushed before the rename, so the final name never points to a half-written mark
  // after a power cut. A failure up to the rename leaves the earlier mark as it was.
  if (auto synced = sync_fd(fd.get()); !synced) return synced;
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return os_error(errno);
  // Makes the rename itself durable; after_stop relies on this when it records a rollback before
  // moving the executable. An error here comes after the new mark has already taken its name.
  return sync_directory(path.parent_path());
}

Result<void> remove_mark(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) {
    // Already gone counts as removed, so a repeated removal succeeds.
    if (errno == ENOENT) return success();
    return os_error(errno);
  }
  return sync_directory(path.parent_path());
}

std::string render_stop_note(const StopNote& note) {
  json j;
  j["core"] = identity_json(note.core);
  j["invocation"] = note.invocation;
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

Result<StopNote> parse_stop_note(std::string_view text) {
  const auto j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error("not a JSON object");
  StopNote note;
  if (!j.contains("core") || !parse_identity(j["core"], note.core)) {
    return Error("no identity of the Core");
  }
  if (!has_string(j, "invocation")) return Error("no invocation");
  note.invocation = j["invocation"].get<std::string>();
  return note;
}

StopCause stop_cause(std::string_view service_result, std::string_view exit_code,
                     const std::optional<StopNote>& note, const std::optional<CoreMark>& mark,
                     std::string_view invocation) {
  if (service_result != "success") return StopCause::Failure;
  // Killed by a signal that systemd calls clean (SIGTERM before the Core took it over, a
  // SIGHUP): the Core did not choose to go.
  if (exit_code == "killed") return StopCause::Asked;
  // A note from another run (a step that never ran after it, a Core run by hand) or for another
  // Core says nothing of this stop.
  const bool noted = note && mark && note->core == mark->new_core && note->invocation == invocation;
  return noted ? StopCause::Asked : StopCause::ByItself;
}

AfterStop decide_after_stop(const std::optional<CoreMark>& mark, FileIdentity current,
                            FileIdentity old, StopCause stop, std::int64_t now) {
  if (!mark) return AfterStop::Nothing;
  const bool updated = current == mark->new_core;
  const bool backup = old == mark->previous;
  if (mark->stage == CoreMark::Stage::RolledBack) {
    // Written just before the rename: finish it.
    return updated && backup ? AfterStop::RollBack : AfterStop::Nothing;
  }
  if (!updated) return AfterStop::Drop;
  // Without the previous executable at its backup name there is nothing to go back to.
  if (!backup) return AfterStop::Nothing;
  // A clock set back counts as time gone by: the trial must end whatever the clock does.
  const auto age = now - mark->written;
  if (age > TRIAL_SECONDS || age < -TRIAL_SECONDS) return AfterStop::Expire;
  // An exit the Core chose counts like a failure: systemd calls an exit with status 0 a success,
  // but a Core on trial that ends its own run ("Supervisor error", supervision given up) has not
  // proved it can supervise.
  if (stop == StopCause::Asked) return AfterStop::Nothing;
  // The first stop is the handover itself (the updating Core exits with status 1).
  return mark->stops + 1 > ROLLBACK_AFTER_FAILED_STARTS ? AfterStop::RollBack : AfterStop::Count;
}

AtStart decide_at_start(const std::optional<CoreMark>& mark, FileIdentity self) {
  if (!mark) return AtStart::Nothing;
  if (mark->stage == CoreMark::Stage::RolledBack) {
    // The new Core can still be the one starting if the rename has not happened; it gets Nothing,
    // and the next stop finishes the rollback.
    return self == mark->previous ? AtStart::Counted : AtStart::Nothing;
  }
  return self == mark->new_core ? AtStart::Trial : AtStart::Stale;
}

// Expects `stops` with the last stop already added, as after_stop does, and takes off one for the
// handover. Four stops, "exit-code", "exited" and "1" give "it stopped 3 times before it had
// supervised a Command for a while; the last stop: exit status 1".
std::string rollback_reason(int stops, std::string_view service_result, std::string_view exit_code,
                            std::string_view exit_status) {
  std::string last;
  if (exit_code == "exited") {
    last = fmt::format("exit status {}", exit_status);
  } else if (exit_code == "killed") {
    last = fmt::format("killed by signal {}", exit_status);
  } else if (exit_code == "dumped") {
    last = fmt::format("dumped core on signal {}", exit_status);
  }
  // The service manager's own verdict where the exit alone does not tell it (a time-out, the
  // watchdog, a start limit).
  if (!service_result.empty() && service_result != "exit-code" && service_result != "signal" &&
      service_result != "core-dump" && service_result != "success") {
    last =
        last.empty() ? std::string(service_result) : fmt::format("{} ({})", last, service_result);
  }
  auto text =
      fmt::format("it stopped {} times before it had supervised a Command for a while", stops - 1);
  if (!last.empty()) text += fmt::format("; the last stop: {}", last);
  return text;
}

}  // namespace tessarine
