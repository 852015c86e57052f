// Writing the program's fixed texts (version line, usage text, unit messages) to a standard
// stream. A failed write of such a text ends the process; main thread only.
#pragma once

#include <string_view>

#include "common/fd.hpp"

namespace tessarine {

// Exit status of the fatal start-up failures.
inline constexpr int FATAL_EXIT_STATUS = 101;

// Writes every byte of `text` to `fd`. When that fails (a closed pipe, for instance), writes a
// diagnostic on standard error and ends the process at once with FATAL_EXIT_STATUS.
void write_fixed(int fd, std::string_view text);

}  // namespace tessarine
