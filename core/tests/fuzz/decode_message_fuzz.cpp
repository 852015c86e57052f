// Fuzz target: the request line decoder, fed any bytes. A line that decodes must encode to one
// line that decodes back to the same message.
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "ipc/message.hpp"

TESSARINE_FUZZ_TARGET(decode_message) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto decoded = tessarine::decode_message(line);
  if (!decoded) {
    if (decoded.error().message().empty()) std::abort();  // every failure says why
    return 0;
  }
  const std::string encoded = tessarine::encode_message(*decoded);
  // One line: a line feed at the end and nowhere else, no other control character.
  if (encoded.empty() || encoded.back() != '\n') std::abort();
  for (std::size_t i = 0; i + 1 < encoded.size(); ++i)
    if (static_cast<unsigned char>(encoded[i]) < 0x20) std::abort();
  // Decoded text is always UTF-8, so the encoder has no reason to fall back to "{}".
  if (encoded == "{}\n") std::abort();
  const auto again =
      tessarine::decode_message(std::string_view(encoded).substr(0, encoded.size() - 1));
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
