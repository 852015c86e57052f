/*
 * Turns a LiveState into one line of JSON and back, and moves that line to and from a file.
 * Writing renders the record and replaces the file; reading opens it, checks the descriptor, takes
 * a bounded amount of text and parses it. The two directions share no key table, so a key renamed
 * or moved in one must change in the other as well. Bad input comes back as an Error from the
 * first check that fails.
 */
#include "state/live_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fd.hpp"

namespace tessarine {

namespace {

using json = nlohmann::json;

// Far more than a record ever takes.
constexpr std::size_t MAX_LIVE_FILE = 64 * 1024;

// The parser stores a whole number without a minus sign as unsigned, so -1 and 1.0 stop at the
// kind check. The range check runs in 64 bits before the cast: for a 32-bit T, 4294967295 passes
// and 4294967296 is refused instead of wrapping to 0.
template <class T>
Result<T> unsigned_field(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return Error(fmt::format("missing field `{}`", key));
  if (!it->is_number_unsigned()) return Error(fmt::format("field `{}` is not a whole number", key));
  const auto value = it->get<std::uint64_t>();
  if (value > std::numeric_limits<T>::max())
    return Error(fmt::format("field `{}` is too large", key));
  return static_cast<T>(value);
}

Result<bool> bool_field(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return Error(fmt::format("missing field `{}`", key));
  // get<bool>() throws on any other kind, so this check comes first; 0 and 1 are no booleans here.
  if (!it->is_boolean()) return Error(fmt::format("field `{}` is not a boolean", key));
  return it->get<bool>();
}

Result<std::string> text_field(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return Error(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return Error(fmt::format("field `{}` is not a string", key));
  return it->get<std::string>();
}

// Reads every field or stops at the first that is missing or of the wrong kind.
Result<LiveState> from_json(const json& j) {
  if (!j.is_object()) return Error("not a JSON object");
  const auto state = j.find("state");
  if (state == j.end() || !state->is_object()) return Error("missing object `state`");
  LiveState live;
// The return leaves from_json itself, so a half-filled `live` never reaches the caller.
#define TC_TAKE(into, expr)           \
  do {                                \
    auto taken = (expr);              \
    if (!taken) return taken.error(); \
    into = std::move(taken.value());  \
  } while (false)
  TC_TAKE(live.core_pid, unsigned_field<std::uint32_t>(j, "core_pid"));
  TC_TAKE(live.record.epoch, unsigned_field<std::uint64_t>(*state, "epoch"));
  TC_TAKE(live.record.command_pid, unsigned_field<std::uint32_t>(*state, "command_pid"));
  TC_TAKE(live.record.last_spawn_ts, unsigned_field<std::uint64_t>(*state, "last_spawn_ts"));
  TC_TAKE(live.record.crash_count, unsigned_field<std::uint32_t>(*state, "crash_count"));
  TC_TAKE(live.record.distress, bool_field(*state, "distress"));
  TC_TAKE(live.record.command_version, text_field(*state, "command_version"));
  TC_TAKE(live.save.saved, bool_field(j, "saved"));
  TC_TAKE(live.save.failed_saves, unsigned_field<std::uint64_t>(j, "failed_saves"));
  TC_TAKE(live.save.unsaved_since, unsigned_field<std::uint64_t>(j, "unsaved_since"));
  TC_TAKE(live.save.error, text_field(j, "save_error"));
#undef TC_TAKE
  return live;
}

}  // namespace

// ordered_json keeps the keys in the order they are assigned. Text that is not UTF-8 does not
// survive a round trip: a byte 0xFF in the version reads back as U+FFFD.
std::string render_live_state(const LiveState& live) {
  nlohmann::ordered_json state;
  state["epoch"] = live.record.epoch;
  state["command_pid"] = live.record.command_pid;
  state["last_spawn_ts"] = live.record.last_spawn_ts;
  state["crash_count"] = live.record.crash_count;
  state["distress"] = live.record.distress;
  state["command_version"] = live.record.command_version;
  nlohmann::ordered_json j;
  j["core_pid"] = live.core_pid;
  j["state"] = std::move(state);
  j["saved"] = live.save.saved;
  j["failed_saves"] = live.save.failed_saves;
  j["unsaved_since"] = live.save.unsaved_since;
  j["save_error"] = live.save.error;
  // A version or an error text that is not UTF-8 is shown with U+FFFD rather than not at all.
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

Result<LiveState> parse_live_state(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which must be tested
  // before use.
  const auto j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error("not valid JSON");
  return from_json(j);
}

Result<void> write_live_state(const std::filesystem::path& path, const LiveState& live) {
  return replace_unflushed(path, render_live_state(live), 0600);
}

Result<LiveState> read_live_state(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps a FIFO without a
  // writer from blocking the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  // Type and owner are taken from the open descriptor, so they describe the file that is read even
  // if the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  if (st.st_uid != 0) return Error(fmt::format("owned by uid {}, not root", st.st_uid));
  auto text = read_bounded(fd.get(), MAX_LIVE_FILE);
  if (!text) return text.error();
  return parse_live_state(*text);
}

}  // namespace tessarine
