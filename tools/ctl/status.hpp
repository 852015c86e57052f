// `status`: the Core, the Command, the executables and the last log lines at a glance. The
// collector looks at the system once and fills a plain Status; the renderers are pure functions
// of it, so what is shown for each case is tested without a Core.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "metrics/figures.hpp"
#include "running_core.hpp"
#include "state/live_state.hpp"
#include "state/state_store.hpp"

namespace tessarine::ctl {

constexpr std::string_view STATUS_USAGE =
    "  status                             the Core, the Command, the executables and the last\n"
    "                                     10 log lines; exit 0 running, 3 Command not running,\n"
    "                                     1 Core unreachable\n";

// A process as /proc/PID/stat shows it.
struct ProcessInfo {
  std::string comm;  // the kernel's name of it: its executable's name, cut to 15 bytes
  char state = '?';
  long long uptime_s = 0;
};

// One executable of the install directory.
struct FileInfo {
  std::string name;
  bool present = false;
  std::string problem;  // why it could not be looked at, when present
  std::uint64_t size = 0;
  unsigned mode = 0;
  std::int64_t mtime = 0;
  std::string sha256;
};

// The Core's figures as its file in node_exporter's directory holds them.
struct FiguresSeen {
  std::optional<Figures> figures;  // only when the file is the running Core's
  std::string why_not;             // else why none are shown
};

// The file is a few kilobytes; anything far larger is not the Core's.
constexpr std::size_t FIGURES_LIMIT = 64 * 1024;

// The Core's live record (in /run) as status takes it.
struct LiveSeen {
  std::optional<LiveState> live;       // only when the Core on the socket wrote it
  std::optional<std::string> problem;  // a file that is there but could not be read
};

struct Status {
  // The Core, as its socket answered.
  std::optional<pid_t> core_pid;  // from the socket's peer credentials
  bool answers = false;
  std::optional<std::string> version;  // the Command's, as the Core reports it
  std::string core_error;              // why the Core did not answer
  // The Command, by the state file, the Core's live record and /proc.
  PersistedState state;  // the state file's, as it was read
  // The running Core's record as it holds it now. The state file lags behind it while saves
  // fail (a full or read-only disk); status shows these values as the current ones.
  std::optional<LiveState> live;
  std::optional<std::string> live_problem;     // why a live file that is there was not used
  std::optional<ProcessInfo> command_process;  // what /proc shows for current_state's PID
  // The executables, in the running Core's directory (or tessarine-ctl's own when none is found).
  InstallDir install_dir;
  std::vector<FileInfo> files;
  // The last log lines as written (JSON lines), or why they could not be read.
  std::vector<std::string> log_lines;
  std::optional<std::string> log_error;
  // Why those lines may not be the Core's (see log_directory_exposure).
  std::optional<std::string> log_warning;
  // The figures file, and what of it is shown.
  std::filesystem::path figures_path;
  FiguresSeen figures;
  std::uint64_t now = 0;  // the wall clock when collected, in seconds since the epoch
};

// The record as it is now: the live record's when there is one, else the state file's.
const PersistedState& current_state(const Status& s);
// Whether the state file holds the current record; true without a live record, since then the
// file is all there is.
bool state_saved(const Status& s);

// Whether current_state's PID is the Command still (not a program that took over the PID).
bool is_command(const Status& s);
bool command_running(const Status& s);
// 0 running, 3 Command not running, 1 Core unreachable.
int status_exit(const Status& s);

// The text of the figures file in `dir`, opened without following a link; nullopt when `dir`
// does not exist, so no figures are kept. Errors: no such file, not a regular file, not owned by
// root, larger than FIGURES_LIMIT, or the OS error of the open or read.
Result<std::optional<std::string>> read_figures_file(const std::filesystem::path& dir);

// What of the file (as read_figures_file gave it) is shown. Its figures only when they are the
// running Core's: a Core was found on the socket and the file's epoch is that Core's, from the
// state file (each Core saves its epoch before it first writes the figures) or from its live
// record when the save failed (`unsaved_epoch`); anything else may be an earlier Core's numbers.
FiguresSeen judge_figures(const Result<std::optional<std::string>>& file,
                          const std::filesystem::path& dir, bool core_found,
                          std::uint64_t state_epoch, bool unsaved_epoch = false);

// The figures as JSON: each family by its name, a labelled family as an object by label value.
nlohmann::ordered_json figures_json(const Figures& figures);

// The live record at `path` when the Core with PID `core_pid` (the socket's peer) wrote it.
// Nothing for a missing file, another Core's (an earlier one of this boot) or when no Core was
// found; a problem for a file that is there but cannot be read or parsed.
LiveSeen read_live(const std::filesystem::path& path, std::optional<pid_t> core_pid);

// Looks at the Core, the state file and its live record, /proc, the install directory and the
// log.
Status collect_status(const std::filesystem::path& live_path = LIVE_STATE_PATH);

// What `status` prints, whole.
std::string status_text(const Status& s, bool color);
std::string status_json(const Status& s);

// Collects, prints and returns status_exit().
int run_status(bool json);

}  // namespace tessarine::ctl
