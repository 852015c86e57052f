/*
 * Sends a text through write_all; on failure it reports on descriptor 2 and leaves through _exit,
 * so no atexit handler runs.
 */
#include "common/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/result.hpp"

namespace tessarine {

void write_fixed(int fd, std::string_view text) {
  const auto written = write_all(fd, text);
  if (written) return;
  const int err = written.error().os_errno();
  const char* stream = fd == 1 ? "standard output" : fd == 2 ? "standard error" : "a stream";
  // When descriptor 2 is what failed, this may be lost too.
  const std::string diagnostic =
      std::string("tessarine-core: failed writing to ") + stream + ": " + os_error_text(err) + "\n";
  (void)write_all(2, diagnostic);
  ::_exit(FATAL_EXIT_STATUS);
}

}  // namespace tessarine
