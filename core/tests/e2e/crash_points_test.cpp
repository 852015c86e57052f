// Crash consistency of every file change: each operation that renames, links, removes, chmods
// or writes a file of the install directory or the state directory is run under a tracer and
// killed right before each of its file calls in turn; then the files are checked (complete old
// or new executables, the state file old or new) and the real Core is started on what is left,
// which must start the Command again. At each point the same is done for every state a power
// cut there may leave (power_loss.hpp). Each scenario is a test of its own and prints its kill
// points and their outcomes; a second test per scenario checks the order of the flushes.
#include <signal.h>
#include <sys/mount.h>

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/crash_point_driver.hpp"
#include "e2e/harness.hpp"
#include "e2e/syscall_tracer.hpp"
#include "platform/unix/runner.hpp"
#include "state/live_state.hpp"
#include "state/state_store.hpp"
#include "swap/after_stop.hpp"
#include "swap/core_mark.hpp"
#include "swap/executables.hpp"
#include "swap/recovery.hpp"
#include "swap/self_update.hpp"

namespace e2e::crash_points {

// A failure names the scenario rather than dumping its bytes.
void PrintTo(const Scenario& s, std::ostream* out) {
  *out << s.name;
}

}  // namespace e2e::crash_points

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace e2e::crash_points;
using tessarine::testing_support::deny_hard_links;

// ---- Scenarios --------------------------------------------------------------------------------

tessarine::CommandPaths paths_of(const e2e::Install& inst) {
  return tessarine::CommandPaths::make(inst.dir);
}

void put(const fs::path& path, const std::string& bytes, fs::perms mode) {
  e2e::write_file(path, bytes, mode);
}

// ---- The mark of a Core update ----------------------------------------------------------------

const fs::path CORE_MARK = STATE_DIR / tessarine::CORE_MARK_NAME;

// A new Core on trial at "tessarine-core" after `stops` stops, the previous one at
// "tessarine-core.old".
void mark_trial(const e2e::Install& i, int stops) {
  tessarine::CoreMark mark;
  mark.new_core = tessarine::identity_at(i.core());
  mark.previous = tessarine::identity_at(i.dir / "tessarine-core.old");
  mark.new_version = "tessarine-core v9.9.9";
  mark.previous_version = "tessarine-core v1.0.0";
  mark.written = static_cast<std::int64_t>(::time(nullptr));
  mark.stops = stops;
  if (auto written = tessarine::write_mark(CORE_MARK, mark); !written)
    ADD_FAILURE() << "cannot write the mark: " << written.error().message();
}

// The step the service manager runs after a stop of the service that ended in exit status 1.
void step_after_stop(const e2e::Install& i) {
  tessarine::AfterStopOptions options;
  options.mark_path = CORE_MARK;
  options.install_dir = i.dir;
  options.service_result = "exit-code";
  options.exit_code = "exited";
  options.exit_status = "1";
  (void)tessarine::after_stop(options);
}

// The mark as it is now: nullopt when there is none; a fault's text in `fault` when it cannot be
// read.
std::optional<tessarine::CoreMark> mark_now(std::string& fault) {
  auto mark = tessarine::read_mark(CORE_MARK);
  if (!mark) {
    fault = "the mark cannot be read: " + mark.error().message();
    return std::nullopt;
  }
  return *mark;
}

// After a kill anywhere in the rollback and a start of whichever Core was left: one more failed
// start and its step put the previous Core back for good. The previous Core, once back, has
// taken the record of the rollback (its next start counts it), and no backup is left.
std::string rollback_finished(const e2e::Install& i) {
  std::string fault;
  // A previous Core that is already back took the record when it started.
  const auto before = mark_now(fault);
  if (!fault.empty()) return fault;
  if (before && tessarine::identity_at(i.core()) == before->previous)
    return "the previous Core started and left the record of the rollback";
  step_after_stop(i);
  const auto core = e2e::crash_points::identify(i.core());
  if (core != "core+x") return "tessarine-core after one more step is " + core;
  const auto old = e2e::crash_points::identify(i.dir / "tessarine-core.old");
  if (old != "absent") return "tessarine-core.old after one more step is " + old;
  const auto after = mark_now(fault);
  if (!fault.empty()) return fault;
  if (after && (after->stage != tessarine::CoreMark::Stage::RolledBack ||
                after->previous != tessarine::identity_at(i.core())))
    return "after one more step the mark is " + tessarine::render_mark(*after);
  return "";
}

