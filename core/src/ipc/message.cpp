#include "ipc/message.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_reader.hpp"
#include "common/json_text.hpp"
#include "common/quoted_path.hpp"
#include "common/utf8.hpp"

namespace tessarine {

namespace {

constexpr std::array<std::string_view, 5> FIELD_NAMES = {"type", "path", "expected_hash", "version",
                                                         "error"};
constexpr int TYPE_FIELD = 0;
constexpr int NO_FIELD = -1;
// Where each field of FIELD_NAMES but `type` (the one that is not optional) is stored.
constexpr std::array<std::optional<std::string> IpcMessage::*, 5> OPTIONAL_FIELDS = {
    nullptr, &IpcMessage::path, &IpcMessage::expected_hash, &IpcMessage::version,
    &IpcMessage::error};

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// SAX handler for one IpcMessage. The object form takes the five known keys (each at most
// once) and skips every other key with its value, however deeply nested; the array form takes
// exactly five elements by position. Faults are described in the wording of a strict reader.
class MessageReader {
 public:
  using json = nlohmann::json;

  MessageReader(std::string_view input, const std::size_t& consumed)
      : input_(input), consumed_(consumed) {}

  bool null() { return value(nullptr, true, "null"); }
  bool boolean(bool b) { return value(nullptr, false, fmt::format("boolean `{}`", b)); }
  bool number_integer(json::number_integer_t n) {
    return value(nullptr, false, fmt::format("integer `{}`", n), number_position());
  }
  bool number_unsigned(json::number_unsigned_t n) {
    return value(nullptr, false, fmt::format("integer `{}`", n), number_position());
  }
  bool number_float(json::number_float_t, const json::string_t& raw) {
    return value(nullptr, false, fmt::format("floating point `{}`", raw), number_position());
  }
  bool string(json::string_t& s) { return value(&s, false, "string " + quoted_bytes(s)); }
  bool binary(json::binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) { return start(Form::Object); }
  bool end_object() { return end(); }
  bool start_array(std::size_t) { return start(Form::Array); }
  bool end_array() { return end(); }

