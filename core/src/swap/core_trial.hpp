// Trying a Core update file before it replaces the running Core: the file is run, through the
// descriptor that was judged, as `{file} -m version`, and must answer with a version line of the
// Core's own form. A file that cannot run there (another architecture, a truncated download,
// missing libraries, a noexec mount) is refused while the running Core is still in place.
// Blocking (up to the time limit): the supervisor runs it beside its loop, tests in one call.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tessarine {

struct TrialLimits {
  // The whole run, from the start to the exit; the file's process group is then killed.
  std::chrono::milliseconds time_limit = std::chrono::seconds(5);
  // Bytes kept of standard output and of standard error each; more is a refusal.
  std::size_t output_limit = 4096;
};

// What one run gave.
struct TrialRun {
  int exec_errno = 0;  // the exec failed with this; nothing else is set
  bool timed_out = false;
  bool overflowed = false;  // more output than the limit allows
  int wait_status = 0;      // raw wait status, once it ended
  std::string out;
  std::string err;
};

// The "tessarine-core v2.2.16" of a line "tessarine-core v2.2.16 (0a6938b, built 1774253798)\n"
// that is the whole of `out`; nullopt for anything else.
std::optional<std::string> version_of(std::string_view out);

// What is wrong with a run, in the words that follow "it does not run: "; nullopt when it
// answered as a Core does (status 0, a version line).
std::optional<std::string> trial_failure(const TrialRun& run, const TrialLimits& limits);

// Runs the file open at `fd` with the arguments "-m version": no shell, its own process group,
// standard input on /dev/null, the environment PATH alone, both output streams captured up to
// the limit. On expiry of the time limit or past the output limit the group is killed.
// Errors: the OS error of a pipe, the spawn's own set-up or the wait (not of the exec, which is
// part of the run).
Result<TrialRun> run_version(int fd, const TrialLimits& limits);

// Both: the version text of the file on success; otherwise an error whose message is the reason
// for "it does not run: {reason}".
Result<std::string> try_core_file(int fd, const TrialLimits& limits = {});

}  // namespace tessarine
