#include "update.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "cli.hpp"
#include "common/quoted_path.hpp"
#include "common/sha256.hpp"
#include "ipc/message.hpp"
#include "logs.hpp"
#include "running_core.hpp"
#include "socket.hpp"
#include "swap/executables.hpp"

namespace tessarine::ctl {

namespace fs = std::filesystem;

std::variant<CheckedFile, FileProblem> checked_file(const std::string& given) {
  std::error_code ec;
  auto abs = fs::absolute(given, ec);
  if (ec) return FileProblem{fmt::format("{}: {}", given, os_error_text(ec.value())), false};
  const auto path = abs.lexically_normal().native();
  // The Core judges the file against its own directory, wherever this client lies.
  const auto dir = install_dir_to_use(find_running_core()).path;
  auto source = open_update_source(path, dir);
  if (const auto* refusal = source.refusal()) {
    return FileProblem{fmt::format("{}: {}\nstage it as root: install -o root -m 0755 {} {}/",
                                   quoted_bytes(path), refusal->reason, given, dir.native()),
                       true};
  }
  if (const auto* error = source.error()) {
    return FileProblem{fmt::format("{}: {}", path, error->message()), false};
  }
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
  if (json) {
    to_stdout << outcome_json(outcome, options.kind, path) << "\n";
  } else {
    to_stdout << describe(outcome, options.kind) << "\n";
  }
  return outcome_exit_status(outcome.kind);
}

Outcome wait_for_outcome(const UpdateOptions& options, const CheckedFile& file,
                         const log::LogPosition& start) {
  const auto timeout = options.timeout.value_or(options.grace ? 90s : 60s);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  UpdateWatch watch(options.kind, file.path, options.grace);
  log::Follower follower(LOG_DIR, start);
  const auto core_exe = install_dir() / "tessarine-core";
  std::optional<Error> last_error;
  for (;;) {
    auto lines = follower.poll();
    if (lines) {
      last_error.reset();
      for (const auto& raw : *lines) {
        auto line = log::parse_json_line(raw);
        if (!line) continue;
        if (auto outcome = watch.feed(*line)) return *outcome;
      }
    } else {
      last_error = lines.error();
    }
    if (options.kind == UpdateKind::Core && identity_at(core_exe) == file.source.identity)
      return Outcome{OutcomeKind::Installed, std::nullopt, {}};
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  std::string reason =
      watch.anchored()
          ? fmt::format("the Core took the request, but its log shows no outcome after {} s",
                        timeout.count())
          : fmt::format("the Core's log does not show the request after {} s", timeout.count());
  if (watch.pid()) reason += fmt::format(" (the new Command is PID {})", *watch.pid());
  if (last_error) reason += fmt::format("; {}: {}", LOG_DIR.native(), last_error->chain());
  return Outcome{OutcomeKind::TimedOut, watch.pid(), reason};
}

int run_update(const UpdateOptions& options, bool json) {
  auto checked = checked_file(options.given);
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
      to_stderr << "tessarine-ctl: " << digest.error().message() << "\n";
      return 1;
    }
    request.expected_hash = *digest;
  }

  // Where the log stands before the request: its outcome is written after this point.
  log::LogPosition start;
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
  const int status = report(reply, raw, json, options.wait);
  if (!options.wait || reply.type != "OK") return status;
  return print_outcome(wait_for_outcome(options, file, start), options, file.path, json);
}

}  // namespace tessarine::ctl
