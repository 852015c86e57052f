#include "supervisor/supervisor.hpp"

#include <unistd.h>

#include <array>
#include <random>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>

#include "common/quoted_path.hpp"
#include "supervisor/async.hpp"
#include "supervisor/grace_window.hpp"
#include "swap/recovery.hpp"

namespace tessarine {

using namespace asio::experimental::awaitable_operators;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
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

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Runs the control socket server; logs its bind failure.
asio::awaitable<void> ipc_server_task(std::shared_ptr<SharedState> shared, ShutdownToken token,
                                      IpcOptions options) {
  auto result = co_await run_ipc_server(std::move(shared), std::move(token), std::move(options));
  if (!result) log::error(target, "[CORE] IPC server error: {}", result.error().message());
}

}  // namespace

Supervisor::Supervisor(const asio::any_io_executor& ex, SupervisorOptions options)
    : ex_(ex),
      options_(std::move(options)),
      store_(StateStore::load(options_.state_path)),
      paths_(CommandPaths::make(options_.install_dir())),
      shared_(std::make_shared<SharedState>(ex)),
      shutdown_(ex),
      running_(std::make_shared<RunningCommand>()) {}

// A failed save must never stop or delay the Command: the state stays in memory and the next
// save writes all of it again, so a failure costs at most an older file if the Core dies before
// then. Only the two saves of the start-up are fatal (see run()).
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

  // Without the new epoch on disk a restarted Core would hand the same epoch out twice.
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

  auto ipc_done =
      spawn_task(asio::make_strand(ex_), ipc_server_task(shared_, shutdown_, options_.ipc),
                 "IPC server", target);
  auto sweep_done =
      spawn_task(asio::make_strand(ex_),
                 enforcement_task(shutdown_, EnforcementOptions{options_.state_path,
                                                                options_.timings.sweep_period,
                                                                options_.enforcer, running_}),
                 "Enforcement", target);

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
  switch (recovery_for(paths_.presence())) {
    case Recovery::None:
      return;
    case Recovery::CompleteUpgrade:
      log::info(target, "[CORE] Completing interrupted upgrade");
      if (auto r = complete_interrupted_upgrade(paths_); !r) {
        log::error(target, "[CORE] Failed to complete interrupted upgrade: {}",
                   r.error().message());
      }
      return;
    case Recovery::EmergencyRestore:
      log::warn(target, "[CORE] Emergency restore from .old binary");
      if (auto r = emergency_restore(paths_); !r) {
        log::error(target, "[CORE] Emergency restore failed: {}", r.error().message());
      }
      return;
    case Recovery::AwaitReinstall:
      log::error(target, "[CORE] No Command binary available — awaiting reinstall");
      return;
  }
}

Result<ChildProcess> Supervisor::spawn_command(std::uint64_t epoch) {
  const std::vector<std::string> argv = {
      paths_.current.native(),   "-m", "agentsvc", "--epoch", std::to_string(epoch), "--core-pid",
      std::to_string(::getpid())};
  // An enforcement pass must never see this Command before its PID is on disk.
  std::lock_guard lock(running_->spawn_lock);
  auto child = ChildProcess::spawn(ex_, paths_.current, argv);
  if (!child) return child.error().wrap("failed to spawn tessarine-command");
  auto& state = store_.state();
  state.command_pid = static_cast<std::uint32_t>(child->pid());
  running_->pid.store(state.command_pid);
  state.last_spawn_ts = unix_seconds(options_.wall_clock());
  save_ignoring_errors();
  return child;
}

void Supervisor::start_grace_window() {
  auto paths = CommandPaths::make(options_.install_dir());
  GraceOptions grace{options_.timings.grace_window, options_.timings.ping_freshness,
                     options_.timings.discard};
  // Nobody waits for it; it ends through the token or after its verdict.
  spawn_detached(asio::make_strand(ex_),
                 grace_window_task(std::move(paths), shutdown_, shared_, grace), "Grace window",
                 target);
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
    // The uptime that tells a crash is measured on the wall clock, like the spawn stamp saved
    // beside it: a clock set back makes the next exit a crash, as operators know it. The grace
    // window, which records nothing, judges on the monotonic clock instead.
    const auto started = options_.wall_clock();
    if (swap_pending_) {
      start_grace_window();
      swap_pending_ = false;
    }

    // Wait for the first of three events, and act.
    auto event = co_await next_event(child);
    if (!event) co_return;
    if (event->kind == LoopEvent::Kind::Exit) {
      if (handle_exit(child.reap(), uptime_since(started)) == Step::Stop) co_return;
      if (co_await restart_decision() == Step::Stop) co_return;
      continue;
    }

    if (event->kind == LoopEvent::Kind::Request) {
      handle_request(*event->request);
      log::info(target, "[CORE] Killing Command process for binary swap restart");
    } else {
      log::info(target, "[CORE] Shutdown requested — killing Command, exiting");
    }
    // Stop the Command: SIGKILL and the reap of its exit. Awaited in this frame on purpose: a
    // coroutine of ours started here, after a race that the exit did not win, is resumed in a
    // state it never reached (Asio 1.22's awaitable operators with GCC 12; the supervisor tests
    // crash with SIGILL). The wait below is the pattern known to hold.
    if (child.kill()) {
      co_await child.exited();
      if (co_await abandoned()) co_return;
      (void)child.reap();
    }
    if (event->kind == LoopEvent::Kind::Shutdown) co_return;
    restart_after_request();
  }
}

