// The control client as a process: `tessarine-ctl ping` and `tessarine-ctl status` against a
// running Core, timed as a shell would run them (fork, exec, wait for the exit), beside the
// peers' status tools on a running service of their own (`sv status DIR` under runsv,
// `s6-svstat DIR` under s6-supervise) and `/bin/true`, the floor of starting any process. The
// programs take their samples in turn, so that a change in the machine's load hits all of them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "measurements.hpp"

extern char** environ;

namespace bench {

namespace {

// One program to time, its argv ready for execve.
class Program {
 public:
  Program(std::string name, std::vector<std::string> argv)
      : name_(std::move(name)), argv_(std::move(argv)) {
    for (auto& a : argv_)
      cargv_.push_back(a.data());
    cargv_.push_back(nullptr);
  }

  const std::string& name() const { return name_; }

  // Wall time of fork, exec and the wait for its exit, in ms; output to /dev/null. NaN when it
  // does not exit with status 0.
  double run(int null_fd) {
    const long long t0 = now_ns();
    const pid_t pid = fork();
    if (pid == 0) {
      if (dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0) _exit(126);
      execve(cargv_[0], cargv_.data(), environ);
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return NaN;
    const long long t1 = now_ns();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failures_;
      return NaN;
    }
    return (t1 - t0) / 1e6;
  }

  int failures() const { return failures_; }

 private:
  std::string name_;
  std::vector<std::string> argv_;
  std::vector<char*> cargv_;
  int failures_ = 0;
};

// A peer supervising a Command that stays up in service directory `name`; true once its Command
// has started.
bool start_peer(const Config& c, const std::string& program, const std::string& name) {
  const fs::path dir = make_service_dir(c, name);
  const fs::path events = c.work / (name + ".events");
  truncate_file(events);
  spawn({program, dir.string()}, {"BENCH_EVENTS=" + events.string(), "BENCH_MODE=stay"},
        c.work / (name + ".err"));
  return wait_for([&] { return starts(read_events(events)) >= 1; }, 10000);
}

// Samples per program name, in ms.
std::map<std::string, std::vector<double>> client_runs(const Config& c) {
  std::vector<Program> programs;
  const fs::path events = c.work / "client-core.events";
  truncate_file(events);
  const pid_t core = start_core(c, events, "stay", c.work / "client-core.err");
  if (!core_ready(events, 1)) note("the Core did not come up for the control client benchmark");
  if (!c.ctl.empty()) {
    programs.emplace_back("ping", std::vector<std::string>{c.ctl, "ping"});
    programs.emplace_back("status", std::vector<std::string>{c.ctl, "status"});
  }
  if (!c.runsv.empty() && !c.sv.empty()) {
    if (start_peer(c, c.runsv, "client-runsv")) {
      programs.emplace_back(
          "sv", std::vector<std::string>{c.sv, "status", (c.work / "client-runsv").string()});
    } else {
      note("runsv: the Command did not start");
    }
  }
  if (!c.s6.empty() && !c.s6_svstat.empty()) {
    if (start_peer(c, c.s6, "client-s6")) {
      programs.emplace_back("s6-svstat",
                            std::vector<std::string>{c.s6_svstat, (c.work / "client-s6").string()});
    } else {
      note("s6-supervise: the Command did not start");
    }
  }
  programs.emplace_back("true", std::vector<std::string>{"/bin/true"});

  std::map<std::string, std::vector<double>> out;
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // `tessarine-ctl status` keeps the digests of executables whose times lie over a second in
  // the past; the install directory was written just now. What an operator's status sees on
  // every run but the first after an update is the kept digest: wait until the files have
  // settled, so that the warm-up run below keeps them.
  for (const auto& entry : fs::directory_iterator(c.install)) {
    struct stat st {};
    if (stat(entry.path().c_str(), &st) != 0) continue;
    for (;;) {
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      if (now.tv_sec > std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec) + 2) break;
      usleep(100'000);
    }
  }
  // The supervisors write their status files once their Command is up; a few runs first, so
  // that every program is in the page cache and each status tool finds its supervisor ready.
  for (auto& p : programs) {
    wait_for([&] { return !std::isnan(p.run(null_fd)); }, 5000);
  }
  std::map<std::string, int> failed_warming;
  for (auto& p : programs)
    failed_warming[p.name()] = p.failures();
  for (int i = 0; i < c.client_runs; ++i) {
    for (auto& p : programs) {
      const double ms = p.run(null_fd);
      if (!std::isnan(ms)) out[p.name()].push_back(ms);
    }
  }
  for (auto& p : programs) {
    if (p.failures() > failed_warming[p.name()]) {
      note(fmt::format("{}: {} runs did not exit with status 0", p.name(),
                       p.failures() - failed_warming[p.name()]));
    }
  }
  close(null_fd);
  stop(core);
  return out;
}

}  // namespace

std::vector<Row> measure_client(const Config& c) {
  note("control client: tessarine-ctl ping and status, sv status, s6-svstat, /bin/true");
  auto runs = client_runs(c);
  const auto of = [&](const char* name) { return cell(spread_of(stats(runs[name]))); };
  const Target within_sv = {"≤ 1.2× sv status", Bound::at_most, 1.2, Of::runsv};
  auto row = [&](const char* command, const char* name) {
    return Row{
        .what = fmt::format("Control client as a process: `tessarine-ctl {}` (fork, exec, wait; "
                            "peers: `s6-svstat DIR`, `sv status DIR`), median",
                            command),
        .core = of(name),
        .s6 = of("s6-svstat"),
        .runsv = of("sv"),
        .baseline = {"/bin/true: {}", {spread_of(stats(runs["true"]))}, stats(runs["true"]).median},
        .vs_peers = true,
        .vs_baseline = true,
        .target = within_sv};
  };
  return {row("ping", "ping"), row("status", "status")};
}

}  // namespace bench
