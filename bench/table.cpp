/*
 * Prints the results table to stdout, one Markdown line per row. For each row, print_table writes
 * every cell's figures into that cell's layout, while ratio and met work on the unrounded
 * `compared` values. A ratio or verdict can therefore differ slightly from what the printed
 * figures suggest. NaN stands for a missing measurement throughout and mostly ends up as a dash.
 */
#include "table.hpp"

#include <cmath>
#include <cstdio>

#include <fmt/args.h>
#include <fmt/format.h>

namespace bench {

namespace {

// A duration given in ms, in the unit that suits it.
std::string dur(double ms) {
  // The unit is picked before rounding, so 999.996 still prints as "1000.00 ms", while 0.25
  // becomes "250.0 µs".
  if (std::isnan(ms)) return "—";
  if (ms >= 1000) return fmt::format("{:.3f} s", ms / 1000);
  if (ms >= 1) return fmt::format("{:.2f} ms", ms);
  if (ms >= 0.001) return fmt::format("{:.1f} µs", ms * 1000);
  return fmt::format("{:.0f} ns", ms * 1e6);
}

std::string spread(const Stats& s) {
  if (s.n == 0) return "—";
  return fmt::format("{} (p10 {}, p90 {}, max {}; n={})", dur(s.median), dur(s.p10), dur(s.p90),
                     dur(s.max), s.n);
}

std::string ratio(double a, double b) {
  // A zero divisor gives a dash too, not "inf×".
  if (std::isnan(a) || std::isnan(b) || b == 0) return "—";
  const double r = a / b;
  return r >= 100   ? fmt::format("{:.0f}×", r)
         : r >= 0.1 ? fmt::format("{:.2f}×", r)
                    : fmt::format("{:.4f}×", r);
}

std::string met(const Row& r) {
  const Target& t = r.target;
  if (t.text.empty()) return "";
  const double core = r.core.compared;
  // Without this check a NaN would fail every comparison below and show as a missed target.
  if (std::isnan(core)) return "—";
  const double of = t.of == Of::baseline ? r.baseline.compared
                    : t.of == Of::s6     ? r.s6.compared
                    : t.of == Of::runsv  ? r.runsv.compared
                                         : 1;
  // Of::value multiplies by 1. With a limit of 1.3 and a baseline of 2 ms, the Core may take up to
  // 2.6 ms.
  const double limit = t.limit * of;
  if (std::isnan(limit)) return "—";  // what the limit is taken of was not measured
  bool ok = false;
  switch (t.bound) {
    case Bound::below:
      ok = core < limit;
      break;
    case Bound::at_most:
      ok = core <= limit;
      break;
    case Bound::at_least:
      ok = core >= limit;
      break;
    case Bound::equal:
      ok = core == limit;
      break;
  }
  return ok ? "yes" : "**no**";
}

std::string text(const Cell& c) {
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  for (const auto& f : c.figures)
    args.push_back(text(f));
  // The figures are already strings here, so a numeric format spec in the layout would throw, as
  // would more {} than figures. An empty layout yields a blank cell.
  return fmt::vformat(c.layout, args);
}

void print(const std::vector<std::string>& cells) {
  std::string line = "|";
  for (const auto& cell : cells)
    line += " " + cell + " |";
  std::puts(line.c_str());
}

}  // namespace

std::string text(const Figure& f) {
  // A rate is always written: a rate that could not be taken shows as "nan/s".
  if (f.unit == Unit::spread) return spread(f.spread);
  if (f.unit == Unit::per_sec) return fmt::format("{:.0f}/s", f.value);
  if (std::isnan(f.value)) return "—";
  switch (f.unit) {
    case Unit::whole_ms:
      return fmt::format("{:.0f} ms", f.value);
    case Unit::kib:
      return fmt::format("{:.2f} MiB", f.value / 1024);
    case Unit::count:
      return fmt::format("{:.0f}", f.value);
    default:
      return dur(f.value);
  }
}

void print_table(const std::vector<Row>& rows) {
  print({"Measurement", "tessarine-core", "s6-supervise", "runsv", "echo server / floor",
         "core ÷ s6", "core ÷ runsv", "core ÷ baseline", "Target", "Met"});
  print({"---", "---", "---", "---", "---", "---", "---", "---", "---", "---"});
  for (const Row& r : rows) {
    // Taken from `compared`, so a cell whose layout shows no figure can still have ratios.
    const double core = r.core.compared;
    print({r.what, text(r.core), text(r.s6), text(r.runsv), text(r.baseline),
           r.vs_peers ? ratio(core, r.s6.compared) : "",
           r.vs_peers ? ratio(core, r.runsv.compared) : "",
           r.vs_baseline ? ratio(core, r.baseline.compared) : "", r.target.text, met(r)});
  }
}

}  // namespace bench
