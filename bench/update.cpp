// Update latency: APPLY_UPDATE with a fresh copy of the Command on the same file system, timed
// from the moment the "OK" reply has been read to the new Command's first instruction (its "S"
// stamp), once per update against one running Core. The floor is the least a supervisor must do
// for the same: rename the new file over the current one (same file system), kill the running
// Command, waitpid, and posix_spawn the new file, timed from before the rename to the new
// Command's first instruction. Core and floor take their samples in turn.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "measurements.hpp"

namespace bench {

namespace {

// Monotonic ns of the last start stamped in `events`.
long long last_start(const fs::path& events) {
  long long ns = 0;
  for (const auto& e : read_events(events)) {
    if (e.kind == 'S') ns = e.ns;
  }
  return ns;
}

// The minimal updating supervisor: one Command that stays up, replaced on each `update`.
class UpdateFloor {
 public:
  explicit UpdateFloor(const Config& c)
      : dir_(c.work / "update-floor"),
        current_((dir_ / "tessarine-command").string()),
        events_(c.work / "update-floor.events"),
        command_(c.command),
        env_{"BENCH_EVENTS=" + events_.string(), "BENCH_MODE=stay"} {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    truncate_file(events_);
    stage();
    fs::rename(dir_ / "tessarine-command.new", current_);
    pid_ = start();
    if (pid_ > 0 && !wait_for([&] { return starts(read_events(events_)) >= 1; }, 10000)) pid_ = -1;
  }
  ~UpdateFloor() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  UpdateFloor(const UpdateFloor&) = delete;
  UpdateFloor& operator=(const UpdateFloor&) = delete;

  bool running() const { return pid_ > 0; }

  // One update, in ms from before the rename to the new Command's first instruction; NaN on a
  // failure.
  double update() {
    stage();
    const std::size_t before = starts(read_events(events_));
    const std::string staged = (dir_ / "tessarine-command.new").string();
    const long long t0 = now_ns();
    if (std::rename(staged.c_str(), current_.c_str()) != 0) return NaN;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = start();
    if (pid_ <= 0 || !wait_for([&] { return starts(read_events(events_)) > before; }, 10000))
      return NaN;
    return (last_start(events_) - t0) / 1e6;
  }

 private:
  // A fresh copy of the Command beside the current one, as an update would be staged.
  void stage() {
    const fs::path staged = dir_ / "tessarine-command.new";
    fs::copy_file(command_, staged, fs::copy_options::overwrite_existing);
    fs::permissions(staged, fs::perms(0755));
  }

  pid_t start() {
    std::vector<char*> argv = {current_.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env_)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, current_.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
      return -1;
    return pid;
  }

  fs::path dir_;
  std::string current_;
  fs::path events_;
  fs::path command_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
};

struct UpdateResult {
  std::vector<double> core;   // OK reply → exec of the new Command, ms
  std::vector<double> floor;  // rename → exec of the new Command, ms
};

// The Core's updates, each followed by one of the floor's.
UpdateResult update_latency(const Config& c) {
  const fs::path events = c.work / "update.events";
  truncate_file(events);
  const pid_t core = start_core(c, events, "stay", c.work / "update-core.err");
  UpdateResult out;
  if (!core_ready(events, 1)) {
    note("the Core did not come up for the update benchmark");
    stop(core);
    return out;
  }
  {
    UpdateFloor floor(c);
    if (!floor.running()) note("the update floor's Command did not start");
    for (int i = 0; i < c.updates; ++i) {
      const fs::path staged = c.work / ("staged-command-" + std::to_string(i));
      fs::copy_file(c.command, staged, fs::copy_options::overwrite_existing);
      fs::permissions(staged, fs::perms(0755));
      const std::size_t before = starts(read_events(events));
      const int fd = connect_unix(CORE_SOCKET);
      const auto reply =
          round_trip(fd, "{\"type\":\"APPLY_UPDATE\",\"path\":\"" + staged.string() + "\"}\n");
      const long long replied = now_ns();
      close(fd);
      if (!reply || reply->find("\"OK\"") == std::string::npos) {
        note("APPLY_UPDATE was not accepted: " + reply.value_or("(no reply)"));
        break;
      }
      if (!wait_for([&] { return starts(read_events(events)) > before; }, 10000)) {
        note("no new Command within 10 s of APPLY_UPDATE");
        break;
      }
      out.core.push_back((last_start(events) - replied) / 1e6);
      if (floor.running()) {
        const double ms = floor.update();
        if (!std::isnan(ms)) out.floor.push_back(ms);
      }
    }
  }
  stop(core);
  return out;
}

}  // namespace

std::vector<Row> measure_update(const Config& c) {
  note("update: tessarine-core, alternating with the floor");
  const UpdateResult r = update_latency(c);
  return {{.what = "Update: APPLY_UPDATE reply → exec of the new Command, median",
           .core = cell(spread_of(stats(r.core))),
           .baseline = cell(spread_of(stats(r.floor)), "rename + kill + waitpid + posix_spawn: {}"),
           .vs_baseline = true,
           .target = {"≤ 1.2× floor", Bound::at_most, 1.2, Of::baseline}}};
}

}  // namespace bench
