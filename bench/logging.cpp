// Logging cost on the caller's thread: runs bench-log (log_bench.cpp, Google Benchmark) and reads
// its JSON report: an INFO event with the shipped options, a DEBUG event dropped by the filter,
// and one write(2) of the same text line to /dev/null as the floor.
#include <sys/wait.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "measurements.hpp"

namespace bench {

namespace {

// As Google Benchmark reports them, in ns.
struct LogResult {
  double info_real = NaN, info_cpu = NaN, filtered_real = NaN, raw_real = NaN;
};

LogResult log_cost(const Config& c) {
  const fs::path out = c.work / "log-bench.json";
  const pid_t pid =
      spawn({c.log_bench.string(), "--benchmark_out=" + out.string(), "--benchmark_out_format=json",
             fmt::format("--benchmark_min_time={}", c.log_min_time)},
            {}, c.work / "log-bench.err");
  int status = 0;
  waitpid(pid, &status, 0);
  LogResult r;
  try {
    std::ifstream in(out);
    const auto doc = nlohmann::json::parse(in);
    for (const auto& b : doc.at("benchmarks")) {
      const std::string name = b.at("name");
      const double real = b.at("real_time"), cpu = b.at("cpu_time");
      if (name == "BM_info_event") r.info_real = real, r.info_cpu = cpu;
      if (name == "BM_filtered_debug_event") r.filtered_real = real;
      if (name == "BM_raw_write_devnull") r.raw_real = real;
    }
  } catch (const std::exception& e) {
    note(std::string("bench-log output unreadable: ") + e.what());
  }
  return r;
}

}  // namespace

std::vector<Row> measure_logging(const Config& c) {
  note("logging");
  const LogResult lg = log_cost(c);
  // The table's durations are in ms.
  const double info_ms = lg.info_real / 1e6;
  return {
      {.what = "Logging: one INFO event on the caller's thread (text copy → /dev/null), real time",
       .core = {"{} (cpu {})",
                {Figure{Unit::ms, info_ms}, Figure{Unit::ms, lg.info_cpu / 1e6}},
                info_ms},
       .baseline = cell(Figure{Unit::ms, lg.raw_real / 1e6}, "write(2) of the line: {}"),
       .vs_baseline = true,
       .target = {"≤ 2× write", Bound::at_most, 2, Of::baseline}},
      {.what = "Logging: one DEBUG event dropped by the filter",
       .core = cell(Figure{Unit::ms, lg.filtered_real / 1e6})},
  };
}

}  // namespace bench
