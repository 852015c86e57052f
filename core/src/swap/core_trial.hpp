// Trying a Core update file before it replaces the running Core: the file is run, through the
// descriptor that was judged, as `{file} -m version`, and must answer with a version line of the
// Core's own form. A file that cannot run there (another architecture, a truncated download,
// missing libraries, a noexec mount) is refused while the running Core is still in place.
// The try changes nothing of the file (a file without an execute bit runs as a copy in memory)
// and leaves nothing running: the file runs in a PID namespace of its own, with `/` as its
// working directory.
// Blocking (up to the time limit, or until it is cancelled): the supervisor runs it beside its
// loop, tests in one call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel.hpp"
#include "common/result.hpp"

namespace tessarine {

// The whole PATH of a Core update's try: the file sees this and no other variable. Its
// interpreter is judged in it too (swap/update_source.cpp).
inline constexpr std::string_view TRY_PATH = "/usr/sbin:/usr/bin:/sbin:/bin";

struct TrialLimits {
  // The whole run, from the start to the exit; everything left of it is then killed.
  std::chrono::milliseconds time_limit = std::chrono::seconds(5);
  // Bytes kept of standard output and of standard error each; more is a refusal.
  std::size_t output_limit = 4096;
  // The largest file without an execute bit that is copied into memory to be tried.
  std::uint64_t copy_limit = std::uint64_t{1} << 30;
};

// What one run gave.
struct TrialRun {
  int exec_errno = 0;      // the exec failed with this; nothing else is set
  bool cancelled = false;  // stopped by the cancel; nothing else counts
  bool timed_out = false;
  bool overflowed = false;  // more output than the limit allows
  int wait_status = 0;      // raw wait status, once it ended
  std::string out;
  std::string err;
};

// The "tessarine-core v2.2.16" of a line "tessarine-core v2.2.16 (0a6938b, built 1774253798)\n"
// that is the whole of `out`; nullopt for anything else. The version and the revision are at
// most 64 printable ASCII characters each, the time at most 20 digits: the version goes on into
// the update's mark and into log lines.
std::optional<std::string> version_of(std::string_view out);

// What is wrong with a run, in the words that follow "it does not run: "; nullopt when it
// answered as a Core does (status 0, a version line).
std::optional<std::string> trial_failure(const TrialRun& run, const TrialLimits& limits);

// Runs the file open at `fd` with the arguments "-m version": no shell, a PID namespace and a
// process group of its own, `/` as its working directory, standard input on /dev/null, the
// environment PATH alone, both output streams captured up to the limit. A file without an
// execute bit runs as a sealed copy in memory (on a noexec mount it fails as its exec would,
// with EACCES); its mode is never changed. When the file ends, the time limit expires, the
// output passes the limit or `cancel` is set, everything in the namespace is killed and reaped
// before this returns.
// Errors: the OS error of a pipe, the copy, the spawn's own set-up (the namespace included) or
// the wait (not of the exec, which is part of the run); a file too large to copy.
Result<TrialRun> run_version(int fd, const TrialLimits& limits, const Cancel* cancel = nullptr);

// Both: the version text of the file on success; otherwise an error whose message is the reason
// for "it does not run: {reason}".
Result<std::string> try_core_file(int fd, const TrialLimits& limits = {},
                                  const Cancel* cancel = nullptr);

}  // namespace tessarine
