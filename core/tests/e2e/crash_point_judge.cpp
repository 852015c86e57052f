/*
 * Turns the recorded facts of one crash point into a list of faults, without touching a file or
 * process itself. A kill's facts first pass checks on the run as such (tracer, sequence of calls,
 * kill, flushes), then the outcome checks, which a power cut shares under a looser rule for short
 * files. One verdict, passed by reference, gathers the faults, and most checks carry on after one,
 * so a point can report several.
 */
#include "e2e/crash_point_judge.hpp"

#include <algorithm>
#include <cstdint>

namespace e2e::crash_points {

// Whether the state file right after the kill, and the epoch the restarted Core saved, are
// those of a whole record.
namespace {

// The epoch tells which record the Core started from, as each start must save one more than it
// loaded. With the old record at 41, the restart after an operation must show 42; after a flow,
// whose traced Core had already saved 42, it must show 43.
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
    // Distress is compared together with the epoch, so a mix of the two records fails. Epoch 1
    // passes only if the file was absent right after the kill.
    ok = (after == old_record().epoch + 1 && distress == old_record().distress) ||
         (s.saves_state && after == new_record().epoch + 1 && distress == new_record().distress) ||
         (s.state_may_be_absent && state == "absent" && after == 1);
  }
  if (!ok) v.fault("state after restart: epoch " + std::to_string(after));
}

}  // namespace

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
  // The call the kill forestalled is recorded too: a kill before index 2 must show three calls.
  // `point` must be below full_calls.size(), as the length test is what keeps std::equal within
  // that list.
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
  // A kill leaves the page cache intact, so even an update file not yet flushed must be whole
  // here.
  judge_outcome(s, facts, false, v);
  return v;
}

void judge_outcome(const Scenario& s, const json& facts, bool power_cut, Verdict& v) {
  // Nothing half-written, and a runnable Command under some name right after the kill.
  const auto files = facts.value("after_kill", json::object());
  bool any_runnable_command = false;
  for (const auto& [name, identity_json] : files.items()) {
    const std::string identity = identity_json;
    if (identity == "other" || (identity == "partial" && !(power_cut && may_be_short(name))))
      v.fault(name + " is " + identity);
    // Backup and staged names count too, since a kill between two renames may leave the Command
    // only there.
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
  // Without a Core to start, the checks below would only repeat this one cause as further faults.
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
  if (const auto left = facts.value("finish", std::string()); !left.empty()) v.fault(left);
}

}  // namespace e2e::crash_points
