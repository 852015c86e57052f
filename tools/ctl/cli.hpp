// What every subcommand of tessarine-ctl shares: text to the standard streams, whether to colour
// it, and reading a number from the command line. The client is one thread, one run.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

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

// Colour on a terminal, unless NO_COLOR is set.
bool use_color();

// A whole number of up to 12 digits; nullopt for anything else (a sign, a space, nothing).
std::optional<long long> whole_number(const std::string& text);

}  // namespace tessarine::ctl
