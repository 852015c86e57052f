// bench-log: the caller-side cost of one INFO event, with the text copy on a standard error that
// points at /dev/null and the JSON line queued for the writer thread (a temporary directory).
// The raw write of an equally long line to /dev/null is the floor the text copy cannot beat.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "log/log.hpp"

namespace {

using namespace tessarine;

void BM_info_event(benchmark::State& state) {
  int pid = 12345;
  for (auto _ : state) {
    log::info(log::target::supervisor, "[CORE] Command spawned: PID={}", pid);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_info_event);

void BM_filtered_debug_event(benchmark::State& state) {
  int pid = 12345;
  for (auto _ : state) {
    log::debug(log::target::ipc, "[CORE] IPC client connected {}", pid);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_filtered_debug_event);

void BM_raw_write_devnull(benchmark::State& state) {
  const std::string line =
      log::format_text_line(std::chrono::system_clock::now(), log::Level::Info,
                            log::target::supervisor, "[CORE] Command spawned: PID=12345", true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(write(STDERR_FILENO, line.data(), line.size()));
  }
}
BENCHMARK(BM_raw_write_devnull);

}  // namespace

int main(int argc, char** argv) {
  // The text copy goes to standard error: point it at /dev/null.
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0 || dup2(null_fd, STDERR_FILENO) < 0) return 1;
  close(null_fd);

  char dir_template[] = "/tmp/bench-log-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  auto options = log::options_from_environment(false);
  options.directory = dir_template;
  auto guard = log::setup(std::move(options));
  if (!guard) {
    std::fprintf(stdout, "log setup failed: %s\n", guard.error().message().c_str());
    return 1;
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  guard->release();
  std::error_code ec;
  std::filesystem::remove_all(dir_template, ec);
  return 0;
}
