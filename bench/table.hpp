// The results table: each measurement hands over rows of figures as numbers, and print_table
// writes them as one Markdown table, taking the ratios and checking the targets as it goes, so
// that a ratio is always that of the figures in its own row.
#pragma once

#include <string>
#include <vector>

#include "harness.hpp"

namespace bench {

// How a figure is written.
enum class Unit {
  ms,        // a duration, written in the unit that suits it: "918.8 µs", "2.31 ms", "1.018 s"
  spread,    // durations in ms: "median (p10 …, p90 …, max …; n=…)"
  whole_ms,  // milliseconds, rounded to the whole one: "0 ms"
  per_sec,   // a rate: "34399/s"
  kib,       // memory given in KiB, written in MiB
  count,     // a whole number
};

struct Figure {
  Unit unit = Unit::ms;
  double value = NaN;  // NaN: not measured, written "—"
  Stats spread{};      // Unit::spread only; `value` is its median
};

inline Figure spread_of(const Stats& s) {
  return {Unit::spread, s.median, s};
}

// A figure as the table writes it.
std::string text(const Figure& f);

// One cell: its figures written into `layout`, one at each {} in turn.
struct Cell {
  std::string layout{};  // empty: a blank cell
  std::vector<Figure> figures{};
  double compared = NaN;  // what the ratio columns take of this cell, written or not
};

// The cell of one figure, which is also what its ratios compare.
inline Cell cell(const Figure& f, const std::string& layout = "{}") {
  return {layout, {f}, f.value};
}

enum class Bound { below, at_most, at_least, equal };

// What a target's limit is taken of: a value of its own, or a multiple of another cell's figure.
enum class Of { value, baseline, s6, runsv };

// A goal for the Core's figure in the row.
struct Target {
  std::string text;  // as the Target column shows it; empty: the row has no target
  Bound bound = Bound::below;
  double limit = NaN;  // in the unit of the Core's compared figure, or a multiple (see `of`)
  Of of = Of::value;
};

struct Row {
  std::string what{};
  Cell core{}, s6{}, runsv{};
  Cell baseline{};                             // the echo server or the floor
  bool vs_peers = false, vs_baseline = false;  // which ratio columns the row fills
  Target target{};
};

// The header, then the rows in the order given.
void print_table(const std::vector<Row>& rows);

}  // namespace bench
