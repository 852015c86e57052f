// The lock that lets one Core run at a time: an exclusive flock on a small file that also holds
// the PID of the Core that has it. Taken by the runner on the main thread before anything else
// of "svc" and "debug"; held until the descriptor is closed (at the latest, at exit).
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace tessarine {

inline constexpr char INSTANCE_LOCK_PATH[] = "/run/tessarine-core.lock";

struct InstanceLock {
  UniqueFd fd;               // open: this process holds the lock
  std::uint32_t holder = 0;  // when `fd` is not open: the PID the other Core wrote, 0 if unknown
};

// Opens or creates `path` (close-on-exec, never through a link, mode 0600) and tries the lock
// without waiting. Taken: our PID replaces the file's text. Held by another process: that
// process's PID as it wrote it. Fails when the file cannot be opened, is not a regular file, or
// flock fails for another reason; nothing is changed then.
Result<InstanceLock> take_instance_lock(const std::filesystem::path& path);

}  // namespace tessarine
