// Update latency: APPLY_UPDATE with a fresh copy of the Command on the same file system, timed
// from the moment the "OK" reply has been read to the new Command's first instruction (its "S"
// stamp), once per update against one running Core.
#include <unistd.h>

#include "measurements.hpp"

namespace bench {

namespace {

// Time from the OK reply to APPLY_UPDATE to the exec of the new Command, in ms.
std::vector<double> update_latency(const Config& c) {
  const fs::path events = c.work / "update.events";
  truncate_file(events);
  const pid_t core = start_core(c, events, "stay", c.work / "update-core.err");
  std::vector<double> out;
  if (!core_ready(events, 1)) {
    note("the Core did not come up for the update benchmark");
    stop(core);
    return out;
  }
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
    auto ev = read_events(events);
    long long exec_ns = 0;
    for (const auto& e : ev) {
      if (e.kind == 'S') exec_ns = e.ns;
    }
    out.push_back((exec_ns - replied) / 1e6);
  }
  stop(core);
  return out;
}

}  // namespace

std::vector<Row> measure_update(const Config& c) {
  note("update");
  return {{.what = "Update: APPLY_UPDATE reply → exec of the new Command, median",
           .core = cell(spread_of(stats(update_latency(c)))),
           .target = {"< 10 ms", Bound::below, 10}}};
}

}  // namespace bench
