// `apply-update` and `core-update`: the update file checked by the Core's own rules before
// asking, the request, and with --wait the outcome read from the Core's log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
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
    "--wait waits until the outcome is settled and prints it in one line: installed once the\n"
    "new Command has run through its 10 s crash window (with --wait=grace: healthy once it\n"
    "passed its 45 s grace window), or once the Core that answers runs the new executable and\n"
    "has started its Command. Exit status: 0 success; 2 refused or failed (here or by the\n"
    "Core); 3 rolled back; 4 no outcome within the timeout (60 s, 90 s with --wait=grace);\n"
    "5 the new Command exited with status 0; 1 the Core could not be asked, or the log may hold\n"
    "lines of others than root (nothing is judged from it).\n"
    "--json prints replies, outcomes, status and log lines as JSON.\n";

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

// Checks an update file by the Core's own rules and nothing more (open_update_source for what it
// is sent to become, against the running Core's install directory and with the PATH of its
// environment) before asking, so a refusal is explained here rather than only in the Core's log;
// where a copy staged by root would pass, a second line says how to stage one (staging_hint).
// The file's lease is given up once it is checked; the descriptor stays open.
std::variant<CheckedFile, FileProblem> checked_file(const std::string& given, UpdateFor for_update);

// `text` as one word of a POSIX shell that stands for it and nothing else: as it is when it holds
// only ASCII letters, digits and "/._-+,:@%", else in single quotes (a quote inside as '\'').
// Nullopt when escaped_text would not show it as it is (a control character, bytes that are not
// UTF-8: the line shown could not be pasted back as the same name), and for a backslash, which
// some shells (fish) take for an escape even between single quotes.
std::optional<std::string> shell_word(std::string_view text);

// "stage a copy as root: install -o root -m 0755 {given} {dir}/", each path a shell_word (and a
// `given` that starts with "-" behind "./", so install takes no option from it): safe to paste,
// it runs install on that file and nothing else. Nullopt when either path cannot be shown so.
std::optional<std::string> staging_hint(const std::string& given, const std::filesystem::path& dir);

// The PATH of the environment of process `pid` (nullopt when it has none), from
// /proc/{pid}/environ: the environment it was started with, which the Core never changes.
// Errors: the file cannot be read.
Result<std::optional<std::string>> environment_path(pid_t pid);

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

// What a request that was taken leaves to go by.
struct Asked {
  log::LogPosition log_start;  // where the log stood before it
  pid_t core = 0;              // the Core that took it (the socket's peer); 0 if not known
  std::chrono::steady_clock::time_point at;  // when it was sent
};

// Waits until the outcome of the request is settled or the time is up, reading the Core's log
// from `asked.log_start` and looking at the processes the log names. A Command update is
// installed once the new Command, held by a pidfd and known as the Core's child by /proc, is
// alive past its crash window (the Core's healthy uptime, plus a second); a crash, rollback or
// clean exit is the Core's verdict in the log. A Core update is installed once the Core that
// answers on the socket runs the very file that was sent (by device and inode) and has started
// its Command; one that runs another executable, under another PID than the Core that took the
// request, is a failure. Never an outcome before it is settled; TimedOut says what was seen.
Outcome wait_for_outcome(const UpdateOptions& options, const CheckedFile& file, const Asked& asked);

// Prints the outcome; its exit status.
int print_outcome(const Outcome& outcome, const UpdateOptions& options, const std::string& path,
                  bool json);

// Checks the file, sends the request and, with --wait, reports the outcome; the exit status.
int run_update(const UpdateOptions& options, bool json);

}  // namespace tessarine::ctl
