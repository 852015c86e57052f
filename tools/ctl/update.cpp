#include "update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "cli.hpp"
#include "common/quoted_path.hpp"
#include "common/sha256.hpp"
#include "ipc/message.hpp"
#include "ipc/socket_path.hpp"
#include "logs.hpp"
#include "process.hpp"
#include "running_core.hpp"
#include "socket.hpp"
#include "state/state_store.hpp"
#include "supervisor/timings.hpp"
#include "swap/core_mark.hpp"
#include "swap/executables.hpp"

namespace tessarine::ctl {

namespace fs = std::filesystem;

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// An exit this long after the Command's start is no crash: the Core's healthy uptime.
const milliseconds CRASH_WINDOW = SupervisorTimings{}.healthy_uptime;
// The Core takes its start stamp a moment after the process began; a second covers that moment
// with room to spare, so a Command seen alive past window and margin can no longer crash.
constexpr milliseconds WINDOW_MARGIN = 1s;

double seconds_of(std::chrono::duration<double> d) {
  return d.count();
}

long long whole_seconds(std::chrono::duration<double> d) {
  return static_cast<long long>(d.count());
}

// One line on a terminal's standard error that says what the client waits for, rewritten in
// place and cleared before the outcome; nothing at all off a terminal.
class ProgressLine {
 public:
  ProgressLine() : on_(::isatty(STDERR_FILENO) == 1) {}
  ~ProgressLine() { clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void show(const std::string& text) {
    if (!on_ || text == shown_) return;
    to_stderr << "\r\033[K" << escaped_text(text);
    std::fflush(stderr);
    shown_ = text;
  }
  void clear() {
    if (!on_ || shown_.empty()) return;
    to_stderr << "\r\033[K";
    std::fflush(stderr);
    shown_.clear();
  }

 private:
  bool on_;
  std::string shown_;
};

// The new Command as seen from here, once the log names its PID: held by a pidfd if /proc shows
// it is the Core's child of the Command's name. Its age is counted twice: on the boot clock,
// which no one sets, and on the wall clock, by which the Core stamps the start and tells a crash
// (a clock set back lengthens the window for the Core, so it does here too).
class CommandProbe {
 public:
  explicit CommandProbe(pid_t core) : core_(core) {}

  // True once `pid` has been seen alive after it ran through its crash window.
  bool ran_through_window(pid_t pid) {
    if (pid != looked_at_) hold(pid);
    if (!held_) return false;
    boot_age_ = held_->age_seconds();
    wall_age_ = seconds_of(system_clock::now() - wall_start_);
    // Alive after its age was taken: it was alive at that age.
    if (!held_->alive()) {
      exited_ = true;
      return false;
    }
    return std::min(boot_age_, wall_age_) >= seconds_of(CRASH_WINDOW + WINDOW_MARGIN);
  }

  // How far the Command is in its window, for the progress line.
  std::string progress() const {
    if (!held_ || exited_) return "";
    const double left = seconds_of(CRASH_WINDOW + WINDOW_MARGIN) - std::min(boot_age_, wall_age_);
    return fmt::format(
        ", {} s to go",
        std::max(0LL, whole_seconds(std::chrono::duration<double>(std::ceil(left)))));
  }

  // What was seen of the Command, for a timeout's reason.
  std::string seen(pid_t pid) const {
    if (!not_held_.empty()) {
      return fmt::format(
          "the new Command (PID {}) cannot be looked at here ({}), and the Core's "
          "log shows no outcome",
          pid, not_held_);
    }
    if (exited_) {
      return fmt::format("the new Command (PID {}) has exited, but the Core's log shows no verdict",
                         pid);
    }
    std::string text =
        fmt::format("the new Command (PID {}) is still in its {} s crash window ({} s run)", pid,
                    duration_cast<std::chrono::seconds>(CRASH_WINDOW).count(),
                    whole_seconds(std::chrono::duration<double>(std::min(boot_age_, wall_age_))));
    if (boot_age_ - wall_age_ >= 1.0) {
      text += fmt::format(
          "; the wall clock was set back {} s meanwhile, and the Core measures "
          "the window by it",
          whole_seconds(std::chrono::duration<double>(boot_age_ - wall_age_)));
    }
    return text;
  }

