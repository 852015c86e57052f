// Crash consistency of every file change: each operation that renames, links, removes, chmods
// or writes a file of the install directory or the state directory is run under a tracer and
// killed right before each of its file calls in turn; then the files are checked (complete old
// or new executables, the state file old or new) and the real Core is started on what is left,
// which must start the Command again. At each point the same is done for every state a power
// cut there may leave (power_loss.hpp). Each scenario is a test of its own and prints its kill
// points and their outcomes; a second test per scenario checks the order of the flushes.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "e2e/power_loss.hpp"
#include "e2e/syscall_tracer.hpp"
#include "state/state_store.hpp"
#include "swap/executables.hpp"
#include "swap/recovery.hpp"
#include "swap/self_update.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path STATE_DIR = "/var/lib/tessarine";
const fs::path UPLOAD_NAME = "upload";            // an update file in the install directory
const fs::path CORE_UPLOAD_NAME = "core-upload";  // a new Core in the install directory

// ---- The two records every scenario knows ---------------------------------------------------

tessarine::PersistedState old_record() {
  tessarine::PersistedState s;
  s.epoch = 41;
  s.crash_count = 3;
  s.distress = false;
  s.command_version = "v1";
  return s;
}

tessarine::PersistedState new_record() {
  tessarine::PersistedState s;
  s.epoch = 42;
  s.command_pid = 4242;
  s.last_spawn_ts = 1774253798;
  s.crash_count = 0;
  s.distress = true;
  s.command_version = "v1 \"quoted\"\nsecond line";
  return s;
}

void write_state(const tessarine::PersistedState& s) {
  e2e::write_file(e2e::STATE_FILE, tessarine::render_state(s));
}

// ---- Knowing a file by its bytes --------------------------------------------------------------

std::string fake_bytes(const std::string& tag) {
  return e2e::read_file(FAKE_COMMAND_BIN).value() + "\nFAKETAG=" + tag + "\n";
}

std::string core_bytes(const std::string& tag) {
  const std::string plain = e2e::read_file(TESSARINE_CORE_BIN).value();
  return tag == "core" ? plain : plain + "\nCORETAG=" + tag + "\n";
}

// (content, tag) of every file a scenario may leave. Built once, before the first namespace is
// forked, so that no namespace body has to read the binaries again.
const std::vector<std::pair<std::string, std::string>>& known_files() {
  static const std::vector<std::pair<std::string, std::string>> known = [] {
    std::vector<std::pair<std::string, std::string>> k;
    for (const char* tag : {"v0", "v1", "v2"})
      k.emplace_back(fake_bytes(tag), tag);
    for (const char* tag : {"core", "core-new", "core-stale"})
      k.emplace_back(core_bytes(tag), tag);
    return k;
  }();
  return known;
}

std::optional<std::string> read_whole(const fs::path& path, std::size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, bytes.data() + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

// "absent", or the tag of a known file ("v1", "core-new", ...) followed by "+x" when it can be
// executed and "-x" when not; "partial" for a strict prefix of a known file, "other" otherwise.
std::string identify(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  if (!S_ISREG(st.st_mode)) return "other";
  const auto bytes = read_whole(path, static_cast<std::size_t>(st.st_size));
  if (!bytes) return "other";
  const std::string mode = (st.st_mode & S_IXUSR) != 0 ? "+x" : "-x";
  for (const auto& [content, tag] : known_files())
    if (content == *bytes) return tag + mode;
  for (const auto& [content, tag] : known_files())
    if (bytes->size() < content.size() && content.compare(0, bytes->size(), *bytes) == 0)
      return "partial";
  return "other";
}

std::string tag_of(const std::string& identity) {
  if (identity.size() > 2 && (identity.ends_with("+x") || identity.ends_with("-x")))
    return identity.substr(0, identity.size() - 2);
  return identity;
}

bool runnable(const std::string& identity) {
  return identity.ends_with("+x");
}

// "old", "new", "absent", "record" (another whole record), or why the file does not parse;
// `epoch` gets the epoch of a record.
std::string identify_state(std::optional<std::uint64_t>& epoch) {
  const auto text = e2e::read_file(e2e::STATE_FILE);
  if (!text) return "absent";
  const auto parsed = tessarine::parse_state(*text);
  if (!parsed) return "unparsable: " + tessarine::testing_support::describe(parsed.error());
  epoch = parsed->epoch;
  if (*parsed == old_record()) return "old";
  if (*parsed == new_record()) return "new";
  return "record";
}

// ---- Scenarios --------------------------------------------------------------------------------

struct Scenario {
  std::string name;
  // The layout before the operation; the install directory holds only the Core and the state
  // file the old record when this runs.
  std::function<void(const e2e::Install&)> prepare;
  // Either an operation, run in a traced child of its own...
  std::function<void(const e2e::Install&)> operation = {};
  // ... or a flow of the real Core: the Core is started on the layout and traced, `trigger`
  // sets the flow going (false: it could not), and `settled` tells the counting run that the
  // flow has ended.
  std::function<bool(const e2e::Install&, e2e::Core&)> trigger = {};
  std::function<bool(const e2e::Install&, e2e::Core&)> settled = {};
  // The names of the file calls, in order, as the counting run must see them (operations).
  std::vector<std::string> expected_calls = {};
  // Which Commands the next supervision may start.
  std::set<std::string> command_tags = {};
  // The state file may be the new record (a save), and may be absent (no file before).
  bool saves_state = false;
  bool state_may_be_absent = false;
  // tessarine-core is replaced: it must stay a complete runnable Core.
  bool replaces_core = false;
  // Files of the install directory (names) whose data is not on disk when the operation starts:
  // an update file whose writer did not flush it.
  std::set<std::string> unflushed = {};

  bool real_core() const { return !operation; }
};

// From here on link(2) and linkat(2) fail with EPERM in this process, as on a file system
// without hard links. False when the filter cannot be installed.
bool deny_hard_links() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_link, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
  };
  struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

