// The grace window after the first start of an updated Command, and the removal of its backup
// after a healthy verdict. The supervision loop owns it, asks it when it next has work and lets
// it do that work on the loop, so that nothing else ever touches `.old` at the same time: a
// later update or a rollback closes the window, which then leaves `.old` alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "metrics/figures.hpp"
#include "shared/shared_state.hpp"
#include "swap/executables.hpp"
#include "swap/recovery.hpp"

namespace tessarine {

struct GraceOptions {
  std::chrono::milliseconds window;
  std::chrono::milliseconds freshness;
  DiscardSchedule discard;
};

class GraceWindow {
 public:
  explicit GraceWindow(GraceOptions options) : options_(options) {}

  // The updated Command has started: it is judged `window` after `now`.
  void open(MonoTime now);
  // Ends an open window, or a removal still retrying, without touching `.old` (a DEBUG line
  // says why); nothing when neither is under way.
  void close(std::string_view why);
  bool is_open() const { return phase_ != Phase::Idle; }
  // When step() next has work; nullopt when it has none.
  std::optional<MonoTime> deadline() const;
  // Does what is due at `now`: the verdict from the Command's last heartbeat, then the attempts
  // at removing `.old`. Returns the verdict when this step gave one.
  std::optional<VerdictLabel> step(MonoTime now, const std::optional<MonoTime>& last_heartbeat,
                                   const CommandPaths& paths);

 private:
  enum class Phase { Idle, Judging, Discarding };

  GraceOptions options_;
  Phase phase_ = Phase::Idle;
  MonoTime due_{};
  std::size_t attempts_ = 0;  // removal attempts made
};

}  // namespace tessarine
