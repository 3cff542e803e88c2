/*
 * Converts doubles to text and text to numbers: to_chars and from_chars do the arithmetic, and the
 * code around them handles layout and syntax. format_decimal takes scientific notation apart into
 * digits and exponent, then lays them out again in plain or exponent form. Both parsers trim the
 * text, take off the sign and build a copy without underscores, because from_chars accepts neither
 * underscores nor a leading plus. Rejected text gives an empty optional, and no state is kept
 * between calls.
 */
#include "core/decimal.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace ombrix {

std::string format_decimal(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX
  char buf[64];
  // The result code needs no check: the longest shortest-form double takes 24 characters, well
  // within the buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  // 0.35 arrives as "3.5e-01" and is split into digits "35" and exponent -1.
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());

  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    // Three layouts follow from point. 0.35 has point 0 and becomes "0." plus "35"; 1500 has
    // digits "15" and point 4, so two zeros and ".0" are added; 12.5 has digits "125" and point 2,
    // so the dot falls inside them.
    int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
      out += digits;
      out.append(static_cast<size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(point));
      out += '.';
      out += digits.substr(static_cast<size_t>(point));
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    int a = std::abs(exponent);
    // The exponent gets at least two digits, so 1e-5 reads "1e-05".
    if (a < 10) out += '0';
    out += std::to_string(a);
  }
  return out;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<long long> parse_integer(std::string_view v) {
  v = trim_space(v);
  std::string clean;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    if (v.front() == '-') clean += '-';
    v.remove_prefix(1);
  }
  // An underscore must stand between two digits: "1_000" gives 1000, while "_1", "1_" and "1__0"
  // are refused. A second sign is refused here too.
  for (size_t i = 0; i < v.size(); ++i) {
    if (is_digit(v[i])) clean += v[i];
    else if (!(v[i] == '_' && i > 0 && is_digit(v[i - 1]) && i + 1 < v.size() && is_digit(v[i + 1]))) return std::nullopt;
  }
  long long value = 0;
  auto res = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  // Covers text without digits, such as "" or "-", as well as values that overflow long long.
  if (res.ec != std::errc() || res.ptr != clean.data() + clean.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_decimal(std::string_view v) {
  v = trim_space(v);
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  // Kept apart and multiplied in at the end, so "-0" yields negative zero.
  const double sign = negative ? -1.0 : 1.0;
  std::string word = ascii_lower(std::string(v));
  if (word == "inf" || word == "infinity") return sign * HUGE_VAL;
  if (word == "nan") return std::nan("");

  // Digits, with single underscores between two digits; the clean copy for
  // from_chars has neither sign nor underscores.
  std::string clean;
  size_t i = 0;
  // Reads one run of digits from position i, which all runs share, and returns how many it found.
  // The count restarts with each run, so an underscore straight after the dot or the exponent sign
  // is not skipped.
  auto read_digits = [&] {
    size_t n = 0;
    while (i < v.size()) {
      if (is_digit(v[i])) {
        clean += v[i++];
        ++n;
      } else if (v[i] == '_' && n > 0 && i + 1 < v.size() && is_digit(v[i + 1])) {
        ++i;
      } else {
        break;
      }
    }
    return n;
  };
  size_t int_digits = read_digits();
  size_t frac_digits = 0;
  if (i < v.size() && v[i] == '.') {
    clean += '.';
    ++i;
    frac_digits = read_digits();
  }
  // One side of the dot may be empty, so "5." and ".5" pass but "." does not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  bool negative_exponent = false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    clean += 'e';
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) {
      negative_exponent = v[i] == '-';
      clean += v[i++];
    }
    if (read_digits() == 0) return std::nullopt;
  }
  // Unread text, such as the second dot of "1.2.3", makes the whole input invalid.
  if (i != v.size()) return std::nullopt;

  double value = 0.0;
  auto res = std::from_chars(clean.data(), clean.data() + clean.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: tell the two apart by where the
    // first significant digit sits.
    size_t point = clean.find('.');
    // For "1e400" the magnitude is 1 and the exponent 400; the sum 401 is positive, so the result
    // is infinity. For "0.001e-400" they are -3 and -400, which gives zero.
    size_t e = clean.find('e');
    std::string mantissa = clean.substr(0, e);
    size_t first = mantissa.find_first_not_of("0.");
    if (first == std::string::npos) return sign * 0.0;
    long long magnitude = point == std::string::npos || point > first
                              ? static_cast<long long>(std::min(point, mantissa.size()) - first)
                              : -static_cast<long long>(first - point);
    long long exponent = 0;
    if (e != std::string::npos) {
      std::string_view digits(clean.data() + e + 1, clean.size() - e - 1);
      if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
      // saturate: any exponent with more than 18 digits is huge
      exponent = digits.size() > 18 ? 1'000'000'000'000LL : std::stoll(std::string(digits));
      if (negative_exponent) exponent = -exponent;
    }
    return magnitude + exponent > 0 ? sign * HUGE_VAL : sign * 0.0;
  }
  if (res.ec != std::errc() || res.ptr != clean.data() + clean.size()) return std::nullopt;
  return sign * value;
}

}  // namespace ombrix
