// tessarine-ctl: the operator's control client. Sends one request on the Core's control socket
// and prints the reply in words; waits for an update's outcome in the Core's log; shows the log;
// and shows the whole installation at a glance with `status`.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fd.hpp"
#include "common/quoted_path.hpp"
#include "common/result.hpp"
#include "common/sha256.hpp"
#include "ipc/message.hpp"
#include "ipc/socket_path.hpp"
#include "log/format.hpp"
#include "log/options.hpp"
#include "log/reader.hpp"
#include "state/state_store.hpp"
#include "swap/executables.hpp"
#include "swap/update_source.hpp"
#include "update_watch.hpp"

namespace fs = std::filesystem;
using namespace tessarine;
using namespace std::chrono_literals;
using std::chrono::system_clock;

namespace {

// The exit statuses listed here are produced in several places: report() for a reply,
// outcome_exit_status() for an update that was waited for, cmd_status() for the installation. A
// change in one of them has to be carried into this text by hand.
constexpr const char* USAGE =
    "Usage: tessarine-ctl [--json] <command>\n"
    "Commands:\n"
    "  ping [--version V]                 check that the Core answers\n"
    "  status                             the Core, the Command, the executables and the last\n"
    "                                     10 log lines; exit 0 running, 3 Command not running,\n"
    "                                     1 Core unreachable\n"
    "  apply-update PATH [--wait[=grace]] [--timeout SECONDS]\n"
    "                                     install PATH as the new Command\n"
    "  core-update PATH [--sha256 HEX | --verify] [--wait] [--timeout SECONDS]\n"
    "                                     replace the Core's own executable\n"
    "  clear-distress                     clear the distress flag and the crash count\n"
    "  logs [-n N] [-f] [--level LEVEL] [--since TIME]\n"
    "                                     the Core's log as text (all lines; with -f the last\n"
    "                                     10, then new ones as they come); LEVEL: trace, debug,\n"
    "                                     info, warn or error and above; TIME: UTC such as\n"
    "                                     2026-12-16T10:00:00Z or 2026-12-16, or 90s, 10m, 2h, 3d\n"
    "--wait follows the Core's log until the outcome and prints it in one line: the new\n"
    "Command started (with --wait=grace: and passed its 45 s grace window), or the Core's new\n"
    "executable installed. Exit status: 0 success; 2 refused or failed (here or by the Core);\n"
    "3 rolled back; 4 no outcome within the timeout (60 s, 90 s with --wait=grace); 1 the\n"
    "Core could not be asked. --json prints replies, outcomes, status and log lines as JSON.\n";

// Text to a standard stream through stdio: iostreams would cost every run their static set-up
// (the locale and its facets) before main.
struct TextStream {
  // Borrowed: the stream belongs to stdio and nothing here closes it.
  std::FILE* file;
  // Writes by length and takes a view, so literals and std::string pass through the same call
  // without a copy. It returns the stream itself so that calls chain.
  TextStream& operator<<(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), file);
    return *this;
  }
};
TextStream to_stdout{stdout};
TextStream to_stderr{stderr};

// The directory comes from a default-constructed log::Options, so the client reads the logger's
// default place and has no option to point it elsewhere.
const fs::path LOG_DIR = log::Options{}.directory;
constexpr auto RECEIVE_TIMEOUT = 5s;
constexpr auto POLL_INTERVAL = 100ms;

// Returns the exit status so that main can write `return usage_error(...)`. Everything goes to
// stderr, which keeps stdout free for replies and JSON.
int usage_error(const std::string& why) {
  to_stderr << "tessarine-ctl: " << why << "\n\n" << USAGE;
  return 1;
}

// Colour needs a terminal on stdout and a NO_COLOR that is unset or empty; NO_COLOR=0 therefore
// turns colour off, since only emptiness is looked at.
bool use_color() {
  const char* no_color = std::getenv("NO_COLOR");
  return ::isatty(STDOUT_FILENO) == 1 && (no_color == nullptr || *no_color == '\0');
}

// ---- The control socket ------------------------------------------------------------------------

struct Connection {
  // Owns the socket: the connection closes when the struct is destroyed, including on the early
  // error returns of connect_core.
  UniqueFd fd;
  pid_t peer = 0;  // the Core's PID, from the socket's peer credentials
};

