// The decimal text form of a real number used in stored settings, archives
// and signed manifests: the shortest digits that read back to the same double,
// always with a fractional part ("0.35", "1.0"), and exponent form below 1e-4
// or from 1e16 on ("1e-05", "1e+16").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrix {

std::string format_decimal(double value);

// Reads a decimal number written as text: optional white space around it, an
// optional sign, digits with an optional fraction (single underscores may
// group digits: "1_000.5"), an optional exponent, or one of the words "inf",
// "infinity" and "nan" in any letter case. Nothing for any other text
// ("0,5", "", "1.2.3"). Magnitudes beyond the double range read as infinity,
// tiny ones as zero.
std::optional<double> parse_decimal(std::string_view text);

// Reads a whole number written as text: optional white space around it, an
// optional sign, decimal digits (single underscores may group them). Nothing
// for any other text or beyond the 64-bit range.
std::optional<long long> parse_integer(std::string_view text);

}  // namespace ombrix
