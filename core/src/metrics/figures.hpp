// The Core's figures: its counters and gauges as one plain value, their rendering in the
// Prometheus text exposition format (what node_exporter's textfile collector reads) and the
// reading of that text back (what tessarine-ctl status shows). The loop thread owns the Core's
// copy; the functions here are pure and run on any thread.
//
// Counters start at 0 with each Core process: the start time tells a reader (and Prometheus)
// that they began afresh.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tessarine {

// The node_exporter textfile directory that Debian's package makes and reads by default.
inline constexpr std::string_view FIGURES_DIR = "/var/lib/prometheus/node-exporter";
inline constexpr std::string_view FIGURES_FILE = "tessarine-core.prom";

// How an exit of the Command was judged (see ExitKind): the `kind` label.
enum class ExitLabel { Clean, Healthy, Crash };
inline constexpr std::array<std::string_view, 3> EXIT_LABELS = {"clean", "healthy", "crash"};

// What became of an update: the `outcome` label, with the names tessarine-ctl reports.
enum class UpdateLabel { Installed, RolledBack, Refused, Failed };
inline constexpr std::array<std::string_view, 4> UPDATE_LABELS = {"installed", "rolled_back",
                                                                  "refused", "failed"};

// A grace window's verdict: the `verdict` label.
enum class VerdictLabel { Passed, Failed };
inline constexpr std::array<std::string_view, 2> VERDICT_LABELS = {"passed", "failed"};

template <class Label, std::size_t N>
struct LabelledCounter {
  std::array<std::uint64_t, N> counts{};
  std::uint64_t& operator[](Label label) { return counts[static_cast<std::size_t>(label)]; }
  std::uint64_t operator[](Label label) const { return counts[static_cast<std::size_t>(label)]; }
  bool operator==(const LabelledCounter&) const = default;
};

struct Figures {
  std::string core_version;           // tessarine_core_info{version}
  std::uint64_t core_start_time = 0;  // Unix seconds
  std::uint64_t epoch = 0;
  bool command_up = false;
  std::uint64_t command_start_time = 0;  // Unix seconds of the last start; 0 before the first
  std::string command_version;           // the version last reported by PING ("" before any)
  std::uint64_t command_starts = 0;
  LabelledCounter<ExitLabel, 3> command_exits;
  std::uint64_t command_crashes = 0;
  std::uint32_t crash_count = 0;  // tessarine_command_crash_streak: quick crashes in a row now
  bool distress = false;
  LabelledCounter<UpdateLabel, 4> updates;
  LabelledCounter<VerdictLabel, 2> grace_windows;
  LabelledCounter<UpdateLabel, 4> core_updates;
  std::uint64_t orphans_killed = 0;
  std::uint64_t hung_restarts = 0;
  bool state_saved = true;  // the state file holds the current record
  std::uint64_t state_save_failures = 0;
  std::uint64_t log_lines_dropped = 0;

  bool operator==(const Figures&) const = default;
};

// The whole file: `# HELP` and `# TYPE` for every family, then its samples; ends with a line
// feed. Label values are escaped as the format requires (backslash, double quote, line feed)
// and bytes that are not UTF-8 become U+FFFD, which the format's readers refuse otherwise.
std::string render_figures(const Figures& figures);

// Reads a file written by render_figures (any order of lines, unknown families and comments
// skipped). Fails with a short reason on a sample line that does not parse or a family of ours
// that is missing; the values are taken as they are, without judging them.
Result<Figures> parse_figures(std::string_view text);

}  // namespace tessarine
