// The systemd unit: writing it ("install") and removing it ("uninstall"). Main thread only.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace tessarine {

inline const std::filesystem::path UNIT_PATH = "/etc/systemd/system/tessarine-core.service";
// The host's systemctl, run by its path only.
inline const std::filesystem::path SYSTEMCTL_PATH = "/usr/bin/systemctl";

// The unit file's text with `executable` in its ExecStart line.
std::string unit_text(const std::string& executable);

// Writes the unit for the running executable and prints the four lines on standard output.
Result<void> install_unit(const std::filesystem::path& unit_path = UNIT_PATH);
// Disables and removes the unit with `systemctl`; never fails.
void uninstall_unit(const std::filesystem::path& unit_path = UNIT_PATH,
                    const std::filesystem::path& systemctl = SYSTEMCTL_PATH);

}  // namespace tessarine
