/*
 * Compiles a pattern once and answers whether it matches somewhere in a text. The limits, JIT
 * stack and result block of a search belong to the thread, not to the pattern, so threads can
 * share one compiled pattern while each reuses its own working memory.
 */
#include "services/unicode_regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <new>

namespace ombrix::services {

namespace {

// Per thread: the limits of a search, the JIT's stack and room for one match.
struct MatchState {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_data* data = nullptr;

  MatchState() {
    context = pcre2_match_context_create(nullptr);
    // Room for one pair of offsets is enough, since search only wants a yes or no. A pattern with
    // capture groups then makes pcre2_match return 0, which is still a match.
    data = pcre2_match_data_create(1, nullptr);
    if (!context || !data) throw std::bad_alloc();
    pcre2_set_match_limit(context, UnicodeRegex::MATCH_LIMIT);
    pcre2_set_depth_limit(context, UnicodeRegex::DEPTH_LIMIT);
    pcre2_set_heap_limit(context, UnicodeRegex::HEAP_LIMIT_KIB);
    jit_stack = pcre2_jit_stack_create(32 * 1024, UnicodeRegex::JIT_STACK_BYTES, nullptr);
    // Without a stack of its own, the JIT code runs on its small default one.
    if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~MatchState() {
    pcre2_match_data_free(data);
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
  }
  MatchState(const MatchState&) = delete;
  MatchState& operator=(const MatchState&) = delete;
};

MatchState& match_state() {
  thread_local MatchState state;
  return state;
}

}  // namespace

UnicodeRegex::UnicodeRegex(std::string_view pattern, bool caseless, bool jit) {
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> ctx(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  if (!ctx) throw std::bad_alloc();
  // Set here so that the dot stops at the line feed whatever default the library was built with.
  pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_LF);
  // \C would match a single byte and could cut a UTF-8 character in two, so a pattern that uses it
  // is refused at compilation.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C;
  if (caseless) options |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset,
                        ctx.get());
  if (code_ == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument(std::string("regular expression: ") + reinterpret_cast<const char*>(message));
  }
  // Without a JIT for this platform the interpreter runs it, same results.
  if (jit) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

UnicodeRegex::~UnicodeRegex() { pcre2_code_free(code_); }

// The source is left with null, so its destructor frees nothing.
UnicodeRegex::UnicodeRegex(UnicodeRegex&& other) noexcept : code_(other.code_) { other.code_ = nullptr; }

bool UnicodeRegex::search(std::string_view text) const {
  MatchState& state = match_state();
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, state.data,
                       state.context);
  if (rc >= 0) return true;
  // PCRE2's error codes are negative and the UTF-8 ones run downwards from ERR1 to ERR21, hence
  // the upper bound on ERR1.
  if (rc == PCRE2_ERROR_NOMATCH || (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21)) return false;
  PCRE2_UCHAR message[256];
  pcre2_get_error_message(rc, message, sizeof message);
  throw RegexSearchFailed(std::string("recherche interrompue : ") + reinterpret_cast<const char*>(message));
}

std::string UnicodeRegex::escape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() * 2);
  for (char ch : literal) {
    auto c = static_cast<unsigned char>(ch);
    bool ascii_alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c == 0) {
      // The braces close the number, so a digit that follows in the literal is not read as part of
      // it.
      out += "\\x{0}";
    } else if (c < 0x80 && !ascii_alnum) {
      out += '\\';  // a backslash before ASCII punctuation, space or control takes it literally
      out += ch;
    } else {
      // Letters and digits must stay bare, because a backslash would give many of them a special
      // meaning (\d, \b). Bytes from 0x80 up belong to UTF-8 sequences and pass unchanged.
      out += ch;
    }
  }
  return out;
}

}  // namespace ombrix::services
