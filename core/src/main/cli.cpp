/*
 * Turns the raw arguments into a mode and a console flag, and builds as strings the texts that the
 * entry point prints or logs. Nothing here writes output or rejects an unknown mode. main() first
 * checks the arguments with first_invalid_argument, then scans them, and its own dispatch judges
 * the mode.
 */
#include "main/cli.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace tessarine {

CommandLine scan_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  // Comparing i + 1 with the size, not i with size - 1, keeps an empty list from wrapping around
  // to a huge bound. The value is taken unjudged: "-m -m debug" gives the mode "-m".
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-m") {
      line.mode = args[i + 1];
      break;
    }
  }
  // The search covers the whole list, so "--stdout" counts before or after the mode.
  line.console =
      line.mode == "debug" || std::find(args.begin(), args.end(), "--stdout") != args.end();
  return line;
}

int first_invalid_argument(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (!is_valid_utf8(args[i])) return static_cast<int>(i);
  return -1;
}

std::string product_and_version() {
  return fmt::format("{} {}", PRODUCT_NAME, TESSARINE_VERSION);
}

std::string version_line() {
  return fmt::format("{} ({}, built {})\n", product_and_version(), TESSARINE_REVISION,
                     TESSARINE_BUILD_TIME);
}

std::string startup_message(std::string_view mode) {
  return fmt::format("[CORE] {} starting (mode={})", product_and_version(),
                     mode.empty() ? std::string_view("unspecified") : mode);
}

std::string usage_text() {
  return "Usage: tessarine-core -m <mode> [options]\n"
         "Modes:\n"
         "  svc        Run as system service (SCM on Windows / foreground daemon on Unix)\n"
         "  install    Install the system service\n"
         "  uninstall  Uninstall the system service\n"
         "  debug      Run in foreground with verbose logging\n"
         "  version    Print version and exit\n";
}

std::string error_report(const Error& error) {
  std::string out = fmt::format("Error: {}\n", error.message());
  const auto& causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    if (causes.size() == 1)
      out += fmt::format("    {}\n", causes[i]);
    else
      out += fmt::format("    {}: {}\n", i, causes[i]);
  }
  return out;
}

}  // namespace tessarine