// A new Core on trial stays on trial: the mark still names it, whole, with the stops counted so
// far (`low`) or one more.
std::string still_on_trial(const e2e::Install& i, int low) {
  std::string fault;
  const auto mark = mark_now(fault);
  if (!fault.empty()) return fault;
  if (!mark) return "the mark of the new Core is gone";
  if (mark->stage != tessarine::CoreMark::Stage::Trial ||
      mark->new_core != tessarine::identity_at(i.core()) ||
      mark->previous != tessarine::identity_at(i.dir / "tessarine-core.old") ||
      (mark->stops != low && mark->stops != low + 1))
    return "the mark is " + tessarine::render_mark(*mark);
  return "";
}

// After a kill in a Core update and a start of whichever Core was left: a new Core in place is
// on trial, so that failed starts of it are counted; a Core that was not replaced has dropped a
// mark written for a rename that never came.
std::string on_trial_if_landed(const e2e::Install& i) {
  std::string fault;
  const auto mark = mark_now(fault);
  if (!fault.empty()) return fault;
  if (e2e::crash_points::identify(i.core()) == "core-new+x")
    return mark ? still_on_trial(i, 0) : "the new Core is in place without a mark";
  return mark ? "a mark stands for an update that did not land: " + tessarine::render_mark(*mark)
              : "";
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
  auto marked_self_update = [](const e2e::Install& i) {
    const std::string upload = (i.dir / CORE_UPLOAD_NAME).string();
    auto digest = tessarine::sha256_file(upload);
    tessarine::SelfUpdateOptions options;
    options.install_dir = [dir = i.dir] { return dir; };
    options.mark_path = CORE_MARK;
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
  // Backup link, the new Core made runnable and flushed (its try changes nothing of it), the
  // promote, the directory flush.
  const std::vector<std::string> self_update_calls = {"unlink", "link",   "fchmod",
                                                      "fsync",  "rename", "fsync"};
  // The mark written afresh beside the state file, flushed, renamed, the directory flushed.
  const std::vector<std::string> mark_calls = {"unlink", "openat", "write",
                                               "fsync",  "rename", "fsync"};
  // The mark says the rollback first, then the previous Core is made runnable and flushed, goes
  // back and the directory is flushed.
  std::vector<std::string> after_stop_calls = mark_calls;
  after_stop_calls.insert(after_stop_calls.end(), {"fchmod", "fsync", "rename", "fsync"});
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
      {.name = "Core self-update with its mark",
       .prepare =
           [=](const e2e::Install& i) {
             put(i.command(), fake_bytes("v1"), x);
             put(i.dir / CORE_UPLOAD_NAME, core_bytes("core-new"), x);
           },
       .operation = marked_self_update,
       .expected_calls = {"unlink", "link", "fchmod", "fsync", "unlink", "openat", "write", "fsync",
                          "rename", "fsync", "rename", "fsync"},
       .command_tags = {"v1"},
       .replaces_core = true,
       .unflushed = {CORE_UPLOAD_NAME.string()},
       .finish = on_trial_if_landed},
      {.name = "Core rollback after the last failed start",
       .prepare =
           [=](const e2e::Install& i) {
             put(i.command(), fake_bytes("v1"), x);
             put(i.core(), core_bytes("core-new"), x);
             put(i.dir / "tessarine-core.old", core_bytes("core"), x);
             mark_trial(i, tessarine::ROLLBACK_AFTER_FAILED_STARTS);
           },
       .operation = step_after_stop,
       .expected_calls = after_stop_calls,
       .command_tags = {"v1"},
       .replaces_core = true,
       .finish = rollback_finished},
      {.name = "count of a failed start of a new Core",
       .prepare =
           [=](const e2e::Install& i) {
             put(i.command(), fake_bytes("v1"), x);
             put(i.core(), core_bytes("core-new"), x);
             put(i.dir / "tessarine-core.old", core_bytes("core"), x);
             mark_trial(i, 1);
           },
       .operation = step_after_stop,
       .expected_calls = mark_calls,
       .command_tags = {"v1"},
       .replaces_core = true,
       .finish = [](const e2e::Install& i) { return still_on_trial(i, 1); }},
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
       .unflushed = {CORE_UPLOAD_NAME.string()},
       .finish = on_trial_if_landed},
      {.name = "Core: a failed save retried",
       .prepare = [=](const e2e::Install& i) { put(i.command(), fake_bytes("v1"), x); },
       // The state directory read-only for the save of a request, then writable again: the
       // owed save is made by the writer's retry, with nothing else asking for it.
       .trigger =
           [](const e2e::Install&, e2e::Core&) {
             if (!e2e::remount_readonly(STATE_DIR)) return false;
             const bool taken = e2e::request(R"({"type":"CLEAR_DISTRESS"})") ==
                                std::optional<std::string>(R"({"type":"OK"})");
             // The request's three saves (the cleared flag, the count after the kill, the new
             // Command's PID) have all failed, as the live record says, before there is room.
             (void)e2e::wait_until(
                 [] {
                   const auto live = tessarine::read_live_state(tessarine::LIVE_STATE_PATH);
                   return live && live->save.failed_saves >= 3;
                 },
                 3s);
             return ::umount2(STATE_DIR.c_str(), MNT_DETACH) == 0 && taken;
           },
       .settled =
           [](const e2e::Install& i, e2e::Core& core) {
             return core.err().find("[CORE] State saved again after ") != std::string::npos &&
                    running_and_saved(i, "v1");
           },
       .command_tags = {"v1"}},
      {.name = "Core: confirm of a Core update",
       .prepare =
           [=](const e2e::Install& i) {
             put(i.command(), fake_bytes("v1"), x);
             put(i.dir / "tessarine-core.old", core_bytes("core-stale"), x);
             mark_trial(i, 1);
           },
       // The new Core clears the mark by itself once its Command has run for the healthy
       // uptime.
       .trigger = [](const e2e::Install&, e2e::Core&) { return true; },
       // Said once the removal is flushed: the mark's name alone goes before that.
       .settled =
           [](const e2e::Install&, e2e::Core& core) {
             return core.err().find("[CORE] Core update confirmed: ") != std::string::npos;
           },
       .command_tags = {"v1"},
       // Cleared, or still naming this Core, which its next start then confirms.
       .finish = [](const e2e::Install& i) -> std::string {
         return fs::exists(CORE_MARK) ? still_on_trial(i, 1) : "";
       }},
  };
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
  // Once the flow has settled the driver kills the Core, which may land inside a flush that the
  // state writer makes just after its rename: that flush was made, the kill cut its return.
  auto cut_short = [](const json& c) { return !c.contains("result"); };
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
            (succeeded(calls[j]) || cut_short(calls[j])))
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

