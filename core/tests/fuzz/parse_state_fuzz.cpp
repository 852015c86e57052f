// Fuzz target: the state file reader, fed any bytes. A record that parses must render to the
// file layout and parse back to the same record.
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "state/state_store.hpp"

TESSARINE_FUZZ_TARGET(parse_state) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = tessarine::parse_state(text);
  if (!parsed) {
    const auto& message = parsed.error().message();
    if (message.empty()) std::abort();  // every failure says why, with its position
    return 0;
  }
  const std::string rendered = tessarine::render_state(*parsed);
  if (rendered.rfind("{\n  \"epoch\": ", 0) != 0 || rendered.back() != '}') std::abort();
  const auto again = tessarine::parse_state(rendered);
  if (!again || !(*again == *parsed)) std::abort();
  return 0;
}
