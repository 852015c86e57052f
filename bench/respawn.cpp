// Respawn latency: from the Command's exit to its next exec, read from the stamps bench-command
// writes. The Core restarts at once only after the first crash of a series, so each Core sample
// is one Core start; the peers supervise a Command that crashes on every start. The floor is a
// minimal supervisor, a blocking waitpid and then posix_spawn (no attributes) or vfork+execve of
// the same Command; the Core is set against the lower of the two.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "measurements.hpp"

namespace bench {

namespace {

struct CoreRespawn {
  std::vector<double> total;     // exit → exec
  std::vector<double> detected;  // exit → "Command crashed" line
  std::vector<double> decided;   // "Command crashed" → "Spawning Command" line
  std::vector<double> spawned;   // "Spawning Command" → exec
};

// Wall-clock ns of the `nth` (from 1) text-copy line of the Core containing `text`; 0 if none.
long long log_line_time(const fs::path& err, const std::string& text, int nth) {
  std::ifstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(text) == std::string::npos || --nth > 0) continue;
    std::tm tm{};
    int micros = 0;
    if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7)
      return 0;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return timegm(&tm) * 1000000000LL + micros * 1000LL;
  }
  return 0;
}

// One measured crash per Core start: the first crash of a series restarts at once. The Core's
// own log lines split each latency into detection, decision and spawn. False on a failure.
bool respawn_core(const Config& c, int uptime_ms, CoreRespawn& out) {
  const fs::path events = c.work / "respawn-core.events";
  const fs::path err = c.work / "respawn-core.err";
  truncate_file(events);
  truncate_file(err);
  const pid_t core = start_core(c, events, "odd", err, uptime_ms);
  if (!wait_for([&] { return starts(read_events(events)) >= 2; }, 15000)) {
    note("the Core did not restart the crashed Command within 15 s");
    stop(core);
    return false;
  }
  const auto ev = read_events(events);
  const auto lat = respawn_latencies(ev);
  out.total.insert(out.total.end(), lat.begin(), lat.end());
  stop(core);
  const long long crashed = log_line_time(err, "[CORE] Command crashed", 1);
  const long long spawning = log_line_time(err, "[CORE] Spawning Command", 2);
  if (ev.size() >= 3 && ev[1].kind == 'X' && crashed != 0 && spawning != 0) {
    out.detected.push_back((crashed - ev[1].wall) / 1e6);
    out.decided.push_back((spawning - crashed) / 1e6);
    out.spawned.push_back((ev[2].wall - spawning) / 1e6);
  }
  return true;
}

// `samples` Core starts, each with one crash after `uptime_ms`; `between` runs after each one.
CoreRespawn core_samples(const Config& c, int uptime_ms, const std::function<void()>& between) {
  CoreRespawn r;
  for (int i = 0; i < c.samples && respawn_core(c, uptime_ms, r); ++i)
    between();
  return r;
}

// How a floor starts the Command: posix_spawn without attributes or file actions, or vfork and
// execve. Both are what the least supervisor does; the lower of the two is the floor.
enum class Start { posix_spawn, vfork };

pid_t start_command(Start how, char* program, char* const argv[], char* const envp[]) {
  pid_t pid = -1;
  if (how == Start::posix_spawn) {
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, envp) != 0) return -1;
    return pid;
  }
  pid = vfork();
  if (pid == 0) {
    execve(program, argv, envp);
    _exit(127);
  }
  return pid;
}

// The floor of any respawn on this machine: a minimal supervisor that blocks in waitpid and
// starts the same Command again at once, with the same quick crash. One sample: the second
// Command is killed once it has stamped its start.
void exec_floor(const Config& c, Start how, std::vector<double>& out) {
  const fs::path events = c.work / "floor.events";
  std::vector<std::string> env = {"BENCH_EVENTS=" + events.string(), "BENCH_MODE=crash",
                                  "BENCH_UPTIME_MS=" + std::to_string(c.quick_uptime_ms)};
  std::vector<char*> cenv;
  for (auto& e : env)
    cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::string program = c.command.string();
  char* argv[] = {program.data(), nullptr};
  truncate_file(events);
  const pid_t first = start_command(how, program.data(), argv, cenv.data());
  if (first < 0) return;
  waitpid(first, nullptr, 0);
  const pid_t second = start_command(how, program.data(), argv, cenv.data());
  if (second < 0) return;
  wait_for([&] { return starts(read_events(events)) >= 2; }, 5000);
  kill(second, SIGKILL);
  waitpid(second, nullptr, 0);
  const auto lat = respawn_latencies(read_events(events));
  out.insert(out.end(), lat.begin(), lat.end());
}

