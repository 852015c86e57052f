// The quoted form in which paths appear inside log and error messages: between double quotes,
// with backslash escapes; bytes that are not UTF-8 as \xNN. Pure functions, any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessarine {

std::string quoted_bytes(std::string_view bytes);
std::string quoted_path(const std::filesystem::path& path);

}  // namespace tessarine
