// Error values: a one-line message plus an optional chain of causes, and Result<T>.
// Plain values, safe to copy between threads; no exception crosses a module boundary.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tessarine {

class Error {
 public:
  explicit Error(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // The top-level text; log lines print only this.
  const std::string& message() const { return message_; }
  // Underlying causes, outermost first; printed under "Caused by:" at the entry point.
  const std::vector<std::string>& causes() const { return causes_; }
  // The message and every cause on one line: "message: cause: cause".
  std::string chain() const;

  // A new error with `message` whose causes are this error and its own causes; it keeps the
  // OS error number.
  Error wrap(std::string message) const;

  // The errno behind the error, 0 when it does not come from the OS. Lets a caller tell "not
  // found" from other failures without parsing text.
  int os_errno() const { return os_errno_; }
  bool is_not_found() const;
  Error with_os_errno(int errnum) && {
    os_errno_ = errnum;
    return std::move(*this);
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  int os_errno_ = 0;
};

// "{description} (os error {number})" for an errno value.
std::string os_error_text(int errnum);
// An error whose message is the operating-system text.
Error os_error(int errnum);
// An error with a fixed message and the operating-system text as its cause.
Error os_error_cause(std::string message, int errnum);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

inline Result<void> success() {
  return {};
}

}  // namespace tessarine
