// What every subcommand of tessarine-ctl shares: text to the standard streams, whether to colour
// it, how text from elsewhere is shown, and reading a number from the command line. The client
// is one thread, one run.
//
// Text the client did not compose (log messages, process names, versions and errors the Core
// sent, file names, paths, the operator's own arguments) reaches the terminal only through
// escaped_text (common/quoted_path.hpp), so no one who can put text in a log line or name a
// file or a process can send control sequences to root's terminal. The client's own words and
// colours are written as they are. The --json output is JSON made by json_dump, or copied from
// elsewhere through json_output_line: its controls are escaped too.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessarine::ctl {

// Text to a standard stream through stdio: iostreams would cost every run their static set-up
// (the locale and its facets) before main.
struct TextStream {
  std::FILE* file;
  TextStream& operator<<(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), file);
    return *this;
  }
};
inline TextStream to_stdout{stdout};
inline TextStream to_stderr{stderr};

// A value for the --json output, compact, without a line feed. Controls are escaped: C0 by the
// encoder, DEL and C1 (which it writes as they are) by escaping all but ASCII where they occur.
// Text that is not UTF-8 is replaced by U+FFFD.
std::string json_dump(const nlohmann::ordered_json& value);

// A line read elsewhere (a day file's line, a reply of the Core) for the --json output, with its
// line feed: as it is when it is one JSON value without a control character (C0, DEL, C1);
// re-encoded by json_dump when it is JSON with one (DEL or C1 in a string, a tab or a carriage
// return between tokens); else the whole line as a JSON string.
std::string json_output_line(std::string_view raw);

// Colour on a terminal, unless NO_COLOR is set.
bool use_color();

// A whole number of up to 12 digits; nullopt for anything else (a sign, a space, nothing).
std::optional<long long> whole_number(const std::string& text);

}  // namespace tessarine::ctl
