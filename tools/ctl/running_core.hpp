// Where the running Core is installed: its PID from the peer credentials of a connection to its
// socket, then the directory of /proc/<pid>/exe. `status` shows the files of that directory and
// the update commands check a file against it, so both look where the Core runs, not where this
// copy of tessarine-ctl happens to lie. Plain calls on the client's one thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tessarine::ctl {

struct RunningCore {
  pid_t pid = 0;
  std::filesystem::path install_dir;  // the directory of its executable
};

// The directory of the executable that a /proc/<pid>/exe link text names. After the file was
// replaced (a Core update renames over it) the kernel adds " (deleted)" to the name; the
// directory is the one it ran from all the same.
std::filesystem::path exe_dir_of_link(std::string_view link);

// The Core with PID `pid` (the peer of a connection to its socket). Errors: /proc/<pid>/exe
// cannot be read (the process is gone, or it is not ours to look at).
Result<RunningCore> running_core(pid_t pid);

// Connects to the Core's socket for its peer credentials and closes again; sends no request.
// Errors: no Core to connect to, no PID in the credentials, or the above.
Result<RunningCore> find_running_core();

// The install directory to look at, and whose it is.
struct InstallDir {
  std::filesystem::path path;
  bool of_core = false;  // the running Core's; else tessarine-ctl's own
  std::string why_own;   // when not the Core's: why not ("no Core answers", ...)
};

// The running Core's directory, or tessarine-ctl's own when `core` holds an error.
InstallDir install_dir_to_use(const Result<RunningCore>& core);

}  // namespace tessarine::ctl
