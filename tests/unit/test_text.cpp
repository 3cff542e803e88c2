#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ombrix {
namespace {

// White space of written text: every code point of the set trims and counts
// as blank; look-alikes that are not white space stay.
TEST(Text, UnicodeWhiteSpaceTrimsAndIsBlank) {
  const char* spaces[] = {" ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\x1c",
                          "\x1d",   "\x1e",   "\x1f",   "\u0085", "\u00a0", "\u1680", "\u2000",
                          "\u2003", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (const char* s : spaces) {
    const std::string sp = s;
    SCOPED_TRACE(testing::PrintToString(sp));
    EXPECT_EQ(trim_space(sp + "mot" + sp + sp), "mot");
    EXPECT_EQ(trim_space(sp + "a" + sp + "b" + sp), "a" + sp + "b");
    EXPECT_TRUE(is_blank_text(sp + sp));
  }
  const char* not_spaces[] = {"\u200b", "\u180e", "\ufeff", "\x1b", "\u00ad", "x"};
  for (const char* s : not_spaces) {
    SCOPED_TRACE(testing::PrintToString(std::string(s)));
    EXPECT_EQ(trim_space(std::string(s) + " "), s);
    EXPECT_FALSE(is_blank_text(s));
  }
  EXPECT_TRUE(is_blank_text(""));
}

// Ill-formed UTF-8 is never white space and is kept as it stands, also when
// it looks like the tail of a white-space sequence.
TEST(Text, IllFormedBytesAreKept) {
  EXPECT_EQ(trim_space("\xa0 x \xa0"), "\xa0 x \xa0");
  EXPECT_EQ(trim_space("\xc2"), "\xc2");
  EXPECT_EQ(trim_space("x\xe3\x80"), "x\xe3\x80");            // U+3000 cut short
  EXPECT_EQ(trim_space("\xe0\x80\xa0 x"), "\xe0\x80\xa0 x");  // an overlong space
  EXPECT_EQ(trim_space("\x80\x80\x80\x80\xc2\xa0"), "\x80\x80\x80\x80");
  EXPECT_FALSE(is_blank_text("\xc2\xa0\xff"));

  EXPECT_TRUE(is_utf8("Soirée \u3000 \U0001F389"));
  for (const char* bad : {"\xc2", "\xc0\xa0", "\xe0\x80\xa0", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "a\x80"})
    EXPECT_FALSE(is_utf8(bad)) << testing::PrintToString(std::string(bad));

  // what a browser's maxlength counts: an emoji beyond the BMP is two
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("Zoé"), 3u);
  EXPECT_EQ(utf16_length("　🎉"), 3u);
  EXPECT_EQ(utf16_length("👨‍👩"), 5u);
}

// Protocol syntax keeps to ASCII: a no-break space is not trimmed there.
TEST(Text, AsciiHelpers) {
  EXPECT_EQ(trim_ascii(" \t\r\nv\v\f"), "v");
  EXPECT_EQ(trim_ascii("\u00a0v"), "\u00a0v");
  EXPECT_EQ(trim_blanks("  a b  "), "a b");
  EXPECT_EQ(ascii_lower("AbC-\u00c9"), "abc-\u00c9");
  EXPECT_EQ(ascii_upper("aBc-\u00e9"), "ABC-\u00e9");
  EXPECT_TRUE(iequals_ascii("Content-Type", "content-TYPE"));
  EXPECT_FALSE(iequals_ascii("Content-Type", "Content-Typ"));
  EXPECT_FALSE(iequals_ascii("\u00c9", "\u00e9"));
  EXPECT_TRUE(starts_with_ascii_ci("HTTP://x", "http://"));
  EXPECT_FALSE(starts_with_ascii_ci("htt", "http"));
}

}  // namespace
}  // namespace ombrix
