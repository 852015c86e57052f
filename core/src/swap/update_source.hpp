// The checks on a file handed in to become the Command or the Core. The Core runs as root and
// runs whatever it installs, so it judges the file itself, never its name: the path is opened
// without following a final link and the open descriptor is examined with fstat. The same
// descriptor is then hashed, given its mode and compared by identity after every rename, so the
// file that was checked is the file that lands in the install directory.
//
// Owner and mode say who may open the file for writing from now on, not who holds it open
// already: a descriptor opened for writing while the file was still someone else's (a download
// that root then chowned in place) works on after the checks. A read lease on the checked
// descriptor settles that: the kernel grants it only while nobody has the file open for writing
// (a shared writable mapping counts), and a later open for writing breaks it, which shows. While
// the lease stands, such an open makes the kernel signal the holder with SIGIO: every process that
// takes one ignores SIGIO, and its children get the default back.
//
// A script is only as trusted as its interpreter, which root runs at every start of the file:
// that is judged by the same rules (interpreter.hpp), through the same descriptor.
//
// Plain file work, any thread; also used by tessarine-ctl to warn before sending a request.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/fd.hpp"
#include "common/file_identity.hpp"
#include "common/result.hpp"

namespace tessarine {

// Why an update file is not taken. Not an Error: callers report it on a line of its own.
struct Refusal {
  std::string reason;
  // The refusal is of how the file was put there (a link, its owner, its mode, a second name, a
  // writer, a file system without leases), not of what it holds: a copy that root stages with
  // `install -o root -m 0755` would pass.
  bool copy_would_pass = false;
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
// so its inode cannot be freed and handed to another file while the identity is compared; the
// read lease on it lasts as long (it goes with the last close of the descriptor).
struct UpdateSource {
  UniqueFd fd;
  FileIdentity identity;
  mode_t mode = 0;  // its permission bits when it was checked
};

// What the file is handed in to become.
enum class UpdateFor { Command, Core };

// The names the Core and its package keep in the install directory; an update file may be none
// of them. "tessarine-command.new" is where a Command update waits to be promoted: a Command
// update may come from there, a Core update may not (COMMAND_STAGING_NAME).
inline constexpr const char* OWN_NAMES[] = {"tessarine-core", "tessarine-core.old",
                                            "tessarine-command", "tessarine-command.old",
                                            "tessarine-ctl"};
inline constexpr const char* COMMAND_STAGING_NAME = "tessarine-command.new";

// The reason given for a file whose lease broke between the checks and the rename.
inline constexpr std::string_view OPENED_FOR_WRITING =
    "it was opened for writing while it was being installed";

// The PATH of this process's environment (nullopt when it has none): in the Core, the one its
// Command inherits.
std::optional<std::string> own_search_path();

// The PATH values a file handed in for `target` will be run with, where `#!/usr/bin/env NAME`
// finds NAME, given the PATH of the Core's environment (nullopt: it has none, and execvp's
// default applies). The Command inherits the Core's environment. A Core update is tried with the
// try's own PATH, and then started by the service manager with the environment it gave the
// running Core.
std::vector<std::string> search_paths_for(UpdateFor target,
                                          const std::optional<std::string>& core_path);

// Opens `path` with O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC and checks the open file. Refused: a path
// with a NUL byte, a symbolic link, anything but a regular file, an owner other than uid 0,
// write permission for group or others, more than one link, a file that some process has open
// for writing (or whose file system gives no read lease), one whose first bytes are neither
// "\x7fELF" nor "#!" (read with pread, so the offset stays at 0), and a script whose interpreter
// fails check_interpreter (interpreter.hpp) for the Command's PATH. Changes nothing but the
// lease, which the returned descriptor holds. Errors: the OS error of the open (a missing file,
// for one) or of fstat.
Checked<UpdateSource> open_checked_program(const std::string& path);

// open_checked_program for `target`, and the file is none of OWN_NAMES in `install_dir`
// (compared by device and inode, so no spelling of the path gets around it), nor, for a Core
// update, the staging name of the Command. The interpreter is judged for the PATH values of
// search_paths_for(target, own_search_path()).
Checked<UpdateSource> open_update_source(const std::string& path,
                                         const std::filesystem::path& install_dir,
                                         UpdateFor target = UpdateFor::Command);
// The same for a Core whose environment has the PATH `core_path`: tessarine-ctl's check for the
// running Core.
Checked<UpdateSource> open_update_source(const std::string& path,
                                         const std::filesystem::path& install_dir, UpdateFor target,
                                         const std::optional<std::string>& core_path);

// True while the lease taken by the checks stands: nobody has opened the file for writing since.
bool lease_unbroken(const UpdateSource& source);

// Gives the lease up and keeps the descriptor: for a holder that is done checking and has no
// business holding up a later writer (whose open waits on a lease) or being signalled by one.
void release_lease(const UpdateSource& source);

}  // namespace tessarine
