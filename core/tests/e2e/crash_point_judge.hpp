// The judge of a crash point: whether what a kill (or a power cut) left, and what the real Core
// started on it made of it, is a recovery: whole files under every name, a runnable accepted
// Command, a state file that is one whole record, and the same file calls as the counting run.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "e2e/crash_point_driver.hpp"

namespace e2e::crash_points {

struct Verdict {
  bool ok = true;
  std::vector<std::string> faults;
  void fault(std::string text) {
    ok = false;
    faults.push_back(std::move(text));
  }
};

// The facts of one kill point (run_point), killed before call `point` (nullopt: after the last
// of `full_calls`, the texts of the counting run's calls).
Verdict judge(const Scenario& s, const json& facts, std::optional<std::size_t> point,
              const std::vector<std::string>& full_calls);

// The files a kill (or, with `power_cut`, a power cut) left, and what the real Core started on
// them made of it.
void judge_outcome(const Scenario& s, const json& facts, bool power_cut, Verdict& v);

}  // namespace e2e::crash_points
