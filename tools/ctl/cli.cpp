#include "cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace tessarine::ctl {

namespace {

using Json = nlohmann::ordered_json;

// A control character a terminal could act on: C0, DEL, or C1 (U+0080 to U+009F, which valid
// UTF-8 writes as C2 80 to C2 9F).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() &&
        (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80)
      return true;
  }
  return false;
}

}  // namespace

std::string json_dump(const nlohmann::ordered_json& value) {
  auto text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // The encoder escapes C0 controls only; with everything beyond ASCII escaped, none is left.
  if (has_control(text)) text = value.dump(-1, ' ', true, Json::error_handler_t::replace);
  return text;
}

std::string json_output_line(std::string_view raw) {
  const auto parsed = Json::parse(raw.begin(), raw.end(), nullptr, false);
  if (parsed.is_discarded()) return json_dump(Json(std::string(raw))) + "\n";
  if (!has_control(raw)) return std::string(raw) + "\n";
  return json_dump(parsed) + "\n";
}

bool use_color() {
  const char* no_color = std::getenv("NO_COLOR");
  return ::isatty(STDOUT_FILENO) == 1 && (no_color == nullptr || *no_color == '\0');
}

std::optional<long long> whole_number(const std::string& text) {
  // At most 999999999999, so std::stoll below can neither overflow nor throw.
  if (text.empty() || text.size() > 12) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoll(text);
}

}  // namespace tessarine::ctl