tessarine::CommandPaths paths_of(const e2e::Install& inst) {
  return tessarine::CommandPaths::make(inst.dir);
}

void put(const fs::path& path, const std::string& bytes, fs::perms mode) {
  e2e::write_file(path, bytes, mode);
}

std::vector<Scenario> scenarios() {
  const auto x = fs::perms(0755);
  const auto nx = fs::perms(0644);
  auto swap = [](const e2e::Install& i) {
    const auto p = paths_of(i);
    (void)tessarine::swap_command_binary(p, p.new_.native());
  };
  auto self_update = [](const e2e::Install& i) {
    const std::string upload = (i.dir / CORE_UPLOAD_NAME).string();
    auto digest = tessarine::sha256_file(upload);
    tessarine::SelfUpdateOptions options;
    options.install_dir = [dir = i.dir] { return dir; };
    (void)tessarine::core_self_update(upload, digest ? std::optional(*digest) : std::nullopt,
                                      options);
  };
  auto save_new = [](const e2e::Install&) {
    auto store = tessarine::StateStore::load(e2e::STATE_FILE);
    store.state() = new_record();
    (void)store.save();
  };
  // The state directory stands in every scenario: a save makes it only when it is missing.
  const std::vector<std::string> save_calls = {"unlink", "openat", "fchmod", "write",
                                               "fsync",  "rename", "fsync"};
  // The staged file made runnable and flushed, the backup link, the promote, the directory flush.
  const std::vector<std::string> swap_calls = {"fchmod", "fsync",  "unlink",
                                               "link",   "rename", "fsync"};
  // Backup link, the new Core made runnable and flushed, the promote, the directory flush.
  const std::vector<std::string> self_update_calls = {"unlink", "link",   "fchmod",
                                                      "fsync",  "rename", "fsync"};
  // The way back made runnable and flushed, renamed, the directory flushed.
  const std::vector<std::string> restore_calls = {"fchmod", "fsync", "rename", "fsync"};
  const std::set<std::string> staged_unflushed = {"tessarine-command.new"};

  return {
      {.name = "command swap",
       .prepare =
           [=](const e2e::Install& i) {
             put(i.command(), fake_bytes("v1"), x);
             put(i.command_new(), fake_bytes("v2"), x);
           },
       .operation = swap,
       .expected_calls = swap_calls,
       .command_tags = {"v1", "v2"},
       .unflushed = staged_unflushed},
      {.name = "command swap over a stale backup",
       .prepare =
           [=](const e2e::Install& i) {
             put(i.command(), fake_bytes("v1"), x);
             put(i.command_old(), fake_bytes("v0"), x);
             put(i.command_new(), fake_bytes("v2"), x);
           },
       .operation = swap,
       .expected_calls = swap_calls,
       .command_tags = {"v1", "v2"},
       .unflushed = staged_unflushed},
      {.name = "command swap, staged file not executable",
       .prepare =
           [=](const e2e::Install& i) {
             put(i.command(), fake_bytes("v1"), x);
             put(i.command_new(), fake_bytes("v2"), nx);
           },
       .operation = swap,
       .expected_calls = swap_calls,
       .command_tags = {"v1", "v2"},
       .unflushed = staged_unflushed},
      {.name = "command swap without hard links",
       .prepare =
           [=](const e2e::Install& i) {
             put(i.command(), fake_bytes("v1"), x);
             put(i.command_old(), fake_bytes("v0"), x);
             put(i.command_new(), fake_bytes("v2"), x);
           },
       .operation =
           [=](const e2e::Install& i) {
             if (deny_hard_links()) swap(i);
           },
       .expected_calls = {"fchmod", "fsync", "unlink", "link", "rename", "rename", "fsync"},
       .command_tags = {"v1", "v2"},
       .unflushed = staged_unflushed},
      {.name = "staging rename",
       .prepare =
           [=](const e2e::Install& i) {
             put(i.command(), fake_bytes("v1"), x);
             put(i.dir / UPLOAD_NAME, fake_bytes("v2"), x);
           },
       .operation =
           [](const e2e::Install& i) {
             (void)tessarine::stage_command_binary(paths_of(i), (i.dir / UPLOAD_NAME).string());
           },
       .expected_calls = {"rename", "fsync"},
       .command_tags = {"v1"},
       .unflushed = {UPLOAD_NAME.string()}},
      {.name = "rollback",
       .prepare =
           [=](const e2e::Install& i) {
             put(i.command(), fake_bytes("v2"), x);
             put(i.command_old(), fake_bytes("v1"), x);
           },
       .operation = [](const e2e::Install& i) { (void)tessarine::rollback(paths_of(i)); },
       .expected_calls = {"fchmod", "fsync", "unlink", "rename", "fsync"},
       .command_tags = {"v1", "v2"}},
      {.name = "rollback without a current executable",
       .prepare = [=](const e2e::Install& i) { put(i.command_old(), fake_bytes("v1"), x); },
       .operation = [](const e2e::Install& i) { (void)tessarine::rollback(paths_of(i)); },
       .expected_calls = restore_calls,
       .command_tags = {"v1"}},
      {.name = "completion of an interrupted upgrade",
       .prepare =
           [=](const e2e::Install& i) {
             put(i.command_old(), fake_bytes("v1"), x);
             put(i.command_new(), fake_bytes("v2"), x);
           },
       .operation =
           [](const e2e::Install& i) {
             (void)tessarine::complete_interrupted_upgrade(paths_of(i));
           },
       .expected_calls = restore_calls,
       .command_tags = {"v2"}},
      {.name = "emergency restore",
       .prepare = [=](const e2e::Install& i) { put(i.command_old(), fake_bytes("v1"), x); },
       .operation = [](const e2e::Install& i) { (void)tessarine::emergency_restore(paths_of(i)); },
       .expected_calls = restore_calls,
       .command_tags = {"v1"}},
      {.name = "backup discard",
       .prepare =
           [=](const e2e::Install& i) {
             put(i.command(), fake_bytes("v2"), x);
             put(i.command_old(), fake_bytes("v1"), x);
           },
       .operation = [](const e2e::Install& i) { tessarine::discard_attempt(paths_of(i), 1, 1); },
       .expected_calls = {"unlink", "fsync"},
       .command_tags = {"v2"}},
      {.name = "Core self-update",
       .prepare =
           [=](const e2e::Install& i) {
             put(i.command(), fake_bytes("v1"), x);
             put(i.dir / "tessarine-core.old", core_bytes("core-stale"), x);
             put(i.dir / CORE_UPLOAD_NAME, core_bytes("core-new"), x);
           },
       .operation = self_update,
       .expected_calls = self_update_calls,
       .command_tags = {"v1"},
       .replaces_core = true,
       .unflushed = {CORE_UPLOAD_NAME.string()}},
      {.name = "Core self-update, new file not executable",
       .prepare =
           [=](const e2e::Install& i) {
             put(i.command(), fake_bytes("v1"), x);
             put(i.dir / CORE_UPLOAD_NAME, core_bytes("core-new"), nx);
           },
       .operation = self_update,
       .expected_calls = self_update_calls,
       .command_tags = {"v1"},
       .replaces_core = true,
       .unflushed = {CORE_UPLOAD_NAME.string()}},
      {.name = "state save",
       .prepare = [=](const e2e::Install& i) { put(i.command(), fake_bytes("v1"), x); },
       .operation = save_new,
       .expected_calls = save_calls,
       .command_tags = {"v1"},
       .saves_state = true},
      {.name = "state save over a leftover temporary file",
       .prepare =
           [=](const e2e::Install& i) {
             put(i.command(), fake_bytes("v1"), x);
             e2e::write_file(STATE_DIR / "core-state.json.tmp", "{\n  \"epoch\": 9");
           },
       .operation = save_new,
       .expected_calls = save_calls,
       .command_tags = {"v1"},
       .saves_state = true},
      {.name = "first state save",
       .prepare =
           [=](const e2e::Install& i) {
             put(i.command(), fake_bytes("v1"), x);
             fs::remove(e2e::STATE_FILE);
           },
       .operation = save_new,
       .expected_calls = save_calls,
       .command_tags = {"v1"},
       .saves_state = true,
       .state_may_be_absent = true},
  };
}

