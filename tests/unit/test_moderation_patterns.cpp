// The signals' patterns: the same answers as their plain forms on a large
// corpus of generated texts, and a bounded search on the adversarial texts
// that made the plain forms backtrack for minutes.
//
// Text scoring uses the patterns only through these four searches (on the
// raw, lower-cased and normalised texts), so equal searches give equal
// scores and decisions.
#include "services/moderation_service.hpp"

#include "temp_database.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace ombrix;
using services::ModerationResult;
using services::ModerationService;
using services::ModerationSettings;
using services::UnicodeRegex;
using services::moderation_service;

namespace {

// The patterns as they were first written, searched by PCRE2's interpreter
// with its default limits: the reference.
class PlainPattern {
 public:
  PlainPattern(const char* pattern, bool caseless) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C | (caseless ? PCRE2_CASELESS : 0u),
                          &error, &offset, ctx);
    pcre2_compile_context_free(ctx);
    data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~PlainPattern() {
    pcre2_match_data_free(data_);
    pcre2_code_free(code_);
  }
  // Nothing when the interpreter gave up (its work limit).
  std::optional<bool> search(const std::string& text) const {
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data_, nullptr);
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH || (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21)) return false;
    return std::nullopt;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

struct PatternPair {
  const char* name;
  const UnicodeRegex& current;
  PlainPattern plain;
};

// Pieces that the patterns look at: word and non-word characters, ASCII and
// not, the letters that match [A-Za-z] only without case (KELVIN SIGN, long
// s), Unicode digits and spaces, combining marks, line feeds, and fragments
// of addresses, numbers and network names.
const std::vector<std::string> kPieces = {
    "a", "b", "Z", "x", "é", "ß", "_", "ｆ", "\u212A", "\u017F", "\u0301", "😀", "·",
    "0", "1", "3", "6", "9", "33", "06", "12", "٣", "٠", "１",
    " ", "  ", "\t", "\n", "\u00A0", "\u2003", "\u3000",
    "+", "-", ".", "..", "@", "@@", "!", "?", ",", "'",
    "com", "fr", "co", "io", "mail", "Gmail", "x.y",
    "insta", "gram", "snap", "chat", "whatsapp", "watsapp", "WhatsApp", "fb", "facebook", "tiktok", "discord",
    "telegram", "INSTAGRAM", "snapchatt",
    "aaaa", "aaa", "iii", "ééé", "\n\n\n"};

// A text of random pieces; one in three is shaped like an address or a
// number (with a random piece inserted or a character dropped), so that
// both answers come often.
std::string generated_text(std::mt19937& rng) {
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  auto digits = [&](int n) {
    std::string d;
    for (int i = 0; i < n; ++i) d += static_cast<char>('0' + rng() % 10);
    return d;
  };
  std::string text;
  const int pieces = static_cast<int>(rng() % 24);
  for (int i = 0; i < pieces; ++i) text += pick(kPieces);
  switch (rng() % 6) {
    case 0:
      text += pick({"a", "jean.dupont", "x+y", "_", ".", "-a", "é"}) + "@" + pick({"b", "mail.", "x-y", "é", ""}) +
              pick({".", "", "-"}) + pick({"fr", "com", "f", "\u212Aa", "ſs", "fr1", "é", "FR"});
      break;
    case 1: {
      const char* seps[] = {"", " ", ".", "-", " . ", "\t", "\u00A0", "--"};
      text += pick({"0", "+33", "33", "+33 ", "0 ", "+33  "}) + static_cast<char>('0' + rng() % 10);
      for (int k = 0; k < 4; ++k) text += seps[rng() % 8] + digits(rng() % 3 == 0 ? 1 + rng() % 3 : 2);
      break;
    }
    default: break;
  }
  text += pick({"", "", " ", "a", "1", ".", "!"});
  if (!text.empty() && rng() % 4 == 0) text.erase(rng() % text.size(), 1);  // may cut a character in two
  return text;
}

}  // namespace

