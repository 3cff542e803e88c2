/*
 * Pins the exact text forms that other code relies on: decimal numbers, Base64 in its standard and
 * URL alphabets, percent escapes and signed admin tokens. The decoders return an empty optional
 * for malformed input, so each check covers both the accepted form and its near misses. Token
 * checks are given the time as an argument and need no clock.
 */
#include "core/decimal.hpp"
#include "core/encoding.hpp"
#include "core/security.hpp"

#include <gtest/gtest.h>

using namespace ombrix;

// The text has the fewest digits that read back as the same double, so 0.1 + 0.2 needs all
// seventeen. Values from 0.0001 to below 1e16 are written plainly with at least one decimal;
// beyond that an exponent of two digits or more is used.
TEST(DecimalText, ShortestRoundTripWithFractionAndExponentRules) {
  const std::pair<double, const char*> cases[] = {
      {0.35, "0.35"},   {0.7, "0.7"},       {1.0, "1.0"},          {0.0, "0.0"},
      {-0.0, "-0.0"},   {1e-05, "1e-05"},   {0.0001, "0.0001"},    {1.5e-05, "1.5e-05"},
      {100.0, "100.0"}, {100000.0, "100000.0"}, {1e16, "1e+16"},   {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {9999999999999998.0, "9999999999999998.0"}, {1718400000.25, "1718400000.25"},
      {0.1 + 0.2, "0.30000000000000004"}, {1 - 0.75 * 0.8, "0.3999999999999999"}, {-2.5, "-2.5"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_decimal(value), text) << text;
}

TEST(Base64, StrictDecodingRefusesWhatIsNotCanonical) {
  EXPECT_EQ(base64_encode("hello"), "aGVsbG8=");
  EXPECT_EQ(*base64_decode_strict("aGVsbG8="), "hello");
  // "aGVsbG9=" differs from the good text only in bits that padding leaves over: "8" is 60, ending
  // in 00, while "9" is 61, ending in 01. Accepting it would give one value two spellings.
  for (const char* bad : {"aGVsbG8", "aGVs bG8=", "aGVsbG8=\n", "aGVsbG9=", "a===", "****"})
    EXPECT_FALSE(base64_decode_strict(bad)) << bad;
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(*base64url_decode("-_8"), "\xfb\xff");
}

TEST(PercentDecode, DecodesAndRejectsMalformedEscapes) {
  // Decoding does not resolve "..", so a caller that maps the result to a file has to check it
  // after decoding.
  EXPECT_EQ(*percent_decode("/static/%2e%2E/x"), "/static/../x");
  EXPECT_EQ(*percent_decode("a+b"), "a+b");
  EXPECT_FALSE(percent_decode("%4"));
  EXPECT_FALSE(percent_decode("%zz"));
}

TEST(AdminToken, AcceptsOnlyUntamperedTokensWithinTheirAge) {
  const std::string key = "k1";
  const double t0 = 1'700'000'000.0;
  std::string token = security::sign_token({{"admin", true}}, key, t0);
  for (char c : token) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.');

  // The age limit is inclusive: 604800 seconds is exactly 7 days and still passes.
  EXPECT_TRUE(security::is_admin_payload(security::verify_token(token, key, 604800, t0 + 604800)));
  EXPECT_FALSE(security::verify_token(token, key, 604800, t0 + 604801));  // 7 days and 1 second
  EXPECT_FALSE(security::verify_token(token, "other key", 604800, t0));
  std::string tampered = token;
  // Picks a letter that is sure to differ from the one already there.
  tampered[2] = tampered[2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(security::verify_token(tampered, key, 604800, t0));
  EXPECT_FALSE(security::verify_token(token.substr(0, token.size() - 3), key, 604800, t0));
  EXPECT_FALSE(security::verify_token("", key, 604800, t0));
  // a valid signature over something that is not an object gives nothing
  EXPECT_FALSE(security::verify_token(security::sign_token(nlohmann::json::array({1}), key, t0), key, 604800, t0));
  // Only a JSON true makes an admin, not the string "true".
  EXPECT_FALSE(security::is_admin_payload(security::verify_token(security::sign_token({{"admin", "true"}}, key, t0), key, 10, t0)));
}
