#include "main/after_stop_mode.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/console.hpp"
#include "common/fd.hpp"
#include "log/log.hpp"
#include "main/cli.hpp"
#include "state/state_store.hpp"
#include "swap/after_stop.hpp"
#include "swap/executables.hpp"

namespace tessarine {

namespace {

std::string from_environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

int run_after_stop_mode(bool console) {
  const auto mark_path = STATE_PATH.parent_path() / CORE_MARK_NAME;
  // After an ordinary stop there is no mark: nothing to say, in the journal or the log.
  if (::access(mark_path.c_str(), F_OK) != 0 && errno == ENOENT) return 0;

  // A log directory that cannot be written must not keep a bad Core update in place: the step
  // goes on with the text copy, which lands in the journal.
  auto log_options = log::options_from_environment(console);
  log_options.tolerate_unwritable_directory = true;
  auto guard = log::setup(std::move(log_options));
  if (!guard) {
    (void)write_all(2, error_report(guard.error()));
    return FATAL_EXIT_STATUS;
  }
  log::report_unwritable_directory();
  AfterStopOptions options;
  options.mark_path = mark_path;
  // The directory of this executable: run as "tessarine-core.old", beside the Core it replaces.
  options.install_dir = install_dir();
  // The note a Core on trial left when a stop signal reached it: the stop was asked for.
  options.note_path = STOP_NOTE_PATH;
  options.service_result = from_environment("SERVICE_RESULT");
  options.exit_code = from_environment("EXIT_CODE");
  options.exit_status = from_environment("EXIT_STATUS");
  // The same for every process of one start of the service: ties the note to this stop.
  options.invocation = from_environment("INVOCATION_ID");
  auto done = after_stop(options);
  if (!done)
    log::error(log::target::core, "[CORE] Core rollback step failed: {}", done.error().message());
  guard->release();
  return done ? 0 : 1;
}

}  // namespace tessarine
