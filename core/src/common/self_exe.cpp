/*
 * Reads the link through the error_code overload, so failure returns an Error, not a
 * filesystem_error.
 */
#include "common/self_exe.hpp"

#include <system_error>

namespace tessarine {

Result<std::filesystem::path> self_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return os_error(ec.value());
  return path;
}

}  // namespace tessarine
