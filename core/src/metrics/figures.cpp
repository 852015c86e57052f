/*
 * Turns a Figures record into Prometheus' text format and back. Each row of one constant table
 * pairs a function that draws samples from a Figures member with one that stores a value read back
 * into the same member, so the two must mirror each other. render_figures walks the rows in order
 * and escapes label values as it writes. parse_figures cuts the text into lines, has parse_sample
 * split each one and hands the value to the row of that name; text that lacks a family is refused.
 * Nothing but the table is kept between calls.
 */
#include "metrics/figures.hpp"

#include <charconv>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace tessarine {

namespace {

// Matters only for the TYPE line: both kinds are rendered from the same integer, and the reader
// skips that line unchecked.
enum class Type { Gauge, Counter };

// One sample of a family: its label value (when the family has a label) and its value.
struct Sample {
  // A view into a label array or into a string of the Figures being rendered, so a sample must not
  // outlive either.
  std::string_view label_value;
  std::uint64_t value;
};

// Where each family's samples come from and go to. The table is the one list of families: the
// rendering, the reading and the documentation's list follow it.
struct Family {
  std::string_view name;
  Type type;
  // Written to the HELP line unescaped, so it must hold no line feed or backslash.
  std::string_view help;
  std::string_view label;  // "" for a family without labels
  std::function<std::vector<Sample>(const Figures&)> samples;
  // Takes one sample read back; false when the label value is not one of ours (skipped).
  std::function<bool(Figures&, std::string_view label_value, std::uint64_t value)> take;
};

// Every label value of `names` is written, 0 or not: a series that is missing until its first
// count cannot be told from a file that lacks it, and an alert on it would stay silent.
template <class Label, std::size_t N>
Family labelled(std::string_view name, std::string_view help, std::string_view label,
                const std::array<std::string_view, N>& names,
                LabelledCounter<Label, N> Figures::*member) {
  // Both functions keep a reference to `names`, not a copy, so the array must live as long as the
  // table. Its order must match that of `counts`: position i ties a name to its counter.
  return Family{
      name,
      Type::Counter,
      help,
      label,
      [&names, member](const Figures& f) {
        std::vector<Sample> out;
        for (std::size_t i = 0; i < N; ++i)
          out.push_back({names[i], (f.*member).counts[i]});
        return out;
      },
      [&names, member](Figures& f, std::string_view value_name, std::uint64_t value) {
        // Found by name, so samples may come in any order; a repeated one overwrites the earlier
        // value instead of adding to it.
        for (std::size_t i = 0; i < N; ++i) {
          if (names[i] == value_name) {
            (f.*member).counts[i] = value;
            return true;
          }
        }
        return false;
      },
  };
}

// With a bool member the casts write 0 or 1, and any nonzero value read back gives true.
template <class T>
Family plain(std::string_view name, Type type, std::string_view help, T Figures::*member) {
  return Family{
      name,
      type,
      help,
      "",
      [member](const Figures& f) {
        return std::vector<Sample>{{"", static_cast<std::uint64_t>(f.*member)}};
      },
      [member](Figures& f, std::string_view, std::uint64_t value) {
        f.*member = static_cast<T>(value);
        return true;
      },
  };
}

// An info family: one sample, value 1, whose `version` label carries the text.
Family info(std::string_view name, std::string_view help, std::string Figures::*member) {
  return Family{
      name,
      Type::Gauge,
      help,
      "version",
      [member](const Figures& f) {
        // An empty text still gives a sample, with an empty label value, so the family is present
        // for the reader.
        return std::vector<Sample>{{f.*member, 1}};
      },
      [member](Figures& f, std::string_view value_name, std::uint64_t) {
        // The value is not looked at. The text is copied because the view points into a parsed
        // sample that is gone after its line.
        f.*member = std::string(value_name);
        return true;
      },
  };
}

// Row order is output order. parse_figures demands every row, so after a row is added here, text
// written without it fails with "no " and the family's name. The table is built on the first call,
// and C++ makes that initialization thread-safe.
const std::vector<Family>& families() {
  static const std::vector<Family> table = {
      info("tessarine_core_info", "The version of the running Core; always 1.",
           &Figures::core_version),
      plain("tessarine_core_start_time_seconds", Type::Gauge,
            "When this Core process started, in Unix seconds; its counters began at 0 then.",
            &Figures::core_start_time),
      plain("tessarine_epoch", Type::Gauge,
            "The epoch of this Core: one more at every start of a Core.", &Figures::epoch),
      plain("tessarine_command_up", Type::Gauge,
            "1 while the Command runs under this Core, else 0.", &Figures::command_up),
      plain("tessarine_command_start_time_seconds", Type::Gauge,
            "When the Command last started, in Unix seconds; 0 before its first start.",
            &Figures::command_start_time),
      info("tessarine_command_info",
           "The version the Command last reported by PING (empty before any); always 1.",
           &Figures::command_version),
      plain("tessarine_command_starts_total", Type::Counter, "Starts of the Command.",
            &Figures::command_starts),
      labelled("tessarine_command_exits_total",
               "Exits of the Command by how they were judged: clean (status 0), healthy (after "
               "the crash window), crash (within it).",
               "kind", EXIT_LABELS, &Figures::command_exits),
      plain("tessarine_command_crashes_total", Type::Counter,
            "Quick crashes of the Command, counting an updated Command that could not be started.",
            &Figures::command_crashes),
      // Not "_count": that suffix belongs to a histogram's or a summary's series, and
      // Prometheus' lint refuses it on a gauge.
      plain("tessarine_command_crash_streak", Type::Gauge,
            "Quick crashes in a row now: the count that sets the restart delay and the distress "
            "flag.",
            &Figures::crash_count),
      plain("tessarine_distress", Type::Gauge, "1 while the distress flag is raised, else 0.",
            &Figures::distress),
      labelled("tessarine_updates_total",
               "Command updates by outcome: installed once the new Command outlived its crash "
               "window, rolled_back, refused, failed.",
               "outcome", UPDATE_LABELS, &Figures::updates),
      labelled("tessarine_grace_windows_total",
               "Grace windows of updated Commands by verdict: passed (the backup is removed) or "
               "failed (it is kept).",
               "verdict", VERDICT_LABELS, &Figures::grace_windows),
      labelled("tessarine_core_updates_total",
               "Updates of the Core's own executable by outcome: installed (counted just before "
               "the Core exits to run the new one), rolled_back (counted by the previous Core "
               "once it runs again), refused, failed.",
               "outcome", UPDATE_LABELS, &Figures::core_updates),
      plain("tessarine_orphans_killed_total", Type::Counter,
            "Stray copies of the Command that the Core terminated.", &Figures::orphans_killed),
      plain("tessarine_hung_restarts_total", Type::Counter,
            "Commands killed for not pinging, to be restarted.", &Figures::hung_restarts),
      plain("tessarine_state_saved", Type::Gauge,
            "1 while the state file holds the Core's current record, 0 while a save is owed "
            "(the disk is full or read-only; the Core supervises from memory).",
            &Figures::state_saved),
      plain("tessarine_state_save_failures_total", Type::Counter,
            "Saves of the state file that failed; each is tried again until one succeeds.",
            &Figures::state_save_failures),
      plain("tessarine_log_lines_dropped_total", Type::Counter,
            "Log lines that could not be written to the day files (the copy on standard error "
            "has them).",
            &Figures::log_lines_dropped),
  };
  return table;
}

// Bytes that are not valid UTF-8 become the replacement character, so such a text does not read
// back as it was.
void append_label_value(std::string& out, std::string_view value) {
  for_each_utf8(
      value,
      [&](char32_t, std::string_view bytes) {
        // The first byte is enough to decide: a multi-byte UTF-8 character never starts with an
        // ASCII byte, so the default case copies it whole.
        switch (bytes[0]) {
          case '\\':
            out += "\\\\";
            break;
          case '"':
            out += "\\\"";
            break;
          case '\n':
            out += "\\n";
            break;
          default:
            out += bytes;
        }
      },
      [&](std::string_view) { out += REPLACEMENT_CHARACTER; });
}

// ---- Reading back ---------------------------------------------------------------------------

struct ParsedSample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;
  std::uint64_t value = 0;
};

