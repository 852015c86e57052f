#include "supervisor/supervisor.hpp"

#include <unistd.h>

#include <cstdio>
#include <random>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "common/quoted_path.hpp"
#include "supervisor/tasks.hpp"

namespace tessarine {

using namespace asio::experimental::awaitable_operators;
using std::chrono::duration_cast;
using std::chrono::seconds;

namespace {

constexpr std::string_view SEPARATOR = "[CORE] ========================================";
constexpr auto target = log::target::supervisor;

std::uint64_t unix_seconds(std::chrono::system_clock::time_point tp) {
  const auto s = duration_cast<seconds>(tp.time_since_epoch()).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

long long whole_seconds(milliseconds d) {
  return duration_cast<seconds>(d).count();
}

// Which of several events that are ready at once is taken: a fair random choice.
std::size_t pick(std::size_t n) {
  static thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : p) {
      // A leading "." is kept (it makes the path relative to the working directory).
      if (part.empty() || (part == "." && !out.empty())) continue;
      out.push_back(part);
    }
    return out;
  };
  return parts(a) == parts(b);
}

milliseconds restart_delay(const SupervisorTimings& timings, std::uint32_t crash_count) {
  const auto last = timings.restart_delays.size() - 1;
  return timings.restart_delays[std::min<std::size_t>(crash_count, last)];
}

Supervisor::Supervisor(const asio::any_io_executor& ex, SupervisorOptions options)
    : ex_(ex),
      options_(std::move(options)),
      store_(StateStore::load(options_.state_path)),
      paths_(CommandPaths::make(options_.install_dir())),
      shared_(std::make_shared<SharedState>(ex)),
      shutdown_(ex),
      spawn_lock_(std::make_shared<std::mutex>()),
      running_pid_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}

void Supervisor::save_ignoring_errors() {
  (void)store_.save();
}

milliseconds Supervisor::uptime_since(std::chrono::system_clock::time_point started) const {
  const auto now = options_.wall_clock();
  if (now < started) return milliseconds(0);
  return duration_cast<milliseconds>(now - started);
}

asio::awaitable<Result<void>> Supervisor::run() {
  log::info(target, "{}", SEPARATOR);
  log::info(target, "[CORE] Supervisor starting");
  log::info(target, "{}", SEPARATOR);

  auto& state = store_.state();
  state.epoch += 1;
  if (auto saved = store_.save(); !saved) co_return saved.error().wrap("failed to increment epoch");
  const auto epoch = state.epoch;
  log::info(target, "[CORE] Epoch → {}", epoch);

  state.crash_count = 0;
  if (auto saved = store_.save(); !saved) co_return saved.error();

  recover_executables();

  const auto orphans = kill_all_orphans(options_.enforcer);
  if (orphans > 0) {
    log::info(target, "[CORE] Killed {} orphan Command process(es) — sleeping 1s for cleanup",
              orphans);
    co_await sleep_for(options_.timings.orphan_pause);
    if (co_await abandoned()) co_return success();
  }

  auto ipc_done = spawn_task(ex_, ipc_server_task(shared_, shutdown_, options_.ipc));
  auto sweep_done = spawn_task(
      ex_, enforcement_task(shutdown_,
                            EnforcementOptions{options_.state_path, options_.timings.sweep_period,
                                               options_.enforcer, spawn_lock_, running_pid_}));

  co_await supervise(epoch);
  if (co_await abandoned()) co_return success();

  shutdown_.cancel();
  co_await ipc_done.wait();
  co_await sweep_done.wait();
  if (co_await abandoned()) co_return success();

  state.command_pid = 0;
  save_ignoring_errors();
  log::info(target, "[CORE] Supervisor stopped");
  co_return success();
}

void Supervisor::recover_executables() {
  const auto presence = paths_.presence();
  if (presence.current) return;
  if (presence.new_) {
    log::info(target, "[CORE] Completing interrupted upgrade");
    if (auto r = complete_interrupted_upgrade(paths_); !r) {
      log::error(target, "[CORE] Failed to complete interrupted upgrade: {}", r.error().message());
    }
  } else if (presence.old) {
    log::warn(target, "[CORE] Emergency restore from .old binary");
    if (auto r = emergency_restore(paths_); !r) {
      log::error(target, "[CORE] Emergency restore failed: {}", r.error().message());
    }
  } else {
    log::error(target, "[CORE] No Command binary available — awaiting reinstall");
  }
}