Result<Connection> connect_core() {
  Connection c;
  c.fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!c.fd) return os_error(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed above and at most size - 1 bytes are copied, so sun_path stays
  // NUL-terminated whatever the length of the path.
  std::strncpy(addr.sun_path, SOCKET_PATH, sizeof addr.sun_path - 1);
  // errno is turned into a Result at once, before c is destroyed and its descriptor closed, as
  // close may change errno.
  if (::connect(c.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return os_error(errno);
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  // Failure here is not an error: peer keeps its 0, which cmd_status takes as an unknown PID.
  // Credentials on a connected Unix socket are those of the listening process, so the PID is known
  // even if the Core then fails to answer.
  if (::getsockopt(c.fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) c.peer = cred.pid;
  // A Core that accepts but never answers must not hold the client.
  timeval tv{static_cast<time_t>(RECEIVE_TIMEOUT.count()), 0};
  // The result is ignored because the limit is only a precaution; without it the exchange still
  // works. The kernel applies it to each receive on its own, not to the whole reply.
  static_cast<void>(::setsockopt(c.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv));
  return c;
}

// One request line, one reply line.
Result<std::string> round_trip(Connection& c, const std::string& line) {
  // The request must already end in its newline, as encode_message is relied on to provide the
  // line; nothing is added here.
  if (auto sent = write_all(c.fd.get(), line); !sent) return sent.error();
  std::string reply;
  char buf[512];
  for (;;) {
    const auto n = read_some(c.fd.get(), buf, sizeof buf);
    if (!n) {
      // A receive that hits SO_RCVTIMEO fails with EAGAIN or EWOULDBLOCK, whose usual text would
      // puzzle an operator, so it is reworded. errno has to be looked at before any other call can
      // overwrite it.
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return Error(fmt::format("no reply within {} s", RECEIVE_TIMEOUT.count()));
      return n.error();
    }
    // End of stream ends the reply too: text received without a closing newline is still returned,
    // and only an empty one becomes an error below.
    if (*n == 0) break;
    reply.append(buf, *n);
    // Stopping at the newline matters, since a peer that keeps the connection open after its reply
    // would otherwise hold the client until the receive timeout.
    if (reply.find('\n') != std::string::npos) break;
  }
  // Bytes after the first newline are dropped: "A\nB" gives "A".
  if (auto nl = reply.find('\n'); nl != std::string::npos) reply.resize(nl);
  if (reply.empty()) return Error("the Core closed the connection without a reply");
  return reply;
}

void unreachable_message(const Error& error) {
  to_stderr << fmt::format("tessarine-ctl: cannot reach the Core at {}: {}\n", SOCKET_PATH,
                           error.message());
  // The hint depends on the effective user alone, not on the kind of error, so it also appears to
  // a non-root user when the Core is simply down.
  if (::geteuid() != 0) to_stderr << "hint: the control socket is for root only; try sudo\n";
}

// Sends `request`; the decoded reply and its raw line, or the exit status after a message.
struct Answer {
  // The reply is kept in both forms: the decoded one decides the exit status and the wording, the
  // raw line is what --json prints unchanged.
  IpcMessage reply;
  std::string raw;
};
// Callers test for the int first and return it as it is; by then the message has been printed. A
// failed connection and a failed exchange are folded into one Result so that both take the same
// path to exit status 1.
std::variant<Answer, int> ask(const IpcMessage& request) {
  auto c = connect_core();
  Result<std::string> raw =
      c ? round_trip(*c, encode_message(request)) : Result<std::string>(c.error());
  if (!raw) {
    unreachable_message(raw.error());
    return 1;
  }
  auto reply = decode_message(*raw);
  if (!reply) {
    to_stderr << "tessarine-ctl: unreadable reply: " << *raw << "\n";
    return 1;
  }
  return Answer{std::move(*reply), std::move(*raw)};
}

// Prints the reply and returns the exit status: 0 PONG/STATUS/OK, 2 BUSY, 1 otherwise. `quiet_ok`
// leaves an OK unprinted (the outcome follows).
int report(const IpcMessage& reply, const std::string& raw, bool json, bool quiet_ok = false) {
  // This test comes before the JSON line on purpose: with --wait an OK prints nothing in either
  // format, so stdout carries a single result, the outcome.
  if (reply.type == "OK" && quiet_ok) return 0;
  if (json) to_stdout << raw << "\n";
  if (reply.type == "PONG") {
    if (!json) to_stdout << "PONG: the Core is alive\n";
    return 0;
  }
  if (reply.type == "STATUS") {
    if (!json) to_stdout << "Reported version: " << reply.version.value_or("") << "\n";
    return 0;
  }
  if (reply.type == "OK") {
    if (!json) to_stdout << "OK: request queued; the Core's log tells the outcome\n";
    return 0;
  }
  if (reply.type == "BUSY") {
    if (!json) to_stdout << "BUSY: the Core is carrying out another request; try again\n";
    // BUSY has its own status so that a script can tell "try again later" from an error reply,
    // which gives 1.
    return 2;
  }
  // Any type not handled above lands here, including one this client does not know; without an
  // error text the type itself is shown.
  if (!json) to_stdout << "ERROR: " << reply.error.value_or(reply.type) << "\n";
  return 1;
}

// ---- The log
// -------------------------------------------------------------------------------------

// A day file's line as the Core's text copy shows it; a line that is not one of the Core's is
// shown as it stands.
std::string render_line(const std::string& raw, bool color) {
  // The line is taken apart and formatted again rather than printed raw, since the day file holds
  // JSON. format_text_line is expected to supply the line end, whereas the fallback adds its own.
  auto line = log::parse_json_line(raw);
  if (!line) return raw + "\n";
  return log::format_text_line(line->time, line->level, line->target, line->message, color);
}

void log_directory_message(const Error& error) {
  to_stderr << fmt::format("tessarine-ctl: cannot read the log directory {}: {}\n",
                           LOG_DIR.native(), error.chain());
  // Only a permission error gets the hint: for a missing directory sudo would not help.
  if (error.os_errno() == EACCES || error.os_errno() == EPERM)
    to_stderr << "hint: the Core's log is for root only; try sudo\n";
}

struct LogsOptions {
  // Left empty when -n is absent, because the default depends on follow: 10 lines with it, no
  // limit without it.
  std::optional<std::size_t> count;
  bool follow = false;
  std::optional<log::Level> level;
  std::optional<system_clock::time_point> since;
};

int cmd_logs(const LogsOptions& options, bool json) {
  // Decides on one raw line and is used twice: by last_lines for the existing log and by the
  // follow loop for new lines, so both parts obey the same filters. With no filter set nothing is
  // parsed and foreign lines pass; with one set, a line that cannot be parsed has no level or time
  // to compare and is dropped.
  const auto keep = [&](std::string_view raw) {
    if (!options.level && !options.since) return true;
    auto line = log::parse_json_line(raw);
    if (!line) return false;
    // Levels compare in order of severity, so --level warn keeps warn and error and drops info.
    if (options.level && line->level < *options.level) return false;
    if (options.since && line->time < *options.since) return false;
    return true;
  };
  // Escape codes would spoil JSON output, so colour is ruled out before the terminal is even asked
  // about.
  const bool color = !json && use_color();
  // Builds the whole batch first and writes it in one go. The flush matters with -f into a pipe or
  // file, where stdio would otherwise hold lines back until its buffer is full.
  const auto print = [&](const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& raw : lines)
      out += json ? raw + "\n" : render_line(raw, color);
    to_stdout << out;
    std::fflush(stdout);
  };

  log::TailQuery query;
  // SIZE_MAX stands for "no limit"; an explicit -n wins in both modes.
  query.count = options.count.value_or(options.follow ? 10 : SIZE_MAX);
  query.keep = keep;
  query.since = options.since;
  // The end is fixed before the tail is read and then serves as both the tail's limit and the
  // follower's start. A line written in between is thus left to the follower instead of being lost
  // or shown twice.
  if (options.follow) {
    auto end = log::end_of_log(LOG_DIR);
    if (!end) {
      log_directory_message(end.error());
      return 1;
    }
    query.until = *end;
  }
  auto lines = log::last_lines(LOG_DIR, query);
  if (!lines) {
    log_directory_message(lines.error());
    return 1;
  }
  print(*lines);
  // Past this point until is certainly set, since the branch above either filled it or returned;
  // the dereference below relies on that.
  if (!options.follow) return 0;

  log::Follower follower(LOG_DIR, *query.until);
  std::optional<std::string> last_error;
  // Runs until the process is killed, for instance by Ctrl-C; read errors do not end it.
  for (;;) {
    auto more = follower.poll();
    if (!more) {
      // Said once per kind of failure; the follower tries again, as `tail -F` does.
      if (last_error != more.error().chain()) log_directory_message(more.error());
      last_error = more.error().chain();
    } else {
      // Forgetting the error after a good poll lets the same failure be reported again if it comes
      // back later.
      last_error.reset();
      std::vector<std::string> kept;
      for (auto& raw : *more)
        if (keep(raw)) kept.push_back(std::move(raw));
      print(kept);
    }
    // Twice the interval used while waiting for an update, 200 ms: new lines still appear promptly
    // with half the wake-ups.
    std::this_thread::sleep_for(POLL_INTERVAL * 2);
  }
}

// ---- Updates
// -------------------------------------------------------------------------------------

// An update file the Core will take: the absolute path and the checked open file.
struct CheckedFile {
  // This is the path sent to the Core and the one UpdateWatch is given to recognise the request in
  // the log, so both must use this form and not the one typed.
  std::string path;
  // Held open through cmd_update, so that the digest is taken from the file that was checked, even
  // if the name is given to another file meanwhile.
  UpdateSource source;
};

// The client's own refusal: the message and whether it is the file's fault (a refusal) or a
// failure to look at it.
struct FileProblem {
  std::string message;
  // With --wait, true leads to the Refused outcome; false is a failure of the client's own and
  // ends in status 1.
  bool refused;
};

// Checks an update file by the Core's own rules before asking, so a refusal is explained here
// rather than only in the Core's log; the error message says what to do.
std::variant<CheckedFile, FileProblem> checked_file(const std::string& given) {
  std::error_code ec;
  // A relative path means something only in the client's working directory, so it is made absolute
  // before it is sent. From /srv, "./new/../cmd" becomes "/srv/cmd". lexically_normal works on the
  // text alone and does not resolve symbolic links.
  auto abs = fs::absolute(given, ec);
  if (ec) return FileProblem{fmt::format("{}: {}", given, os_error_text(ec.value())), false};
  const auto path = abs.lexically_normal().native();
  const auto dir = install_dir();
  auto source = open_update_source(path, dir);
  // refusal() and error() are separate answers: the first means that the file breaks a rule and
  // comes with advice on staging it, the second that the check itself could not be carried out.
  // Only after both are ruled out may source be dereferenced.
  if (const auto* refusal = source.refusal()) {
    return FileProblem{fmt::format("{}: {}\nstage it as root: install -o root -m 0755 {} {}/",
                                   quoted_bytes(path), refusal->reason, given, dir.native()),
                       true};
  }
  if (const auto* error = source.error()) {
    return FileProblem{fmt::format("{}: {}", path, error->message()), false};
  }
  struct stat st {};
  // One execute bit of the three is enough: 0750 passes, 0640 is refused. The mode is read from
  // the open descriptor, so it belongs to the file just checked.
  if (::fstat(source->fd.get(), &st) != 0 || (st.st_mode & 0111) == 0)
    return FileProblem{fmt::format("{}: not an executable file", path), true};
  return CheckedFile{path, std::move(*source)};
}

struct UpdateOptions {
  UpdateKind kind = UpdateKind::Command;
  std::string given;
  // At most one of sha256 and verify is set; main refuses the combination. The first is sent as
  // given, the second is worked out in cmd_update.
  std::optional<std::string> sha256;
  bool verify = false;
  bool wait = false;
  // Set only together with wait, and only for a Command update.
  bool grace = false;
  // Empty means the default, which wait_for_outcome picks by grace.
  std::optional<std::chrono::seconds> timeout;
};

int print_outcome(const Outcome& outcome, const UpdateOptions& options, const std::string& path,
                  bool json) {
  if (json) {
    // In either format the outcome is a single write to stdout, and the exit status depends on its
    // kind alone, so --json does not change what a script sees in $?.
    to_stdout << outcome_json(outcome, options.kind, path) << "\n";
  } else {
    to_stdout << describe(outcome, options.kind) << "\n";
  }
  return outcome_exit_status(outcome.kind);
}

// Reads the Core's log from `start` until the outcome of the request is known or the time is
// up. A Core update is also known to be installed when the Core's executable is the very file
// that was sent: the Core exits right after that rename, perhaps before its log line is written.
Outcome wait_for_outcome(const UpdateOptions& options, const CheckedFile& file,
                         const log::LogPosition& start) {
  // The grace window alone takes 45 s after the start, so waiting for it gets 90 s instead of 60
  // s.
  const auto timeout = options.timeout.value_or(options.grace ? 90s : 60s);
  // The steady clock keeps the wait at its length even if the system time is set meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The watch carries state from line to line, so it must see the lines in log order, from the
  // position taken before the request was sent.
  UpdateWatch watch(options.kind, file.path, options.grace);
  log::Follower follower(LOG_DIR, start);
  const auto core_exe = install_dir() / "tessarine-core";
  std::optional<Error> last_error;
  for (;;) {
    auto lines = follower.poll();
    if (lines) {
      // Only a log error that still stands at the end belongs in the timeout message; a good poll
      // clears an earlier one.
      last_error.reset();
      for (const auto& raw : *lines) {
        auto line = log::parse_json_line(raw);
        if (!line) continue;
        // The first outcome ends the wait, and the remaining lines of the batch are left unread.
        if (auto outcome = watch.feed(*line)) return *outcome;
      }
    } else {
      last_error = lines.error();
    }
    // Looked at after the log in each round, so an outcome told by the log wins. It also works
    // while the log cannot be read.
    if (options.kind == UpdateKind::Core && identity_at(core_exe) == file.source.identity)
      return Outcome{OutcomeKind::Installed, std::nullopt, {}};
    // The deadline is tested after the poll, so the log is read at least once however short the
    // timeout.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  // The two texts separate a request that was seen in the log but not finished from one that never
  // showed up there, which point an operator to different causes.
  std::string reason =
      watch.anchored()
          ? fmt::format("the Core took the request, but its log shows no outcome after {} s",
                        timeout.count())
          : fmt::format("the Core's log does not show the request after {} s", timeout.count());
  if (watch.pid()) reason += fmt::format(" (the new Command is PID {})", *watch.pid());
  if (last_error) reason += fmt::format("; {}: {}", LOG_DIR.native(), last_error->chain());
  return Outcome{OutcomeKind::TimedOut, watch.pid(), reason};
}

int cmd_update(const UpdateOptions& options, bool json) {
  auto checked = checked_file(options.given);
  if (auto* problem = std::get_if<FileProblem>(&checked)) {
    // Only with --wait does a refusal found here take the form of an outcome, as if the Core had
    // refused: same JSON shape and same exit status. The message goes to stderr in both formats.
    if (options.wait && problem->refused) {
      if (json) {
        to_stdout << outcome_json(Outcome{OutcomeKind::Refused, std::nullopt, problem->message},
                                  options.kind, options.given)
                  << "\n";
      }
      to_stderr << "tessarine-ctl: " << problem->message << "\n";
      return outcome_exit_status(OutcomeKind::Refused);
    }
    to_stderr << "tessarine-ctl: " << problem->message << "\n";
    return 1;
  }
  auto& file = std::get<CheckedFile>(checked);

  IpcMessage request;
  request.type = options.kind == UpdateKind::Command ? "APPLY_UPDATE" : "CORE_UPDATE";
  request.path = file.path;
  if (options.sha256) request.expected_hash = *options.sha256;
  if (options.verify) {
    // Hashes through the descriptor that was checked, not through the path. The Core then receives
    // the digest to expect, which ties the request to this content rather than to the name.
    auto digest = sha256_fd(file.source.fd.get(), HashBackend::Any);
    if (!digest) {
      to_stderr << "tessarine-ctl: " << digest.error().message() << "\n";
      return 1;
    }
    request.expected_hash = *digest;
  }

  // Where the log stands before the request: its outcome is written after this point.
  log::LogPosition start;
  // The position has to be taken before ask(): the Core may write the outcome before its reply is
  // read, and a later position would skip it. If the log cannot be read the request is not sent,
  // since --wait could then tell nothing about it.
  if (options.wait) {
    auto end = log::end_of_log(LOG_DIR);
    if (!end) {
      log_directory_message(end.error());
      to_stderr << "tessarine-ctl: nothing was sent: --wait needs the log\n";
      return 1;
    }
    start = *end;
  }
  auto answer = ask(request);
  if (auto* status = std::get_if<int>(&answer)) return *status;
  auto& [reply, raw] = std::get<Answer>(answer);
  // The last argument silences OK while waiting. Other replies are printed, and their status is
  // final because no outcome will follow.
  const int status = report(reply, raw, json, options.wait);
  if (!options.wait || reply.type != "OK") return status;
  return print_outcome(wait_for_outcome(options, file, start), options, file.path, json);
}

// ---- Status
// --------------------------------------------------------------------------------------

std::string ago(std::uint64_t ts) {
  // Both sides are unsigned, so a ts later than now must be caught before the subtraction, which
  // would otherwise wrap to a huge number. 0 stands for "no start recorded". An age of 3725 s
  // reads "1h 02m 05s ago".
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  if (ts == 0) return "never";
  if (ts > now) return "in the future";
  auto s = now - ts;
  return fmt::format("{}h {:02}m {:02}s ago", s / 3600, (s / 60) % 60, s % 60);
}

// From one day on the seconds are dropped: 93784 gives "1d 2h 03m", while 86399 gives "23h 59m
// 59s".
std::string duration_text(long long s) {
  if (s >= 86400) return fmt::format("{}d {}h {:02}m", s / 86400, (s / 3600) % 24, (s / 60) % 60);
  return fmt::format("{}h {:02}m {:02}s", s / 3600, (s / 60) % 60, s % 60);
}

struct ProcessInfo {
  std::string comm;
  // '?' is the mark for an unknown state, and state_name turns it into "unknown".
  char state = '?';
  long long uptime_s = 0;
};

// The letters are those the kernel writes in /proc/PID/stat. Case matters: 'T' is stopped by a
// signal, 't' by a tracer.
std::string_view state_name(char state) {
  switch (state) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "waiting on I/O";
    case 'Z':
      return "zombie";
    case 'T':
      return "stopped";
    case 't':
      return "stopped by a tracer";
    case 'X':
      return "dead";
    case 'I':
      return "idle";
    default:
      return "unknown";
  }
}

// A small file of /proc in one read (empty if it cannot be read).
std::string read_proc_file(const char* path) {
  std::string text;
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return text;
  char buf[1024];
  for (;;) {
    auto n = read_some(fd.get(), buf, sizeof buf);
    // An error in mid-file returns what was read so far, as end of file does; process_info
    // therefore checks the shape of the text before it uses it.
    if (!n || *n == 0) return text;
    text.append(buf, *n);
  }
}

// The process as /proc shows it: its name, state and time since it started.
std::optional<ProcessInfo> process_info(pid_t pid) {
  const auto text = read_proc_file(fmt::format("/proc/{}/stat", pid).c_str());
  const auto open = text.find('(');
  // The name may itself contain spaces and parentheses, so it runs from the first '(' to the last
  // ')'. In "12 (a) b) S 1" those are at 3 and 8, which gives the name "a) b".
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessInfo info;
  info.comm = text.substr(open + 1, close - open - 1);
  // After the name: state is field 3, starttime (clock ticks after boot) field 22.
  std::vector<std::string_view> fields;
  // The views in fields point into text, which therefore has to outlive them; what goes into info
  // is copied or converted.
  const std::string_view rest = std::string_view(text).substr(close + 1);
  for (std::size_t at = 0; at < rest.size();) {
    const auto begin = rest.find_first_not_of(" \n", at);
    if (begin == std::string_view::npos) break;
    // find_first_of gives npos after the last field, and min turns that into the end of the text.
    const auto end = std::min(rest.find_first_of(" \n", begin), rest.size());
    fields.push_back(rest.substr(begin, end - begin));
    at = end;
  }
  // fields[0] is field 3, so field n is at n - 3 and starttime, field 22, at 19: twenty entries
  // are the least that will do.
  if (fields.size() < 20) return std::nullopt;
  info.state = fields[0].empty() ? '?' : fields[0][0];
  const auto uptime = read_proc_file("/proc/uptime");
  char* parsed_to = nullptr;
  const double since_boot = std::strtod(uptime.c_str(), &parsed_to);
  if (parsed_to != uptime.c_str()) {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // Ticks become seconds after boot, the same scale as /proc/uptime. With 100 ticks a second, a
    // starttime of 250000 is 2500 s; at an uptime of 2600.5 s the process is 100 s old. If sysconf
    // gives no usable value, 100 is assumed.
    const double started =
        std::strtod(std::string(fields[19]).c_str(), nullptr) / (ticks > 0 ? ticks : 100);
    info.uptime_s = static_cast<long long>(since_boot - started);
    // The two files are rounded and read separately, so a process just started could come out
    // slightly below zero.
    if (info.uptime_s < 0) info.uptime_s = 0;
  }
  return info;
}

struct FileInfo {
  std::string name;
  // Also true for a name that exists but could not be opened; false is kept for ENOENT alone. When
  // problem is set, the fields below may be unset and are not printed.
  bool present = false;
  std::string problem;  // why it could not be looked at, when present
  std::uint64_t size = 0;
  unsigned mode = 0;
  std::int64_t mtime = 0;
  std::string sha256;
};

// ---- Digests of the installed executables
//
// Hashing the executables (megabytes, with libcrypto loaded for it where the kernel offers no
// hash) would be most of what `status` costs. Their digests are kept in a root-only file under
// /run, keyed by what changes whenever a file's content can: device, inode, size, modification
// and status-change time, all taken with fstat from the opened file. A digest is kept only for a
// file whose times lay at least SETTLED in the past when it was hashed and that fstat shows
// unchanged afterwards: a write that lands in the same clock tick as the hash would leave the
// times as they were, but a later write always moves the status-change time on, and no program
// can set that time back. The file is an aid only: whatever cannot be read, trusted or written is
// hashed anew.
constexpr const char* DIGEST_CACHE = "/run/tessarine-ctl.sha256";
// Compared in whole seconds by remember(), so the margin is at least this long.
constexpr auto SETTLED = 1s;

struct FileKey {
  // The order is also that of the numbers in a cache line, which save() writes and parse() hands
  // to this aggregate by position. Reordering the fields means changing all three.
  std::uint64_t dev, ino, size, mtime_s, mtime_ns, ctime_s, ctime_ns;
  static FileKey of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),
            static_cast<std::uint64_t>(st.st_mtim.tv_sec),
            static_cast<std::uint64_t>(st.st_mtim.tv_nsec),
            static_cast<std::uint64_t>(st.st_ctim.tv_sec),
            static_cast<std::uint64_t>(st.st_ctim.tv_nsec)};
  }
  // Compares the fields one by one: a difference in a single one, even a nanosecond part, makes a
  // kept digest useless.
  bool operator==(const FileKey&) const = default;
};

