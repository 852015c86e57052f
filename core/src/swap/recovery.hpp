// The ways back to a runnable Command from an intermediate layout: completing an interrupted
// upgrade, rolling back, restoring the backup, and discarding the backup once it is not needed.
#pragma once

#include <array>
#include <chrono>

#include "common/result.hpp"
#include "swap/executables.hpp"

namespace tessarine {

// Which way back a layout without `tessarine-command` calls for, at start-up.
enum class Recovery {
  None,              // the Command is present
  CompleteUpgrade,   // only a staged `.new` (and perhaps `.old`): finish the swap
  EmergencyRestore,  // only `.old`: put the backup back
  AwaitReinstall,    // nothing at all: the loop waits for an executable
};
Recovery recovery_for(const CommandPresence& presence);

// Each gives the file it promotes mode 0755 and flushes it before the rename (see
// prepare_for_promotion), and flushes the install directory after it.
//
// The completion and the emergency restore promote a file that nothing of this run has checked:
// it is judged first as an update file is (open_checked_program: owner, mode, one link, no
// writer, a program; through an O_NOFOLLOW descriptor). One that fails is refused and left in
// place, and the caller counts it as absent.
Checked<std::monostate> complete_interrupted_upgrade(const CommandPaths& paths);
Result<void> rollback(const CommandPaths& paths);
Checked<std::monostate> emergency_restore(const CommandPaths& paths);

// Delays before each of the four removal attempts.
using DiscardSchedule = std::array<std::chrono::milliseconds, 4>;
inline constexpr DiscardSchedule DISCARD_SCHEDULE = {
    std::chrono::seconds(0), std::chrono::seconds(1), std::chrono::seconds(5),
    std::chrono::seconds(10)};

// One attempt, the `attempt`-th (from 1) of `attempts`, at removing `old` (the grace window
// makes them on DISCARD_SCHEDULE); a removal is followed by a flush of the install directory. Logs
// "Removed old backup", a DEBUG line for a failure that will be retried or a WARN for the last one;
// says nothing when `old` is already gone. True when nothing is left to do.
bool discard_attempt(const CommandPaths& paths, std::size_t attempt, std::size_t attempts);

}  // namespace tessarine
