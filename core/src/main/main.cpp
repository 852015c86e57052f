// The entry point: argument scan, logging set-up, the version line, the start-up line, the
// dispatch on the mode and the exit status. Runs on the main thread.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/fd.hpp"
#include "common/result.hpp"
#include "log/log.hpp"
#include "main/after_stop_mode.hpp"
#include "main/cli.hpp"
#include "platform/unix/notify.hpp"
#include "platform/unix/runner.hpp"
#include "platform/unix/service.hpp"
#include "platform/unix/unit.hpp"

namespace {

using namespace tessarine;

// A standard stream that is closed at start is opened on /dev/null, so that writes to it
// succeed and go nowhere, and so that no file opened later (the log file) takes its number.
bool reopen_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    UniqueFd opened(::open("/dev/null", O_RDWR));
    if (!opened) return false;
    if (opened.get() == fd) {
      opened.release();  // it took the free number: the stream is back
    } else if (::dup2(opened.get(), fd) < 0) {
      return false;
    }
  }
  return true;
}

Result<void> run_mode(const std::string& mode, NotifyEnvironment notify) {
  if (mode == "svc") return run_as_service(std::move(notify));
  if (mode == "install") return install_unit();
  if (mode == "uninstall") {
    uninstall_unit();
    return success();
  }
  if (mode == "debug") {
    log::info(log::target::core, "[CORE] Running in debug mode (foreground)");
    RunnerOptions options;
    options.notify = std::move(notify);
    return run_supervisor_runtime(log::target::core, std::move(options));
  }
  write_fixed(2, usage_text());
  return Error(std::string(USAGE_FAILURE));
}

}  // namespace

int main(int argc, char** argv) {
  if (!reopen_closed_standard_streams()) return FATAL_EXIT_STATUS;
  std::signal(SIGPIPE, SIG_IGN);
  // The lease on an update file being checked (swap/update_source.hpp) has the kernel send
  // SIGIO when someone opens the file for writing; by default that would end the Core.
  std::signal(SIGIO, SIG_IGN);
  // Inherited as ignored, SIGCHLD would make the kernel reap the Command on its own: no exit
  // status to judge, and every crash would go uncounted.
  std::signal(SIGCHLD, SIG_DFL);

  const std::vector<std::string> args(argv, argv + argc);
  if (const int bad = first_invalid_argument(args); bad >= 0) {
    (void)write_all(2, fmt::format("tessarine-core: argument {} is not valid UTF-8\n", bad));
    return FATAL_EXIT_STATUS;
  }
  const CommandLine command_line = scan_command_line(args);
  if (command_line.mode == "after-stop") return run_after_stop_mode(command_line.console);
  // Taken before the log writer's thread exists; from here on no child sees systemd's socket.
  auto notify = take_notify_environment();

  auto log_options = log::options_from_environment(command_line.console);
  // The modes that supervise go on without a day file: the log is not the way to keep the Core
  // from supervising. The others are done in a moment and say at once why they cannot log.
  log_options.tolerate_unwritable_directory =
      command_line.mode == "svc" || command_line.mode == "debug";
  auto guard = log::setup(std::move(log_options));
  if (!guard) {
    (void)write_all(2, error_report(guard.error()));
    return FATAL_EXIT_STATUS;
  }

  if (command_line.mode == "version") {
    write_fixed(1, version_line());
    guard->release();
    return 0;
  }

  log::info(log::target::core, "{}", startup_message(command_line.mode));
  // After the start-up line, which opens every run; neither a directory that cannot be written
  // nor one others can write in stops the Core: the log is not the way to keep it from
  // supervising.
  log::report_unwritable_directory();
  log::report_directory_exposure();
  const Result<void> result = run_mode(command_line.mode, std::move(notify));

  guard->release();
  if (!result) {
    (void)write_all(2, error_report(result.error()));
    return 1;
  }
  return 0;
}