// One run goes load, then find or remember for each file, then save. kept_ gathers the entries
// this run has used, and it alone is written back, so digests of replaced or removed files drop
// out by themselves.
class DigestCache {
 public:
  // The kept digests; none unless we are root and the file is root's own, regular and 0600.
  static DigestCache load() {
    DigestCache cache;
    if (::geteuid() != 0) return cache;
    // Set before the file is examined: a missing or rejected cache file yields no digests, yet
    // save() may still put a new one in its place.
    cache.writable_ = true;
    // O_NOFOLLOW refuses a symbolic link in the last component, and O_NONBLOCK keeps the open from
    // hanging on a FIFO. The checks that follow use fstat on this descriptor, so they concern the
    // file that is then read.
    UniqueFd fd(::open(DIGEST_CACHE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & 07777) != 0600 || st.st_size > 4096)
      return cache;
    char buf[4096];
    std::size_t have = 0;
    for (;;) {
      auto n = read_some(fd.get(), buf + have, sizeof buf - have);
      // A read error discards the text already read: nothing has been parsed yet, so the cache
      // stays empty.
      if (!n) return cache;
      // Stops at end of file or when the buffer is full, so a file that grew after the size check
      // cannot overrun buf.
      if (*n == 0 || (have += *n) == sizeof buf) break;
    }
    std::string_view text(buf, have);
    // Only lines closed by a newline count; a cut-off last line is ignored. A malformed line costs
    // just its own entry, and the file concerned is hashed again.
    for (std::size_t nl; (nl = text.find('\n')) != std::string_view::npos;
         text.remove_prefix(nl + 1)) {
      if (auto entry = parse(text.substr(0, nl))) cache.loaded_.push_back(std::move(*entry));
    }
    return cache;
  }