// ---- The epoch of a start -----------------------------------------------------------------------

namespace {

// The Core's start-up, run in the traced child itself: its loop's thread is the one traced, and
// it writes the live record in /run (tessarine-core.live.json) before any Command can get the
// new epoch. The state file's saves are made by the writer's thread beside it.
void run_core_in_this_process() {
  tessarine::RunnerOptions options;
  options.lock_path = "/run/e2e/core.lock";
  options.supervisor.install_dir = [] { return e2e::INSTALL_DIR; };
  static_cast<void>(tessarine::run_supervisor_runtime("tessarine_core", std::move(options)));
}

std::vector<std::uint64_t> epochs_started(const e2e::Install& inst) {
  std::vector<std::uint64_t> epochs;
  for (const auto& start : inst.starts()) {
    const auto& argv = start["argv"];
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "--epoch") epochs.push_back(std::stoull(argv[i + 1].get<std::string>()));
  }
  return epochs;
}

bool is_live_record_call(const e2e::FileCall& call) {
  for (const auto& p : call.paths)
    if (p.find("tessarine-core.live.json") != std::string::npos) return true;
  return false;
}

// What a kill at `point` (nullopt: none) of the start-up left, and what the next Core made of it:
// the epochs the killed start's Commands got, and the epoch of the next Core's first Command.
struct StartKill {
  std::vector<std::string> calls;
  std::vector<std::uint64_t> before;
  std::uint64_t next = 0;
  std::string problem;
};

