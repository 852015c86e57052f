/*
 * Takes one snapshot of the Core, its Command, the installed files, the log and the figures, and
 * prints it as text or JSON. collect_status does the reading and fills a Status; status_text and
 * status_json then work from that Status alone. The order of reading matters: the Core's PID
 * decides whether a live record is accepted, and the current record then gives the Command's PID
 * and the epoch the figures must match. A part that cannot be read leaves its reason in the
 * Status, so the rest is still shown.
 */
#include "status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "common/fd.hpp"
#include "common/quoted_path.hpp"
#include "common/sha256.hpp"
#include "digest_cache.hpp"
#include "ipc/message.hpp"
#include "ipc/socket_path.hpp"
#include "log/format.hpp"
#include "log/reader.hpp"
#include "logs.hpp"
#include "process.hpp"
#include "running_core.hpp"
#include "socket.hpp"
#include "swap/executables.hpp"

namespace tessarine::ctl {

namespace fs = std::filesystem;

namespace {

// Hours are not folded into days: 90000 seconds give "25h 00m 00s ago". A zero time means that
// there was no start.
std::string ago(std::uint64_t ts, std::uint64_t now) {
  if (ts == 0) return "never";
  // The values are unsigned, so without this test a time ahead of the clock would wrap to a huge
  // age.
  if (ts > now) return "in the future";
  auto s = now - ts;
  return fmt::format("{}h {:02}m {:02}s ago", s / 3600, (s / 60) % 60, s % 60);
}

// From one day on the seconds are dropped: 93780 gives "1d 2h 03m", while 3725 gives "1h 02m 05s".
std::string duration_text(long long s) {
  if (s >= 86400) return fmt::format("{}d {}h {:02}m", s / 86400, (s / 3600) % 24, (s / 60) % 60);
  return fmt::format("{}h {:02}m {:02}s", s / 3600, (s / 60) % 60, s % 60);
}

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

// The process as /proc shows it: its name, state and time since it started.
std::optional<ProcessInfo> process_info(pid_t pid) {
  const auto stat = read_proc_stat(pid);
  if (!stat) return std::nullopt;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // The start time is in clock ticks: 98765 ticks at 100 a second are 987.65 s after boot. sysconf
  // returns -1 on failure, and 100 then stands in, so there is never a division by zero or by a
  // negative number.
  const double started = static_cast<double>(stat->start_ticks) / (ticks > 0 ? ticks : 100);
  const auto uptime = static_cast<long long>(boot_seconds() - started);
  return ProcessInfo{stat->comm, stat->state, uptime > 0 ? uptime : 0};
}

// Ends in one of three ways: absent (present stays false), present with a problem, or present with
// size, mode, time and digest. Both renderers print the details only when problem is empty, so
// every failure after the open must set it.
FileInfo file_info(const fs::path& dir, const std::string& name, DigestCache& cache) {
  FileInfo info;
  info.name = name;
  const auto path = dir / name;
  // O_NOFOLLOW makes a symbolic link fail with ELOOP instead of describing its target. O_NONBLOCK
  // keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return info;
    info.present = true;
    info.problem = errno == ELOOP ? "a symbolic link" : os_error_text(errno);
    return info;
  }
  info.present = true;
  struct stat st {};
  // Asked of the descriptor, not the path: size, mode and digest then belong to the same file even
  // if an update renames another over the name meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    info.problem = os_error_text(errno);
    return info;
  }
  info.size = static_cast<std::uint64_t>(st.st_size);
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky,
  // which print as four octal digits such as 0755.
  info.mode = st.st_mode & 07777;
  info.mtime = st.st_mtim.tv_sec;
  if (!S_ISREG(st.st_mode)) {
    info.problem = "not a regular file";
    return info;
  }
  // A hit spares reading the whole file; the lookup goes by the fstat result, so it has to come
  // after it.
  if (auto kept = cache.find(st)) {
    info.sha256 = std::move(*kept);
    return info;
  }
  // The clock is read before the hashing begins and the second fstat is done after it, so the
  // cache gets the file's state on both sides of the read. If that fstat fails, the digest is
  // still shown but not remembered.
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

// Units are powers of 1024: 1023 gives "1023B", 1536 gives "1.5K" and 1048576 gives "1.0M".
std::string size_text(std::uint64_t size) {
  if (size < 1024) return fmt::format("{}B", size);
  if (size < 1024 * 1024) return fmt::format("{:.1f}K", static_cast<double>(size) / 1024);
  return fmt::format("{:.1f}M", static_cast<double>(size) / (1024.0 * 1024.0));
}

std::string utc_text(std::int64_t seconds) {
  const auto ts =
      log::format_timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
  // The 19 characters are ten of date, one separator and eight of time; moment_text cuts at the
  // same places.
  return ts.substr(0, 19) + "Z";  // to the second
}

// A label value as render_figures wrote it, its three escapes undone.
std::string unescaped(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash takes the next character with it, so an escaped backslash followed by n stays a
    // backslash and an n. A lone backslash at the very end is kept as it is.
    if (value[i] == '\\' && i + 1 < value.size()) {
      ++i;
      out += value[i] == 'n' ? '\n' : value[i];
    } else {
      out += value[i];
    }
  }
  return out;
}

