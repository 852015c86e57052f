// The crash-point driver: runs a scenario (an operation of the swap or state modules in a traced
// child, or a flow of the traced real Core) in a fresh namespace, kills it before each of its
// file calls in turn, lays out every state a power cut there may leave (power_loss.hpp), starts
// the real Core on what is left and records what happened as facts; crash_point_judge.hpp
// decides whether each of them recovered. The scenarios themselves are in crash_points_test.cpp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "state/state_store.hpp"

namespace e2e::crash_points {

using nlohmann::json;

inline const fs::path STATE_DIR = "/var/lib/tessarine";
inline const fs::path UPLOAD_NAME = "upload";            // an update file in the install directory
inline const fs::path CORE_UPLOAD_NAME = "core-upload";  // a new Core in the install directory

// The two records every scenario knows: the state file holds the old one before each run, and
// a save writes the new one.
tessarine::PersistedState old_record();
tessarine::PersistedState new_record();

// The fake Command's bytes with `tag` appended, and the Core's own ("core") or tagged ones: what
// a scenario lays out, known again by identify.
std::string fake_bytes(const std::string& tag);
std::string core_bytes(const std::string& tag);

// What the layout of a point records for a file: the tag of a known file followed by "+x" when
// it can be executed and "-x" when not; "absent", "partial" (a strict prefix of a known file) or
// "other" otherwise. tag_of gives the tag, runnable whether it carries "+x".
std::string tag_of(const std::string& identity);
bool runnable(const std::string& identity);
// What `path` holds, in the form above.
std::string identify(const fs::path& path);

// Names under which a file may be short or empty after a power cut: update files waiting to be
// promoted, whose data nothing has flushed yet. Every other name must hold a whole file.
bool may_be_short(const std::string& name);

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
  // Run once the Core started on what a kill left has been stopped: what must hold then, with
  // the interrupted step run again where the service manager would run it; a fault's text, or
  // empty. Not for the layouts of power cuts, whose files are new ones that no mark names.
  std::function<std::string(const e2e::Install&)> finish = {};

  bool real_core() const { return !operation; }
};

// The pid and tag of the last Command started.
std::optional<std::pair<pid_t, std::string>> last_start(const Install& inst);

// True once a Command has started (the last one tagged `tag`, when given) and the state file
// names its pid: the Core has made every file call of that start.
bool running_and_saved(const Install& inst, const std::optional<std::string>& tag = std::nullopt);

// Runs the scenario in a fresh namespace, killed before file call `kill_before` (nullopt: after
// its last), then starts the real Core on what is left. With `power_cuts`, does the same for
// every state a power cut at that point may leave (power_loss.hpp), except those whose
// signature is in `tried`. Returns the facts seen; judging is left to the caller, so that the
// table shows every point.
// Runs `body` in a fresh namespace (e2e::in_namespace) and returns the facts it recorded, which
// outlive the namespace's own directories (null when the body left none).
json facts_of_namespace(const std::function<void(json&)>& body, std::chrono::milliseconds timeout);

json run_point(const Scenario& s, std::optional<std::size_t> kill_before,
               const std::set<std::string>& tried = {}, bool power_cuts = true);

// Tries every kill point of the scenario and every power cut at it, prints its table, and fails
// for each point or power cut that does not recover.
void try_every_point(const Scenario& s);

}  // namespace e2e::crash_points