  std::optional<std::string> find(const struct stat& st) {
    const auto key = FileKey::of(st);
    for (const auto& e : loaded_) {
      if (e.key == key) {
        // Marks the entry as still in use. Without this, save() would find fewer entries than were
        // loaded and write them out of the file.
        kept_.push_back(e);
        return e.digest;
      }
    }
    return std::nullopt;
  }

  // `before` and `after`: fstat of the file before and after hashing; `start`: the clock before.
  void remember(const struct stat& before, const struct stat& after, const timespec& start,
                const std::string& digest) {
    // The strict comparison of whole seconds leaves more than a second: a time of 100.9 needs a
    // start of 102 or later, while 101.95 is too early. A time in the future fails as well.
    const auto settled = [&](const timespec& t) {
      return t.tv_sec + std::chrono::seconds(SETTLED).count() < start.tv_sec;
    };
    // The modification time can be set by programs, so the status-change time must be settled too.
    // A digest not kept here is still shown; it is merely worked out again next time.
    if (!writable_ || !(FileKey::of(before) == FileKey::of(after)) || !settled(before.st_mtim) ||
        !settled(before.st_ctim))
      return;
    kept_.push_back({FileKey::of(before), digest});
    changed_ = true;
  }

  // Writes the digests of this run's files, if they differ from what was read: to a new file
  // renamed over the old one, so that a reader never sees half of it.
  void save() const {
    // With nothing new, equal sizes mean that each loaded entry was used again, so the file is
    // right as it is. Fewer kept than loaded means that a file has gone or changed, and the rest
    // is written anew.
    if (!writable_ || (!changed_ && kept_.size() == loaded_.size())) return;
    std::string text;
    for (const auto& e : kept_) {
      const auto& k = e.key;
      text += fmt::format("{} {} {} {} {} {} {} {}\n", k.dev, k.ino, k.size, k.mtime_s, k.mtime_ns,
                          k.ctime_s, k.ctime_ns, e.digest);
    }
    // The temporary file lies beside the real one because rename replaces atomically only within
    // one file system; the PID keeps two clients running at once apart.
    const std::string tmp = fmt::format("{}.{}", DIGEST_CACHE, ::getpid());
    // O_EXCL makes the open fail on a name that already exists, so no existing file is written
    // into; in that case the save is given up and the other file left alone.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return;
    // The umask may have taken bits away from the mode given to open, and load() accepts exactly
    // 0600, so the mode is set explicitly.
    const bool written = write_all(fd.get(), text).ok() && ::fchmod(fd.get(), 0600) == 0;
    fd.reset();
    if (!written || ::rename(tmp.c_str(), DIGEST_CACHE) != 0) ::unlink(tmp.c_str());
  }