// The peer supervises a Command that crashes after `uptime_ms` on every start.
Stats respawn_peer(const Config& c, const std::string& program, const std::string& name,
                   int uptime_ms) {
  if (program.empty()) return {};
  const fs::path dir = make_service_dir(c, name);
  const fs::path events = c.work / (name + ".events");
  truncate_file(events);
  spawn({program, dir.string()},
        {"BENCH_EVENTS=" + events.string(), "BENCH_MODE=crash",
         "BENCH_UPTIME_MS=" + std::to_string(uptime_ms)},
        c.work / (name + ".err"));
  const long timeout = (c.samples + 1) * (uptime_ms + 1500L) + 10000;
  if (!wait_for([&] { return starts(read_events(events)) >= std::size_t(c.samples) + 1; },
                timeout)) {
    note(name + ": fewer restarts than expected");
  }
  kill_all();
  return stats(respawn_latencies(read_events(events)));
}

}  // namespace

int print_core_respawn(const Config& c) {
  const CoreRespawn r = core_samples(c, c.quick_uptime_ms, [] {});
  std::printf("total %s\ndetected %s\ndecided %s\nspawned %s\n",
              text(spread_of(stats(r.total))).c_str(), text(spread_of(stats(r.detected))).c_str(),
              text(spread_of(stats(r.decided))).c_str(), text(spread_of(stats(r.spawned))).c_str());
  return 0;
}

std::vector<Row> measure_respawn(const Config& c) {
  note("respawn: tessarine-core, alternating with the two floors");
  std::vector<double> spawn_v, vfork_v;
  // Alternating, so that the Core and the floors see the same load.
  const auto floors = [&] {
    exec_floor(c, Start::posix_spawn, spawn_v);
    exec_floor(c, Start::vfork, vfork_v);
  };
  const CoreRespawn quick = core_samples(c, c.quick_uptime_ms, floors);
  const CoreRespawn at_start = core_samples(c, 0, floors);
  const Stats spawn_floor = stats(spawn_v), vfork_floor = stats(vfork_v);
  const bool vfork_lower = vfork_floor.median < spawn_floor.median;
  const Stats& floor = vfork_lower ? vfork_floor : spawn_floor;
  const char* floor_name = vfork_lower ? "vfork+exec" : "posix_spawn";
  const Stats core = stats(quick.total);
  note("respawn: s6-supervise, runsv (quick crash, then a crash after the 1 s throttle)");
  const Stats s6_quick = respawn_peer(c, c.s6, "s6-quick", c.quick_uptime_ms);
  const Stats runsv_quick = respawn_peer(c, c.runsv, "runsv-quick", c.quick_uptime_ms);
  const Stats s6_late = respawn_peer(c, c.s6, "s6-late", c.peer_uptime_ms);
  const Stats runsv_late = respawn_peer(c, c.runsv, "runsv-late", c.peer_uptime_ms);

  const Target within_floor = {"≤ 1.3× floor", Bound::at_most, 1.3, Of::baseline};
  return {
      {.what = fmt::format("Respawn: exit → next exec after a quick crash ({} ms uptime), median",
                           c.quick_uptime_ms),
       .core = cell(spread_of(core)),
       .s6 = cell(spread_of(s6_quick)),
       .runsv = cell(spread_of(runsv_quick)),
       .baseline = cell(spread_of(floor), fmt::format("{}: {{}}", floor_name)),
       .vs_peers = true,
       .vs_baseline = true,
       .target = within_floor},
      {.what = "… the floors: waitpid, then posix_spawn without attributes / vfork+exec",
       .baseline = {"posix_spawn: {}; vfork+exec: {}",
                    {spread_of(spawn_floor), spread_of(vfork_floor)}}},
      {.what = "… the Core's share, medians (from its log-line timestamps)",
       .core = {"exit → crash logged {}; → spawn logged {}; → exec {}",
                {Figure{Unit::ms, stats(quick.detected).median},
                 Figure{Unit::ms, stats(quick.decided).median},
                 Figure{Unit::ms, stats(quick.spawned).median}}}},
      {.what =
           fmt::format("Respawn after a crash at {} ms uptime (past runsv's 1 s minimum), median",
                       c.peer_uptime_ms),
       .core = {"same path as above", {}, core.median},
       .s6 = cell(spread_of(s6_late)),
       .runsv = cell(spread_of(runsv_late)),
       .vs_peers = true},
      {.what = "Respawn after a crash right at the Core's start (meets its first 30 s sweep)",
       .core = cell(spread_of(stats(at_start.total))),
       .baseline = cell(Figure{Unit::ms, floor.median}, fmt::format("{}: {{}}", floor_name)),
       .vs_baseline = true,
       .target = within_floor},
  };
}

}  // namespace bench