// `first` bars a digit from opening a name: "a1" passes, "1a" does not.
bool is_name_char(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (!first && c >= '0' && c <= '9');
}

// Cuts the longest name off the front of `s`. If the first character cannot start one, the result
// is empty and `s` is unchanged, which parse_sample treats as malformed. The result views the
// caller's text and stays valid while `s` moves on.
std::string_view take_name(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_name_char(s[n], n == 0))
    ++n;
  auto name = s.substr(0, n);
  s.remove_prefix(n);
  return name;
}

// `"value"` with the format's three escapes; nullopt when not well formed.
std::optional<std::string> take_quoted(std::string_view& s) {
  if (s.empty() || s[0] != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      // `s` moves only on success, to just past the closing quote: from "a\"b"} 1 the result is
      // a"b and `s` is left at } 1.
      s.remove_prefix(i + 1);
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    // Steps onto the escaped character, so an escaped quote is not taken for the closing one. A
    // backslash at the very end has nothing to escape.
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'n':
        out += '\n';
        break;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// Consumes `line` from the left. For tessarine_updates_total{outcome="refused"} 3 the name stops
// at the brace, the loop takes the pair outcome and refused, and one space and the number 3
// remain.
std::optional<ParsedSample> parse_sample(std::string_view line) {
  ParsedSample sample;
  sample.name = std::string(take_name(line));
  if (sample.name.empty()) return std::nullopt;
  if (!line.empty() && line[0] == '{') {
    line.remove_prefix(1);
    while (!line.empty() && line[0] != '}') {
      const auto label = take_name(line);
      if (label.empty() || line.empty() || line[0] != '=') return std::nullopt;
      line.remove_prefix(1);
      auto value = take_quoted(line);
      if (!value) return std::nullopt;
      sample.labels.emplace_back(std::string(label), std::move(*value));
      // A comma right before the closing brace is accepted: the loop then sees the brace and ends.
      if (!line.empty() && line[0] == ',') line.remove_prefix(1);
    }
    // The text ran out before the closing brace.
    if (line.empty()) return std::nullopt;
    line.remove_prefix(1);
  }
  if (line.empty() || line[0] != ' ') return std::nullopt;
  line.remove_prefix(1);
  // For an unsigned type from_chars takes neither a sign nor leading space, and reports a number
  // above 18446744073709551615 as out of range. Requiring the end of the line also refuses "1.5"
  // and a timestamp after the value.
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), sample.value);
  if (ec != std::errc{} || end != line.data() + line.size()) return std::nullopt;
  return sample;
}

}  // namespace

