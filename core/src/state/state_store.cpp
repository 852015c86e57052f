#include "state/state_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/durable.hpp"
#include "common/fd.hpp"
#include "common/json_reader.hpp"
#include "common/make_dirs.hpp"
#include "common/quoted_path.hpp"
#include "common/utf8.hpp"
#include "log/log.hpp"

namespace tessarine {

namespace {

using nlohmann::json;

// Errors name the line and column of the offending character; at the end of the text they name
// the position just past the last character (column 0 on an empty line).
Error parse_failure(std::string_view text, std::size_t index, std::string_view description) {
  return positioned_error(
      description, index < text.size() ? position_of_byte(text, index) : position_at_end(text));
}

// ---------------------------------------------------------------------------------------------
// The SAX handler: one object at the top, the six known keys checked for type, width and
// repetition, every other key skipped with whatever value it has.

enum class Field { Epoch, CommandPid, LastSpawnTs, CrashCount, Distress, CommandVersion, Unknown };

Field field_of(std::string_view key) {
  if (key == "epoch") return Field::Epoch;
  if (key == "command_pid") return Field::CommandPid;
  if (key == "last_spawn_ts") return Field::LastSpawnTs;
  if (key == "crash_count") return Field::CrashCount;
  if (key == "distress") return Field::Distress;
  if (key == "command_version") return Field::CommandVersion;
  return Field::Unknown;
}

std::string_view wanted_of(Field field) {
  switch (field) {
    case Field::Epoch:
    case Field::LastSpawnTs:
      return "u64";
    case Field::CommandPid:
    case Field::CrashCount:
      return "u32";
    case Field::Distress:
      return "a boolean";
    case Field::CommandVersion:
      return "a string";
    case Field::Unknown:
      break;
  }
  return "any value";
}

bool is_integer_field(Field field) {
  return field == Field::Epoch || field == Field::LastSpawnTs || field == Field::CommandPid ||
         field == Field::CrashCount;
}

class StateHandler final : public nlohmann::json_sax<json> {
 public:
  StateHandler(std::string_view text, const std::size_t* consumed)
      : text_(text), consumed_(consumed) {}

  const PersistedState& state() const { return state_; }
  const std::optional<Error>& error() const { return error_; }

