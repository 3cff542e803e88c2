// Unicode text services of the moderation engine, on UTF-8 text.
//
// Every function accepts ill-formed UTF-8 and treats each bad sequence as one
// U+FFFD, so their results are always well-formed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrix::services::text {

// The same text with every ill-formed sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);

// Code points of the text, and back.
std::u32string decode_utf8(std::string_view s);
std::string encode_utf8(std::u32string_view s);

// Full Unicode lower-casing, language-neutral (one character may become
// several: "İ" -> "i" + U+0307; a final sigma becomes "ς").
std::string to_lower(std::string_view s);

// Compatibility decomposition (NFKD), then every character with a non-zero
// canonical combining class removed: "fête" -> "fete", "ﬁ" -> "fi".
std::string strip_accents(std::string_view s);

// The text made well-formed, without white space (is_unicode_space,
// core/text.hpp) at either end.
std::string trim_space(std::string_view s);

// Number of code points.
std::size_t code_point_count(std::string_view s);

struct LetterCount {
  std::size_t letters = 0;  // general category L*
  std::size_t upper = 0;    // general category Lu
};
LetterCount count_letters(std::string_view s);

// Characters of general category Nd (decimal digits of every script).
std::size_t count_decimal_digits(std::string_view s);

}  // namespace ombrix::services::text