// ---- Flows of the real Core -----------------------------------------------------------------

std::string sha256_hex(const fs::path& path) {
  auto digest = tessarine::sha256_file(path.string());
  return digest ? *digest : "";
}

// The pid and tag of the last Command started.
std::optional<std::pair<pid_t, std::string>> last_start(const e2e::Install& inst) {
  const auto starts = inst.starts();
  if (starts.empty()) return std::nullopt;
  return std::pair{starts.back().value("pid", pid_t{0}), starts.back().value("tag", std::string())};
}

// True once a Command has started (the last one tagged `tag`, when given) and the state file
// names its pid: the Core has made every file call of that start.
bool running_and_saved(const e2e::Install& inst,
                       const std::optional<std::string>& tag = std::nullopt) {
  const auto last = last_start(inst);
  if (!last || (tag && last->second != *tag)) return false;
  const auto text = e2e::read_file(e2e::STATE_FILE);
  if (!text) return false;
  const auto parsed = tessarine::parse_state(*text);
  return parsed && parsed->command_pid == static_cast<std::uint32_t>(last->first);
}

std::vector<Scenario> flows() {
  const auto x = fs::perms(0755);
  return {
      {.name = "Core: APPLY_UPDATE request",
       .prepare =
           [=](const e2e::Install& i) {
             put(i.command(), fake_bytes("v1"), x);
             put(i.dir / UPLOAD_NAME, fake_bytes("v2"), x);
           },
       .trigger =
           [](const e2e::Install& i, e2e::Core&) {
             const json request = {{"type", "APPLY_UPDATE"}, {"path", (i.dir / UPLOAD_NAME)}};
             return e2e::request(request.dump()) == std::optional<std::string>("{\"type\":\"OK\"}");
           },
       .settled = [](const e2e::Install& i, e2e::Core&) { return running_and_saved(i, "v2"); },
       .command_tags = {"v1", "v2"},
       .unflushed = {UPLOAD_NAME.string()}},
      {.name = "Core: crash after update, rollback",
       .prepare =
           [=](const e2e::Install& i) {
             put(i.command(), fake_bytes("v2"), x);
             put(i.command_old(), fake_bytes("v1"), x);
           },
       .trigger =
           [](const e2e::Install& i, e2e::Core&) {
             // A Command killed by a signal within 10 s of its start is a crash.
             const auto last = last_start(i);
             return last && ::kill(last->first, SIGKILL) == 0;
           },
       .settled = [](const e2e::Install& i, e2e::Core&) { return running_and_saved(i, "v1"); },
       .command_tags = {"v1", "v2"}},
      {.name = "Core: CORE_UPDATE request",
       .prepare =
           [=](const e2e::Install& i) {
             put(i.command(), fake_bytes("v1"), x);
             put(i.dir / CORE_UPLOAD_NAME, core_bytes("core-new"), x);
           },
       .trigger =
           [](const e2e::Install& i, e2e::Core&) {
             const auto upload = i.dir / CORE_UPLOAD_NAME;
             const json request = {
                 {"type", "CORE_UPDATE"}, {"path", upload}, {"expected_hash", sha256_hex(upload)}};
             return e2e::request(request.dump()) == std::optional<std::string>("{\"type\":\"OK\"}");
           },
       .settled = [](const e2e::Install&, e2e::Core& core) { return !core.running(); },
       .command_tags = {"v1"},
       .replaces_core = true,
       .unflushed = {CORE_UPLOAD_NAME.string()}},
  };
}