 private:
  struct Entry {
    FileKey key;
    std::string digest;
  };

  // "DEV INO SIZE MTIME_S MTIME_NS CTIME_S CTIME_NS HEX"; nullopt for anything else.
  static std::optional<Entry> parse(std::string_view line) {
    std::uint64_t v[7];
    const char* p = line.data();
    const char* end = line.data() + line.size();
    for (auto& n : v) {
      auto [next, ec] = std::from_chars(p, end, n);
      // from_chars takes no sign and no leading space and reports overflow, so each number must be
      // plain digits that fit 64 bits. The test against end comes before *next, which would
      // otherwise be read past the line.
      if (ec != std::errc() || next == end || *next != ' ') return std::nullopt;
      p = next + 1;
    }
    const std::string_view hex(p, static_cast<std::size_t>(end - p));
    // What follows the seventh space must be exactly 64 lowercase hex digits, so trailing text
    // spoils the line.
    if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string_view::npos)
      return std::nullopt;
    return Entry{{v[0], v[1], v[2], v[3], v[4], v[5], v[6]}, std::string(hex)};
  }

  // As read from the file, and not altered after load().
  std::vector<Entry> loaded_;
  // Entries found or newly remembered in this run: the next content of the file.
  std::vector<Entry> kept_;
  // True only for root; otherwise remember() and save() do nothing.
  bool writable_ = false;
  // Tells a new digest apart from a mere reuse, which equal sizes alone would not show when one
  // file was replaced.
  bool changed_ = false;
};