StartKill kill_start_at(std::optional<std::size_t> point) {
  const auto facts = facts_of_namespace(
      [&](json& facts) {
        const auto inst = e2e::install(true, "v1");
        e2e::write_file(e2e::STATE_FILE, "{\"epoch\": 41}");
        // A state file that cannot take the new epoch: the live record alone has it.
        if (!e2e::remount_readonly(e2e::STATE_FILE.parent_path())) return;
        // The killed start's Command exits at once with status 0: a start that is not killed
        // ends by itself.
        inst.set_behaviour("exit=0");
        const auto trace = e2e::trace_function(run_core_in_this_process,
                                               e2e::TraceOptions{{"/run"}, point, false}, 20s);
        facts["problem"] = trace.problem;
        facts["calls"] = json::array();
        for (const auto& call : trace.calls)
          facts["calls"].push_back(is_live_record_call(call) ? call.describe() : "");
        facts["before"] = epochs_started(inst);
        const auto started = inst.starts().size();
        inst.set_behaviour("");
        e2e::Core core;
        if (core.start({inst.core().native(), "-m", "svc"}) &&
            e2e::wait_until([&] { return inst.starts().size() > started; })) {
          facts["next"] = epochs_started(inst).back();
        }
      },
      60s);
  StartKill out;
  if (!facts.is_object()) {
    out.problem = "no facts";
    return out;
  }
  out.problem = facts.value("problem", std::string());
  for (const auto& c : facts["calls"])
    out.calls.push_back(c.get<std::string>());
  out.before = facts["before"].get<std::vector<std::uint64_t>>();
  out.next = facts.value("next", std::uint64_t{0});
  return out;
}

}  // namespace

// Killed at each of its writes of the live record, a start never leaves an epoch that the next
// Core of the boot hands out again, though the state file (read-only here) never gets it: the
// next Core starts above every epoch a Command was given.
TEST(StartKillPoints, AnEpochHandedOutIsNeverHandedOutAgain) {
  const auto counting = kill_start_at(std::nullopt);
  ASSERT_EQ(counting.problem, "");
  ASSERT_EQ(counting.before, std::vector<std::uint64_t>{42});
  std::vector<std::size_t> points;
  for (std::size_t i = 0; i < counting.calls.size(); ++i)
    if (!counting.calls[i].empty()) points.push_back(i);
  ASSERT_GE(points.size(), 4u) << "the start-up's writes of the live record were not seen";
  for (const auto point : points) {
    const auto killed = kill_start_at(point);
    const std::string where = point < counting.calls.size() && !counting.calls[point].empty()
                                  ? counting.calls[point]
                                  : "call #" + std::to_string(point + 1);
    ASSERT_EQ(killed.problem, "") << where;
    ASSERT_NE(killed.next, 0u) << where << ": the next Core started no Command";
    EXPECT_GE(killed.next, 42u) << where;
    for (const auto epoch : killed.before)
      EXPECT_GT(killed.next, epoch)
          << "killed before " << where << ": epoch " << epoch << " handed out again";
  }
}
