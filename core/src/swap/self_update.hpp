// Replacing the Core's own executable: the checks of update_source.hpp on the open file, an
// optional SHA-256 check of that descriptor, a try of the file (core_trial.hpp), backup as a hard
// link, mode 0755 (its only change of mode) and a flush through the descriptor, the mark of
// core_mark.hpp, one rename into place, a flush of the install directory, then the process ends
// with status 1. Runs on the supervisor's task; the supervisor makes the digest and the try on a
// helper thread between the steps, the tests in one call.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/cancel.hpp"
#include "common/result.hpp"
#include "swap/update_source.hpp"

namespace tessarine {

struct SelfUpdateOptions {
  std::function<std::filesystem::path()> install_dir;  // empty: tessarine::install_dir
  std::function<void(int)> exit;                       // empty: _exit
  std::function<void()> before_promote;                // tests: runs just before the rename
  // Runs once the new executable is in place and flushed, just before the exit.
  std::function<void()> before_exit;
  // Where the mark of an update is written (core_mark.hpp); empty: no mark.
  std::filesystem::path mark_path;
  // Runs the file open at the descriptor as a Core; empty: try_core_file. Tests of the other
  // steps put a stand-in here.
  std::function<Result<std::string>(int fd)> try_file;
};

// SHA-256 of a file as 64 lower-case hex digits (common/sha256.hpp).
// Errors: "cannot open file for hashing: {path}" (cause: OS error) or the OS error's text.
Result<std::string> sha256_file(const std::string& path);

// A Core update file that passed the checks, open, waiting to be promoted.
struct CoreUpdateFile {
  std::string path;
  std::filesystem::path install_dir;
  UpdateSource source;  // its permission bits when checked: source.mode
};

// The first step of core_self_update: the file exists and passes open_update_source's checks
// for a Core update; its lease is held while the CoreUpdateFile lives.
// `hashed`: a digest will be asked for, which words a failed open as a failed hash would.
Result<CoreUpdateFile> open_core_update(const std::string& path, bool hashed,
                                        const SelfUpdateOptions& options = {});

// The second step when a digest was given: `actual` is sha256_fd of the checked descriptor,
// made wherever the caller likes (it may take long). Logs "[CORE] Hash verified" on a match.
Result<void> verify_core_digest(const Result<std::string>& actual, const std::string& expected);

// The third step: the file runs as a Core does (core_trial.hpp). Gives the version it answered;
// otherwise "Core update refused: {path}: it does not run: {reason}". The file's mode is left as
// it is (a file without an execute bit is tried as a copy). Blocks for up to the try's time
// limit, or until `cancel` is set (then refused with the reason "the try was cut short: …").
Result<std::string> try_core_update(const CoreUpdateFile& file,
                                    const SelfUpdateOptions& options = {},
                                    const Cancel* cancel = nullptr);

// The last step: backup, mark (naming `version`, what the try answered), mode 0755, promote,
// flush, end of the process, as core_self_update describes. The file's lease is looked at first
// and just before the rename: broken, the update is refused with OPENED_FOR_WRITING and nothing
// moved (at the second look, the earlier backup is already removed). A file that does not go
// into place, for whatever reason, has its own mode back.
Result<void> promote_core_update(const CoreUpdateFile& file, const std::string& version,
                                 const SelfUpdateOptions& options = {});

// The four steps in turn, the digest and the try on the caller's thread.
// On success ends the process through options.exit(1) and returns only if that returns.
// A file that fails the checks of open_update_source, or that is not the file at "tessarine-core"
// after the rename (the rename is then undone), gives "Core update refused: {path}: {reason}"
// and nothing is moved.
Result<void> core_self_update(const std::string& path,
                              const std::optional<std::string>& expected_hash,
                              const SelfUpdateOptions& options = {});

}  // namespace tessarine