  bool null() override { return scalar(Token::Other, "null"); }
  bool boolean(bool value) override {
    if (in_field(Field::Distress)) {
      state_.distress = value;
      return true;
    }
    return scalar(Token::Other, fmt::format("boolean `{}`", value));
  }
  bool number_integer(number_integer_t value) override {
    // The lexer hands over non-negative numbers as unsigned; only "-0" comes here as zero.
    if (depth_ == 1 && is_integer_field(field_)) {
      if (value >= 0) return store_unsigned(static_cast<std::uint64_t>(value));
      return fail(number_end(), fmt::format("invalid value: integer `{}`, expected {}", value,
                                            wanted_of(field_)));
    }
    return scalar(Token::Number, fmt::format("integer `{}`", value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (depth_ == 1 && is_integer_field(field_)) return store_unsigned(value);
    return scalar(Token::Number, fmt::format("integer `{}`", value));
  }
  bool number_float(number_float_t, const string_t& raw) override {
    // Integers beyond 64 bits arrive here too; they are out of range, not fractions.
    const bool integral = raw.find_first_of(".eE") == string_t::npos;
    if (depth_ == 1 && is_integer_field(field_) && integral) {
      return fail(number_end(),
                  fmt::format("invalid value: integer `{}`, expected {}", raw, wanted_of(field_)));
    }
    return scalar(Token::Number, integral ? fmt::format("integer `{}`", raw)
                                          : fmt::format("floating point `{}`", raw));
  }
  bool string(string_t& value) override {
    if (in_field(Field::CommandVersion)) {
      state_.command_version = std::move(value);
      return true;
    }
    return scalar(Token::Other, fmt::format("string {}", quoted_bytes(value)));
  }
  bool binary(binary_t&) override { return scalar(Token::Other, "binary data"); }

  bool start_object(std::size_t) override { return open("map", false); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      return fail(last_read(), "invalid type: sequence, expected struct PersistedState");
    }
    return open("sequence", true);
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    field_ = field_of(name);
    if (field_ == Field::Unknown) return true;
    const auto bit = 1u << static_cast<unsigned>(field_);
    if (seen_ & bit) return fail(last_read(), fmt::format("duplicate field `{}`", name));
    seen_ |= bit;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // `position` counts characters read, the offending one (or the end of input) included.
    const std::size_t index = position == 0 ? 0 : position - 1;
    error_ = parse_failure(text_, index, describe(index, ex));
    return false;
  }

 private:
  enum class Token { Number, Other };

  bool in_field(Field field) const { return depth_ == 1 && field_ == field; }

  // Index of the last character the lexer has read.
  std::size_t last_read() const { return *consumed_ == 0 ? 0 : *consumed_ - 1; }

  // A number is only known to end once the lexer has read the character after it; that
  // character is not a digit, while a number always ends in one.
  std::size_t number_end() const {
    const auto last = last_read();
    if (*consumed_ == text_.size() && last < text_.size() && text_[last] >= '0' &&
        text_[last] <= '9') {
      return last;
    }
    return last == 0 ? 0 : last - 1;
  }

  bool store_unsigned(std::uint64_t value) {
    if ((field_ == Field::CommandPid || field_ == Field::CrashCount) &&
        value > std::numeric_limits<std::uint32_t>::max()) {
      return fail(number_end(), fmt::format("invalid value: integer `{}`, expected u32", value));
    }
    switch (field_) {
      case Field::Epoch:
        state_.epoch = value;
        break;
      case Field::LastSpawnTs:
        state_.last_spawn_ts = value;
        break;
      case Field::CommandPid:
        state_.command_pid = static_cast<std::uint32_t>(value);
        break;
      case Field::CrashCount:
        state_.crash_count = static_cast<std::uint32_t>(value);
        break;
      default:
        break;
    }
    return true;
  }

  // A scalar at the top level or as the value of a known key of another type is refused; any
  // deeper scalar belongs to a skipped value.
  bool scalar(Token token, std::string_view found) {
    const auto at = token == Token::Number ? number_end() : last_read();
    if (depth_ == 0) {
      return fail(at, fmt::format("invalid type: {}, expected struct PersistedState", found));
    }
    if (depth_ == 1 && field_ != Field::Unknown) {
      return fail(at, fmt::format("invalid type: {}, expected {}", found, wanted_of(field_)));
    }
    return true;
  }

  bool open(std::string_view found, bool is_array) {
    if (depth_ == 1 && field_ != Field::Unknown) {
      return fail(last_read(),
                  fmt::format("invalid type: {}, expected {}", found, wanted_of(field_)));
    }
    ++depth_;
    arrays_.push_back(is_array);
    return true;
  }

  bool close() {
    --depth_;
    arrays_.pop_back();
    if (depth_ == 0) done_ = true;
    return true;
  }

  bool fail(std::size_t index, std::string_view description) {
    error_ = parse_failure(text_, index, description);
    return false;
  }

  std::string describe(std::size_t index, const nlohmann::detail::exception& ex) const {
    const std::string_view what = ex.what();
    const bool in_string = what.find("invalid string") != std::string_view::npos;
    if (index >= text_.size()) {
      if (in_string) return "EOF while parsing a string";
      if (depth_ == 0) return "EOF while parsing a value";
      return arrays_.back() ? "EOF while parsing a list" : "EOF while parsing an object";
    }
    if (done_) return "trailing characters";
    if (ex.id == 406) return "number out of range";
    if (in_string) {
      // "invalid string: {detail}; last read: ..." keeps the lexer's own detail.
      auto detail = what.substr(what.find("invalid string") + 16);
      detail = detail.substr(0, detail.find("; last read"));
      return fmt::format("invalid string: {}", detail);
    }
    if (what.find("invalid number") != std::string_view::npos) return "invalid number";
    return std::string(describe_parse_context(what).value_or("syntax error"));
  }

  std::string_view text_;
  const std::size_t* consumed_;
  PersistedState state_;
  std::optional<Error> error_;
  int depth_ = 0;
  std::vector<bool> arrays_;  // the kind of each open container, innermost last
  Field field_ = Field::Unknown;
  unsigned seen_ = 0;
  bool done_ = false;
};

// ---------------------------------------------------------------------------------------------

std::optional<std::string> render(const PersistedState& state, json::error_handler_t handler,
                                  std::string* failure) {
  nlohmann::ordered_json object;
  object["epoch"] = state.epoch;
  object["command_pid"] = state.command_pid;
  object["last_spawn_ts"] = state.last_spawn_ts;
  object["crash_count"] = state.crash_count;
  object["distress"] = state.distress;
  object["command_version"] = state.command_version;
  try {
    return object.dump(2, ' ', false, handler);
  } catch (const nlohmann::json::exception& ex) {
    if (failure) {
      // Drop the "[json.exception.type_error.316] " prefix.
      std::string_view what = ex.what();
      const auto end = what.find("] ");
      *failure = std::string(end == std::string_view::npos ? what : what.substr(end + 2));
    }
    return std::nullopt;
  }
}

// Far more than a record ever takes; a bigger file is not one the Core wrote.
constexpr std::size_t MAX_STATE_FILE = 64 * 1024;

// The whole file, or why it could not be read (is_not_found() when it does not exist). Only a
// regular file of at most MAX_STATE_FILE bytes is read: never through a link, and never a FIFO or
// a device, which could hold the reader forever or feed it without end.
Result<std::string> read_whole(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  if (static_cast<std::size_t>(st.st_size) > MAX_STATE_FILE)
    return Error(fmt::format("larger than {} bytes", MAX_STATE_FILE));
  auto text = read_bounded(fd.get(), MAX_STATE_FILE);  // it may grow while being read
  if (text && !is_valid_utf8(*text)) return Error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

std::string render_state(const PersistedState& state) {
  return *render(state, json::error_handler_t::replace, nullptr);
}

Result<PersistedState> parse_state(std::string_view text) {
  // The lexer would skip a byte-order mark; the file format has none.
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) {
    return parse_failure(text, 0, "expected value");
  }
  std::size_t consumed = 0;
  StateHandler handler(text, &consumed);
  bool ok = false;
  try {
    ok = sax_parse_counting(text, consumed, handler);
  } catch (const std::exception& ex) {
    return Error(ex.what());
  }
  if (handler.error()) return *handler.error();
  if (!ok) return parse_failure(text, text.size(), "syntax error");
  return handler.state();
}

StateStore StateStore::load(const std::filesystem::path& path) {
  PersistedState state;
  auto read = read_whole(path);
  if (!read) {
    if (read.error().is_not_found()) {
      log::debug(log::target::state, "[CORE] State file not found, starting fresh");
    } else {
      log::warn(log::target::state, "[CORE] State read error (using defaults): {}",
                read.error().message());
    }
  } else {
    auto parsed = parse_state(*read);
    if (parsed) {
      state = std::move(parsed.value());
    } else {
      log::warn(log::target::state, "[CORE] State parse error (using defaults): {}",
                parsed.error().message());
    }
  }
  log::debug(log::target::state, "[CORE] State loaded: epoch={} crashes={}", state.epoch,
             state.crash_count);
  return StateStore(path, std::move(state));
}

Result<void> save_state(const std::filesystem::path& path, const PersistedState& state) {
  const auto dir = path.parent_path();
  auto tmp = path;
  tmp.replace_extension("json.tmp");

  std::string failure;
  const auto text = render(state, json::error_handler_t::strict, &failure);
  if (!text) return Error(failure);

  // A fresh file every time: whatever stands at the temporary name (a leftover, or a link put
  // there to aim the write elsewhere) is removed, and O_EXCL|O_NOFOLLOW refuse anything that
  // appears there in between. The mode is set on the descriptor, whatever the umask.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  constexpr int CREATE_FLAGS = O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC;
  UniqueFd fd(::open(tmp.c_str(), CREATE_FLAGS, 0644));
  if (!fd && errno == ENOENT && !dir.empty()) {
    // The directory is made only when it is missing (the first save, or removed since).
    if (auto made = make_directories(dir, 0755); !made) return made;
    fd.reset(::open(tmp.c_str(), CREATE_FLAGS, 0644));
  }
  if (!fd) return os_error(errno);
  if (::fchmod(fd.get(), 0644) != 0) return os_error(errno);
  if (auto written = write_all(fd.get(), *text); !written) return written;
  if (auto synced = sync_fd(fd.get()); !synced) return synced;
  // The data is on the device; an error from close could tell nothing more.
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return os_error(errno);
  // Until the directory is on the device, a power cut may bring the previous record back. The
  // record is in place for every reader, so a failure here is told, not returned: the save is
  // made, only its survival of a power cut is in doubt.
  if (auto synced = sync_directory(dir); !synced) {
    log::warn(log::target::state, "[CORE] Could not flush directory {}: {}", quoted_path(dir),
              synced.error().message());
  }
  return success();
}

}  // namespace tessarine
