// Footprint while idle: the Core, s6-supervise and runsv each supervise a Command that stays up,
// side by side. After settling, /proc gives memory (VmRSS, Pss) and threads; context switches are
// counted over a window that lies between two of the Core's sweeps, and CPU time (clock ticks
// and schedstat's nanoseconds) over the whole idle period.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "measurements.hpp"

namespace bench {

namespace {

struct Snapshot {
  double rss_kib = NaN;
  double pss_kib = NaN;
  int threads = 0;
  long long cpu_ticks = 0;  // utime + stime
  long long switches = 0;   // voluntary + involuntary, all threads
  long long run_ns = 0;     // time on CPU, all threads (schedstat, ns resolution)
};

Snapshot snapshot(pid_t pid) {
  Snapshot s;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::ifstream status(proc / "status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> s.rss_kib;
    if (key == "Threads:") status >> s.threads;
  }
  std::ifstream rollup(proc / "smaps_rollup");
  while (rollup >> key) {
    if (key == "Pss:") {
      rollup >> s.pss_kib;
      break;
    }
  }
  std::ifstream stat_file(proc / "stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
  const auto close_paren = stat.rfind(')');
  if (close_paren != std::string::npos) {
    std::istringstream fields(stat.substr(close_paren + 2));
    std::string field;
    for (int i = 0; i < 13 && fields >> field; ++i) {
      if (i == 11 || i == 12) s.cpu_ticks += std::stoll(field);
    }
  }
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
    std::ifstream sched(task.path() / "schedstat");
    long long run = 0;
    if (sched >> run) s.run_ns += run;
    std::ifstream ts(task.path() / "status");
    while (ts >> key) {
      long long v = 0;
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        ts >> v;
        s.switches += v;
      }
    }
  }
  return s;
}

// A supervisor's figures as the table compares them.
struct Footprint {
  double rss_kib = NaN;
  double pss_kib = NaN;
  double threads = NaN;
  double cpu_ms = NaN;  // utime+stime
  double run_ms = NaN;  // on CPU
  double wakeups = NaN;
};

// The three supervisors idle side by side, each with a Command that stays up.
std::map<std::string, Footprint> footprint(const Config& c) {
  std::map<std::string, std::pair<pid_t, fs::path>> sup;
  {
    const fs::path events = c.work / "fp-core.events";
    truncate_file(events);
    sup["core"] = {start_core(c, events, "stay", c.work / "fp-core.err"), events};
  }
  for (const auto& [name, program] : {std::pair{"s6", c.s6}, std::pair{"runsv", c.runsv}}) {
    if (program.empty()) continue;
    const fs::path dir = make_service_dir(c, std::string("fp-") + name);
    const fs::path events = c.work / (std::string("fp-") + name + ".events");
    truncate_file(events);
    sup[name] = {
        spawn({program, dir.string()}, {"BENCH_EVENTS=" + events.string(), "BENCH_MODE=stay"},
              c.work / (std::string("fp-") + name + ".err")),
        events};
  }
  for (auto& [name, s] : sup) {
    if (!wait_for([&] { return starts(read_events(s.second)) >= 1; }, 10000)) {
      note(name + ": the Command did not start");
    }
  }
  sleep_ms(2000);  // settle; the Core's first sweep came at its start, the next is 30 s later
  std::map<std::string, Snapshot> a, b, end;
  for (auto& [name, s] : sup)
    a[name] = snapshot(s.first);
  const int window = std::min(c.window, c.idle);
  sleep_ms(window * 1000L);
  for (auto& [name, s] : sup)
    b[name] = snapshot(s.first);
  sleep_ms((c.idle - window) * 1000L);
  for (auto& [name, s] : sup)
    end[name] = snapshot(s.first);
  kill_all();

  const double tick_ms = 1000.0 / sysconf(_SC_CLK_TCK);
  std::map<std::string, Footprint> out;
  for (auto& [name, s] : sup) {
    out[name] = {end[name].rss_kib,
                 end[name].pss_kib,
                 static_cast<double>(end[name].threads),
                 (end[name].cpu_ticks - a[name].cpu_ticks) * tick_ms,
                 (end[name].run_ns - a[name].run_ns) / 1e6,
                 static_cast<double>(b[name].switches - a[name].switches)};
  }
  return out;
}

// One figure of the three supervisors, set against the peers; "—" for a peer that is missing.
Row side_by_side(std::string what, const std::map<std::string, Footprint>& fp,
                 const std::function<Cell(const Footprint&)>& shown) {
  auto of = [&](const char* who) {
    const auto it = fp.find(who);
    return it == fp.end() ? Cell{"—"} : shown(it->second);
  };
  return {.what = std::move(what),
          .core = of("core"),
          .s6 = of("s6"),
          .runsv = of("runsv"),
          .vs_peers = true};
}

Row side_by_side(std::string what, const std::map<std::string, Footprint>& fp, Unit unit,
                 double Footprint::*field) {
  return side_by_side(std::move(what), fp, [&](const Footprint& f) {
    return cell(Figure{unit, f.*field});
  });
}

}  // namespace

std::vector<Row> measure_footprint(const Config& c) {
  note(fmt::format("footprint: {} s idle", c.idle));
  const auto fp = footprint(c);
  std::vector<Row> rows = {
      side_by_side("Resident memory (VmRSS) while supervising", fp, Unit::kib, &Footprint::rss_kib),
      side_by_side("… of which its own share (Pss: shared library pages divided among their users)",
                   fp, Unit::kib, &Footprint::pss_kib),
      side_by_side("Threads while idle", fp, Unit::count, &Footprint::threads),
      // utime+stime come in clock ticks (10 ms), so the ratios take schedstat's on-CPU time.
      side_by_side(
          fmt::format("CPU time over {} s idle: utime+stime (on-CPU time from schedstat)", c.idle),
          fp,
          [](const Footprint& f) {
            return Cell{"{} ({})",
                        {Figure{Unit::whole_ms, f.cpu_ms}, Figure{Unit::ms, f.run_ms}},
                        f.run_ms};
          }),
      side_by_side(fmt::format("Context switches (all threads) in {} s between two sweeps",
                               std::min(c.window, c.idle)),
                   fp, Unit::count, &Footprint::wakeups),
  };
  rows[0].target = {"≤ 2× s6-supervise", Bound::at_most, 2, Of::s6};
  rows[1].target = {"≤ 1 MiB", Bound::at_most, 1024};
  // The event loop and the log writer; a helper thread exists only while it has work.
  rows[2].target = {"2", Bound::equal, 2};
  // Idle, a supervisor should not wake at all: the target is zero; a ratio of zeros says nothing.
  rows[4].vs_peers = false;
  rows[4].target = {"0", Bound::equal, 0};
  return rows;
}

}  // namespace bench