Result<ChildProcess> Supervisor::spawn_command(std::uint64_t epoch) {
  const std::vector<std::string> argv = {
      paths_.current.native(),   "-m", "agentsvc", "--epoch", std::to_string(epoch), "--core-pid",
      std::to_string(::getpid())};
  // An enforcement pass must never see this Command before its PID is on disk.
  std::lock_guard lock(*spawn_lock_);
  auto child = ChildProcess::spawn(ex_, paths_.current, argv);
  if (!child) return child.error().wrap("failed to spawn tessarine-command");
  auto& state = store_.state();
  state.command_pid = static_cast<std::uint32_t>(child->pid());
  running_pid_->store(state.command_pid);
  state.last_spawn_ts = unix_seconds(options_.wall_clock());
  save_ignoring_errors();
  return child;
}

void Supervisor::start_grace_window() {
  auto paths = CommandPaths::make(options_.install_dir());
  GraceOptions grace{options_.timings.grace_window, options_.timings.ping_freshness,
                     options_.timings.discard};
  // Nobody waits for it; it ends through the token or after its test.
  spawn_task(ex_, grace_window_task(std::move(paths), shutdown_, shared_, grace));
}

asio::awaitable<void> Supervisor::supervise(std::uint64_t epoch) {
  const auto& timings = options_.timings;
  for (;;) {
    // Look for the executable.
    if (!paths_.presence().current) {
      log::warn(target, "[CORE] Command binary not found — waiting for reinstall");
      if (co_await sleep_or_shutdown(timings.reinstall_poll, shutdown_)) co_return;
      continue;
    }

    // Spawn.
    log::info(target, "[CORE] Spawning Command: {} (epoch={})", quoted_path(paths_.current), epoch);
    auto spawned = spawn_command(epoch);
    if (!spawned) {
      log::error(target, "[CORE] Failed to spawn Command: {}", spawned.error().message());
      if (co_await sleep_or_shutdown(timings.spawn_retry, shutdown_)) co_return;
      continue;
    }
    ChildProcess child = std::move(spawned.value());
    log::info(target, "[CORE] Command spawned: PID={}", child.pid());
    const auto started = options_.wall_clock();
    if (swap_pending_) {
      start_grace_window();
      swap_pending_ = false;
    }

    // Wait for the first of: the Command's exit, the shutdown, the next request.
    enum Event : std::size_t { EXIT = 0, SHUTDOWN = 1, REQUEST = 2 };
    std::optional<SupervisorRequest> request;
    Event event;
    for (;;) {
      std::vector<Event> ready;
      if (child.has_exited()) ready.push_back(EXIT);
      if (shutdown_.is_cancelled()) ready.push_back(SHUTDOWN);
      if (!shared_->requests.empty()) ready.push_back(REQUEST);
      if (ready.empty()) {
        auto winner =
            co_await (child.exited() || shutdown_.wait() || shared_->requests.wait_nonempty());
        if (co_await abandoned()) co_return;
        ready.push_back(static_cast<Event>(winner.index()));
      }
      event = ready[pick(ready.size())];
      if (event != REQUEST) break;
      // Only this loop takes requests, so a ready queue still holds its item.
      request = shared_->requests.try_take();
      if (request) break;
    }

    if (event == EXIT) {
      const auto uptime = uptime_since(started);
      if (co_await handle_exit(child.reap(), uptime) == Step::Stop) co_return;
      if (co_await restart_decision() == Step::Stop) co_return;
      continue;
    }

    if (event == SHUTDOWN) {
      log::info(target, "[CORE] Shutdown requested — killing Command, exiting");
      if (child.kill()) {
        co_await child.exited();
        (void)child.reap();
      }
      co_return;
    }

    handle_request(*request);
    log::info(target, "[CORE] Killing Command process for binary swap restart");
    if (child.kill()) {
      co_await child.exited();
      if (co_await abandoned()) co_return;
      (void)child.reap();
    }
    store_.state().crash_count = 0;
    save_ignoring_errors();
  }
}