// ---- One kill point ---------------------------------------------------------------------------

const std::vector<fs::path>& watched() {
  static const std::vector<fs::path> dirs = {e2e::INSTALL_DIR, STATE_DIR};
  return dirs;
}

// The files the power-loss model follows: the executables, the update files and the state
// directory; not what the fake Commands record beside them.
bool followed(const fs::path& path) {
  if (path.parent_path() == STATE_DIR) return true;
  const auto name = path.filename().string();
  return name.starts_with("tessarine-") || name == UPLOAD_NAME || name == CORE_UPLOAD_NAME;
}

// What each file of the install directory holds. The Core's files (tens of megabytes) are only
// read when `with_core`; otherwise tessarine-core is "core+x" or "core-x" by its mode alone.
json layout(const e2e::Install& inst, bool with_core) {
  json files;
  for (const char* name :
       {"tessarine-command", "tessarine-command.old", "tessarine-command.new", "upload"})
    files[name] = identify(inst.dir / name);
  if (with_core) {
    for (const char* name : {"tessarine-core", "tessarine-core.old", "core-upload"})
      files[name] = identify(inst.dir / name);
  } else {
    struct stat st;
    const bool x = ::stat(inst.core().c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
    files["tessarine-core"] = x ? "core+x" : "core-x";
  }
  return files;
}

void record_calls(json& facts, const e2e::TraceResult& trace) {
  // A problem of the flow itself ("did not settle") stays; the tracer's own is added to it.
  if (!trace.problem.empty()) {
    const std::string before = facts.value("problem", std::string());
    facts["problem"] = before.empty() ? trace.problem : before + "; " + trace.problem;
  }
  facts["killed"] = trace.killed;
  facts["calls"] = json::array();
  for (const auto& call : trace.calls) {
    json c = {
        {"name", call.name}, {"text", call.describe()}, {"arg", call.arg}, {"inodes", call.inodes}};
    if (call.result) c["result"] = *call.result;
    facts["calls"].push_back(std::move(c));
  }
  facts["events"] = json::array();
  for (const auto& event : trace.events)
    facts["events"].push_back(json{{"name", event.name}, {"after", event.after_calls}});
}

// SIGKILLs every process of the namespace but its PID 1 and ourselves (what is left of a killed
// Core: its Commands, a Command it was starting, a pgrep it ran) and waits until they are gone,
// so that the next Core meets no orphan to sweep.
void kill_leftovers() {
  auto others = [] {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (pid != 1 && pid != ::getpid()) pids.push_back(pid);
    }
    return pids;
  };
  e2e::wait_until([&] {
    const auto pids = others();
    for (const pid_t pid : pids)
      ::kill(pid, SIGKILL);
    return pids.empty();
  });
}

// Runs the real Core on what the kill left and records what the next supervision starts. The
// Core is killed afterwards (a graceful stop adds nothing here and costs time under ASan).
void restart_and_observe(const e2e::Install& inst, json& facts) {
  const bool core_runnable = runnable(facts["after_kill"].value("tessarine-core", std::string()));
  facts["core_runnable"] = core_runnable;
  if (!core_runnable) return;
  const auto spawn_failures = e2e::count_log("[CORE] Failed to spawn Command");
  const auto no_binary = e2e::count_log("[CORE] No Command binary available");
  e2e::Core core;
  if (!core.start({"-m", "svc"})) return;
  // The first Command this Core starts.
  auto started = [&]() -> std::optional<json> {
    for (const auto& start : inst.starts())
      if (start.value("ppid", pid_t{0}) == core.pid()) return start;
    return std::nullopt;
  };
  e2e::wait_until(
      [&] {
        return started() || e2e::count_log("[CORE] Failed to spawn Command") > spawn_failures ||
               e2e::count_log("[CORE] No Command binary available") > no_binary || !core.running();
      },
      15s);
  const auto start = started();
  facts["command_started"] = start ? start->value("tag", std::string("?")) : "";
  facts["spawn_failed"] = e2e::count_log("[CORE] Failed to spawn Command") > spawn_failures;
  facts["no_binary"] = e2e::count_log("[CORE] No Command binary available") > no_binary;
  facts["core_exited"] = !core.running();
  if (const auto text = e2e::read_file(e2e::STATE_FILE)) {
    if (auto parsed = tessarine::parse_state(*text)) {
      facts["epoch_after"] = parsed->epoch;
      facts["distress_after"] = parsed->distress;
    }
  }
  facts["after_restart"] = layout(inst, false);
}

// The operation of `s` in a traced child.
e2e::TraceResult run_operation(const Scenario& s, const e2e::Install& inst,
                               std::optional<std::size_t> kill_before, json& facts) {
  auto trace = e2e::trace_function([&] { s.operation(inst); },
                                   e2e::TraceOptions{watched(), kill_before, true});
  record_calls(facts, trace);
  return trace;
}

