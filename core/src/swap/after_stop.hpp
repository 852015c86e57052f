// The step systemd runs after every stop of the service (the package's drop-in), as the mode
// "after-stop" of the previous Core's executable, kept as "tessarine-core.old": while the mark of
// a Core update stands, it counts the new Core's stops, and after too many puts the previous
// executable back in place. A process of its own, run while no Core runs.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "swap/core_mark.hpp"

namespace tessarine {

inline constexpr std::string_view AFTER_STOP_MODE = "after-stop";

struct AfterStopOptions {
  std::filesystem::path mark_path;
  std::filesystem::path install_dir;
  // What systemd tells of the stop: $SERVICE_RESULT, $EXIT_CODE, $EXIT_STATUS.
  std::string service_result;
  std::string exit_code;
  std::string exit_status;
};

// Reads the mark and does what decide_after_stop says. A rollback writes the mark as RolledBack
// (with its reason) first, then makes "tessarine-core.old" runnable and flushes it, renames it
// over "tessarine-core" (the name holds an executable at every moment), flushes the directory and
// logs at WARN
// "[CORE] Core update rolled back: {new} → {previous}: {reason}". Returns what it did.
// Errors (the caller logs them): the mark cannot be read, written or removed, or the rename
// failed. Nothing is left half-done that the next stop does not finish.
Result<AfterStop> after_stop(const AfterStopOptions& options);

}  // namespace tessarine
