/*
 * Builds errors from errno values and adds context as they travel up. The number is kept beside
 * the text, so is_not_found works after any wrapping.
 */
#include "common/result.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tessarine {

// The old message becomes the first cause: "b" with cause "c", wrapped as "a", chains to "a: b:
// c".
Error Error::wrap(std::string message) const {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  causes.push_back(message_);
  causes.insert(causes.end(), causes_.begin(), causes_.end());
  return Error(std::move(message), std::move(causes)).with_os_errno(os_errno_);
}

std::string Error::chain() const {
  std::string text = message_;
  for (const auto& cause : causes_)
    text += ": " + cause;
  return text;
}

bool Error::is_not_found() const {
  return os_errno_ == ENOENT;
}

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be `buf`.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // ENOENT gives "No such file or directory (os error 2)".
  return fmt::format("{} (os error {})", text, errnum);
}

Error os_error(int errnum) {
  return Error(os_error_text(errnum)).with_os_errno(errnum);
}

Error os_error_cause(std::string message, int errnum) {
  return Error(std::move(message), {os_error_text(errnum)}).with_os_errno(errnum);
}

}  // namespace tessarine