// Waits for the first of the Command's exit, the shutdown and the next request. When several
// are ready at once one is picked at random, so that neither a stream of requests nor a
// crashing Command can starve the others. nullopt: the wait was abandoned.
asio::awaitable<std::optional<Supervisor::LoopEvent>> Supervisor::next_event(ChildProcess& child) {
  using Kind = LoopEvent::Kind;
  for (;;) {
    std::vector<Kind> ready;
    if (child.has_exited()) ready.push_back(Kind::Exit);
    if (shutdown_.is_cancelled()) ready.push_back(Kind::Shutdown);
    if (!shared_->requests.empty()) ready.push_back(Kind::Request);
    if (ready.empty()) {
      auto winner =
          co_await (child.exited() || shutdown_.wait() || shared_->requests.wait_nonempty());
      if (co_await abandoned()) co_return std::nullopt;
      // The event of each operand of the race above, in the order written.
      constexpr std::array<Kind, 3> by_operand = {Kind::Exit, Kind::Shutdown, Kind::Request};
      ready.push_back(by_operand[winner.index()]);
    }
    const auto kind = ready[pick(ready.size())];
    if (kind != Kind::Request) co_return LoopEvent{kind, std::nullopt};
    // Only this loop takes requests, so a ready queue still holds its item.
    if (auto request = shared_->requests.try_take()) co_return LoopEvent{kind, std::move(request)};
  }
}

Supervisor::Step Supervisor::handle_exit(const Result<ExitStatus>& exit, milliseconds uptime) {
  auto& state = store_.state();
  state.command_pid = 0;
  running_->pid.store(0);
  save_ignoring_errors();

  if (!exit) {
    log::error(target, "[CORE] Failed to wait for Command: {}", exit.error().message());
    return Step::Continue;
  }
  switch (classify_exit(*exit, uptime, options_.timings.healthy_uptime)) {
    case ExitKind::Clean:
      log::info(target, "[CORE] Command exited cleanly — stopping supervisor");
      return Step::Stop;
    case ExitKind::Healthy:
      log::info(target, "[CORE] Command exited (code={}) after {}s — resetting crash count",
                exit->reported_code(), whole_seconds(uptime));
      state.crash_count = 0;
      save_ignoring_errors();
      return Step::Continue;
    case ExitKind::QuickCrash:
      handle_crash(exit->reported_code());
      return Step::Continue;
  }
  return Step::Continue;
}

void Supervisor::handle_crash(int code) {
  auto& state = store_.state();
  const auto outcome = after_crash(state.crash_count, path_exists(paths_.old));
  state.crash_count = outcome.crash_count;
  if (outcome.raise_distress) {
    log::warn(target, "[CORE] Distress threshold reached (crashes={}) — setting distress flag",
              state.crash_count);
    state.distress = true;
  }
  log::warn(target, "[CORE] Command crashed (code={} count={}) — restart in {}s", code,
            state.crash_count, whole_seconds(restart_delay(options_.timings, state.crash_count)));
  if (outcome.roll_back) {
    log::warn(target, "[CORE] Crash after update detected — rolling back");
    if (auto r = rollback(paths_); r) {
      state.crash_count = 0;
      state.distress = false;
    } else {
      log::error(target, "[CORE] Rollback failed: {}", r.error().message());
    }
  }
  save_ignoring_errors();
}

asio::awaitable<Supervisor::Step> Supervisor::restart_decision() {
  const auto crashes = store_.state().crash_count;
  if (gives_up(crashes)) {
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
  // A request type without its case here does not compile.
  std::visit(Overloaded{
                 [&](const ApplyUpdate& update) { apply_update(update.path); },
                 [&](const CoreUpdate& update) { core_update(update); },
                 [&](const ClearDistress&) { clear_distress(); },
             },
             request);
  shared_->status.set_busy(false);
}

void Supervisor::clear_distress() {
  log::info(target, "[CORE] Clearing distress flag");
  auto& state = store_.state();
  state.distress = false;
  state.crash_count = 0;
  save_ignoring_errors();
}

void Supervisor::core_update(const CoreUpdate& update) {
  // On success this ends the process.
  if (auto r = core_self_update(update.path, update.expected_hash, options_.self_update); !r) {
    log::error(target, "[CORE] {}", r.error().message());
  }
}

void Supervisor::apply_update(const std::string& path) {
  log::info(target, "{}", SEPARATOR);
  log::info(target, "[CORE] UPGRADE: Applying update from: {}", path);
  log::info(target, "{}", SEPARATOR);
  const auto refused = [&](const Refusal& refusal) {
    log::error(target, "[CORE] Update refused: {}: {}", quoted_bytes(path), refusal.reason);
  };
  auto staged = stage_command_binary(paths_, path);
  if (const auto* refusal = staged.refusal()) return refused(*refusal);
  if (const auto* error = staged.error()) {
    log::error(target, "[CORE] Failed to stage new binary: {}", error->message());
    return;
  }
  auto swapped = swap_staged_command_binary(paths_, *staged);
  if (const auto* refusal = swapped.refusal()) return refused(*refusal);
  if (const auto* error = swapped.error()) {
    log::error(target, "[CORE] Binary swap failed: {}", error->message());
    return;
  }
  log::info(target, "[CORE] Binary swap succeeded — entering 45s grace window");
  swap_pending_ = true;
}

// Every request ends in a kill and a fresh start, a failed one too: whatever the request
// changed, the Command then runs what is in place now, with a crash count of zero.
void Supervisor::restart_after_request() {
  store_.state().crash_count = 0;
  save_ignoring_errors();
}

}  // namespace tessarine
