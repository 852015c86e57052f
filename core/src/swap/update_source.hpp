// The checks on a file handed in to become the Command or the Core. The Core runs as root and
// runs whatever it installs, so it judges the file itself, never its name: the path is opened
// without following a final link and the open descriptor is examined with fstat. The same
// descriptor is then hashed, given its mode and compared by identity after every rename, so the
// file that was checked is the file that lands in the install directory. Plain file work, any
// thread; also used by tessarine-ctl to warn before sending a request.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <variant>

#include "common/fd.hpp"
#include "common/file_identity.hpp"
#include "common/result.hpp"

namespace tessarine {

// Why an update file is not taken. Not an Error: callers report it on a line of its own.
struct Refusal {
  std::string reason;
};

// A value, a refusal of the file, or an error the caller reports in its own words.
template <class T>
class [[nodiscard]] Checked {
 public:
  Checked(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Checked(Refusal refusal) : v_(std::in_place_index<1>, std::move(refusal)) {}
  Checked(Error error) : v_(std::in_place_index<2>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  // Null unless the file was refused.
  const Refusal* refusal() const { return std::get_if<1>(&v_); }
  // Null unless a step failed.
  const Error* error() const { return std::get_if<2>(&v_); }

 private:
  std::variant<T, Refusal, Error> v_;
};

// An update file that passed the checks. The descriptor stays open until the file is in place,
// so its inode cannot be freed and handed to another file while the identity is compared.
struct UpdateSource {
  UniqueFd fd;
  FileIdentity identity;
};

// The names the Core keeps in its install directory; an update file may be none of them.
// "tessarine-command.new" is not among them: it is where a Command update waits to be promoted.
inline constexpr const char* OWN_NAMES[] = {"tessarine-core", "tessarine-core.old",
                                            "tessarine-command", "tessarine-command.old"};

// Opens `path` with O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC and checks the open file. Refused: a path
// with a NUL byte, a symbolic link, anything but a regular file, an owner other than uid 0,
// write permission for group or others, more than one link, and any of OWN_NAMES in
// `install_dir` (compared by device and inode, so no spelling of the path gets around it).
// Errors: the OS error of the open (a missing file, for one) or of fstat. Changes nothing.
Checked<UpdateSource> open_update_source(const std::string& path,
                                         const std::filesystem::path& install_dir);

}  // namespace tessarine