// Fills in as much as can be learned and reports trouble in problem rather than failing, so one
// odd file does not spoil the status. Everything is taken from a single descriptor, so size, times
// and digest describe the same file.
FileInfo file_info(const fs::path& dir, const std::string& name, DigestCache& cache) {
  FileInfo info;
  info.name = name;
  const auto path = dir / name;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return info;
    info.present = true;
    // With O_NOFOLLOW a link as the last component gives ELOOP, whose usual text speaks of too
    // many links; the plain wording says what is there.
    info.problem = errno == ELOOP ? "a symbolic link" : os_error_text(errno);
    return info;
  }
  info.present = true;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    info.problem = os_error_text(errno);
    return info;
  }
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mode = st.st_mode & 07777;
  info.mtime = st.st_mtim.tv_sec;
  // Directories, FIFOs and devices stop here, before hashing: reading from them could fail, block
  // or not end.
  if (!S_ISREG(st.st_mode)) {
    info.problem = "not a regular file";
    return info;
  }
  if (auto kept = cache.find(st)) {
    info.sha256 = std::move(*kept);
    return info;
  }
  // Read before hashing starts, and from the wall clock because file times are on that clock.
  // remember() compares it with the times seen before the hash.
  timespec start{};
  ::clock_gettime(CLOCK_REALTIME, &start);
  if (auto digest = sha256_fd(fd.get(), HashBackend::Any)) {
    info.sha256 = *digest;
    struct stat after {};
    if (::fstat(fd.get(), &after) == 0) cache.remember(st, after, start, info.sha256);
  } else {
    info.problem = digest.error().message();
  }
  return info;
}

// The units are powers of 1024: 1023 gives "1023B", 1536 gives "1.5K" and 5242880 gives "5.0M".
std::string size_text(std::uint64_t size) {
  if (size < 1024) return fmt::format("{}B", size);
  if (size < 1024 * 1024) return fmt::format("{:.1f}K", static_cast<double>(size) / 1024);
  return fmt::format("{:.1f}M", static_cast<double>(size) / (1024.0 * 1024.0));
}

std::string utc_text(std::int64_t seconds) {
  const auto ts = log::format_timestamp(system_clock::time_point(std::chrono::seconds(seconds)));
  // The first 19 characters are the date and time to the second, as in "2026-12-16T10:00:00"; the
  // fraction goes and the Z is put back.
  return ts.substr(0, 19) + "Z";  // to the second
}

