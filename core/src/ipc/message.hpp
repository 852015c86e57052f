// IpcMessage, the one record of the control protocol, with its strict line decoder and the
// compact reply encoder. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tessarine {

struct IpcMessage {
  std::string type;
  std::optional<std::string> path;
  std::optional<std::string> expected_hash;
  std::optional<std::string> version;
  std::optional<std::string> error;

  bool operator==(const IpcMessage&) const = default;
};

// Decodes one trimmed line. The error's message is the reader's description, ending in
// " at line {line} column {column}" when the fault has a position.
Result<IpcMessage> decode_message(std::string_view line);

// The compact reply line, line feed included; "{}\n" should encoding ever fail.
std::string encode_message(const IpcMessage& message);

}  // namespace tessarine