// The flow of `s` in a traced real Core, which ends killed (at the point, or after the flow).
// `start` gets the followed files as they are when the tracing starts.
e2e::TraceResult run_flow(const Scenario& s, const e2e::Install& inst,
                          std::optional<std::size_t> kill_before, json& facts,
                          e2e::power::Snapshot& start) {
  e2e::Core core;
  if (!core.start({"-m", "svc"})) return {};
  // Attached only once the start-up's last save is on disk, so that every run of the flow sees
  // the same calls from the first.
  const bool ready = e2e::wait_until(
      [&] {
        return running_and_saved(inst) && e2e::request("{\"type\":\"PING\"}") ==
                                              std::optional<std::string>("{\"type\":\"PONG\"}");
      },
      15s);
  if (!ready) {
    facts["problem"] = "the first Core did not get going";
    return {};
  }
  e2e::AttachedTracer tracer;
  if (!tracer.attach(core.pid(), e2e::TraceOptions{watched(), kill_before, true})) {
    facts["problem"] = "attach: " + tracer.problem();
    return {};
  }
  start = e2e::power::take_snapshot(watched(), followed);
  if (!s.trigger(inst, core)) {
    facts["problem"] = "the flow could not be set going";
    return tracer.finish();
  }
  if (kill_before) {
    tracer.wait_killed(20s);
  } else if (!e2e::wait_until([&] { return s.settled(inst, core); }, 20s)) {
    facts["problem"] = "the flow did not settle";
  }
  // Killed before the tracer lets go, so that it sees every call up to the end.
  if (core.running()) core.signal(SIGKILL);
  auto trace = tracer.finish(5s);
  record_calls(facts, trace);
  (void)core.wait_exit(10s);
  kill_leftovers();
  return trace;
}

// A whole state record counts by what the next Core acts on: the process ID and spawn time of a
// Command of a killed run differ from run to run and name a process that is gone either way.
std::string record_key(const std::string& name, std::string_view bytes) {
  if (fs::path(name).filename() != e2e::STATE_FILE.filename()) return "";
  auto parsed = tessarine::parse_state(bytes);
  if (!parsed) return "";
  parsed->command_pid = 0;
  parsed->last_spawn_ts = 0;
  return "record:" + std::to_string(std::hash<std::string>{}(tessarine::render_state(*parsed)));
}

// Names under which a file may be short or empty after a power cut: update files waiting to be
// promoted, whose data nothing has flushed yet. Every other name must hold a whole file.
bool may_be_short(const std::string& name) {
  return name == "tessarine-command.new" || name == UPLOAD_NAME || name == CORE_UPLOAD_NAME;
}

// Runs the scenario in a fresh namespace, killed before file call `kill_before` (nullopt: after
// its last), then starts the real Core on what is left. With `power_cuts`, does the same for
// every state a power cut at that point may leave (power_loss.hpp), except those whose
// signature is in `tried`. Returns the facts seen; judging is left to the caller, so that the
// table shows every point.
json run_point(const Scenario& s, std::optional<std::size_t> kill_before,
               const std::set<std::string>& tried = {}, bool power_cuts = true) {
  // Outside the namespace's own tmpfs directories, so that the facts outlive it.
  const tessarine::testing_support::TempDir outdir("tessarine-crash", "/tmp");
  const fs::path report = outdir.path() / "facts.json";
  e2e::in_namespace(
      [&] {
        json facts;
        const auto inst = e2e::install(false);
        write_state(old_record());
        s.prepare(inst);
        e2e::power::Snapshot start;
        e2e::TraceResult trace;
        if (s.real_core()) {
          trace = run_flow(s, inst, kill_before, facts, start);
        } else {
          start = e2e::power::take_snapshot(watched(), followed);
          trace = run_operation(s, inst, kill_before, facts);
        }
        const auto now = e2e::power::take_snapshot(watched(), followed, &start);
        facts["after_kill"] = layout(inst, s.replaces_core);
        std::optional<std::uint64_t> epoch;
        facts["state"] = identify_state(epoch);
        if (epoch) facts["state_epoch"] = *epoch;

        // The calls that ran: all but the one killed at.
        auto ran = trace.calls;
        if (kill_before && *kill_before < ran.size()) ran.resize(*kill_before);
        std::set<std::string> unflushed;
        for (const auto& name : s.unflushed)
          unflushed.insert((inst.dir / name).string());
        const auto model = e2e::power::build(start, unflushed, ran, now, watched(), record_key);
        facts["model_problems"] = model.problems;
        facts["unflushed_operations"] = model.unflushed_operations;
        facts["power_built"] = model.states.empty() ? 0 : model.states.size() - 1;
        facts["signatures"] = json::array();
        facts["power"] = json::array();
        // The Core is started on the files the kill left unless an earlier point left the same.
        const bool seen_before = !model.states.empty() && model.problems.empty() &&
                                 tried.count(model.states.front().signature(record_key)) != 0;
        if (power_cuts && !seen_before) restart_and_observe(inst, facts);
        for (std::size_t i = 0; power_cuts && i < model.states.size(); ++i) {
          const auto& state = model.states[i];
          const auto signature = state.signature(record_key);
          facts["signatures"].push_back(signature);
          if (i == 0 || tried.count(signature) != 0) continue;
          kill_leftovers();
          e2e::power::lay_out(state, watched(), followed);
          json cut;
          cut["signature"] = signature;
          cut["label"] = state.label;
          cut["after_kill"] = layout(inst, s.replaces_core);
          std::optional<std::uint64_t> cut_epoch;
          cut["state"] = identify_state(cut_epoch);
          if (cut_epoch) cut["state_epoch"] = *cut_epoch;
          restart_and_observe(inst, cut);
          facts["power"].push_back(std::move(cut));
        }
        std::FILE* f = std::fopen(report.c_str(), "w");
        if (f != nullptr) {
          const auto text = facts.dump();
          std::fwrite(text.data(), 1, text.size(), f);
          std::fclose(f);
        }
      },
      300s);
  json facts;
  if (const auto text = e2e::read_file(report)) facts = json::parse(*text, nullptr, false);
  return facts;
}

// ---- Judging a point --------------------------------------------------------------------------

struct Verdict {
  bool ok = true;
  std::vector<std::string> faults;
  void fault(std::string text) {
    ok = false;
    faults.push_back(std::move(text));
  }
};

