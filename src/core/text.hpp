// Small text helpers for values read from files, settings and the network.
#pragma once

#include <string>
#include <string_view>

namespace ombrix {

// Without the ASCII blanks (space, tab, line feed, vertical tab, form feed,
// carriage return) around it.
std::string trim_blanks(std::string_view text);

// ASCII letters in lower case; every other byte as it is.
std::string ascii_lower(std::string text);

}  // namespace ombrix
