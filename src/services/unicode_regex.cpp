#include "services/unicode_regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace ombrix::services {

UnicodeRegex::UnicodeRegex(std::string_view pattern, bool caseless) {
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> ctx(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  if (!ctx) throw std::bad_alloc();
  pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_LF);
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
}

UnicodeRegex::~UnicodeRegex() { pcre2_code_free(code_); }

UnicodeRegex::UnicodeRegex(UnicodeRegex&& other) noexcept : code_(other.code_) { other.code_ = nullptr; }

bool UnicodeRegex::search(std::string_view text) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
  if (!md) throw std::bad_alloc();
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                       md.get(), nullptr);
  return rc >= 0;
}

std::string UnicodeRegex::escape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() * 2);
  for (char ch : literal) {
    auto c = static_cast<unsigned char>(ch);
    bool ascii_alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c == 0) {
      out += "\\x{0}";
    } else if (c < 0x80 && !ascii_alnum) {
      out += '\\';  // a backslash before ASCII punctuation, space or control takes it literally
      out += ch;
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace ombrix::services
