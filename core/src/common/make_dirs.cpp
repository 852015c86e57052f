#include "common/make_dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/fd.hpp"

namespace tessarine {

Result<void> make_directories(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), mode) == 0) {
      // The directory is new and ours; O_NOFOLLOW makes sure the mode lands on it.
      UniqueFd fd(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd || ::fchmod(fd.get(), mode) != 0) return os_error(errno);
      continue;
    }
    if (errno != EEXIST) return os_error(errno);
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0) return os_error(errno);
    if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  }
  return success();
}

}  // namespace tessarine
