// Small text helpers shared by every area, in two families:
//
// - Text that people write (nicknames, messages, banned words, team names,
//   labels): white space is Unicode white space, one set everywhere, so that
//   a message of no-break spaces is as blank as one of plain spaces.
// - Protocol and file syntax (HTTP headers, cookies, ombrix.ini, .env,
//   keywords): ASCII only, as those formats define it.
//
// UTF-8 throughout; an ill-formed byte is never white space and is kept.
#pragma once

#include <string>
#include <string_view>

namespace ombrix {

// ---- text that people write

// Unicode white space: the ASCII controls \t \n \v \f \r and \x1c-\x1f, the
// space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool is_unicode_space(char32_t c);

// The text without Unicode white space at either end.
std::string_view trim_space(std::string_view text);

// Nothing but Unicode white space (or nothing at all).
bool is_blank_text(std::string_view text);

// Well-formed UTF-8: shortest forms, no surrogates, at most U+10FFFF.
bool is_utf8(std::string_view text);

// The length a browser gives the text (JavaScript's String length, what an
// input's maxlength counts): UTF-16 code units of its UTF-8.
std::size_t utf16_length(std::string_view utf8);

// ---- protocol and file syntax

// Space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool is_ascii_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Without the ASCII blanks around it.
std::string_view trim_ascii(std::string_view text);
std::string trim_blanks(std::string_view text);

// ASCII letters in lower (upper) case; every other byte as it is.
std::string ascii_lower(std::string text);
std::string ascii_upper(std::string text);

// Equal when ASCII letters are compared without their case.
bool iequals_ascii(std::string_view a, std::string_view b);

// `text` begins with `prefix`, ASCII letters compared without their case.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);

}  // namespace ombrix
