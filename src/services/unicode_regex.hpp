// A compiled regular expression with Unicode semantics (PCRE2, UTF-8):
// \w is any letter, number or underscore, \d any decimal digit, \s any
// Unicode white space, \b the edge between \w and non-\w; the dot matches any
// character except the line feed.
//
// A compiled pattern is immutable and may be shared between threads.
#pragma once

#include <string>
#include <string_view>

struct pcre2_real_code_8;

namespace ombrix::services {

class UnicodeRegex {
 public:
  // Throws std::invalid_argument when the pattern does not compile.
  explicit UnicodeRegex(std::string_view pattern, bool caseless = false);
  ~UnicodeRegex();
  UnicodeRegex(UnicodeRegex&& other) noexcept;
  UnicodeRegex& operator=(UnicodeRegex&&) = delete;
  UnicodeRegex(const UnicodeRegex&) = delete;

  // True when the pattern matches somewhere in the text, which should be
  // UTF-8; ill-formed text never matches. A match that exceeds the
  // engine's work limit counts as no match.
  bool search(std::string_view text) const;

  // The pattern that matches exactly this text.
  static std::string escape(std::string_view literal);

 private:
  pcre2_real_code_8* code_;
};

}  // namespace ombrix::services