 private:
  void hold(pid_t pid) {
    looked_at_ = pid;
    held_.reset();
    not_held_.clear();
    exited_ = false;
    auto held = HeldProcess::open(pid);
    if (!held) {
      not_held_ = held.error().message();
    } else if (core_ <= 0) {
      not_held_ = "the Core's PID is not known";
    } else if (held->stat().ppid != core_ || held->stat().comm != COMMAND_COMM) {
      not_held_ = fmt::format("PID {} is {} with parent {}, not the Command of the Core (PID {})",
                              pid, quoted_bytes(held->stat().comm), held->stat().ppid, core_);
    } else {
      wall_start_ = system_clock::now() - duration_cast<system_clock::duration>(
                                              std::chrono::duration<double>(held->age_seconds()));
      held_.emplace(std::move(*held));
    }
  }

  pid_t core_;
  pid_t looked_at_ = 0;
  std::optional<HeldProcess> held_;
  std::string not_held_;  // why the PID named in the log could not be held
  system_clock::time_point wall_start_;
  double boot_age_ = 0;
  double wall_age_ = 0;
  bool exited_ = false;
};

// The Core that answers on the socket after a Core update, by the credentials of a fresh
// connection: the one that took the request, one that runs the sent file, or another one.
class CoreProbe {
 public:
  CoreProbe(pid_t old_core, FileIdentity sent) : old_core_(old_core), sent_(sent) {}

  // The outcome once the Core that answers settles it.
  std::optional<Outcome> look() {
    auto c = connect_core();
    if (!c || c->peer <= 0) {
      // Between two Cores the socket is missing or refuses: nothing to say yet.
      answering_ = 0;
      return std::nullopt;
    }
    const pid_t pid = c->peer;
    c->fd.reset();
    // stat follows the link to the image the process runs, whatever its name is now.
    struct stat st {};
    if (::stat(fmt::format("/proc/{}/exe", pid).c_str(), &st) != 0) {
      answering_ = 0;
      return std::nullopt;
    }
    answering_ = pid;
    new_core_ = identity_of(st) == sent_;
    if (new_core_) {
      commanding_ = find_command_of(pid).has_value();
      // Until the new Core has supervised for a while, its update's mark stands and a few
      // failed starts would still roll it back: not installed yet.
      if (commanding_ && !on_trial()) return Outcome{OutcomeKind::Installed, pid, {}};
      return std::nullopt;
    }
    if (pid == old_core_ || old_core_ <= 0) return std::nullopt;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    return Outcome{OutcomeKind::Failed, pid,
                   fmt::format("the Core restarted from another executable (PID {} runs {})", pid,
                               ec ? "an executable that cannot be named" : quoted_path(exe))};
  }

  // What the client waits for, given where the Core's log stands.
  std::string waiting_for(const UpdateWatch& watch) const {
    if (answering_ == 0) return fmt::format("a Core to answer on {}", SOCKET_PATH);
    if (new_core_ && commanding_) {
      return fmt::format("the new Core (PID {}) to confirm the update", answering_);
    }
    if (new_core_) return fmt::format("the new Core (PID {}) to start its Command", answering_);
    return watch.waiting_for();
  }

  // What was seen, for a timeout's reason.
  std::string seen(const UpdateWatch& watch) const {
    if (answering_ == 0) {
      return fmt::format("{}no Core answers on {}",
                         watch.stage() == UpdateWatch::Stage::Swapped
                             ? "the Core exited for its update, but "
                             : "",
                         SOCKET_PATH);
    }
    if (new_core_ && commanding_) {
      return fmt::format(
          "the Core (PID {}) runs the new executable and its Command, but has not confirmed the "
          "update",
          answering_);
    }
    if (new_core_) {
      return fmt::format(
          "the Core (PID {}) runs the new executable but has not started its "
          "Command",
          answering_);
    }
    if (watch.stage() == UpdateWatch::Stage::Unanchored)
      return "the Core's log does not show the request";
    return fmt::format(
        "the Core that took the request (PID {}) still runs the previous "
        "executable",
        answering_);
  }

