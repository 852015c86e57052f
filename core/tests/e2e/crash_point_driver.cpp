#include "e2e/crash_point_driver.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include <gtest/gtest.h>

#include "e2e/crash_point_judge.hpp"
#include "e2e/power_loss.hpp"
#include "e2e/syscall_tracer.hpp"
#include "swap/executables.hpp"
#include "swap/self_update.hpp"

namespace e2e::crash_points {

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

namespace {

void write_state(const tessarine::PersistedState& s) {
  e2e::write_file(e2e::STATE_FILE, tessarine::render_state(s));
}

}  // namespace

// ---- Knowing a file by its bytes --------------------------------------------------------------

std::string fake_bytes(const std::string& tag) {
  return e2e::read_file(FAKE_COMMAND_BIN).value() + "\nFAKETAG=" + tag + "\n";
}

std::string core_bytes(const std::string& tag) {
  const std::string plain = e2e::read_file(TESSARINE_CORE_BIN).value();
  return tag == "core" ? plain : plain + "\nCORETAG=" + tag + "\n";
}

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

std::optional<std::pair<pid_t, std::string>> last_start(const e2e::Install& inst) {
  const auto starts = inst.starts();
  if (starts.empty()) return std::nullopt;
  return std::pair{starts.back().value("pid", pid_t{0}), starts.back().value("tag", std::string())};
}

bool running_and_saved(const Install& inst, const std::optional<std::string>& tag) {
  const auto last = last_start(inst);
  if (!last || (tag && last->second != *tag)) return false;
  const auto text = e2e::read_file(e2e::STATE_FILE);
  if (!text) return false;
  const auto parsed = tessarine::parse_state(*text);
  return parsed && parsed->command_pid == static_cast<std::uint32_t>(last->first);
}

// ---- One kill point ---------------------------------------------------------------------------

namespace {

// Whether the save that put `record` (the state file's bytes as the test read them) in place
// has been seen whole: the flush of its temporary file with those bytes, its rename, and the
// flush of the directory after it. The tracer's reports may lag behind the file the test reads:
// the last rename seen so far may be an earlier save's. Without a record, the last rename into
// the state directory, if any, followed by a flush of it.
bool state_dir_flushed(const e2e::TraceResult& trace, const std::optional<std::string>& record) {
  const auto& calls = trace.calls;
  const auto in_state_dir = [](const e2e::FileCall& c) {
    return !c.paths.empty() && fs::path(c.paths.back()).parent_path() == STATE_DIR;
  };
  std::size_t i = calls.size();
  if (record) {
    std::size_t flushed = calls.size();
    for (std::size_t k = calls.size(); k > 0; --k) {
      const auto& c = calls[k - 1];
      if (c.name == "fsync" && in_state_dir(c) && c.data == *record) {
        flushed = k - 1;
        break;
      }
    }
    if (flushed == calls.size()) return false;
    for (i = flushed + 1; i < calls.size(); ++i)
      if (calls[i].name.starts_with("rename") && in_state_dir(calls[i])) break;
    if (i == calls.size()) return false;
    ++i;
  } else {
    while (i > 0 && !(calls[i - 1].name.starts_with("rename") && in_state_dir(calls[i - 1])))
      --i;
    if (i == 0) return true;
  }
  for (std::size_t j = i; j < calls.size(); ++j) {
    if (calls[j].name == "fsync" && !calls[j].paths.empty() && calls[j].paths[0] == STATE_DIR)
      return true;
  }
  return false;
}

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
  } else {
    // The save that settled the flow is seen by its rename; the state writer's thread flushes
    // the directory just after. The kill waits for that flush to begin, so that it never lands
    // in between: a flush that never comes is still missing from the calls, and judged so.
    const auto record = e2e::read_file(e2e::STATE_FILE);
    (void)tracer.wait_seen(
        [&](const e2e::TraceResult& trace) { return state_dir_flushed(trace, record); }, 2s);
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

}  // namespace

bool may_be_short(const std::string& name) {
  return name == "tessarine-command.new" || name == UPLOAD_NAME || name == CORE_UPLOAD_NAME;
}

json facts_of_namespace(const std::function<void(json&)>& body, std::chrono::milliseconds timeout) {
  // Outside the namespace's own tmpfs directories, so that the facts outlive it.
  const tessarine::testing_support::TempDir outdir("tessarine-crash", "/tmp");
  const fs::path report = outdir.path() / "facts.json";
  e2e::in_namespace(
      [&] {
        json facts;
        body(facts);
        std::FILE* f = std::fopen(report.c_str(), "w");
        if (f != nullptr) {
          const auto text = facts.dump();
          std::fwrite(text.data(), 1, text.size(), f);
          std::fclose(f);
        }
      },
      timeout);
  json facts;
  if (const auto text = e2e::read_file(report)) facts = json::parse(*text, nullptr, false);
  return facts;
}

json run_point(const Scenario& s, std::optional<std::size_t> kill_before,
               const std::set<std::string>& tried, bool power_cuts) {
  return facts_of_namespace(
      [&](json& facts) {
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
        if (power_cuts && !seen_before) {
          restart_and_observe(inst, facts);
          if (s.finish) {
            kill_leftovers();
            facts["finish"] = s.finish(inst);
          }
        }
        for (std::size_t i = 0; power_cuts && i < model.states.size(); ++i) {
          const auto& state = model.states[i];
          const auto signature = state.signature(record_key);
          facts["signatures"].push_back(signature);
          if (i == 0 || tried.count(signature) != 0) continue;
          kill_leftovers();
          e2e::power::lay_out(state, watched(), followed);
          // A power cut takes the memory with it: /run starts empty, with no live record of the
          // Cores that ran before it.
          fs::remove("/run/tessarine-core.live.json");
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
      },
      300s);
}

namespace {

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
  for (const char* key :
       {"core_runnable", "command_started", "spawn_failed", "no_binary", "core_exited",
        "epoch_after", "distress_after", "after_restart", "finish"})
    if (facts.contains(key)) out[key] = facts[key];
  return out;
}

}  // namespace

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

}  // namespace e2e::crash_points
