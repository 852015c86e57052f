// The running program's own file, as the kernel names it through /proc/self/exe: where the
// install directory and the unit's ExecStart line come from. Any thread.
#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace tessarine {

// The target of /proc/self/exe; the error is the OS error of reading the link.
Result<std::filesystem::path> self_executable();

}  // namespace tessarine
