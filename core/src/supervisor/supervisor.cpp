#include "supervisor/supervisor.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/quoted_path.hpp"
#include "common/sha256.hpp"
#include "shared/async.hpp"
#include "swap/recovery.hpp"

namespace tessarine {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr auto target = log::target::supervisor;

std::uint64_t unix_seconds(std::chrono::system_clock::time_point tp) {
  const auto s = duration_cast<seconds>(tp.time_since_epoch()).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

long long whole_seconds(milliseconds d) {
  return duration_cast<seconds>(d).count();
}

// Whether the Command has ended, whether or not its exit can be collected yet (a tracer holds
// it back from its parent until it has seen it).
bool has_ended(const ChildProcess& child) {
  return child.has_exited() || child.exit_pending();
}

// Which of several events that are ready at once is taken: a fair random choice.
std::size_t pick(std::size_t n) {
  static thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// Runs the control socket server; logs its bind failure. `set_up` is called once the socket
// listens or has failed to.
asio::awaitable<void> ipc_server_task(std::shared_ptr<SharedState> shared, ShutdownToken token,
                                      IpcOptions options, std::function<void()> set_up) {
  options.on_listening = set_up;
  auto result = co_await run_ipc_server(std::move(shared), std::move(token), std::move(options));
  if (!result) {
    log::error(target, "[CORE] IPC server error: {}", result.error().message());
    set_up();
  }
}

}  // namespace

Supervisor::Supervisor(const asio::any_io_executor& ex, SupervisorOptions options)
    : ex_(ex),
      options_(std::move(options)),
      store_(StateStore::load(options_.state_path)),

      paths_(CommandPaths::make(options_.install_dir())),
      shared_(std::make_shared<SharedState>(ex)),
      shutdown_(ex),
      running_(std::make_shared<RunningCommand>()),
      grace_(GraceOptions{options_.timings.grace_window, options_.timings.ping_freshness,
                          options_.timings.discard}),
      wake_(std::make_shared<Doorbell>(ex, 1)),
      figures_file_(options_.figures_dir) {
  // A change of the save status reaches the figures through the loop, which owns them; the
  // weak pointer is looked at there, where the Supervisor is destroyed.
  auto on_status = [ex = ex_, posted = std::weak_ptr<bool>(publish_posted_), this] {
    asio::post(ex, [posted, this] {
      if (posted.lock()) publish();
    });
  };
  writer_ = std::make_shared<StateWriter>(StateWriterOptions{
      options_.state_path, options_.live_state_path, options_.timings.save_retry,
      options_.timings.save_retry_max, options_.save_state, std::move(on_status)});
  figures_.core_version = TESSARINE_VERSION;
  if (!options_.live_state_path.empty()) {
    // Only a root-owned regular file is read; one that cannot be read gives no floor.
    if (auto live = read_live_state(options_.live_state_path)) live_epoch_ = live->record.epoch;
  }
  core_mark_path_ = options_.state_path.parent_path() / CORE_MARK_NAME;
  if (options_.self_update.mark_path.empty()) options_.self_update.mark_path = core_mark_path_;
}

Supervisor::~Supervisor() {
  log::on_lines_dropped(nullptr);
  writer_->close();
  // Whatever ended the run before drop_core_update: the checks beside the loop end with it.
  if (pending_core_update_) pending_core_update_->cancel->cancel();
}

void Supervisor::StartupGate::pass(bool StartupGate::*half) {
  if (this->*half) return;
  this->*half = true;
  if (listening && start_tried && on_ready) on_ready();
}

// A failed save must never stop or delay the Command: the state stays in memory, the save is
// owed and the writer makes it again (state_writer.hpp), so a failure costs at most an older
// file if the Core dies before then.
void Supervisor::save_ignoring_errors(bool start_up) {
  writer_->save(store_.state(), start_up);
}

// The barrier before a rename, link or unlink: every save handed to the writer so far is on disk
// first, so that no save lands on disk after a file change that came after it. It blocks the
// loop's thread, which is why the loop waits for the writer between its steps instead: a step
// that has saved nothing since it began finds the writer idle here. A disk that holds a save
// longer than the bound does not hold the loop: the change then goes ahead of it.
void Supervisor::before_file_change() {
  writer_->wait_saved(options_.timings.save_wait);
}

asio::awaitable<void> Supervisor::saves_before_file_change() {
  if (writer_->idle()) co_return;
  struct Wait {
    asio::steady_timer timer;
    bool done = false;
  };
  auto wait = std::make_shared<Wait>(Wait{asio::steady_timer(ex_, options_.timings.save_wait)});
  // Rung on the writer's thread, or at once on this one: either way the cancel is posted, so it
  // comes after the wait below has begun.
  writer_->when_saved([ex = ex_, weak = std::weak_ptr<Wait>(wait)] {
    asio::post(ex, [weak] {
      if (auto w = weak.lock()) {
        w->done = true;
        w->timer.cancel();
      }
    });
  });
  if (!wait->done) {
    co_await wait->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

void Supervisor::publish() {
  // Held while a step of the loop is under way: its changes go out together once the step is
  // done, and a figures file write never comes between an exit and the next start.
  if (holding_publish_) {
    publish_held_ = true;
    return;
  }
  if (*publish_posted_) return;
  *publish_posted_ = true;
  asio::post(ex_, [this, posted = std::weak_ptr<bool>(publish_posted_)] {
    const auto alive = posted.lock();
    if (!alive) return;  // the Supervisor is gone
    *alive = false;
    publish_now();
  });
}

void Supervisor::publish_now(bool ending) {
  const auto& state = store_.state();
  figures_.epoch = state.epoch;
  figures_.crash_count = state.crash_count;
  figures_.distress = state.distress;
  // A Command whose exit waits to be taken (held back by a Core update's checks, or not yet
  // collectable) is down all the same.
  figures_.command_up = child_ && !ended_ && !ending && !has_ended(*child_);
  figures_.command_start_time = started_once_ ? unix_seconds(started_) : 0;
  figures_.command_version = shared_->status.reported_version();
  figures_.state_save_failures = writer_->failures();
  figures_.state_saved = writer_->status().saved;
  figures_.log_lines_dropped = log::lines_dropped();
  if (figures_file_.kept()) figures_file_.write(render_figures(figures_));
  if (options_.on_status) {
    options_.on_status(
        status_line(LoopView{child_.has_value(), ended_ || ending, idle_, state.command_pid,
                             state.epoch, state.crash_count, state.distress, restart_delay_}));
  }
}

void Supervisor::publish_end() {
  ended_ = true;
  publish_now();
}

void Supervisor::count_update(UpdateLabel outcome) {
  figures_.updates[outcome] += 1;
  publish();
}

// Refusals are the Core's "Core update refused" errors (the file was not taken); anything else
// that stops a Core update is a failure.
void Supervisor::count_core_update(const Error& error) {
  const bool refused = error.message().starts_with("Core update refused");
  figures_.core_updates[refused ? UpdateLabel::Refused : UpdateLabel::Failed] += 1;
  publish();
}

// The client calls an update installed once its Command has run through the crash window: from
// then on its end is no quick crash. Counted here at that moment, or at a healthy exit that
// the loop reaps before its deadline rings. A Command that has ended is not seen to outlive the
// window here, even if the window is over by now: its exit, held back while a Core update is
// checked, may have come inside it. Its exit decides once it is taken.
void Supervisor::settle_update(MonoTime now) {
  if (update_fate_ != UpdateFate::Unsettled || !update_run_start_ || !child_ ||
      stopping_ != Stopping::No || now < *update_run_start_ + options_.timings.healthy_uptime ||
      has_ended(*child_)) {
    return;
  }
  update_fate_ = UpdateFate::Installed;
  update_run_start_.reset();
  count_update(UpdateLabel::Installed);
}

milliseconds Supervisor::uptime_since(std::chrono::system_clock::time_point started) const {
  const auto now = options_.wall_clock();
  if (now < started) return milliseconds(0);
  return duration_cast<milliseconds>(now - started);
}

asio::awaitable<Result<void>> Supervisor::run() {
  // An abandoned run ends at its next check of abandoned(), as the owner meant it to: Asio's
  // default would instead throw operation_aborted out of the next co_await, which is no failure.
  co_await asio::this_coro::throw_if_cancelled(false);
  log::info(target, "{}", SEPARATOR);
  log::info(target, "[CORE] Supervisor starting");
  log::info(target, "{}", SEPARATOR);
  // The process's own start, not a reading of the injected clock, which times the Command.
  figures_.core_start_time = unix_seconds(std::chrono::system_clock::now());
  figures_file_.start();
  shared_->status.on_version_change([this, alive = std::weak_ptr<bool>(publish_posted_)] {
    if (alive.lock()) publish();
  });
  // The log writer's thread says when lost lines are worth counting again; the figures are the
  // loop's, so the publish is posted there.
  log::on_lines_dropped([this, ex = ex_, alive = std::weak_ptr<bool>(publish_posted_)] {
    asio::post(ex, [this, alive] {
      if (alive.lock()) publish();
    });
  });

  // The new epoch goes to the live record in /run before anything else can happen, and to the
  // state file beside the loop: a later Core of this boot starts above both, so an epoch handed
  // to a Command is never handed out again, whether or not the file could take it. A save that
  // fails does not stop the start: the Command is what must run.
  auto& state = store_.state();
  state.epoch = std::max(state.epoch, live_epoch_) + 1;
  save_ignoring_errors(true);
  const auto epoch = state.epoch;
  log::info(target, "[CORE] Epoch → {}", epoch);

  state.crash_count = 0;
  save_ignoring_errors(true);
  publish();

  // The recovery's renames and flushes beside the loop: a dying disk can hold a flush for
  // minutes, and the loop's thread feeds the watchdog and answers the socket meanwhile.
  co_await saves_before_file_change();
  auto recover = [this] {
    recover_executables();
    return true;
  };
  co_await off_loop(std::move(recover));
  if (co_await abandoned()) co_return success();
  take_core_mark();

  // pgrep and the pause before SIGKILL run off the loop, like every sweep's.
  auto sweep = [enforcer = options_.enforcer] { return kill_all_orphans(enforcer); };
  const auto orphans = co_await off_loop(std::move(sweep));
  if (co_await abandoned()) co_return success();
  if (orphans > 0) {
    figures_.orphans_killed += orphans;
    publish();
    log::info(target, "[CORE] Killed {} orphan Command process(es) — sleeping 1s for cleanup",
              orphans);
    co_await sleep_for(options_.timings.orphan_pause);
    if (co_await abandoned()) co_return success();
  }

  auto listening = [gate = std::weak_ptr<StartupGate>(startup_)] {
    if (auto g = gate.lock()) g->pass(&StartupGate::listening);
  };
  auto ipc_done = spawn_task(ex_, ipc_server_task(shared_, shutdown_, options_.ipc, listening),
                             "IPC server", target);
  // The sweep may outlive the Supervisor by a moment after a stop signal.
  auto count_killed = [this, alive = std::weak_ptr<bool>(publish_posted_)](std::size_t killed) {
    if (!alive.lock()) return;
    figures_.orphans_killed += killed;
    publish();
  };
  auto sweep_done =
      spawn_task(ex_,
                 enforcement_task(
                     shutdown_, EnforcementOptions{options_.state_path,
                                                   options_.timings.sweep_period, options_.enforcer,
                                                   running_, writer_, std::move(count_killed)}),
                 "Enforcement", target);

  co_await supervise(epoch);
  release_publish();
  drop_core_update();
  if (co_await abandoned()) co_return success();

  shutdown_.cancel();
  co_await ipc_done.wait();
  co_await sweep_done.wait();
  if (co_await abandoned()) co_return success();

  state.command_pid = 0;
  save_ignoring_errors();
  co_await saves_written(*writer_);
  if (co_await abandoned()) co_return success();
  publish_end();
  log::info(target, "[CORE] Supervisor stopped");
  co_return success();
}

void Supervisor::recover_executables() {
  before_file_change();
  auto presence = paths_.presence();
  // A file that fails the checks of an update file is not promoted: it stays where it is, is
  // named once, and the layout is judged again as if it were not there.
  const auto left_in_place = [](const std::filesystem::path& path, const Refusal& refusal) {
    log::warn(target, "[CORE] Not promoting {}: {} — left in place", quoted_path(path),
              refusal.reason);
  };
  for (;;) {
    switch (recovery_for(presence)) {
      case Recovery::None:
        return;
      case Recovery::CompleteUpgrade: {
        log::info(target, "[CORE] Completing interrupted upgrade");
        auto r = complete_interrupted_upgrade(paths_);
        if (const auto* refusal = r.refusal()) {
          left_in_place(paths_.new_, *refusal);
          presence.new_ = false;
          continue;
        }
        if (const auto* error = r.error()) {
          log::error(target, "[CORE] Failed to complete interrupted upgrade: {}", error->message());
        }
        return;
      }
      case Recovery::EmergencyRestore: {
        log::warn(target, "[CORE] Emergency restore from .old binary");
        auto r = emergency_restore(paths_);
        if (const auto* refusal = r.refusal()) {
          left_in_place(paths_.old, *refusal);
          presence.old = false;
          continue;
        }
        if (const auto* error = r.error()) {
          log::error(target, "[CORE] Emergency restore failed: {}", error->message());
        }
        return;
      }
      case Recovery::AwaitReinstall:
        log::error(target, "[CORE] No Command binary available — awaiting reinstall");
        return;
    }
  }
}

Result<ChildProcess> Supervisor::spawn_command(std::uint64_t epoch) {
  const std::vector<std::string> argv = {
      paths_.current.native(),   "-m", "agentsvc", "--epoch", std::to_string(epoch), "--core-pid",
      std::to_string(::getpid())};
  // An enforcement pass must never take this Command for an orphan, though its PID reaches
  // the disk only when the writer has saved it: the running record, which every pass spares,
  // names it before anything on this thread can wait.
  auto child = ChildProcess::spawn(ex_, paths_.current, argv);
  if (!child) return child.error().wrap("failed to spawn tessarine-command");
  auto& state = store_.state();
  state.command_pid = static_cast<std::uint32_t>(child->pid());
  running_->pid = state.command_pid;
  shared_->heartbeat.begin(child->pid());
  state.last_spawn_ts = unix_seconds(options_.wall_clock());
  save_ignoring_errors();
  return child;
}

asio::awaitable<void> Supervisor::supervise(std::uint64_t epoch) {
  // Whatever rings after the loop has ended finds the doorbell gone.
  auto ring = [bell = std::weak_ptr<Doorbell>(wake_)] {
    if (auto b = bell.lock()) b->try_send(std::error_code{}, 0);
  };
  shared_->requests.on_submit(ring);
  shutdown_.on_cancel(ring);
  // From its first PING on, a Command's silence is watched on a deadline of the loop.
  shared_->heartbeat.on_first(ring);
  asio::steady_timer timer(ex_);
  next_start_ = std::chrono::steady_clock::now();

  // Each step of the loop starts with the saves of the steps before it on disk, so that a start,
  // a change to the executables and a thread of the loop's never come before a save made ahead
  // of them: every step that saves ends its pass (`continue`), and each pass begins by waiting
  // for the writer (the thread serves the socket meanwhile; the writer rings when it is done).
  // Within a step, a file change after a save of its own waits at before_file_change().
  // A disk that holds the saves longer than SupervisorTimings::save_wait does not hold the loop:
  // it then goes on, and waits again once the writer has caught up.
  for (;;) {
    hold_publish();
    auto now = std::chrono::steady_clock::now();
    if (writer_->idle()) {
      save_wait_until_.reset();
    } else {
      if (!save_wait_until_) save_wait_until_ = now + options_.timings.save_wait;
      if (now < *save_wait_until_) {
        writer_->when_saved(ring);  // the doorbell takes rings from any thread
        timer.expires_at(*save_wait_until_);
        timer.async_wait([ring](std::error_code ec) {
          if (!ec) ring();
        });
        co_await wake_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (co_await abandoned()) co_return;
        continue;
      }
    }

    if (!child_) {
      if (shutdown_.is_cancelled()) co_return;
      if (now >= next_start_) {
        co_await start_command(epoch, now);
        if (co_await abandoned()) co_return;
        if (child_) child_->watch_exit(ring);
        startup_->pass(&StartupGate::start_tried);
        continue;
      }
    }

    note_exit_held_back();
    // One ready event at a time; when several are ready one is picked at random, so that
    // neither a stream of requests nor a crashing Command can starve the others.
    if (const auto ready = ready_events(); !ready.empty()) {
      Step step = Step::Continue;
      switch (ready[pick(ready.size())]) {
        case Event::Exit:
          step = co_await on_exit(now);
          break;
        case Event::Shutdown:
          step = on_shutdown();
          break;
        case Event::Request:
          co_await on_request(now);
          break;
        case Event::Digest:
          co_await finish_core_update(now);
          break;
      }
      if (co_await abandoned() || step == Step::Stop) co_return;
      continue;
    }

    // The work that falls due on the loop's own deadlines; what moves files is awaited beside
    // the loop and ends the pass, so that the next one starts from the time it ended.
    if (const auto due = grace_.deadline(); due && now >= *due) {
      co_await step_grace_window(now);
      if (co_await abandoned()) co_return;
      continue;
    }
    settle_update(now);
    if (core_confirm_at_ && now >= *core_confirm_at_ && child_ && stopping_ == Stopping::No) {
      co_await confirm_core_update(now);
      if (co_await abandoned()) co_return;
      continue;
    }
    check_heartbeat(now);

    // Nothing to do before the next ring: an event, or the nearest deadline. What the step
    // changed goes to the figures now.
    release_publish();
    if (const auto deadline = next_deadline()) {
      timer.expires_at(*deadline);
      timer.async_wait([ring](std::error_code ec) {
        if (!ec) ring();
      });
    } else {
      timer.cancel();
    }
    co_await wake_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (co_await abandoned()) co_return;
  }
}

std::vector<Supervisor::Event> Supervisor::ready_events() const {
  std::vector<Event> ready;
  // An accepted Core update is finished before anything is made of an exit: it ends in a
  // restart of the Command anyway (or of the whole Core), so the exit is not classified. A
  // Command being stopped is waited for whatever is in hand.
  if (child_ && child_->has_exited() && (!pending_core_update_ || stopping_ != Stopping::No)) {
    ready.push_back(Event::Exit);
  }
  // While the Command is being stopped the loop waits for its exit alone.
  if (stopping_ == Stopping::No) {
    if (shutdown_.is_cancelled()) ready.push_back(Event::Shutdown);
    // One request at a time: a Core update whose digest is being made is still in hand.
    if (!shared_->requests.empty() && !pending_core_update_) ready.push_back(Event::Request);
    if (pending_core_update_ && pending_core_update_->checks->has_value()) {
      ready.push_back(Event::Digest);
    }
  }
  return ready;
}

// An exit that ready_events holds back is not taken, but the figures count from it at once:
// one publish, as for an exit taken (the gauge reads the Command's end itself).
void Supervisor::note_exit_held_back() {
  if (exit_held_back_ || !child_ || !pending_core_update_ || !has_ended(*child_)) return;
  exit_held_back_ = true;
  publish();
}

std::optional<MonoTime> Supervisor::next_deadline() const {
  std::optional<MonoTime> deadline;
  auto consider = [&](MonoTime t) {
    if (!deadline || t < *deadline) deadline = t;
  };
  if (!child_) consider(next_start_);
  // While a killed Command has not been seen to end, or has ended but cannot be collected yet
  // (a tracer sees its exit before its parent does), look again now and then: its exit is rung
  // by the pidfd watch once only, and this keeps the loop from ever waiting for a lost ring.
  if (child_ && (stopping_ != Stopping::No || child_->exit_pending())) {
    consider(std::chrono::steady_clock::now() + options_.timings.exit_recheck);
  }
  if (const auto due = grace_.deadline()) consider(*due);
  if (core_confirm_at_ && child_ && stopping_ == Stopping::No) consider(*core_confirm_at_);
  if (update_fate_ == UpdateFate::Unsettled && update_run_start_ && child_ &&
      stopping_ == Stopping::No) {
    consider(*update_run_start_ + options_.timings.healthy_uptime);
  }
  if (child_ && stopping_ == Stopping::No && !pending_core_update_) {
    if (const auto last = shared_->heartbeat.last()) {
      consider(*last + options_.timings.heartbeat_timeout);
    }
  }
  return deadline;
}

asio::awaitable<void> Supervisor::step_grace_window(MonoTime now) {
  co_await saves_before_file_change();
  auto step = [this, now, last = shared_->heartbeat.last()] {
    before_file_change();
    return grace_.step(now, last, paths_);
  };
  const auto verdict = co_await off_loop(std::move(step));
  if (verdict) {
    figures_.grace_windows[*verdict] += 1;
    publish();
  }
}

asio::awaitable<void> Supervisor::start_command(std::uint64_t epoch, MonoTime now) {
  const auto& timings = options_.timings;
  if (!paths_.presence().current) {
    log::warn(target, "[CORE] Command binary not found — waiting for reinstall");
    next_start_ = now + timings.reinstall_poll;
    idle_ = Idle::Reinstall;
    publish();
    co_return;
  }

  log::info(target, "[CORE] Spawning Command: {} (epoch={})", quoted_path(paths_.current), epoch);
  auto spawned = spawn_command(epoch);
  if (!spawned) {
    // A Command that cannot even be started, just after its update (or found so by a fresh
    // Core), counts as its first quick crash: the backup goes back in place and starts at once.
    // A passing reason is retried like any failed spawn: the newer executable stays.
    const bool fresh = swap_pending_ || !started_once_;
    if (rolls_back_failed_spawn(fresh, spawned.error().os_errno(), path_exists(paths_.old))) {
      log::warn(target, "[CORE] New Command could not be started: {} — rolling back",
                spawned.error().chain());
      swap_pending_ = false;
      figures_.command_crashes += 1;
      const bool rolled_back = co_await roll_back_update();
      if (co_await abandoned()) co_return;
      save_ignoring_errors();
      publish();
      next_start_ = rolled_back ? now : now + timings.spawn_retry;
      if (!rolled_back) idle_ = Idle::SpawnRetry;
      co_return;
    }
    log::error(target, "[CORE] Failed to spawn Command: {}", spawned.error().message());
    next_start_ = now + timings.spawn_retry;
    idle_ = Idle::SpawnRetry;
    publish();
    co_return;
  }
  child_.emplace(std::move(spawned.value()));
  exit_held_back_ = false;
  log::info(target, "[CORE] Command spawned: PID={}", child_->pid());
  // The uptime that tells a crash is measured on the wall clock, like the spawn stamp saved
  // beside it: a clock set back makes the next exit a crash, as operators know it. The grace
  // window and the heartbeat, which record nothing, use the monotonic clock instead.
  started_ = options_.wall_clock();
  started_once_ = true;
  if (core_trial_) core_confirm_at_ = now + timings.healthy_uptime;
  stopping_ = Stopping::No;
  figures_.command_starts += 1;
  if (update_fate_ == UpdateFate::Unsettled) update_run_start_ = now;
  publish();
  if (swap_pending_) {
    grace_.open(now);
    swap_pending_ = false;
  }
}

// A Command that has pinged and then falls silent for the timeout is hung: it is killed, itself
// and its process group, and its exit is then handled like any other.
// While a Core update is in hand the silence waits: the update's end restarts the Command anyway.
void Supervisor::check_heartbeat(MonoTime now) {
  if (!child_ || stopping_ != Stopping::No || pending_core_update_) return;
  const auto last = shared_->heartbeat.last();
  if (!is_hung(last, now, options_.timings.heartbeat_timeout)) return;
  log::warn(target, "[CORE] Command stopped pinging ({}s) — restarting it",
            whole_seconds(duration_cast<milliseconds>(now - *last)));
  if (child_->kill_with_group()) {
    stopping_ = Stopping::Hung;
    figures_.hung_restarts += 1;
    publish();
  } else {
    // Not even SIGKILL could be sent: judge it again only after its next PING.
    shared_->heartbeat.begin(child_->pid());
  }
}

// Reap, decide, save, act: the lines of one exit are logged in this order, and the Command's
// absence is on disk before anything follows from it.
asio::awaitable<Supervisor::Step> Supervisor::on_exit(MonoTime now) {
  auto exit = child_->reap();
  const auto uptime = uptime_since(started_);
  child_.reset();
  core_confirm_at_.reset();
  update_run_start_.reset();
  // Whatever follows, the Command is down now.
  publish();
  switch (std::exchange(stopping_, Stopping::No)) {
    case Stopping::ForShutdown:
      co_return Step::Stop;
    case Stopping::ForRequest:
      finish_restart_afresh(now);
      co_return Step::Continue;
    case Stopping::No:
    case Stopping::Hung:
      break;
  }

  // The Command's absence goes to disk with the decision's own save, one save for an exit: every
  // branch below saves before anything follows from the exit (a rollback saves before its file
  // changes, and a start waits for the writer).
  auto& state = store_.state();
  state.command_pid = 0;
  running_->pid = 0;

  const auto status = exit ? std::optional<ExitStatus>(*exit) : std::nullopt;
  const auto decision =
      decide_exit(status, uptime, state.crash_count, path_exists(paths_.old), options_.timings);
  auto restart = decision.restart;
  switch (decision.kind) {
    case ExitKind::Unknown:
      log::error(target, "[CORE] Failed to wait for Command: {}", exit.error().message());
      save_ignoring_errors();
      break;
    case ExitKind::Clean:
      save_ignoring_errors();
      figures_.command_exits[ExitLabel::Clean] += 1;
      log::info(target, "[CORE] Command exited cleanly — stopping supervisor");
      idle_ = Idle::ExitedCleanly;
      co_return Step::Stop;
    case ExitKind::Healthy:
      log::info(target, "[CORE] Command exited (code={}) after {}s — resetting crash count",
                status->reported_code(), whole_seconds(uptime));
      state.crash_count = decision.crash_count;
      save_ignoring_errors();
      figures_.command_exits[ExitLabel::Healthy] += 1;
      if (update_fate_ == UpdateFate::Unsettled) {
        update_fate_ = UpdateFate::Installed;
        figures_.updates[UpdateLabel::Installed] += 1;
      }
      break;
    case ExitKind::QuickCrash:
      figures_.command_exits[ExitLabel::Crash] += 1;
      figures_.command_crashes += 1;
      state.crash_count = decision.crash_count;
      if (decision.raise_distress) {
        log::warn(target, "[CORE] Distress threshold reached (crashes={}) — setting distress flag",
                  state.crash_count);
        state.distress = true;
      }
      log::warn(target, "[CORE] Command crashed (code={} count={}) — restart in {}s",
                status->reported_code(), state.crash_count,
                whole_seconds(decision.announced_delay));
      if (decision.roll_back) {
        log::warn(target, "[CORE] Crash after update detected — rolling back");
        // The crash is on disk before the files move.
        save_ignoring_errors();
        // A failed rollback leaves the count as it is, and with it the delay announced.
        if (!co_await roll_back_update()) restart = decision.announced_delay;
        if (co_await abandoned()) co_return Step::Stop;
      }
      save_ignoring_errors();
      break;
  }
  if (!restart) {
    log::error(target, "[CORE] Max crash count ({}) reached — stopping restart attempts",
               MAX_CRASH_COUNT);
    idle_ = Idle::GaveUp;
    co_return Step::Stop;
  }
  if (restart->count() > 0) {
    log::info(target, "[CORE] Restarting Command in {}s", whole_seconds(*restart));
  }
  next_start_ = now + *restart;
  idle_ = Idle::RestartDelay;
  restart_delay_ = duration_cast<seconds>(*restart);
  co_return Step::Continue;
}

Supervisor::Step Supervisor::on_shutdown() {
  if (!child_) return Step::Stop;
  log::info(target, "[CORE] Shutdown requested — killing Command, exiting");
  if (!child_->kill()) return Step::Stop;
  stopping_ = Stopping::ForShutdown;
  return Step::Continue;
}

// Puts `.old` back in place, beside the loop; on success the crash count and the distress flag
// start afresh. The caller saves. An open grace window closes: its update is gone.
asio::awaitable<bool> Supervisor::roll_back_update() {
  grace_.close("the rollback");
  // An update is counted once: one already counted as installed is not counted again when a
  // later crash still finds its backup. One that an earlier Core swapped in counts here.
  const bool counted = std::exchange(update_fate_, UpdateFate::None) == UpdateFate::Installed;
  co_await saves_before_file_change();
  auto roll_back = [this] {
    // The exit's save, made earlier in the same step, is on disk before the files move.
    before_file_change();
    return rollback(paths_);
  };
  const auto r = co_await off_loop(std::move(roll_back));
  if (!r) {
    log::error(target, "[CORE] Rollback failed: {}", r.error().message());
    if (!counted) count_update(UpdateLabel::Failed);
    co_return false;
  }
  if (!counted) count_update(UpdateLabel::RolledBack);
  auto& state = store_.state();
  state.crash_count = 0;
  state.distress = false;
  publish();
  co_return true;
}

}  // namespace tessarine
