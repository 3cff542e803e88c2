/*
 * Turns possibly ill-formed UTF-8 into well-formed text and counts over it, in two ways. Counting,
 * sanitizing and conversion to and from UTF-32 walk single code points, while lower-casing and
 * accent removal need whole-string rules and so pass through ICU's UTF-16 strings. Both ways put
 * U+FFFD in place of what is malformed.
 */
#include "services/text_normalizer.hpp"

#include "core/text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

#include <stdexcept>

namespace ombrix::services::text {

namespace {

// Calls fn(code point) for each code point; a bad sequence gives U+FFFD.
template <class Fn>
void for_each_code_point(std::string_view s, Fn fn) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    // The macro moves i past the sequence it read, also past a bad one, so the loop ends.
    U8_NEXT_OR_FFFD(p, i, n, c);
    fn(c);
  }
}

// Appends one code point; a value that is not a Unicode scalar gives U+FFFD.
void append_utf8(std::string& out, UChar32 c) {
  // U8_APPEND_UNSAFE checks nothing, so the value must be a valid scalar by here. A char32_t above
  // 0x7FFFFFFF from encode_utf8 arrives negative.
  if (c < 0 || c > 0x10FFFF || U_IS_SURROGATE(c)) c = 0xFFFD;
  uint8_t buf[U8_MAX_LENGTH];
  int32_t len = 0;
  U8_APPEND_UNSAFE(buf, len, c);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
}

icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

const icu::Normalizer2& nfkd() {
  // Looked up once, on first use; ICU owns the instance, so it is never deleted.
  static const icu::Normalizer2* instance = [] {
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(err);
    if (U_FAILURE(err) || n == nullptr) throw std::runtime_error(u_errorName(err));
    return n;
  }();
  return *instance;
}

}  // namespace

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for_each_code_point(s, [&](UChar32 c) { append_utf8(out, c); });
  return out;
}

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for_each_code_point(s, [&](UChar32 c) { out += static_cast<char32_t>(c); });
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, static_cast<UChar32>(c));
  return out;
}

std::string to_lower(std::string_view s) {
  icu::UnicodeString u = from_utf8(s);
  // The root locale keeps the result independent of the host's language; under a Turkish locale
  // "I" would become a dotless "ı".
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

std::string strip_accents(std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  icu::UnicodeString decomposed = nfkd().normalize(from_utf8(s), err);
  if (U_FAILURE(err)) throw std::runtime_error(u_errorName(err));
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    // "é" has become "e" + U+0301 of class 230, and only the "e" stays. Nothing is recomposed
    // afterwards.
    if (u_getCombiningClass(c) == 0) kept.append(c);
    i += U16_LENGTH(c);
  }
  return to_utf8(kept);
}

std::string trim_space(std::string_view s) { return std::string(ombrix::trim_space(sanitize_utf8(s))); }

std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for_each_code_point(s, [&](UChar32) { ++n; });
  return n;
}

LetterCount count_letters(std::string_view s) {
  LetterCount count;
  for_each_code_point(s, [&](UChar32 c) {
    if (u_isalpha(c)) {
      ++count.letters;
      // A titlecase letter such as "ǅ" counts as a letter but not as upper.
      if (u_charType(c) == U_UPPERCASE_LETTER) ++count.upper;
    }
  });
  return count;
}

std::size_t count_decimal_digits(std::string_view s) {
  std::size_t n = 0;
  for_each_code_point(s, [&](UChar32 c) {
    if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER) ++n;
  });
  return n;
}

}  // namespace ombrix::services::text
