// Log levels and the targets the program logs under: plain constants shared by the filter, the
// line formats and the sink. Header only; usable from any thread for the life of the process.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessarine::log {

// The order matters: the filter's verbosity and the formats' level table follow it.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

namespace target {
inline constexpr std::string_view core = "tessarine_core";
inline constexpr std::string_view platform_unix = "tessarine_core::platform::unix";
inline constexpr std::string_view supervisor = "tessarine_core::supervisor";
inline constexpr std::string_view ipc = "tessarine_core::ipc";
inline constexpr std::string_view state = "tessarine_core::state";
inline constexpr std::string_view enforcer = "tessarine_core::enforcer";
inline constexpr std::string_view swap = "tessarine_core::swap";
}  // namespace target

}  // namespace tessarine::log
