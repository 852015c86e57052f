// bench-driver: runs every measurement of bench/run.sh and prints one Markdown table. It runs as
// PID 1 of the private PID namespace that run.sh prepares (tmpfs on /run, /var/lib/tessarine and
// /var/log/tessarine), so every process it starts, and every orphan, is its own to kill and reap.
// `bench-driver echo-server PATH` is the minimal Unix-socket echo server used as the baseline.
// The measurements live in a file each (respawn, round_trip, client, footprint, update, logging).
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "measurements.hpp"

namespace bench {

namespace {

// A command-line option and the setting it fills, parsed as that setting's type.
struct Flag {
  const char* name;
  std::variant<fs::path Config::*, std::string Config::*, int Config::*, double Config::*> field;
};

const Flag FLAGS[] = {
    {"--install", &Config::install},
    {"--work", &Config::work},
    {"--command", &Config::command},
    {"--log-bench", &Config::log_bench},
    {"--s6", &Config::s6},
    {"--runsv", &Config::runsv},
    {"--sv", &Config::sv},
    {"--s6-svstat", &Config::s6_svstat},
    {"--ctl", &Config::ctl},
    {"--samples", &Config::samples},
    {"--pings", &Config::pings},
    {"--clients", &Config::clients},
    {"--rate-seconds", &Config::rate_seconds},
    {"--rounds", &Config::rounds},
    {"--updates", &Config::updates},
    {"--client-runs", &Config::client_runs},
    {"--idle", &Config::idle},
    {"--window", &Config::window},
    {"--log-min-time", &Config::log_min_time},
    {"--core-uptime-ms", &Config::quick_uptime_ms},
    {"--only", &Config::only},
};

void set(Config& c, fs::path Config::*field, const std::string& value) {
  c.*field = value;
}
void set(Config& c, std::string Config::*field, const std::string& value) {
  c.*field = value;
}
void set(Config& c, int Config::*field, const std::string& value) {
  c.*field = std::stoi(value);
}
void set(Config& c, double Config::*field, const std::string& value) {
  c.*field = std::stod(value);
}

// Options come in pairs, OPTION VALUE; false on an unknown one.
bool parse(int argc, char** argv, Config& c) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    const Flag* flag = std::find_if(std::begin(FLAGS), std::end(FLAGS),
                                    [&](const Flag& f) { return key == f.name; });
    if (flag == std::end(FLAGS)) {
      note("unknown option " + key);
      return false;
    }
    std::visit([&](auto field) { set(c, field, value); }, flag->field);
  }
  return true;
}

int run(const Config& c) {
  if (getpid() != 1) {
    note("must run as PID 1 of a private PID namespace (use bench/run.sh)");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  fs::create_directories(c.work);
  if (c.only == "respawn-core") return print_core_respawn(c);

  // Measured in this order; the table puts the footprint before the update.
  struct Part {
    const char* name;
    std::vector<Row> (*measure)(const Config&);
    std::vector<Row> rows{};
  };
  Part parts[] = {{"respawn", measure_respawn},     {"round-trip", measure_round_trip},
                  {"client", measure_client},       {"update", measure_update},
                  {"footprint", measure_footprint}, {"logging", measure_logging}};
  bool known = c.only.empty();
  for (Part& part : parts) {
    if (!c.only.empty() && c.only != part.name) continue;
    known = true;
    part.rows = part.measure(c);
  }
  if (!known) {
    note("unknown measurement " + c.only +
         " (respawn-core, respawn, round-trip, client, update, footprint, logging)");
    return 2;
  }
  std::vector<Row> rows;
  for (const int i : {0, 1, 2, 4, 3, 5})
    rows.insert(rows.end(), parts[i].rows.begin(), parts[i].rows.end());
  print_table(rows);
  return 0;
}

}  // namespace

}  // namespace bench

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "echo-server") == 0) return bench::echo_server(argv[2]);
  bench::Config c;
  if (!bench::parse(argc, argv, c)) return 2;
  if (c.install.empty() || c.work.empty() || c.command.empty() || c.log_bench.empty()) {
    bench::note(
        "usage: bench-driver --install DIR --work DIR --command FILE --log-bench FILE "
        "[--s6 PATH] [--runsv PATH] [--samples N] [--idle S] ...");
    return 2;
  }
  return bench::run(c);
}
