// A compiled regular expression with Unicode semantics (PCRE2, UTF-8):
// \w is any letter, number or underscore, \d any decimal digit, \s any
// Unicode white space, \b the edge between \w and non-\w; the dot matches any
// character except the line feed.
//
// Patterns that run over guest text are written so that a search is linear
// in the text's length, and every search runs under a work limit (PCRE2's
// match limit, and for the JIT a bounded stack): a search that reaches the
// limit throws instead of answering, so a runaway pattern is an error, never
// a silent "no match".
//
// A compiled pattern is immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

namespace ombrix::services {

// A search that could not finish: its work limit was reached (or memory ran out).
struct RegexSearchFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class UnicodeRegex {
 public:
  // Work allowed to one search: PCRE2's match limit (internal matching
  // steps), the interpreter's backtracking depth and memory, and the largest
  // stack the JIT may grow. Linear patterns stay far below them on the
  // largest texts a guest can send (2 MiB).
  static constexpr std::uint32_t MATCH_LIMIT = 10'000'000;
  static constexpr std::uint32_t DEPTH_LIMIT = 1'000'000;
  static constexpr std::uint32_t HEAP_LIMIT_KIB = 20'000;
  static constexpr std::size_t JIT_STACK_BYTES = 1 << 20;

  // Throws std::invalid_argument when the pattern does not compile. With
  // jit, the pattern is also compiled to machine code (when the platform
  // has PCRE2's JIT): worth it for patterns used many times.
  explicit UnicodeRegex(std::string_view pattern, bool caseless = false, bool jit = false);
  ~UnicodeRegex();
  UnicodeRegex(UnicodeRegex&& other) noexcept;
  UnicodeRegex& operator=(UnicodeRegex&&) = delete;
  UnicodeRegex(const UnicodeRegex&) = delete;

  // True when the pattern matches somewhere in the text, which should be
  // UTF-8; ill-formed text never matches. Throws RegexSearchFailed when the
  // search reaches its work limit.
  bool search(std::string_view text) const;

  // The pattern that matches exactly this text.
  static std::string escape(std::string_view literal);

 private:
  pcre2_real_code_8* code_;
};

}  // namespace ombrix::services