TEST(ModerationPatterns, AnswerAsTheirPlainFormsOnGeneratedTexts) {
  PatternPair pairs[] = {
      {"email", ModerationService::_RE_EMAIL, {R"(\b[\w.+-]+@[\w.-]+\.[A-Za-z]{2,}\b)", true}},
      {"phone", ModerationService::_RE_PHONE_FR, {R"(\b(?:\+?33\s*|0)\s*[1-9](?:[\s.\-]*\d{2}){4}\b)", false}},
      {"social",
       ModerationService::_RE_SOCIAL,
       {R"(\b(insta(?:gram)?|snap(?:chat)?|tiktok|discord|telegram|whats?app|fb|facebook)\b)", true}},
      {"repeat", ModerationService::_RE_REPEAT, {R"((.)\1{6,})", false}},
  };
  std::mt19937 rng(20240614);
  std::array<int, 4> matched{}, compared{};
  constexpr int kTexts = 100'000;
  for (int i = 0; i < kTexts; ++i) {
    const std::string raw = generated_text(rng);
    // the forms the scoring searches: raw, lower-cased, normalised
    for (const std::string& text : {raw, ModerationService::_normalize_text(raw)}) {
      for (size_t p = 0; p < std::size(pairs); ++p) {
        std::optional<bool> expected = pairs[p].plain.search(text);
        ASSERT_TRUE(expected) << pairs[p].name << " reference gave up on: " << text;
        ASSERT_EQ(pairs[p].current.search(text), *expected) << pairs[p].name << " on: " << text;
        ++compared[p];
        matched[p] += *expected;
      }
    }
  }
  // Both answers came by the thousand for every pattern.
  for (size_t p = 0; p < std::size(pairs); ++p) {
    EXPECT_GT(matched[p], compared[p] / 1000) << pairs[p].name;
    EXPECT_LT(matched[p], compared[p] * 999 / 1000) << pairs[p].name;
  }
}

namespace {

std::string repeated(const std::string& unit, size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  out.resize(bytes);
  return out;
}

constexpr size_t kMiB = 1 << 20;

struct Adversarial {
  const char* name;
  std::string message;
  std::vector<std::string> reasons;
  double score;
};

}  // namespace

// Messages of 1 MiB of the shapes that made the plain patterns backtrack
// (quadratic for the address, the two runs of spaces of a number), and of the
// worst shapes for the others, scored with the result their content asks for.
TEST(ModerationPatterns, OneMebibyteAdversarialMessagesAreScored) {
  const std::string number = " 06 12 34 56 78";
  const double signal = 1.0 - (1.0 - 0.65);         // one signal of weight 0.65
  const double many_digits = 1.0 - (1.0 - 0.45);    // 0.44999999999999996
  const Adversarial cases[] = {
      {"address_dots", repeated("a.", kMiB), {"very_long_text"}, 0.4},
      {"address_dots_then_address", repeated("a.", kMiB) + " x@y.fr", {"very_long_text", "ai:email"}, signal},
      {"address_at_the_end", repeated("a.", kMiB) + "@b", {"very_long_text"}, 0.4},
      {"domain_dots", "a@" + repeated("b.", kMiB) + "1", {"very_long_text"}, 0.4},
      // spaces and tabs (never seven alike in a row): the plain search
      // stopped at its work limit on the second, missed the number and
      // reported its ten digits instead ("ai:many_digits", 0.45)
      {"spaces_after_33", "33" + repeated(" \t", kMiB) + "x", {"very_long_text"}, 0.4},
      {"spaces_after_33_then_number", "33" + repeated(" \t", kMiB) + "x" + number, {"very_long_text", "ai:phone"},
       signal},
      {"blocks_of_spaces_after_33", repeated("33" + repeated(" \t", 3000), kMiB) + "x",
       {"very_long_text", "ai:many_digits"}, many_digits},
      {"network_name_prefixes", repeated("instagra ", kMiB), {"very_long_text"}, 0.4},
      {"network_names", repeated("whatsap fbook snapcha ", kMiB), {"very_long_text"}, 0.4},
      {"six_in_a_row", repeated("aaaaaab", kMiB), {"very_long_text"}, 0.4},
      {"one_long_run", std::string(kMiB, 'a'), {"very_long_text", "repeat_chars"}, 0.45},
  };
  test_support::TempDatabase tmp;
  auto session = tmp.engine().session();
  ModerationSettings s;
  s.mode = "log";
  for (const Adversarial& c : cases) {
    ModerationResult r = moderation_service.moderate_text(session, "", c.message, s);
    EXPECT_EQ(r.reasons, c.reasons) << c.name;
    EXPECT_EQ(r.score, c.score) << c.name;
  }
}
