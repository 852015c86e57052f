// The Supervisor: one per process run, owned by the runner. It owns the state store, the
// Command paths, the shared state and the shutdown token; run() drives it on one strand.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "enforcer/enforcer.hpp"
#include "ipc/server.hpp"
#include "log/log.hpp"
#include "state/state_store.hpp"
#include "supervisor/child.hpp"
#include "supervisor/shared_state.hpp"
#include "swap/executables.hpp"
#include "swap/recovery.hpp"
#include "swap/self_update.hpp"

namespace tessarine {

using std::chrono::milliseconds;

inline constexpr std::uint32_t DISTRESS_THRESHOLD = 4;
inline constexpr std::uint32_t MAX_CRASH_COUNT = 5;
inline constexpr std::chrono::seconds HEALTHY_UPTIME{10};
inline constexpr std::chrono::seconds GRACE_WINDOW{45};
inline constexpr std::chrono::seconds PING_FRESHNESS{15};

struct SupervisorTimings {
  milliseconds healthy_uptime = HEALTHY_UPTIME;
  milliseconds reinstall_poll = std::chrono::seconds(30);
  milliseconds spawn_retry = std::chrono::seconds(5);
  // Indexed by crash count; the last entry applies to every higher count.
  std::array<milliseconds, 5> restart_delays = {std::chrono::seconds(0), std::chrono::seconds(0),
                                                std::chrono::seconds(5), std::chrono::seconds(30),
                                                std::chrono::seconds(300)};
  milliseconds orphan_pause = std::chrono::seconds(1);
  milliseconds grace_window = GRACE_WINDOW;
  milliseconds ping_freshness = PING_FRESHNESS;
  milliseconds sweep_period = std::chrono::seconds(30);
  DiscardSchedule discard = DISCARD_SCHEDULE;
};

// Fixed production values by default; tests pass temporary paths and millisecond timings.
struct SupervisorOptions {
  std::filesystem::path state_path = STATE_PATH;
  std::function<std::filesystem::path()> install_dir = [] { return tessarine::install_dir(); };
  IpcOptions ipc;
  SupervisorTimings timings;
  log::Clock wall_clock = [] { return std::chrono::system_clock::now(); };
  EnforcerOptions enforcer;
  SelfUpdateOptions self_update;
};

// The delay before the next start for a crash count.
milliseconds restart_delay(const SupervisorTimings& timings, std::uint32_t crash_count);
// Whether a grace window's Command counts as healthy.
bool is_healthy(const std::optional<MonoTime>& last_ping, MonoTime now, milliseconds freshness);

class Supervisor {
 public:
  // Loads the state and forms the paths; writes nothing and touches no process.
  Supervisor(const asio::any_io_executor& ex, SupervisorOptions options = {});

  // Start-up, the supervision loop and the stop. Fails only when the first two saves fail.
  // May be abandoned at any wait: the Command keeps running and nothing is saved.
  asio::awaitable<Result<void>> run();

  const ShutdownToken& shutdown_token() const { return shutdown_; }
  const std::shared_ptr<SharedState>& shared() const { return shared_; }
  const StateStore& store() const { return store_; }

 private:
  enum class Step { Continue, Stop };

  asio::awaitable<void> supervise(std::uint64_t epoch);
  void recover_executables();
  Result<ChildProcess> spawn_command(std::uint64_t epoch);
  asio::awaitable<Step> handle_exit(Result<ExitStatus> exit, std::chrono::milliseconds uptime);
  asio::awaitable<Step> restart_decision();
  void handle_request(const SupervisorRequest& request);
  void apply_update(const std::string& path);
  void start_grace_window();
  void save_ignoring_errors();
  std::chrono::milliseconds uptime_since(std::chrono::system_clock::time_point started) const;

  asio::any_io_executor ex_;
  SupervisorOptions options_;
  StateStore store_;
  CommandPaths paths_;
  std::shared_ptr<SharedState> shared_;
  ShutdownToken shutdown_;
  bool swap_pending_ = false;
  // Orders the loop's spawn-and-save of command_pid against a whole enforcement pass.
  std::shared_ptr<std::mutex> spawn_lock_;
  std::shared_ptr<std::atomic<std::uint32_t>> running_pid_;
};

// Paths equal component by component: "." components and trailing separators do not count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tessarine
