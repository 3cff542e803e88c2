/*
 * Two groups of helpers: the Unicode ones rest on decode_at, which reads one UTF-8 code point and
 * checks it, and the ASCII ones work byte by byte without regard to locale. An ill-formed byte
 * decodes to a marker with length one, so forward loops still advance, and the marker is not white
 * space, so trimming stops there. The functions that return a string_view point into the caller's
 * text, which must outlive the result.
 */
#include "core/text.hpp"

#include <cstdint>

namespace ombrix {

namespace {

constexpr char32_t kNotACodePoint = 0xFFFFFFFF;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The well-formed code point that starts at `s[i]`, and its length; an
// ill-formed sequence gives kNotACodePoint and a length of one.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
  length = 1;
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return c;
  // Continuation bytes, 0xC0 and 0xC1 give 0. Bytes above 0xF4 come out as 3 and are refused by
  // the next test, which also catches a sequence cut off by the end of the text.
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return kNotACodePoint;
  // Keeps the payload bits of the lead byte; each further byte adds six. E2 80 83 gives 0x2, then
  // 0x80, then 0x2003.
  char32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if (!is_continuation(d)) return kNotACodePoint;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Two-byte overlong forms need no test, as their lead bytes 0xC0 and 0xC1 are already refused.
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kNotACodePoint;
  length = n;
  return cp;
}

// Length of the white-space code point that ends at `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Walks back over at most four bytes to a possible lead byte; `end` must be at least 1.
  std::size_t start = end;
  while (start > 0 && end - start < 4) {
    --start;
    if (!is_continuation(static_cast<unsigned char>(s[start]))) break;
  }
  std::size_t length = 0;
  const char32_t cp = decode_at(s, start, length);
  // The decoded length must reach `end` exactly. For the bytes 20 80 the walk stops at the space,
  // but 0 + 1 is not 2, so the stray byte 80 is not trimmed.
  return start + length == end && is_unicode_space(cp) ? length : 0;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_unicode_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t length = space_before(text, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

bool is_blank_text(std::string_view text) { return trim_space(text).empty(); }

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    // Text of one, two and four bytes per character, 7 bytes in all, counts 1 + 1 + 2 = 4 units.
    // Nothing is validated: a stray continuation byte counts as zero.
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;  // a lead byte; four-byte forms are surrogate pairs
  }
  return units;
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    if (decode_at(text, i, length) == kNotACodePoint) return false;
    i += length;
  }
  return true;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string trim_blanks(std::string_view text) { return std::string(trim_ascii(text)); }

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string ascii_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Bytes from 0x80 up are compared exactly, so accented letters match only in the same case.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

}  // namespace ombrix
