#include "common/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/result.hpp"

namespace tessarine {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void write_fixed(int fd, std::string_view text) {
  if (write_all(fd, text)) return;
  const int err = errno;
  const char* stream = fd == 1 ? "standard output" : fd == 2 ? "standard error" : "a stream";
  const std::string diagnostic =
      std::string("tessarine-core: failed writing to ") + stream + ": " + os_error_text(err) + "\n";
  (void)write_all(2, diagnostic);
  ::_exit(FATAL_EXIT_STATUS);
}

}  // namespace tessarine
