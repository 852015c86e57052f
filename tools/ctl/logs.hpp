// `logs`: the Core's log as text or JSON lines, read from its day files; with -f, new lines as
// they come. Also the log pieces other subcommands share (the directory, how a line is shown).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "log/level.hpp"
#include "log/options.hpp"

namespace tessarine::ctl {

using namespace std::chrono_literals;

inline const std::filesystem::path LOG_DIR = log::Options{}.directory;
constexpr auto POLL_INTERVAL = 100ms;

constexpr std::string_view LOGS_USAGE =
    "  logs [-n N] [-f] [--level LEVEL] [--since TIME]\n"
    "                                     the Core's log as text (all lines; with -f the last\n"
    "                                     10, then new ones as they come); LEVEL: trace, debug,\n"
    "                                     info, warn or error and above; TIME: UTC such as\n"
    "                                     2026-12-16T10:00:00Z or 2026-12-16, or 90s, 10m, 2h, "
    "3d\n";

// A day file's line as the Core's text copy shows it, its target and message escaped; a line
// that is not one of the Core's is shown escaped as a whole.
std::string render_line(const std::string& raw, bool color);

// "cannot read the log directory ...", with a hint for a user who is not root.
void log_directory_message(const Error& error);

// Why lines in the log directory `dir` may not be the Core's: "the log directory {dir} is owned
// by uid {uid} with mode {mode}: users other than root can write in it", when it is not root's or
// group or others may write in it; nullopt for root's own directory, or one that cannot be
// opened (the readers say why).
std::optional<std::string> log_directory_exposure(const std::filesystem::path& dir = LOG_DIR);
// The same as a "tessarine-ctl: warning: ..." line on standard error, when there is one.
void warn_about_log_directory();

struct LogsOptions {
  std::optional<std::size_t> count;
  bool follow = false;
  std::optional<log::Level> level;
  std::optional<std::chrono::system_clock::time_point> since;
};

// The arguments after `logs`; the error is the usage message.
Result<LogsOptions> parse_logs(const std::vector<std::string>& args);

// Exit status 0, or 1 when the log directory cannot be read (with -f: only at the start).
int run_logs(const LogsOptions& options, bool json);

}  // namespace tessarine::ctl