// A raised distress flag, for example, gives its HELP line, "# TYPE tessarine_distress gauge" and
// "tessarine_distress 1". A labelled family has one such pair of comment lines, then a sample line
// for each label value.
std::string render_figures(const Figures& figures) {
  std::string out;
  out.reserve(4096);
  for (const auto& family : families()) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", family.name,
                   family.help, family.name, family.type == Type::Counter ? "counter" : "gauge");
    for (const auto& sample : family.samples(figures)) {
      out += family.name;
      if (!family.label.empty()) {
        out += '{';
        out += family.label;
        out += "=\"";
        append_label_value(out, sample.label_value);
        out += "\"}";
      }
      fmt::format_to(std::back_inserter(out), " {}\n", sample.value);
    }
  }
  return out;
}

// Stops at the first malformed line. Families not in the table are skipped, yet their lines must
// still be well-formed samples.
Result<Figures> parse_figures(std::string_view text) {
  Figures figures;
  // Families with at least one accepted sample. The views point at the table's names, which
  // outlive this call, not at the parsed line.
  std::set<std::string_view> seen;
  std::size_t line_number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    // The last line may lack its line feed. Without this case npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Counted before blank and comment lines are skipped, so errors give the line's real place in
    // the text, from 1.
    ++line_number;
    if (line.empty() || line[0] == '#') continue;
    const auto sample = parse_sample(line);
    if (!sample) return Error(fmt::format("line {} is not a sample", line_number));
    for (const auto& family : families()) {
      if (family.name != sample->name) continue;
      std::string_view label_value;
      if (!family.label.empty()) {
        if (sample->labels.size() != 1 || sample->labels[0].first != family.label) {
          return Error(fmt::format("line {}: {} without its label {}", line_number, family.name,
                                   family.label));
        }
        label_value = sample->labels[0].second;
      }
      // An unknown label value does not mark the family as seen, so a labelled family needs at
      // least one known one. Counters whose label values are absent keep what a fresh Figures
      // holds.
      if (family.take(figures, label_value, sample->value)) seen.insert(family.name);
      break;
    }
  }
  // Catches text that was cut short: a member that was never filled would otherwise pass for a
  // real figure.
  for (const auto& family : families()) {
    if (!seen.contains(family.name)) return Error(fmt::format("no {}", family.name));
  }
  return figures;
}

}  // namespace tessarine
