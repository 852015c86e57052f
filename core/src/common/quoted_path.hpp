// The quoted form in which paths appear inside log and error messages: between double quotes,
// with backslash escapes; bytes that are not UTF-8 as \xNN. And the same escapes without the
// quotes, for showing text from elsewhere on a terminal. Pure functions, any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessarine {

std::string quoted_bytes(std::string_view bytes);
std::string quoted_path(const std::filesystem::path& path);

// Text that came from elsewhere (a log message, a process name, a version a peer reported, a
// file name), made safe to write to a terminal: the escapes of the quoted form without its
// quotes. Tab, line feed, carriage return and NUL as \t \n \r \0; the other controls (C0, DEL,
// C1) and the invisible characters as \u{..}; each byte that is not UTF-8 as \xNN; everything
// else, non-ASCII included, as it is. The double quote and the backslash stay as they are: the
// text shown is mostly the Core's messages, which hold paths in the quoted form already, and
// doubling their backslashes would garble every one of them; so a backslash seen may be the
// text's own (where that matters, the text itself belongs in JSON). For the same reason,
// escaping twice changes nothing: escaped_text(escaped_text(s)) == escaped_text(s), and a
// message built from parts escaped already can be escaped whole.
std::string escaped_text(std::string_view text);

}  // namespace tessarine