// The words for the values of status_exit: 0, 3, and 1 as the remaining case. A new exit status
// needs its own branch here, or it reads as "Core unreachable".
const char* verdict(int status) {
  return status == 0 ? "running" : status == 3 ? "Command not running" : "Core unreachable";
}

// A moment of today (UTC) by its time alone; one of another day with its date.
std::string moment_text(std::uint64_t ts, std::uint64_t now) {
  // The first ten characters are the date. When both dates agree, the text from position 11 is
  // left, such as "12:34:56Z".
  const auto at = utc_text(static_cast<std::int64_t>(ts));
  return at.substr(0, 10) == utc_text(static_cast<std::int64_t>(now)).substr(0, 10) ? at.substr(11)
                                                                                    : at;
}

// The Command's version as shown: the one the Core reported just now, or when it did not
// answer, the one its live record holds.
std::optional<std::string> shown_version(const Status& s) {
  // A STATUS reply that carries no version falls back to the live record as well; the result is
  // empty only when neither source has one.
  if (s.version || !s.live) return s.version;
  return s.live->record.command_version;
}

// The line that says the state file is behind: the current values, and the file's where they
// differ, so that no one takes the file (or a tool that reads it) for the present.
std::string unsaved_line(const Status& s) {
  // Needs s.live to hold a record. The caller keeps to this by asking state_saved first, which is
  // true whenever there is no live record.
  const auto& save = s.live->save;
  const auto& now = s.live->record;
  const auto& file = s.state;
  struct Field {
    const char* name;
    std::string now, file;
    bool always;  // listed among the current values even when the file has the same
  };
  const auto pid = [](std::uint32_t p) { return p == 0 ? std::string("none") : std::to_string(p); };
  const auto start = [&](std::uint64_t ts) {
    return ts == 0 ? std::string("never") : moment_text(ts, s.now);
  };
  const auto version = [](const std::string& v) {
    return v.empty() ? std::string("(none)") : escaped_text(v);
  };
  const Field fields[] = {
      {"crash count", std::to_string(now.crash_count), std::to_string(file.crash_count), true},
      {"Command PID", pid(now.command_pid), pid(file.command_pid), true},
      {"distress", now.distress ? "YES" : "no", file.distress ? "YES" : "no", true},
      {"epoch", std::to_string(now.epoch), std::to_string(file.epoch), true},
      {"last start", start(now.last_spawn_ts), start(file.last_spawn_ts), false},
      {"Command version", version(now.command_version), version(file.command_version), false},
  };
  std::string current, behind;
  for (const auto& f : fields) {
    // The comparison is of the texts as shown. With a crash count of 3 now and 2 in the file,
    // "crash count 3" goes into the current list and "crash count 2" into the list of what the
    // file still has.
    const bool differs = f.now != f.file;
    if (f.always || differs)
      current += fmt::format("{}{} {}", current.empty() ? "" : ", ", f.name, f.now);
    if (differs) behind += fmt::format("{}{} {}", behind.empty() ? "" : ", ", f.name, f.file);
  }
  return fmt::format(
      "  State:       not saved{}{}; now: {} \u2014 {}\n",
      save.unsaved_since != 0 ? " since " + moment_text(save.unsaved_since, s.now) : "",
      save.error.empty() ? "" : fmt::format(" ({})", escaped_text(save.error)), current,
      behind.empty() ? "the state file has the same values" : "the state file still has " + behind);
}

}  // namespace