// Whether the state file right after the kill, and the epoch the restarted Core saved, are
// those of a whole record.
void judge_state(const Scenario& s, const json& facts, Verdict& v) {
  const std::string state = facts.value("state", std::string());
  const auto epoch = facts.value("state_epoch", std::uint64_t{0});
  if (s.real_core()) {
    // The traced Core had saved its start (epoch 42) before the flow; every later save keeps it.
    if (!facts.contains("state_epoch") || epoch != old_record().epoch + 1)
      v.fault("state file: " + state);
  } else if (!(state == "old" || (s.saves_state && state == "new") ||
               (s.state_may_be_absent && state == "absent"))) {
    v.fault("state file: " + state);
  }
  if (!facts.contains("epoch_after")) {
    v.fault("no readable state file after restart");
    return;
  }
  const auto after = facts["epoch_after"].get<std::uint64_t>();
  const bool distress = facts["distress_after"].get<bool>();
  bool ok = false;
  if (s.real_core()) {
    ok = after == epoch + 1;
  } else {
    ok = (after == old_record().epoch + 1 && distress == old_record().distress) ||
         (s.saves_state && after == new_record().epoch + 1 && distress == new_record().distress) ||
         (s.state_may_be_absent && state == "absent" && after == 1);
  }
  if (!ok) v.fault("state after restart: epoch " + std::to_string(after));
}

void judge_outcome(const Scenario& s, const json& facts, bool power_cut, Verdict& v);

Verdict judge(const Scenario& s, const json& facts, std::optional<std::size_t> point,
              const std::vector<std::string>& full_calls) {
  Verdict v;
  if (facts.is_discarded() || !facts.is_object()) {
    v.fault("no facts from the namespace");
    return v;
  }
  if (!facts.value("problem", std::string()).empty())
    v.fault("tracer: " + facts["problem"].get<std::string>());
  // The run saw the same calls as the counting run, up to the kill.
  std::vector<std::string> seen;
  for (const auto& c : facts.value("calls", json::array()))
    seen.push_back(c["text"]);
  const std::size_t expected_seen = point ? *point + 1 : full_calls.size();
  if (seen.size() != expected_seen || !std::equal(seen.begin(), seen.end(), full_calls.begin()))
    v.fault("the calls differ from the counting run");
  if (point && !facts.value("killed", false)) v.fault("not killed at the point");
  for (const auto& problem : facts.value("model_problems", json::array()))
    v.fault("power-loss model: " + problem.get<std::string>());
  // An operation that has returned has nothing left that a power cut could undo.
  const auto unflushed = facts.value("unflushed_operations", std::size_t{0});
  if (!point && unflushed != 0)
    v.fault(std::to_string(unflushed) + " directory changes not flushed when it ended");
  judge_outcome(s, facts, false, v);
  return v;
}

// The files a kill (or, with `power_cut`, a power cut) left, and what the real Core started on
// them made of it.
void judge_outcome(const Scenario& s, const json& facts, bool power_cut, Verdict& v) {
  // Nothing half-written, and a runnable Command under some name right after the kill.
  const auto files = facts.value("after_kill", json::object());
  bool any_runnable_command = false;
  for (const auto& [name, identity_json] : files.items()) {
    const std::string identity = identity_json;
    if (identity == "other" || (identity == "partial" && !(power_cut && may_be_short(name))))
      v.fault(name + " is " + identity);
    if (name.rfind("tessarine-command", 0) == 0 && runnable(identity) &&
        s.command_tags.count(tag_of(identity)) != 0)
      any_runnable_command = true;
  }
  if (!any_runnable_command) v.fault("no runnable Command executable under any of its names");
  if (s.replaces_core) {
    const std::string core = files.value("tessarine-core", std::string());
    if (!runnable(core) || (tag_of(core) != "core" && tag_of(core) != "core-new"))
      v.fault("tessarine-core is " + core);
  }
  if (!facts.value("core_runnable", false)) {
    v.fault("the Core cannot be started");
    return;
  }

  // The next supervision starts an accepted Command.
  const std::string started = facts.value("command_started", std::string());
  if (started.empty()) {
    const std::string why = facts.value("spawn_failed", false)  ? "the spawn fails"
                            : facts.value("no_binary", false)   ? "no Command binary"
                            : facts.value("core_exited", false) ? "the Core exited"
                                                                : "nothing started";
    v.fault("no Command started after restart: " + why);
  } else if (s.command_tags.count(started) == 0) {
    v.fault("the restarted Command is " + started);
  }
  const std::string current =
      facts.value("after_restart", json::object()).value("tessarine-command", std::string());
  if (!runnable(current) || s.command_tags.count(tag_of(current)) == 0)
    v.fault("tessarine-command after restart is " + current);
  judge_state(s, facts, v);
}

std::string short_layout(const json& files) {
  std::string out;
  const std::vector<std::pair<const char*, const char*>> shown = {
      {"tessarine-command", "cmd"},     {"tessarine-command.old", "old"},
      {"tessarine-command.new", "new"}, {"upload", "upload"},
      {"tessarine-core", "core"},       {"tessarine-core.old", "core.old"},
      {"core-upload", "core-upload"}};
  for (const auto& [name, label] : shown) {
    const std::string identity = files.value(name, std::string("absent"));
    if (identity == "absent") continue;
    if (!out.empty()) out += " ";
    out += std::string(label) + "=" + identity;
  }
  return out;
}

// What the Core started on a state made of it (the facts restart_and_observe records).
json restart_facts(const json& facts) {
  json out = json::object();
  for (const char* key : {"core_runnable", "command_started", "spawn_failed", "no_binary",
                          "core_exited", "epoch_after", "distress_after", "after_restart"})
    if (facts.contains(key)) out[key] = facts[key];
  return out;
}