// Gathers everything first and prints afterwards, as JSON or as text, so both show the same
// findings. Each source may fail without stopping the others: with the Core down, the state file,
// /proc, the executables and the log are still shown.
int cmd_status(bool json) {
  // The Core.
  std::optional<pid_t> core_pid;
  bool answers = false;
  std::optional<std::string> version;
  std::string core_error;
  if (auto c = connect_core()) {
    // Noted before the exchange, so a Core that accepts but does not answer is still shown with
    // its PID.
    if (c->peer > 0) core_pid = c->peer;
    IpcMessage request;
    request.type = "STATUS";
    auto raw = round_trip(*c, encode_message(request));
    auto reply = raw ? decode_message(*raw) : Result<IpcMessage>(raw.error());
    // Only a STATUS reply counts as an answer; a readable reply of another type leaves the Core
    // unreachable and is quoted in the error.
    if (reply && reply->type == "STATUS") {
      answers = true;
      version = reply->version;
    } else {
      core_error = reply ? "unexpected reply: " + *raw : reply.error().message();
    }
  } else {
    core_error = c.error().message();
  }

  // The Command, by the state file and /proc.
  const auto store = StateStore::load(STATE_PATH);
  // A reference into store, which has to stay alive to the end of the function.
  const auto& st = store.state();
  std::optional<ProcessInfo> proc;
  // PID 0 in the state file means that no Command is recorded, so /proc is not asked.
  if (st.command_pid != 0) proc = process_info(static_cast<pid_t>(st.command_pid));
  // The kernel names a process after its executable, cut to 15 bytes: a PID left in the state
  // file by a Core that was killed may since belong to another program.
  constexpr std::string_view COMMAND_COMM = std::string_view("tessarine-command").substr(0, 15);
  // The cut name is "tessarine-comma". A process with any other name counts as a reused PID, and
  // its state and uptime are not shown as the Command's.
  const bool is_command = proc && proc->comm == COMMAND_COMM;
  // A zombie still has its /proc entry and its name although it has ended, so the state must be
  // checked as well.
  const bool command_running = is_command && proc->state != 'Z' && proc->state != 'X';

  const auto dir = install_dir();
  std::vector<FileInfo> files;
  auto digests = DigestCache::load();
  // These three are listed even when missing, as "absent"; the .new file is shown only while it
  // exists.
  for (const char* name : {"tessarine-core", "tessarine-command", "tessarine-command.old"})
    files.push_back(file_info(dir, name, digests));
  if (path_exists(dir / "tessarine-command.new"))
    files.push_back(file_info(dir, "tessarine-command.new", digests));
  // Has to follow the last file_info call: an earlier save would write out a kept_ that lacks the
  // remaining files.
  digests.save();

  log::TailQuery query;
  query.count = 10;
  auto lines = log::last_lines(LOG_DIR, query);

  // An unreachable Core takes precedence, even if the Command is found running: the status is then
  // 1, not 0.
  const int status = !answers ? 1 : command_running ? 0 : 3;
  const char* verdict = status == 0   ? "running"
                        : status == 3 ? "Command not running"
                                      : "Core unreachable";

  if (json) {
    nlohmann::ordered_json j;
    j["status"] = verdict;
    j["exit_status"] = status;
    // ordered_json keeps its members in a vector, so adding a key to j may move the others. Each
    // reference such as core or command must be finished with before the next new key of j is
    // touched.
    auto& core = j["core"];
    core["pid"] = core_pid ? nlohmann::ordered_json(*core_pid) : nullptr;
    core["answers"] = answers;
    core["socket"] = SOCKET_PATH;
    if (!answers) core["error"] = core_error;
    auto& command = j["command"];
    command["pid"] = st.command_pid != 0 ? nlohmann::ordered_json(st.command_pid) : nullptr;
    command["running"] = command_running;
    if (is_command) {
      command["state"] = std::string(1, proc->state);
      command["state_name"] = state_name(proc->state);
      command["process_name"] = proc->comm;
      command["uptime_seconds"] = proc->uptime_s;
    }
    // This version comes from the Core's reply and is null without one; the one under "state" is
    // what the state file holds, so the two may differ.
    command["version"] = version ? nlohmann::ordered_json(*version) : nullptr;
    auto& state = j["state"];
    state["path"] = STATE_PATH.native();
    state["epoch"] = st.epoch;
    state["command_pid"] = st.command_pid;
    state["last_spawn_ts"] = st.last_spawn_ts;
    state["crash_count"] = st.crash_count;
    state["distress"] = st.distress;
    state["command_version"] = st.command_version;
    j["install_dir"] = dir.native();
    auto& jfiles = j["files"] = nlohmann::ordered_json::array();
    for (const auto& f : files) {
      nlohmann::ordered_json o;
      o["name"] = f.name;
      o["present"] = f.present;
      // Size, mode, time and digest are left out when there was a problem, so a consumer does not
      // mistake default zeros for facts.
      if (f.present && f.problem.empty()) {
        o["size"] = f.size;
        o["mode"] = fmt::format("{:04o}", f.mode);
        o["mtime"] = utc_text(f.mtime);
        o["sha256"] = f.sha256;
      }
      if (!f.problem.empty()) o["problem"] = f.problem;
      jfiles.push_back(std::move(o));
    }
    auto& jlog = j["log"] = nlohmann::ordered_json::array();
    if (lines) {
      for (const auto& raw : *lines) {
        // The false turns off exceptions: a line that is not JSON comes back as discarded and is
        // put in as a plain string, while a good one is nested as an object.
        auto parsed = nlohmann::ordered_json::parse(raw, nullptr, false);
        jlog.push_back(parsed.is_discarded() ? nlohmann::ordered_json(raw) : parsed);
      }
    } else {
      j["log_error"] = lines.error().chain();
    }
    // File names, error texts and log lines may contain bytes that are not UTF-8, on which dump
    // would throw by default; replace substitutes them instead.
    to_stdout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return status;
  }

  std::string out = fmt::format("tessarine-core: {}\n", verdict);
  if (answers) {
    out += fmt::format("  Core:        PID {}, answers on {}\n",
                       core_pid ? std::to_string(*core_pid) : "?", SOCKET_PATH);
  } else {
    out += fmt::format("  Core:        {}not answering on {}: {}\n",
                       core_pid ? fmt::format("PID {}, ", *core_pid) : "", SOCKET_PATH, core_error);
  }
  // The order of these cases matters: proc may be dereferenced only after the second has ruled out
  // its absence, and the last is reached only for a process with the Command's name, which may
  // still be a zombie.
  if (st.command_pid == 0) {
    out += "  Command:     not running\n";
  } else if (!proc) {
    out += fmt::format("  Command:     not running (PID {} is gone)\n", st.command_pid);
  } else if (!is_command) {
    out +=
        fmt::format("  Command:     not running (PID {} is now {})\n", st.command_pid, proc->comm);
  } else {
    out += fmt::format("  Command:     PID {} ({}, {} {}), up {}\n", st.command_pid,
                       command_running ? "running" : "not running", proc->state,
                       state_name(proc->state), duration_text(proc->uptime_s));
  }
  // An empty version from a Core that answered differs from having had no answer, hence the two
  // placeholders.
  out += fmt::format("  Version:     {}\n", version && !version->empty() ? *version
                                            : answers                    ? "(none reported)"
                                                                         : "(unknown)");
  out += fmt::format("  Epoch:       {}\n", st.epoch);
  out += fmt::format("  Last start:  {}\n", ago(st.last_spawn_ts));
  out += fmt::format("  Crashes:     {}\n", st.crash_count);
  out += fmt::format("  Distress:    {}\n", st.distress ? "YES" : "no");
  out += fmt::format("  Files in {}:\n", dir.native());
  for (const auto& f : files) {
    if (!f.present) {
      out += fmt::format("    {:<22} absent\n", f.name);
    } else if (!f.problem.empty()) {
      out += fmt::format("    {:<22} {}\n", f.name, f.problem);
    } else {
      // Twelve digits of the digest are enough to compare by eye; --json gives it in full.
      out += fmt::format("    {:<22} {:04o}  {:>6}  {}  sha256 {}\n", f.name, f.mode,
                         size_text(f.size), utc_text(f.mtime), f.sha256.substr(0, 12));
    }
  }
  out += fmt::format("\nLast log lines ({}):\n", LOG_DIR.native());
  if (!lines) {
    out += fmt::format("  cannot read the log: {}\n", lines.error().chain());
  } else {
    const bool color = use_color();
    for (const auto& raw : *lines)
      out += render_line(raw, color);
  }
  to_stdout << out;
  return status;
}

