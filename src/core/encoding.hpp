// Byte encodings used across the server: Base64 (standard and URL-safe),
// hexadecimal and percent-decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrix {

std::string base64_encode(std::string_view bytes);
// Strict: only the standard alphabet, correct '=' padding, no white space.
std::optional<std::string> base64_decode_strict(std::string_view text);

// URL- and cookie-safe alphabet ('-' and '_'), without padding.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

std::string hex_encode(std::string_view bytes);  // lower case

// Percent-decoding of a URL path ("%2e" -> "."); '+' is kept. Empty when an
// escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace ombrix
