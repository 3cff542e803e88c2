// Paths and the UTF-8 text the rest of the system speaks (settings, names in
// archives and requests, messages). A Windows path is UTF-16, and
// std::filesystem converts a narrow string to it through the ANSI code page,
// which cannot hold most of what a user types: every path made from text, or
// turned into text, goes through these instead. Neither throws: text that is
// not valid UTF-8 (or a Windows name that is not valid UTF-16) has each bad
// sequence replaced by U+FFFD.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ombrix::platform {

std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);
// With '/' between the steps on every system (for URLs).
std::string path_to_generic_utf8(const std::filesystem::path& path);

}  // namespace ombrix::platform