// ---- Arguments
// -----------------------------------------------------------------------------------

std::optional<long long> whole_number(const std::string& text) {
  // The limit of 12 digits keeps stoll from throwing for a value out of range. Signs, spaces and
  // an empty text are refused, so "-5" and "+5" give nullopt.
  if (text.empty() || text.size() > 12) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoll(text);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool json = false;
  // Removed before anything is parsed, so --json may stand before or after the command and the
  // argument counts below need not allow for it.
  std::erase_if(args, [&](const std::string& a) { return a == "--json" ? (json = true) : false; });
  if (args.empty()) return usage_error("no command given");

  const std::string command = args[0];
  if (command == "ping") {
    IpcMessage request;
    request.type = "PING";
    // Exactly three words or exactly one are accepted; "ping --version" without a value ends in
    // the usage error.
    if (args.size() == 3 && args[1] == "--version") {
      request.version = args[2];
    } else if (args.size() != 1) {
      return usage_error("ping takes only --version V");
    }
    auto answer = ask(request);
    if (auto* status = std::get_if<int>(&answer)) return *status;
    const auto& a = std::get<Answer>(answer);
    return report(a.reply, a.raw, json);
  }
  if (command == "clear-distress") {
    if (args.size() != 1) return usage_error(command + " takes no arguments");
    IpcMessage request;
    request.type = "CLEAR_DISTRESS";
    auto answer = ask(request);
    if (auto* status = std::get_if<int>(&answer)) return *status;
    const auto& a = std::get<Answer>(answer);
    return report(a.reply, a.raw, json);
  }
  if (command == "status") {
    if (args.size() != 1) return usage_error(command + " takes no arguments");
    return cmd_status(json);
  }
  if (command == "logs") {
    LogsOptions options;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const auto& a = args[i];
      // An option that lacks its value matches no branch and falls through to the usage error, so
      // args[++i] stays within bounds.
      const bool has_value = i + 1 < args.size();
      if (a == "-f" || a == "--follow") {
        options.follow = true;
      } else if ((a == "-n" || a == "--lines") && has_value) {
        auto n = whole_number(args[++i]);
        if (!n) return usage_error("-n takes a whole number: " + args[i]);
        options.count = static_cast<std::size_t>(*n);
      } else if (a == "--level" && has_value) {
        options.level = log::parse_level(args[++i]);
        if (!options.level) return usage_error("unknown level: " + args[i]);
      } else if (a == "--since" && has_value) {
        // The current time is passed in because a relative form such as 10m is counted back from
        // it.
        auto since = log::parse_since(args[++i], system_clock::now());
        if (!since) return usage_error(since.error().message());
        options.since = *since;
      } else {
        return usage_error("logs takes [-n N] [-f] [--level LEVEL] [--since TIME], not " + a);
      }
    }
    return cmd_logs(options, json);
  }
  if (command == "apply-update" || command == "core-update") {
    UpdateOptions options;
    options.kind = command == "apply-update" ? UpdateKind::Command : UpdateKind::Core;
    if (args.size() < 2) return usage_error(command + " needs a PATH");
    // The path must come straight after the command; options are looked for only from the next
    // word on.
    options.given = args[1];
    for (std::size_t i = 2; i < args.size(); ++i) {
      const auto& a = args[i];
      const bool has_value = i + 1 < args.size();
      if (a == "--wait") {
        options.wait = true;
      } else if (a == "--wait=grace" && options.kind == UpdateKind::Command) {
        options.wait = options.grace = true;
      } else if (a == "--timeout" && has_value) {
        auto n = whole_number(args[++i]);
        if (!n || *n == 0) return usage_error("--timeout takes a number of seconds: " + args[i]);
        options.timeout = std::chrono::seconds(*n);
      } else if (a == "--sha256" && has_value && options.kind == UpdateKind::Core &&
                 !options.verify && !options.sha256) {
        options.sha256 = args[++i];
      } else if (a == "--verify" && options.kind == UpdateKind::Core && !options.sha256) {
        options.verify = true;
      } else {
        return usage_error(options.kind == UpdateKind::Command
                               ? "apply-update takes PATH [--wait[=grace]] [--timeout SECONDS]"
                               : "core-update takes PATH [--sha256 HEX | --verify] [--wait] "
                                 "[--timeout SECONDS]");
      }
    }
    // Checked after the loop because the options may come in any order: "--timeout 30 --wait" is
    // as good as the reverse.
    if (options.timeout && !options.wait) return usage_error("--timeout goes with --wait");
    return cmd_update(options, json);
  }
  return usage_error("unknown command: " + command);
}
