// The command line: the mode, the console flag, the usage text, the version line and the
// report of an error that reaches the entry point. Pure functions used by main() on the main
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tessarine {

inline constexpr std::string_view PRODUCT_NAME = "tessarine-core";
inline constexpr std::string_view USAGE_FAILURE =
    "Unknown or missing mode. Use -m <svc|install|uninstall|debug|version>";

struct CommandLine {
  std::string mode;      // the argument after the first "-m"; empty when there is none
  bool console = false;  // the text copy of the log goes to stdout
};

// `args` holds every argument, the program path included. The first consecutive pair whose
// left element is exactly "-m" gives the mode (a trailing "-m" gives none). The console flag
// is set for the mode "debug" or when any argument is exactly "--stdout".
CommandLine scan_command_line(const std::vector<std::string>& args);

// The index of the first argument that is not valid UTF-8, or -1.
int first_invalid_argument(const std::vector<std::string>& args);

// "tessarine-core v2.2.16": the product name and version compiled in.
std::string product_and_version();
// "tessarine-core v2.2.16 (0a6938b, built 1774253798)\n".
std::string version_line();
// The start-up log message; an empty mode reads "unspecified".
std::string startup_message(std::string_view mode);
// The seven usage lines, each ending with a line feed.
std::string usage_text();

// What the entry point prints on standard error for an error: "Error: {message}\n". When the
// error has causes, a blank line, "Caused by:" and the causes follow, one per line, indented
// by four spaces; with two or more causes each is numbered from 0 ("    0: {cause}").
std::string error_report(const Error& error);

}  // namespace tessarine