  bool key(json::string_t& k) {
    if (depth_ != 1 || form_ != Form::Object) return true;
    field_ = NO_FIELD;
    for (int i = 0; i < static_cast<int>(FIELD_NAMES.size()); ++i) {
      if (k != FIELD_NAMES[i]) continue;
      if (seen_ & (1u << i)) return fail(fmt::format("duplicate field `{}`", FIELD_NAMES[i]));
      seen_ |= 1u << i;
      field_ = i;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    if (done_) {
      // Something follows the one value: point at its first byte.
      std::size_t at = end_of_value_;
      while (at < input_.size() && is_json_space(input_[at]))
        ++at;
      return fail("trailing characters", at + 1);
    }
    const std::string what = ex.what();
    const auto pos = std::min(position, input_.size());
    if (what.find("unexpected end of input") != std::string::npos) {
      return fail(fmt::format("EOF while parsing {}", eof_context(what)), input_.size());
    }
    if (what.find("missing closing quote") != std::string::npos) {
      return fail("EOF while parsing a string", input_.size());
    }
    return fail(describe_syntax_error(what, pos), pos);
  }

  // The decoded message, or the description of the first fault.
  Result<IpcMessage> finish(bool parsed) {
    if (parsed && !failed_) return std::move(message_);
    if (!failed_) fail("expected value", 0);
    return positioned_error(description_, place(fault_at_));
  }

  // A fault found before the reader runs (a byte order mark, which strict JSON refuses).
  bool reject_start() { return fail("expected value", 1); }

 private:
  enum class Form { None, Object, Array };

  static bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  static std::string eof_context(const std::string& what) {
    if (what.find("while parsing object") != std::string::npos) return "an object";
    if (what.find("while parsing array") != std::string::npos) return "a list";
    return "a value";
  }

  // A misspelt true, false or null: the word around the fault starts like one of them.
  bool misspelt_literal(std::size_t position) const {
    if (position == 0 || position > input_.size()) return false;
    auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    std::size_t at = position - 1;
    if (!is_alpha(input_[at]) && at > 0) --at;
    while (at > 0 && is_alpha(input_[at - 1]))
      --at;
    return input_[at] == 't' || input_[at] == 'f' || input_[at] == 'n';
  }

  std::string describe_syntax_error(const std::string& what, std::size_t position) const {
    // Ahead of the lexer's faults: whatever it met where a key belongs, the key is at fault.
    if (what.find("while parsing object key") != std::string::npos) return "key must be a string";
    if (what.find("invalid literal") != std::string::npos) {
      return misspelt_literal(position) ? "expected ident" : "expected value";
    }
    if (what.find("invalid number") != std::string::npos) return "invalid number";
    if (what.find("control character") != std::string::npos) {
      return "control character (\\u0000-\\u001F) found while parsing a string";
    }
    if (what.find("must be followed by U+DC00") != std::string::npos) {
      return "lone leading surrogate in hex escape";
    }
    if (what.find("must follow U+D800") != std::string::npos ||
        what.find("ill-formed UTF-8") != std::string::npos) {
      return "invalid unicode code point";
    }
    if (what.find("invalid string") != std::string::npos) return "invalid escape";
    if (const auto context = describe_parse_context(what)) return std::string(*context);
    const auto start = what.find("syntax error");
    return start == std::string::npos ? what : what.substr(start);
  }

  // Where the byte at `position` (1-based; 0 before any byte) stands.
  TextPosition place(std::size_t position) const {
    position = std::min(position, input_.size());
    if (position == 0) return TextPosition{1, 0};
    return position_of_byte(input_, position - 1);
  }

  // A number is only known to have ended once the byte after it has been read.
  std::size_t number_position() const {
    const auto n = consumed_;
    if (n > 0 && n <= input_.size() && !is_number_byte(input_[n - 1])) return n - 1;
    return n;
  }

  bool fail(std::string description, std::size_t position) {
    if (!failed_) {
      failed_ = true;
      description_ = std::move(description);
      fault_at_ = position;
    }
    return false;
  }
  bool fail(std::string description) { return fail(std::move(description), consumed_); }

  void assign(int field, std::string&& text) {
    if (field == TYPE_FIELD) {
      message_.type = std::move(text);
    } else {
      message_.*OPTIONAL_FIELDS[field] = std::move(text);
    }
  }

  bool value(json::string_t* text, bool is_null, const std::string& unexpected) {
    return value(text, is_null, unexpected, consumed_);
  }

  bool value(json::string_t* text, bool is_null, const std::string& unexpected,
             std::size_t position) {
    if (depth_ == 0) {
      return fail(fmt::format("invalid type: {}, expected struct IpcMessage", unexpected),
                  position);
    }
    if (depth_ > 1) return true;  // inside a skipped value
    int target = NO_FIELD;
    if (form_ == Form::Object) {
      target = field_;
      field_ = NO_FIELD;
      if (target == NO_FIELD) return true;  // value of an unknown key
    } else {
      if (index_ >= FIELD_NAMES.size()) return fail("trailing characters", position);
      target = static_cast<int>(index_++);
    }
    if (text != nullptr) {
      assign(target, std::move(*text));
      return true;
    }
    if (is_null && target != TYPE_FIELD) return true;  // null: absent
    return fail(fmt::format("invalid type: {}, expected a string", unexpected), position);
  }

  bool start(Form form) {
    const char* what = form == Form::Object ? "map" : "sequence";
    if (depth_ == 0) {
      form_ = form;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      if (form_ == Form::Array) {
        if (index_ >= FIELD_NAMES.size()) return fail("trailing characters");
        return fail(fmt::format("invalid type: {}, expected a string", what));
      }
      if (field_ != NO_FIELD) return fail(fmt::format("invalid type: {}, expected a string", what));
    }
    ++depth_;
    return true;
  }

  bool end() {
    if (--depth_ > 0) return true;
    done_ = true;
    end_of_value_ = consumed_;
    if (form_ == Form::Object && !(seen_ & (1u << TYPE_FIELD))) {
      return fail("missing field `type`");
    }
    if (form_ == Form::Array && index_ < FIELD_NAMES.size()) {
      return fail(
          fmt::format("invalid length {}, expected struct IpcMessage with 5 elements", index_));
    }
    return true;
  }

  std::string_view input_;
  const std::size_t& consumed_;
  Form form_ = Form::None;
  std::size_t depth_ = 0;  // containers open
  int field_ = NO_FIELD;   // object form: the known field whose value comes next
  unsigned seen_ = 0;      // object form: one bit per known field met
  std::size_t index_ = 0;  // array form: elements taken
  bool done_ = false;      // the one top-level value is complete
  std::size_t end_of_value_ = 0;
  IpcMessage message_;
  bool failed_ = false;
  std::string description_;
  std::size_t fault_at_ = 0;
};

void append_field(std::string& out, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  out += ',';
  append_json_string(out, key);
  out += ':';
  append_json_string(out, *v);
}

}  // namespace

Result<IpcMessage> decode_message(std::string_view line) {
  try {
    std::size_t consumed = 0;
    MessageReader reader(line, consumed);
    if (line.substr(0, 3) == "\xEF\xBB\xBF") {
      reader.reject_start();
      return reader.finish(false);
    }
    const bool parsed = sax_parse_counting(line, consumed, reader);
    return reader.finish(parsed);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

std::string encode_message(const IpcMessage& message) {
  try {
    // Every text we send came from a decoded request or from us; anything that is not UTF-8
    // would not be JSON, so it falls back like any other failure.
    for (const auto* text :
         {&message.path, &message.expected_hash, &message.version, &message.error}) {
      if (*text && !is_valid_utf8(**text)) return "{}\n";
    }
    if (!is_valid_utf8(message.type)) return "{}\n";
    std::string out = "{";
    append_json_string(out, "type");
    out += ':';
    append_json_string(out, message.type);
    append_field(out, "path", message.path);
    append_field(out, "expected_hash", message.expected_hash);
    append_field(out, "version", message.version);
    append_field(out, "error", message.error);
    out += "}\n";
    return out;
  } catch (...) {
    return "{}\n";
  }
}

}  // namespace tessarine
