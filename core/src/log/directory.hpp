// The log directory as the writer and the readers take it: the directory itself, opened once
// and never through a symbolic link at its name, so that day files are opened beneath that
// descriptor and are only ever made in, or read from, the real directory; whether anyone
// besides root could alter the files in it; and whether a day file is one root alone can have
// written. Plain file work, any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace tessarine::log {

// Opens `dir` with O_DIRECTORY | O_NOFOLLOW. Errors: "it is a symbolic link (not followed)" for
// a link at the name, whatever it points to (the OS error number is ELOOP then); else the OS
// error of the open ("Not a directory (os error 20)" for a file there).
Result<UniqueFd> open_log_directory(const std::filesystem::path& dir);

// Who owns a directory that users other than root could write in, and its permission bits.
struct DirectoryExposure {
  uid_t owner = 0;
  mode_t mode = 0;  // st_mode & 07777
};

// Set when the directory of `st` is not root's or group or others may write in it; nullopt for
// a directory root alone can change.
std::optional<DirectoryExposure> exposure_of(const struct stat& st);

// exposure_of the directory open at `dir_fd`; nullopt also when its status cannot be read.
std::optional<DirectoryExposure> exposure_of(int dir_fd);

// "the log directory {dir} is owned by uid {uid} with mode {mode}: users other than root can
// write in it", the mode in octal: what the client says of such a directory.
std::string exposure_text(const std::filesystem::path& dir, const DirectoryExposure& exposure);

// Why the day file of `st` (the status of the open descriptor) may hold lines that are not the
// Core's: "it is not a regular file", "it is owned by uid {uid}, not by root", "it is writable by
// group or others (mode {mode})" or "it has {n} links, not 1", in that order. nullopt for root's
// regular file with one link that group and others cannot write: only root can have put lines
// in it. A second link is a name elsewhere through which the same lines could be changed.
std::optional<std::string> day_file_distrust(const struct stat& st);

}  // namespace tessarine::log