asio::awaitable<Supervisor::Step> Supervisor::handle_exit(Result<ExitStatus> exit,
                                                          milliseconds uptime) {
  auto& state = store_.state();
  state.command_pid = 0;
  running_pid_->store(0);
  save_ignoring_errors();

  if (!exit) {
    log::error(target, "[CORE] Failed to wait for Command: {}", exit.error().message());
    co_return Step::Continue;
  }
  if (exit->exited && exit->code == 0) {
    log::info(target, "[CORE] Command exited cleanly — stopping supervisor");
    co_return Step::Stop;
  }
  const int code = exit->reported_code();
  if (uptime >= options_.timings.healthy_uptime) {
    log::info(target, "[CORE] Command exited (code={}) after {}s — resetting crash count", code,
              whole_seconds(uptime));
    state.crash_count = 0;
    save_ignoring_errors();
    co_return Step::Continue;
  }

  state.crash_count += 1;
  if (state.crash_count >= DISTRESS_THRESHOLD) {
    log::warn(target, "[CORE] Distress threshold reached (crashes={}) — setting distress flag",
              state.crash_count);
    state.distress = true;
  }
  log::warn(target, "[CORE] Command crashed (code={} count={}) — restart in {}s", code,
            state.crash_count, whole_seconds(restart_delay(options_.timings, state.crash_count)));
  if (state.crash_count == 1 && path_exists(paths_.old)) {
    log::warn(target, "[CORE] Crash after update detected — rolling back");
    if (auto r = rollback(paths_); r) {
      state.crash_count = 0;
      state.distress = false;
    } else {
      log::error(target, "[CORE] Rollback failed: {}", r.error().message());
    }
  }
  save_ignoring_errors();
  co_return Step::Continue;
}

asio::awaitable<Supervisor::Step> Supervisor::restart_decision() {
  const auto crashes = store_.state().crash_count;
  if (crashes >= MAX_CRASH_COUNT) {
    log::error(target, "[CORE] Max crash count ({}) reached — stopping restart attempts",
               MAX_CRASH_COUNT);
    co_return Step::Stop;
  }
  const auto delay = restart_delay(options_.timings, crashes);
  if (delay.count() == 0) co_return Step::Continue;
  log::info(target, "[CORE] Restarting Command in {}s", whole_seconds(delay));
  if (co_await sleep_or_shutdown(delay, shutdown_)) co_return Step::Stop;
  co_return Step::Continue;
}

void Supervisor::handle_request(const SupervisorRequest& request) {
  shared_->status.set_busy(true);
  if (std::holds_alternative<ClearDistress>(request)) {
    log::info(target, "[CORE] Clearing distress flag");
    auto& state = store_.state();
    state.distress = false;
    state.crash_count = 0;
    save_ignoring_errors();
  } else if (const auto* core = std::get_if<CoreUpdate>(&request)) {
    // On success this ends the process.
    if (auto r = core_self_update(core->path, core->expected_hash, options_.self_update); !r) {
      log::error(target, "[CORE] {}", r.error().message());
    }
  } else if (const auto* update = std::get_if<ApplyUpdate>(&request)) {
    apply_update(update->path);
  }
  shared_->status.set_busy(false);
}

void Supervisor::apply_update(const std::string& path) {
  log::info(target, "{}", SEPARATOR);
  log::info(target, "[CORE] UPGRADE: Applying update from: {}", path);
  log::info(target, "{}", SEPARATOR);
  if (!same_path(path, paths_.new_)) {
    if (std::rename(path.c_str(), paths_.new_.c_str()) != 0) {
      log::error(target, "[CORE] Failed to stage new binary: {}", os_error_text(errno));
      return;
    }
  }
  if (auto r = swap_command_binary(paths_, paths_.new_.native()); !r) {
    log::error(target, "[CORE] Binary swap failed: {}", r.error().message());
    return;
  }
  log::info(target, "[CORE] Binary swap succeeded — entering 45s grace window");
  swap_pending_ = true;
}

}  // namespace tessarine