 private:
  // The update's mark still names the sent file as the Core on trial.
  bool on_trial() const {
    auto mark = read_mark(STATE_PATH.parent_path() / CORE_MARK_NAME);
    // A mark that cannot be read is the Core's to deal with; it holds nothing back here.
    return mark && *mark && (*mark)->stage == CoreMark::Stage::Trial && (*mark)->new_core == sent_;
  }

  pid_t old_core_;
  FileIdentity sent_;
  pid_t answering_ = -1;  // the Core that answered last; 0: none
  bool new_core_ = false;
  bool commanding_ = false;  // the new Core has started its Command
};

// Why the wait for a Command update ended without an outcome.
std::string command_timeout(const UpdateWatch& watch, const CommandProbe& command) {
  using Stage = UpdateWatch::Stage;
  const auto pid = watch.pid().value_or(0);
  switch (watch.stage()) {
    case Stage::Unanchored:
      return "the Core's log does not show the request";
    case Stage::Starting:
      return watch.spawn_failure().empty()
                 ? "the new Command has not started"
                 : "the new Command has not started (the Core's last words: " +
                       watch.spawn_failure() + ")";
    case Stage::CrashWindow:
      return command.seen(pid);
    case Stage::Crashed:
    case Stage::RollingBack:
      return fmt::format("the new Command (PID {}) crashed, but the Core's log shows no verdict",
                         pid);
    case Stage::Requested:
    case Stage::Grace:
    case Stage::Swapped:
    case Stage::Done:
      break;
  }
  return "the Core took the request, but its log shows no outcome";
}

}  // namespace

std::optional<std::string> shell_word(std::string_view text) {
  // Shown otherwise than it is (escaped_text), it could not be pasted back as itself.
  if (escaped_text(text) != text) return std::nullopt;
  if (text.find('\\') != std::string_view::npos) return std::nullopt;
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+,:@%").find(c) != std::string_view::npos;
  };
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  std::string word = "'";
  for (const char c : text)
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

std::optional<std::string> staging_hint(const std::string& given,
                                        const std::filesystem::path& dir) {
  // A name that starts with "-" would be taken by install for an option.
  const auto file = shell_word(given.starts_with('-') ? "./" + given : given);
  const auto into = shell_word(dir.native() + "/");
  if (!file || !into) return std::nullopt;
  return fmt::format("stage a copy as root: install -o root -m 0755 {} {}", *file, *into);
}

Result<std::optional<std::string>> environment_path(pid_t pid) {
  UniqueFd fd(::open(fmt::format("/proc/{}/environ", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return os_error(errno);
  // The kernel bounds what an exec may pass; this is well above a Core's.
  auto text = read_bounded(fd.get(), 4 << 20);
  if (!text) return text.error();
  // The first PATH counts, as for getenv.
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = std::min(rest.find('\0'), rest.size());
    const auto entry = rest.substr(0, end);
    if (entry.starts_with("PATH=")) return std::optional<std::string>(std::string(entry.substr(5)));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return std::optional<std::string>();
}

std::variant<CheckedFile, FileProblem> checked_file(const std::string& given,
                                                    UpdateFor for_update) {
  std::error_code ec;
  auto abs = fs::absolute(given, ec);
  if (ec) {
    return FileProblem{fmt::format("{}: {}", escaped_text(given), os_error_text(ec.value())),
                       false};
  }
  const auto path = abs.lexically_normal().native();
  // The Core judges the file against its own directory, wherever this client lies, and an
  // interpreter's `env NAME` in the PATH it gives the Command: its own, which it never changes.
  // Without a Core that answers, the client's own.
  const auto core = find_running_core();
  const auto dir = install_dir_to_use(core).path;
  auto core_path = own_search_path();
  if (core) {
    if (auto found = environment_path(core->pid)) core_path = *found;
  }
  auto source = open_update_source(path, dir, for_update, core_path);
  if (const auto* refusal = source.refusal()) {
    // Two lines: each part from elsewhere is escaped on its own. The advice only where a copy
    // staged by root passes (copy_would_pass: a link, the owner, the mode, a second name, a
    // writer, no leases), not where the file itself is wrong: one that is no program, not a
    // regular file, one of the Core's own, a script whose interpreter does not pass (the copy has
    // the same line), a path with a NUL. A copy, not the file in place: chown and chmod leave a
    // writer's descriptor working.
    auto message = fmt::format("{}: {}", quoted_bytes(path), escaped_text(refusal->reason));
    if (refusal->copy_would_pass) {
      if (auto hint = staging_hint(given, dir)) message += "\n" + *hint;
    }
    return FileProblem{std::move(message), true};
  }
  if (const auto* error = source.error()) {
    return FileProblem{fmt::format("{}: {}", escaped_text(path), escaped_text(error->message())),
                       false};
  }
  // The Core takes a lease of its own when the request comes; this one would only hold up a
  // writer's open for the whole wait.
  release_lease(*source);
  return CheckedFile{path, std::move(*source)};
}

Result<UpdateOptions> parse_update(UpdateKind kind, const std::vector<std::string>& args) {
  const char* command = kind == UpdateKind::Command ? "apply-update" : "core-update";
  UpdateOptions options;
  options.kind = kind;
  if (args.empty()) return Error(fmt::format("{} needs a PATH", command));
  options.given = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--wait") {
      options.wait = true;
    } else if (a == "--wait=grace" && options.kind == UpdateKind::Command) {
      options.wait = options.grace = true;
    } else if (a == "--timeout" && has_value) {
      auto n = whole_number(args[++i]);
      if (!n || *n == 0) return Error("--timeout takes a number of seconds: " + args[i]);
      options.timeout = std::chrono::seconds(*n);
    } else if (a == "--sha256" && has_value && options.kind == UpdateKind::Core &&
               !options.verify && !options.sha256) {
      options.sha256 = args[++i];
    } else if (a == "--verify" && options.kind == UpdateKind::Core && !options.sha256) {
      options.verify = true;
    } else {
      return Error(options.kind == UpdateKind::Command
                       ? "apply-update takes PATH [--wait[=grace]] [--timeout SECONDS]"
                       : "core-update takes PATH [--sha256 HEX | --verify] [--wait] "
                         "[--timeout SECONDS]");
    }
  }
  if (options.timeout && !options.wait) return Error("--timeout goes with --wait");
  return options;
}

int print_outcome(const Outcome& outcome, const UpdateOptions& options, const std::string& path,
                  bool json) {
  if (outcome.kind == OutcomeKind::Unjudged) {
    if (json) to_stdout << outcome_json(outcome, options.kind, path) << "\n";
    to_stderr << "tessarine-ctl: " << escaped_text(describe(outcome, options.kind)) << "\n";
    return outcome_exit_status(outcome.kind);
  }
  if (json) {
    to_stdout << outcome_json(outcome, options.kind, path) << "\n";
  } else {
    // The reason may hold the Core's words and paths from its log.
    to_stdout << escaped_text(describe(outcome, options.kind)) << "\n";
  }
  return outcome_exit_status(outcome.kind);
}

Outcome wait_for_outcome(const UpdateOptions& options, const CheckedFile& file,
                         const Asked& asked) {
  const auto timeout = options.timeout.value_or(options.grace ? 90s : 60s);
  const auto deadline = asked.at + timeout;
  UpdateWatch watch(options.kind, file.path, options.grace);
  log::Follower follower(LOG_DIR, asked.log_start, log::Trust::RootOnly);
  CommandProbe command(asked.core);
  CoreProbe core(asked.core, file.source.identity);
  ProgressLine progress;
  std::optional<Error> log_error;
  const auto settled = [&](Outcome outcome) {
    outcome.waited = duration_cast<milliseconds>(steady_clock::now() - asked.at);
    progress.clear();
    return outcome;
  };
  for (;;) {
    auto lines = follower.poll();
    if (lines) {
      log_error.reset();
      for (const auto& raw : *lines) {
        // A line the Core's writer cut short (a crash mid-write) does not parse: it is skipped.
        auto line = log::parse_json_line(raw);
        if (!line) continue;
        if (auto outcome = watch.feed(*line)) return settled(*outcome);
      }
    } else {
      if (follower.refused()) return settled(unjudged(*follower.refused(), true));
      log_error = lines.error();
    }
    std::string waiting;
    if (options.kind == UpdateKind::Command) {
      // A Command that runs through its window leaves no line: the process itself tells.
      if (watch.stage() == UpdateWatch::Stage::CrashWindow && watch.pid() &&
          command.ran_through_window(*watch.pid()))
        return settled(*watch.ran_through_window());
      waiting = watch.waiting_for();
      if (watch.stage() == UpdateWatch::Stage::CrashWindow) waiting += command.progress();
    } else {
      if (auto outcome = core.look()) return settled(*outcome);
      waiting = core.waiting_for(watch);
    }
    const auto now = steady_clock::now();
    if (now >= deadline) break;
    progress.show(fmt::format("tessarine-ctl: waiting for {} ({} s left)", waiting,
                              duration_cast<std::chrono::seconds>(deadline - now).count() + 1));
    std::this_thread::sleep_for(POLL_INTERVAL);
  }

  std::string reason =
      options.kind == UpdateKind::Core ? core.seen(watch) : command_timeout(watch, command);
  reason += fmt::format(" after {} s", timeout.count());
  const bool pid_told = watch.stage() == UpdateWatch::Stage::CrashWindow ||
                        watch.stage() == UpdateWatch::Stage::Crashed ||
                        watch.stage() == UpdateWatch::Stage::RollingBack;
  if (watch.pid() && !pid_told) reason += fmt::format(" (the new Command is PID {})", *watch.pid());
  if (log_error) reason += fmt::format("; {}: {}", LOG_DIR.native(), log_error->chain());
  return settled(Outcome{OutcomeKind::TimedOut, watch.pid(), reason});
}

int run_update(const UpdateOptions& options, bool json) {
  auto checked = checked_file(
      options.given, options.kind == UpdateKind::Command ? UpdateFor::Command : UpdateFor::Core);
  if (auto* problem = std::get_if<FileProblem>(&checked)) {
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
    auto digest = sha256_fd(file.source.fd.get(), HashBackend::Any);
    if (!digest) {
      to_stderr << "tessarine-ctl: " << escaped_text(digest.error().message()) << "\n";
      return 1;
    }
    request.expected_hash = *digest;
  }

  // Where the log stands before the request: its outcome is written after this point.
  Asked asked;
  if (options.wait) {
    log::Follower log(LOG_DIR, {}, log::Trust::RootOnly);
    if (auto end = log.skip_to_end(); !end) {
      if (log.refused())
        return print_outcome(unjudged(*log.refused(), false), options, file.path, json);
      log_directory_message(end.error());
      to_stderr << "tessarine-ctl: nothing was sent: --wait needs the log\n";
      return 1;
    }
    asked.log_start = log.position();
  }
  asked.at = steady_clock::now();
  auto answer = ask(request);
  if (auto* status = std::get_if<int>(&answer)) return *status;
  auto& [reply, raw, peer] = std::get<Answer>(answer);
  const int status = report(reply, raw, json, options.wait);
  if (!options.wait || reply.type != "OK") return status;
  asked.core = peer;
  return print_outcome(wait_for_outcome(options, file, asked), options, file.path, json);
}

}  // namespace tessarine::ctl