// Tries every kill point of the scenario and every power cut at it, prints its table, and fails
// for each point or power cut that does not recover.
void try_every_point(const Scenario& s) {
  (void)known_files();
  std::size_t passed = 0;
  std::size_t built = 0;    // power-cut states the model gave, beyond the kill states
  std::size_t started = 0;  // of those, the ones not seen before, each started on
  std::size_t cut_passed = 0;
  std::set<std::string> tried;           // signatures of the states already started on
  std::map<std::string, json> outcomes;  // signature -> what the Core started on it made of it
  char line[1024];
  const auto count = run_point(s, std::nullopt, tried);
  ASSERT_TRUE(count.is_object()) << s.name << ": the counting run reported nothing";
  ASSERT_EQ(count.value("problem", std::string()), "") << s.name;
  std::vector<std::string> names;
  std::vector<std::string> texts;
  for (const auto& c : count["calls"]) {
    names.push_back(c["name"]);
    texts.push_back(c["text"]);
  }
  if (!s.real_core()) {
    ASSERT_EQ(names, s.expected_calls) << s.name << ": the file calls seen";
  } else {
    ASSERT_FALSE(names.empty()) << s.name << ": the tracer saw no file call";
  }

  // The point after the last call first: its run is the counting run. The rows of the table
  // come in call order.
  std::vector<std::string> rows(texts.size() + 1);
  for (std::size_t n = 0; n <= texts.size(); ++n) {
    const std::size_t k = n == 0 ? texts.size() : n - 1;
    const auto point = k < texts.size() ? std::optional<std::size_t>(k) : std::nullopt;
    auto facts = point ? run_point(s, point, tried) : count;
    // Files an earlier point (or power cut) left as well: what the Core made of them then.
    bool same_as_earlier = false;
    const auto signatures = facts.value("signatures", json::array());
    if (!signatures.empty() && !facts.contains("core_runnable")) {
      const auto earlier = outcomes.find(signatures[0].get<std::string>());
      if (earlier != outcomes.end()) {
        same_as_earlier = true;
        for (const auto& [key, value] : earlier->second.items())
          facts[key] = value;
      }
    }
    if (!signatures.empty() && !same_as_earlier)
      outcomes[signatures[0].get<std::string>()] = restart_facts(facts);
    const std::string killed_at =
        point ? "before #" + std::to_string(k + 1) + " " + names[k] : "after the last call";
    const auto verdict = judge(s, facts, point, texts);
    if (verdict.ok) {
      ++passed;
    } else {
      std::string all;
      for (const auto& f : verdict.faults)
        all += "\n  - " + f;
      ADD_FAILURE() << s.name << ", killed " << (point ? "before " + texts[k] : "after the end")
                    << ":" << all;
    }
    const std::string state = s.real_core() && facts.contains("state_epoch")
                                  ? "epoch " + std::to_string(facts["state_epoch"].get<int>())
                                  : facts.value("state", std::string("?"));
    std::snprintf(
        line, sizeof line, "%-42s %-21s %-62s %-15s -> started %-3s %s\n", s.name.c_str(),
        killed_at.c_str(), short_layout(facts.value("after_kill", json::object())).c_str(),
        ("state=" + state).c_str(), facts.value("command_started", std::string("-")).c_str(),
        verdict.ok ? (same_as_earlier ? "recovered (as an earlier state)" : "recovered")
                   : "FAILED");
    std::string point_table = line;
    if (point && s.real_core()) point_table += "    killed before: " + texts[k] + "\n";

    // The power cuts at this point.
    for (const auto& signature : facts.value("signatures", json::array()))
      tried.insert(signature.get<std::string>());
    const auto cuts = facts.value("power", json::array());
    for (const auto& cut : cuts)
      outcomes[cut.value("signature", std::string())] = restart_facts(cut);
    built += facts.value("power_built", std::size_t{0});
    started += cuts.size();
    std::size_t cuts_ok = 0;
    for (const auto& cut : cuts) {
      Verdict cv;
      judge_outcome(s, cut, true, cv);
      if (cv.ok) {
        ++cuts_ok;
        continue;
      }
      std::string all;
      for (const auto& f : cv.faults)
        all += "\n  - " + f;
      ADD_FAILURE() << s.name << ", power cut " << killed_at << " ("
                    << cut.value("label", std::string()) << "):" << all;
      std::snprintf(line, sizeof line, "    power cut: %-62s -> started %-3s FAILED (%s)\n",
                    short_layout(cut.value("after_kill", json::object())).c_str(),
                    cut.value("command_started", std::string("-")).c_str(),
                    cut.value("label", std::string()).c_str());
      point_table += line;
    }
    cut_passed += cuts_ok;
    if (!cuts.empty()) {
      point_table += "    power cut: " + std::to_string(facts.value("power_built", 0)) +
                     " states, " + std::to_string(cuts.size()) + " not seen before, " +
                     std::to_string(cuts_ok) + " recovered\n";
    }
    rows[k] = point_table;
  }
  std::string table;
  for (const auto& row : rows)
    table += row;
  std::printf(
      "\nKill points tried: %zu; recovered: %zu. Power-cut states built: %zu; started on (not "
      "seen before): %zu; recovered: %zu\n%s\n",
      texts.size() + 1, passed, built, started, cut_passed, table.c_str());
  std::fflush(stdout);
}

// The test's name of a scenario: its words run together, each capitalised ("command swap,
// staged file not executable" is CommandSwapStagedFileNotExecutable).
std::string test_name(const testing::TestParamInfo<Scenario>& info) {
  std::string out;
  bool word_start = true;
  for (const char c : info.param.name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      word_start = true;
      continue;
    }
    out += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                      : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    word_start = false;
  }
  return out;
}

