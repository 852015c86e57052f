// `apply-update` and `core-update`: the update file checked by the Core's own rules before
// asking, the request, and with --wait the outcome read from the Core's log.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "log/reader.hpp"
#include "swap/update_source.hpp"
#include "update_watch.hpp"

namespace tessarine::ctl {

constexpr std::string_view APPLY_UPDATE_USAGE =
    "  apply-update PATH [--wait[=grace]] [--timeout SECONDS]\n"
    "                                     install PATH as the new Command\n";
constexpr std::string_view CORE_UPDATE_USAGE =
    "  core-update PATH [--sha256 HEX | --verify] [--wait] [--timeout SECONDS]\n"
    "                                     replace the Core's own executable\n";
// What --wait reports and the exit statuses of the update commands; closes the usage text.
constexpr std::string_view WAIT_USAGE =
    "--wait follows the Core's log until the outcome and prints it in one line: the new\n"
    "Command started (with --wait=grace: and passed its 45 s grace window), or the Core's new\n"
    "executable installed. Exit status: 0 success; 2 refused or failed (here or by the Core);\n"
    "3 rolled back; 4 no outcome within the timeout (60 s, 90 s with --wait=grace); 1 the\n"
    "Core could not be asked. --json prints replies, outcomes, status and log lines as JSON.\n";

// An update file the Core will take: the absolute path and the checked open file.
struct CheckedFile {
  std::string path;
  UpdateSource source;
};

// The client's own refusal: the message and whether it is the file's fault (a refusal) or a
// failure to look at it.
struct FileProblem {
  std::string message;
  bool refused;
};

// Checks an update file by the Core's own rules and nothing more (open_update_source, against the
// running Core's install directory) before asking, so a refusal is explained here rather than
// only in the Core's log; the error message says what to do.
std::variant<CheckedFile, FileProblem> checked_file(const std::string& given);

struct UpdateOptions {
  UpdateKind kind = UpdateKind::Command;
  std::string given;
  std::optional<std::string> sha256;
  bool verify = false;
  bool wait = false;
  bool grace = false;
  std::optional<std::chrono::seconds> timeout;
};

// The arguments after `apply-update` or `core-update`; the error is the usage message.
Result<UpdateOptions> parse_update(UpdateKind kind, const std::vector<std::string>& args);

// Reads the Core's log from `start` until the outcome of the request is known or the time is
// up. A Core update is also known to be installed when the Core's executable is the very file
// that was sent: the Core exits right after that rename, perhaps before its log line is written.
Outcome wait_for_outcome(const UpdateOptions& options, const CheckedFile& file,
                         const log::LogPosition& start);

// Prints the outcome; its exit status.
int print_outcome(const Outcome& outcome, const UpdateOptions& options, const std::string& path,
                  bool json);

// Checks the file, sends the request and, with --wait, reports the outcome; the exit status.
int run_update(const UpdateOptions& options, bool json);

}  // namespace tessarine::ctl