// The live record takes precedence over the state file. The result refers into `s`, so it must not
// outlive it, nor be used after s.live is replaced.
const PersistedState& current_state(const Status& s) {
  return s.live ? s.live->record : s.state;
}

// Without a live record nothing says that the file is behind, so it counts as saved.
bool state_saved(const Status& s) {
  return !s.live || s.live->save.saved;
}

bool is_command(const Status& s) {
  // A PID left in the state file by a Core that was killed may since belong to another program.
  return s.command_process && s.command_process->comm == COMMAND_COMM;
}

// An exited process keeps its entry and its name in /proc until it is reaped, so a matching name
// alone does not mean that it runs. is_command comes first because it also checks that there is a
// process to look at.
bool command_running(const Status& s) {
  return is_command(s) && s.command_process->state != 'Z' && s.command_process->state != 'X';
}

// The Core comes first: without a STATUS reply the result is 1 even when the Command runs. 3 means
// that the Core answers but its Command does not run.
int status_exit(const Status& s) {
  return !s.answers ? 1 : command_running(s) ? 0 : 3;
}

// A success without text means that the directory does not exist, which judge_figures reports as
// figures not being kept. A directory that exists without the file is an error, as is a file that
// cannot be accepted.
Result<std::optional<std::string>> read_figures_file(const fs::path& dir) {
  struct stat dir_st {};
  if (::lstat(dir.c_str(), &dir_st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return os_error(errno);
  }
  // The Core keeps no file in a linked directory; the open below holds that even if the name
  // changes in between.
  if (S_ISLNK(dir_st.st_mode)) return Error("its directory is a symbolic link");
  // The file is then opened relative to this descriptor, so it comes from the directory opened
  // here even if the path is renamed in between.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dfd) return os_error(errno);
  // O_NONBLOCK: a FIFO put in the file's place must not hang the client.
  UniqueFd fd(::openat(dfd.get(), std::string(FIGURES_FILE).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return errno == ELOOP ? Error("it is a symbolic link") : os_error(errno);
  struct stat st {};
  // Type and owner are checked on the open descriptor, so they hold for the very file that is read
  // below.
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return Error("it is not a regular file");
  if (st.st_uid != 0) return Error(fmt::format("it is owned by uid {}, not by root", st.st_uid));
  // The size limit keeps an oversized file from being loaded whole into memory.
  auto text = read_bounded(fd.get(), FIGURES_LIMIT);
  if (!text) return text.error();
  return std::optional<std::string>(std::move(*text));
}

// Returns either the figures with an empty reason, or no figures and the reason. The first test
// that fails picks the reason, so the order counts: a missing directory is named before a missing
// Core, and a missing Core before a read error.
FiguresSeen judge_figures(const Result<std::optional<std::string>>& file, const fs::path& dir,
                          bool core_found, std::uint64_t state_epoch, bool unsaved_epoch) {
  const auto path = (dir / FIGURES_FILE).native();
  if (file && !*file)
    return {std::nullopt, fmt::format("not kept (no directory {})", dir.native())};
  if (!core_found) return {std::nullopt, "not shown: no running Core to match them with"};
  if (!file) return {std::nullopt, fmt::format("cannot read {}: {}", path, file.error().message())};
  // Both layers hold a value here: the tests above have returned for an error and for a missing
  // directory.
  auto figures = parse_figures(**file);
  if (!figures) {
    return {std::nullopt,
            fmt::format("{} is not a figures file: {}", path, figures.error().message())};
  }
  // Figures of another epoch belong to a different run of the Core: a file of epoch 6 is not shown
  // when the current epoch is 7. unsaved_epoch changes just the wording, to say whose epoch it was
  // compared with.
  if (figures->epoch != state_epoch) {
    return {std::nullopt,
            fmt::format("not shown: {} is of epoch {}, {} is {}", path, figures->epoch,
                        unsaved_epoch ? "the running Core's" : "the state file's", state_epoch)};
  }
  return {std::move(*figures), ""};
}

// Built from the file's own rendering, so that each family and label value of the one table in
// metrics/figures.cpp shows, and no second list of them can fall behind.
nlohmann::ordered_json figures_json(const Figures& figures) {
  // Reads the rendered lines back: `name 5` becomes "name": 5, and `name{label="value"} 5` becomes
  // an object under "name" with "value": 5. Lines of one family thus gather in one object, in the
  // order of the rendering; the label's own name is dropped.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  const auto rendered = render_figures(figures);
  std::string_view text = rendered;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    // The last line may lack a line feed; the rest is then removed whole, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line[0] == '#') continue;
    // The last space is the one before the number; a label value may hold spaces of its own.
    const auto space = line.rfind(' ');
    if (space == std::string_view::npos) continue;
    std::uint64_t value = 0;
    std::from_chars(line.data() + space + 1, line.data() + line.size(), value);
    const auto key = line.substr(0, space);
    const auto brace = key.find('{');
    if (brace == std::string_view::npos) {
      j[std::string(key)] = value;
      continue;
    }
    // name{label="value"}: the value lies between the first `="` and the closing `"}`.
    const auto open = key.find("=\"", brace);
    // Four characters besides the value follow from `open`: the two of `="` and the two of `"}`. A
    // shorter key would make the unsigned length below wrap. For `a{b="cd"}`, size 9 and open 3
    // give the two characters from position 5, "cd".
    if (open == std::string_view::npos || key.size() < open + 4) continue;
    const auto label_value = key.substr(open + 2, key.size() - open - 4);
    j[std::string(key.substr(0, brace))][unescaped(label_value)] = value;
  }
  return j;
}

// A result with neither record nor problem means that the state file is all there is to show. A
// missing live file is such a case; any other read error is reported.
LiveSeen read_live(const fs::path& path, std::optional<pid_t> core_pid) {
  if (!core_pid) return {};
  auto live = read_live_state(path);
  if (!live) {
    if (live.error().is_not_found()) return {};
    return {std::nullopt, fmt::format("cannot read {}: {}", path.native(), live.error().message())};
  }
  // An earlier Core of this boot left it, and this one has not written its own yet.
  if (live->core_pid != static_cast<std::uint32_t>(*core_pid)) return {};
  return {std::move(*live), std::nullopt};
}

// Never fails as a whole: each source that cannot be read leaves an error text or an empty value
// in its own field.
Status collect_status(const fs::path& live_path) {
  Status s;
  Result<RunningCore> core = Error(std::string("no Core answers"));
  // The PID and the STATUS reply come over the same connection, so both are of the same Core. The
  // PID is kept even when the request then fails, and the live record and figures can still be
  // matched.
  if (auto c = connect_core()) {
    if (c->peer > 0) s.core_pid = c->peer;
    core = s.core_pid ? running_core(*s.core_pid) : Error("the Core's PID is not known");
    IpcMessage request;
    request.type = "STATUS";
    auto raw = round_trip(*c, encode_message(request));
    auto reply = raw ? decode_message(*raw) : Result<IpcMessage>(raw.error());
    if (reply && reply->type == "STATUS") {
      s.answers = true;
      s.version = reply->version;
    } else {
      s.core_error = reply ? "unexpected reply: " + *raw : reply.error().message();
    }
  } else {
    s.core_error = c.error().message();
  }

  // The file first: the live record, read after it, is then never older than what was read of
  // the file, and the values shown as current are never behind it.
  s.state = StateStore::load(STATE_PATH).state();
  auto live = read_live(live_path, s.core_pid);
  s.live = std::move(live.live);
  s.live_problem = std::move(live.problem);
  // A reference into `s`: neither s.live nor s.state may be assigned again below this line.
  const auto& current = current_state(s);
  // PID 0 stands for no Command, so there is nothing to look up; otherwise the result is empty
  // when the process is gone.
  if (current.command_pid != 0)
    s.command_process = process_info(static_cast<pid_t>(current.command_pid));

  s.install_dir = install_dir_to_use(core);
  const auto& dir = s.install_dir.path;
  // Loaded once, used and extended by every file_info call, and saved after the last of them, so
  // that the next run can skip hashing unchanged files.
  auto digests = DigestCache::load();
  for (const char* name : {"tessarine-core", "tessarine-command", "tessarine-command.old"})
    s.files.push_back(file_info(dir, name, digests));
  // Listed just when it exists, unlike the three above, which show as absent when missing.
  if (path_exists(dir / "tessarine-command.new"))
    s.files.push_back(file_info(dir, "tessarine-command.new", digests));
  digests.save();

  log::TailQuery query;
  query.count = 10;
  if (auto lines = log::last_lines(LOG_DIR, query)) {
    s.log_lines = std::move(*lines);
  } else {
    s.log_error = lines.error().chain();
  }
  s.log_warning = log_directory_exposure();

  const fs::path figures_dir(FIGURES_DIR);
  s.figures_path = figures_dir / FIGURES_FILE;
  s.figures = judge_figures(read_figures_file(figures_dir), figures_dir, s.core_pid.has_value(),
                            current.epoch, current.epoch != s.state.epoch);
  // Taken after the state is read, so that a start recorded a moment before is not put in the
  // future. Both renderers count from this one value.
  s.now = static_cast<std::uint64_t>(std::time(nullptr));
  return s;
}

std::string status_json(const Status& s) {
  const int status = status_exit(s);
  // The state file's own values, unlike in status_text, where `st` is the current record. The
  // "state" object shows what the file holds, "live" what the Core holds now, and the "command"
  // object follows the current record.
  const auto& st = s.state;
  const auto& proc = s.command_process;
  const auto version = shown_version(s);
  const auto command_pid = current_state(s).command_pid;
  nlohmann::ordered_json j;
  j["status"] = verdict(status);
  j["exit_status"] = status;
  auto& core = j["core"];
  core["pid"] = s.core_pid ? nlohmann::ordered_json(*s.core_pid) : nullptr;
  core["answers"] = s.answers;
  core["socket"] = SOCKET_PATH;
  if (!s.answers) core["error"] = s.core_error;
  auto& command = j["command"];
  command["pid"] = command_pid != 0 ? nlohmann::ordered_json(command_pid) : nullptr;
  command["running"] = command_running(s);
  // This also guards the uses of `proc` below. When the PID belongs to another program, "running"
  // is false and that program's details are left out.
  if (is_command(s)) {
    command["state"] = std::string(1, proc->state);
    command["state_name"] = state_name(proc->state);
    command["process_name"] = proc->comm;
    command["uptime_seconds"] = proc->uptime_s;
  }
  command["version"] = version ? nlohmann::ordered_json(*version) : nullptr;
  auto& state = j["state"];
  state["path"] = STATE_PATH.native();
  state["epoch"] = st.epoch;
  state["command_pid"] = st.command_pid;
  state["last_spawn_ts"] = st.last_spawn_ts;
  state["crash_count"] = st.crash_count;
  state["distress"] = st.distress;
  state["command_version"] = st.command_version;
  j["state_saved"] = state_saved(s);
  // As the file holds it, so that its keys are named in one place.
  auto live = s.live ? nlohmann::ordered_json::parse(render_live_state(*s.live), nullptr, false)
                     : nlohmann::ordered_json(nullptr);
  // The parse was told not to throw: text that is not JSON comes back as a discarded value, which
  // becomes null here.
  j["live"] = live.is_discarded() ? nullptr : std::move(live);
  if (s.live_problem) j["live_error"] = *s.live_problem;
  j["install_dir"] = s.install_dir.path.native();
  j["install_dir_source"] = s.install_dir.of_core ? "core" : "client";
  if (!s.install_dir.of_core) j["install_dir_reason"] = s.install_dir.why_own;
  auto& jfiles = j["files"] = nlohmann::ordered_json::array();
  for (const auto& f : s.files) {
    nlohmann::ordered_json o;
    o["name"] = f.name;
    o["present"] = f.present;
    // A file with a problem gets no size, mode, time or digest, since some of them may never have
    // been read.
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
  for (const auto& raw : s.log_lines) {
    // A log line that is not JSON is kept as a plain string, so no line is lost from the array.
    auto parsed = nlohmann::ordered_json::parse(raw, nullptr, false);
    jlog.push_back(parsed.is_discarded() ? nlohmann::ordered_json(raw) : parsed);
  }
  if (s.log_error) j["log_error"] = *s.log_error;
  if (s.log_warning) j["log_warning"] = *s.log_warning;
  j["figures_file"] = s.figures_path.native();
  if (s.figures.figures) {
    j["figures"] = figures_json(*s.figures.figures);
  } else {
    j["figures"] = nullptr;
    j["figures_reason"] = s.figures.why_not;
  }
  return json_dump(j) + "\n";
}

std::string status_text(const Status& s, bool color) {
  const auto& st = current_state(s);
  const auto& proc = s.command_process;
  const auto version = shown_version(s);
  std::string out = fmt::format("tessarine-core: {}\n", verdict(status_exit(s)));
  if (s.answers) {
    out += fmt::format("  Core:        PID {}, answers on {}\n",
                       s.core_pid ? std::to_string(*s.core_pid) : "?", SOCKET_PATH);
  } else {
    out += fmt::format("  Core:        {}not answering on {}: {}\n",
                       s.core_pid ? fmt::format("PID {}, ", *s.core_pid) : "", SOCKET_PATH,
                       escaped_text(s.core_error));
  }
  // The order of the four cases matters: no PID recorded, a PID without a process, a PID now held
  // by another program, and the Command itself. The last two use `proc`, which the second has
  // shown to be there.
  if (st.command_pid == 0) {
    out += "  Command:     not running\n";
  } else if (!proc) {
    out += fmt::format("  Command:     not running (PID {} is gone)\n", st.command_pid);
  } else if (!is_command(s)) {
    out += fmt::format("  Command:     not running (PID {} is now {})\n", st.command_pid,
                       escaped_text(proc->comm));
  } else {
    out += fmt::format("  Command:     PID {} ({}, {} {}), up {}\n", st.command_pid,
                       command_running(s) ? "running" : "not running",
                       escaped_text(std::string_view(&proc->state, 1)), state_name(proc->state),
                       duration_text(proc->uptime_s));
  }
  // An empty version is treated like a missing one. "(none reported)" means that the Core or its
  // live record could be asked, "(unknown)" that neither was there.
  out += fmt::format("  Version:     {}\n", version && !version->empty() ? escaped_text(*version)
                                            : s.answers || s.live        ? "(none reported)"
                                                                         : "(unknown)");
  out += fmt::format("  Epoch:       {}\n", st.epoch);
  out += fmt::format("  Last start:  {}\n", ago(st.last_spawn_ts, s.now));
  out += fmt::format("  Crashes:     {}\n", st.crash_count);
  out += fmt::format("  Distress:    {}\n", st.distress ? "YES" : "no");
  // A false state_saved implies a live record, which unsaved_line relies on.
  if (!state_saved(s)) out += unsaved_line(s);
  if (s.live_problem) {
    out +=
        fmt::format("  State:       as the state file has it; {}\n", escaped_text(*s.live_problem));
  }
  if (const auto& f = s.figures.figures) {
    out += fmt::format(
        "  Figures:     since this Core started: {} starts, {} crashes, {} hung restarts, {} "
        "orphans killed\n",
        f->command_starts, f->command_crashes, f->hung_restarts, f->orphans_killed);
    out += fmt::format("  Updates:     {} installed, {} rolled back, {} refused, {} failed\n",
                       f->updates[UpdateLabel::Installed], f->updates[UpdateLabel::RolledBack],
                       f->updates[UpdateLabel::Refused], f->updates[UpdateLabel::Failed]);
  } else {
    out += fmt::format("  Figures:     {}\n", escaped_text(s.figures.why_not));
  }
  out += s.install_dir.of_core ? fmt::format("  Files in {} (the running Core's):\n",
                                             escaped_text(s.install_dir.path.native()))
                               : fmt::format("  Files in {} (tessarine-ctl's own directory; {}):\n",
                                             escaped_text(s.install_dir.path.native()),
                                             escaped_text(s.install_dir.why_own));
  // The name column is 22 wide, one more than the longest names, such as "tessarine-command.old".
  // The digest is cut to its first 12 digits here; the JSON output has it in full.
  for (const auto& f : s.files) {
    if (!f.present) {
      out += fmt::format("    {:<22} absent\n", f.name);
    } else if (!f.problem.empty()) {
      out += fmt::format("    {:<22} {}\n", f.name, escaped_text(f.problem));
    } else {
      out += fmt::format("    {:<22} {:04o}  {:>6}  {}  sha256 {}\n", f.name, f.mode,
                         size_text(f.size), utc_text(f.mtime), f.sha256.substr(0, 12));
    }
  }
  out += fmt::format("\nLast log lines ({}):\n", LOG_DIR.native());
  if (s.log_warning) out += fmt::format("  warning: {}\n", *s.log_warning);
  if (s.log_error) {
    out += fmt::format("  cannot read the log: {}\n", escaped_text(*s.log_error));
  } else {
    for (const auto& raw : s.log_lines)
      out += render_line(raw, color);
  }
  return out;
}

// Output and exit status come from the same snapshot, so they cannot contradict each other.
int run_status(bool json) {
  const auto s = collect_status();
  to_stdout << (json ? status_json(s) : status_text(s, use_color()));
  return status_exit(s);
}

}  // namespace tessarine::ctl