// A failure names the scenario rather than dumping its bytes.
void PrintTo(const Scenario& s, std::ostream* out) {
  *out << s.name;
}

class CrashPoints : public testing::TestWithParam<Scenario> {};

}  // namespace

TEST_P(CrashPoints, RecoverFromAKillAtEveryCall) {
  try_every_point(GetParam());
}

// The order of the calls, as strace shows them: a file that is renamed to a name that is run
// has mode 0755 and is flushed before the rename, the state's temporary file is flushed before
// its rename, and every rename, link, unlink and creation is followed by a flush of its
// directory before any process or thread is started and before the process ends.
TEST_P(CrashPoints, FlushBeforeAndAfterEveryRename) {
  const auto& s = GetParam();
  const auto facts = run_point(s, std::nullopt, {}, false);
  ASSERT_TRUE(facts.is_object()) << s.name;
  ASSERT_EQ(facts.value("problem", std::string()), "") << s.name;
  const auto calls = facts.value("calls", json::array());
  const auto events = facts.value("events", json::array());
  auto succeeded = [](const json& c) { return c.contains("result") && c["result"] >= 0; };
  auto first_inode = [](const json& c) {
    const auto inodes = c.value("inodes", json::array());
    return inodes.empty() ? std::string() : inodes[0].get<std::string>();
  };
  auto target_of = [](const json& c) {
    // "rename /a -> /b": the last path.
    const std::string text = c["text"];
    const auto arrow = text.rfind(" -> ");
    return arrow == std::string::npos ? text.substr(text.find(' ') + 1) : text.substr(arrow + 4);
  };
  std::string listing;
  std::size_t renames_checked = 0;
  std::size_t changes_checked = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    const std::string name = c["name"];
    listing += "  " + std::to_string(i + 1) + " " + c["text"].get<std::string>() +
               (name == "fchmod" || name == "chmod"
                    ? fmt::format(" mode {:o}", c["arg"].get<unsigned long long>() & 07777)
                    : "") +
               " = " + (c.contains("result") ? std::to_string(c["result"].get<long long>()) : "?") +
               "\n";
    for (const auto& e : events)
      if (e["after"] == i + 1) listing += "  (" + e["name"].get<std::string>() + ")\n";
    if (!succeeded(c)) continue;
    const bool opens = name.starts_with("open") || name == "creat";
    const bool dir_change =
        name.starts_with("rename") || name.starts_with("link") || name.starts_with("unlink") ||
        (opens && (c["arg"].get<unsigned long long>() & O_CREAT) != 0 && first_inode(c).empty());
    const fs::path target = target_of(c);
    if (dir_change) {
      ++changes_checked;
      const std::string dir = target.parent_path().string();
      std::optional<std::size_t> flushed;
      for (std::size_t j = i + 1; j < calls.size() && !flushed; ++j)
        if (calls[j]["name"] == "fsync" && calls[j]["text"] == "fsync " + dir &&
            succeeded(calls[j]))
          flushed = j;
      if (!flushed) {
        ADD_FAILURE() << s.name << ": #" << i + 1 << " " << c["text"]
                      << " is not followed by a flush of " << dir;
        continue;
      }
      for (const auto& e : events) {
        const auto after = e["after"].get<std::size_t>();
        if (after > i && after <= *flushed)
          ADD_FAILURE() << s.name << ": " << e["name"] << " between #" << i + 1 << " " << c["text"]
                        << " and the flush of " << dir;
      }
    }
    const auto file = target.filename().string();
    if (name.starts_with("rename") &&
        (file == "tessarine-command" || file == "tessarine-core" || file == "core-state.json")) {
      ++renames_checked;
      const auto inode = first_inode(c);
      std::optional<std::size_t> flush;
      for (std::size_t j = 0; j < i; ++j)
        if (calls[j]["name"] == "fsync" && first_inode(calls[j]) == inode && succeeded(calls[j]))
          flush = j;
      if (!flush) {
        ADD_FAILURE() << s.name << ": #" << i + 1 << " " << c["text"]
                      << ": the file is not flushed before";
        continue;
      }
      bool runnable_mode = false;
      for (std::size_t j = 0; j < i; ++j) {
        const std::string n = calls[j]["name"];
        if (first_inode(calls[j]) != inode || !succeeded(calls[j])) continue;
        const bool changes = n.starts_with("write") || n.starts_with("pwrite") ||
                             n == "ftruncate" || n.ends_with("chmod") || n.ends_with("chmodat");
        if (changes && j > *flush)
          ADD_FAILURE() << s.name << ": #" << j + 1 << " " << calls[j]["text"]
                        << " changes the file after its flush";
        if (n.find("chmod") != std::string::npos && j < *flush)
          runnable_mode = (calls[j]["arg"].get<unsigned long long>() & 07777) == 0755;
      }
      if (file != "core-state.json" && !runnable_mode)
        ADD_FAILURE() << s.name << ": #" << i + 1 << " " << c["text"]
                      << ": mode 0755 is not set before the flush";
    }
  }
  std::printf("%s: %zu renames to a name in use and %zu directory changes checked\n%s",
              s.name.c_str(), renames_checked, changes_checked, listing.c_str());
  std::fflush(stdout);
  EXPECT_GT(changes_checked, 0u) << s.name;
}

// Every file-changing operation of the swap and state modules, each kill point run on its own in
// a traced child.
INSTANTIATE_TEST_SUITE_P(FileOperations, CrashPoints, testing::ValuesIn(scenarios()), test_name);

// The real Core carrying out an update request, a rollback after a crash and a self-update: the
// running Core is traced and killed before each file call it makes.
INSTANTIATE_TEST_SUITE_P(RealCoreUpdates, CrashPoints, testing::ValuesIn(flows()), test_name);
