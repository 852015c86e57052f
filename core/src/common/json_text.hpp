// Writing JSON string literals by hand, for the log lines and the control replies whose exact
// bytes are fixed. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace tessarine {

// Appends `s` as a JSON string: quote and backslash escaped, \b \t \n \f \r, every other
// character below U+0020 as \u00xx (lower-case hex); DEL and non-ASCII written as UTF-8.
// Bytes that are not UTF-8 become U+FFFD, so the result is always valid JSON.
void append_json_string(std::string& out, std::string_view s);

}  // namespace tessarine
