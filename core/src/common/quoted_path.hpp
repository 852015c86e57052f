// The quoted form in which paths appear inside log and error messages: between double quotes,
// with backslash escapes; bytes that are not UTF-8 as \xNN. Pure functions, any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessarine {

std::string quoted_bytes(std::string_view bytes);
std::string quoted_path(const std::filesystem::path& path);

// Decodes one UTF-8 sequence at the start of `s`; returns its length (0 when not valid UTF-8)
// and stores the code point. Shared by the quoting above and the UTF-8 checks elsewhere.
std::size_t decode_utf8(std::string_view s, char32_t& cp);
bool is_valid_utf8(std::string_view s);
// For `s` starting with bytes that are not UTF-8: how many of them one U+FFFD replaces (the
// longest prefix that could have begun a valid sequence, at least one byte).
std::size_t invalid_utf8_length(std::string_view s);
// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string to_utf8_lossy(std::string_view s);
// Unicode White_Space.
bool is_unicode_space(char32_t cp);
// Removes leading and trailing Unicode white space from valid UTF-8 text.
std::string_view trim_unicode(std::string_view s);

}  // namespace tessarine
