// Text scoring: normalisation, banned words, fixed rules, heuristic signals
// and the decision per moderation mode, against a real settings table.
#include "services/moderation_service.hpp"

#include "temp_database.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace ombrix;
using services::ModerationResult;
using services::ModerationService;
using services::ModerationSettings;
using services::moderation_service;

namespace {

// Appends the text n times, so a zero or negative n gives an empty string. The length cases use it
// with "éabc": 65 copies are 260 code points but 325 bytes, which tells a count of characters from
// a count of bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One row of the table below. Rows are filled by position, so moving a field shifts the values of
// the rows. The last three fields have defaults, and a row that sets a threshold must first give a
// value for banned, which is why such rows pass nullptr there.
struct TextCase {
  const char* name;
  std::string pseudo;
  std::string message;
  // Compared as a whole vector, so the order counts: a banned word comes before "ai:caps", and
  // that before "ai:aggressive_punct". A text without findings is expected to carry "text:ok"
  // rather than an empty list.
  std::vector<std::string> reasons;
  // Compared for exact equality, without tolerance. An expected value must therefore come from the
  // same floating-point steps as the score, not from a rounded decimal.
  double score;
  // Mode "log" lets a rejection through but approves nothing: a harmless text scoring 0.0 is
  // expected as "pending".
  const char* in_log;   // decision in mode "log"
  // With the default thresholds, 0.25 lies under 0.35 and is approved, 0.4 lies between the two
  // and stays pending, and 0.78 is at or above 0.7 and is rejected.
  const char* in_auto;  // decision in mode "auto" with auto_approve_safe
  // A null pointer leaves the setting out of the table, while "" stores a row with an empty value.
  // Both situations have cases, so the two must not be merged.
  const char* banned = nullptr;  // stored banned_words value, absent when null
  // A score equal to the threshold already counts as reaching it: 0.25 against a pending threshold
  // of 0.25 is no longer approved.
  double pending = 0.35;
  // Also inclusive: 0.78 is rejected at a threshold of 0.78, but stays pending at 0.79 because it
  // still exceeds the pending threshold.
  double reject = 0.7;
};

// ctest lists a case by its name, not by its bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// Capitals weigh 0.25 and punctuation 0.2. On paper they combine to 0.4, but the double lands
// slightly below, so writing 0.4 here would fail the exact comparison.
const double kCapsAndPunct = 0.3999999999999999;  // 1 - 0.75 * 0.8 in doubles
// Even a lone weight of 0.2 goes through 1 - (1 - w), which does not give back the same double.
const double kPunct = 0.19999999999999996;          // 1 - 0.8 in doubles
// The rows for repeated characters expect a plain 0.45 instead, because the score of a fixed rule
// is not passed through the combination. Swapping the two values would break the exact comparison.
const double kManyDigits = 1.0 - (1.0 - 0.45);      // 0.44999999999999996: signals always combine

// Each case is scored in mode "log" and in mode "auto" with automatic
// approval; mode "off" always leaves the post pending with the same score.
const TextCase kTextCases[] = {
    // worked examples
    {"plain_message", "Marie", "Bravo aux mariés !", {"text:ok"}, 0.0, "pending", "approved"},
    {"shouting", "", "SUPER SOIREE MERCI", {"ai:caps"}, 0.25, "pending", "approved"},
    {"shouting_and_marks", "", "SUPER SOIREE MERCI !!!!!!", {"ai:caps", "ai:aggressive_punct"}, kCapsAndPunct,
     "pending", "pending"},
    {"look_alikes_alone_are_harmless", "", "l€s amis 2 la f3te", {"text:ok"}, 0.0, "pending", "approved"},
    {"insult_across_word_boundary", "", "Un moment magique", {"ai:strong_insult"}, 0.78, "rejected", "rejected"},
    {"empty_texts", "", "", {"text:ok"}, 0.0, "pending", "approved"},

    // thresholds are reached when equal
    {"score_equal_to_pending", "", "SUPER SOIREE MERCI", {"ai:caps"}, 0.25, "pending", "pending", nullptr, 0.25},
    {"score_equal_to_reject", "", "Un moment magique", {"ai:strong_insult"}, 0.78, "rejected", "rejected", nullptr,
     0.35, 0.78},
    {"score_just_below_reject", "", "Un moment magique", {"ai:strong_insult"}, 0.78, "pending", "pending", nullptr,
     0.35, 0.79},

    // length in code points after trimming (each "é" is two bytes)
    {"260_characters", "  ", repeat("éabc", 65) + "  ", {"text:ok"}, 0.0, "pending", "approved"},
    {"261_characters", "", repeat("éabc", 65) + "d", {"very_long_text"}, 0.4, "pending", "pending"},

    // repeated characters, on the lower-cased text
    {"six_in_a_row", "", "ouiiiiii", {"text:ok"}, 0.0, "pending", "approved"},
    {"seven_in_a_row", "", "ouiiiiiii", {"repeat_chars"}, 0.45, "pending", "pending"},
    {"seven_across_cases", "", "AAAAaaa", {"repeat_chars"}, 0.45, "pending", "pending"},

    // shouting needs ten letters, then 60 % capitals
    {"nine_capitals", "", "ABCDEFGHI", {"text:ok"}, 0.0, "pending", "approved"},
    {"ten_letters_six_capitals", "", "ÀÉÎÔÛÇàéîô", {"ai:caps"}, 0.25, "pending", "approved"},
    {"ten_letters_five_capitals", "", "ABCDEfghij", {"text:ok"}, 0.0, "pending", "approved"},

    // question and exclamation marks
    {"six_marks", "", "quoi !!!???", {"ai:aggressive_punct"}, kPunct, "pending", "approved"},
    {"five_marks", "", "quoi !!!??", {"text:ok"}, 0.0, "pending", "approved"},

    // contact details
    {"phone_hides_many_digits", "", "appelle 06 12 34 56 78 code 1234", {"ai:phone"}, 0.65, "pending", "pending"},
    {"phone_with_country_code", "", "+33 6.12.34.56.78", {"ai:phone"}, 0.65, "pending", "pending"},
    {"many_digits", "", "1234567890", {"ai:many_digits"}, kManyDigits, "pending", "pending"},
    {"many_unicode_digits", "", "١٢٣٤٥٦٧٨٩٠", {"ai:many_digits"}, kManyDigits, "pending", "pending"},
    {"nine_digits", "", "123456789", {"text:ok"}, 0.0, "pending", "approved"},
    {"email_and_social", "Léa", "jean.dupont@mail.fr ou mon Insta", {"ai:email", "ai:social"},
     1.0 - (1.0 - 0.65) * (1.0 - 0.45), "rejected", "rejected"},

    // word groups: tokens, then compact form for words of three letters or more
    {"dotted_insult", "", "N.T.M", {"ai:strong_insult"}, 0.78, "rejected", "rejected"},
    {"two_letter_word_as_token", "", "ok tg", {"ai:strong_insult"}, 0.78, "rejected", "rejected"},
    {"two_letter_word_inside_a_word", "", "stgo", {"text:ok"}, 0.0, "pending", "approved"},
    {"two_groups", "", "putain de porno", {"ai:mild_profanity", "ai:sexual"}, 1.0 - (1.0 - 0.55) * (1.0 - 0.82),
     "rejected", "rejected"},

    // fixed rules
    {"link", "", "voir www.exemple.com", {"contains_link"}, 0.55, "pending", "pending"},
    {"link_and_signal_take_the_larger", "", "VOIR HTTP://MONSITE.FR", {"contains_link", "ai:caps"}, 0.55, "pending",
     "pending"},

    // banned words: whole words in the lower-cased, then the normalised text,
    // else anywhere in the compact form
    {"banned_look_alike_word", "", "la f3te", {"banned_word"}, 1.0, "rejected", "rejected", R"(["fete"])"},
    {"banned_accented_word", "", "la fête", {"banned_word"}, 1.0, "rejected", "rejected", R"(["fete"])"},
    {"banned_word_split_up", "", "f.ê.t.e", {"banned_word_obfuscated"}, 1.0, "rejected", "rejected", R"(["fete"])"},
    {"banned_word_inside_word", "", "les fetes", {"banned_word_obfuscated"}, 1.0, "rejected", "rejected",
     R"(["fete"])"},
    {"banned_word_in_nickname", "Fête", "bonjour", {"banned_word"}, 1.0, "rejected", "rejected", R"(["fete"])"},
    {"banned_phrase", "", "you BAD GUY", {"banned_word"}, 1.0, "rejected", "rejected", R"(["bad guy"])"},
    {"banned_phrase_look_alike", "", "b@d guy", {"banned_word"}, 1.0, "rejected", "rejected", R"(["bad guy"])"},
    {"banned_phrase_split", "", "b-a-d-g-u-y", {"banned_word_obfuscated"}, 1.0, "rejected", "rejected",
     R"(["bad guy"])"},
    {"banned_short_word_as_substring", "", "xaby", {"banned_word"}, 1.0, "rejected", "rejected", R"(["ab"])"},
    {"two_banned_words_one_reason", "", "la fête", {"banned_word"}, 1.0, "rejected", "rejected",
     R"(["fete", " FÊTE "])"},
    {"banned_word_not_found", "", "bonne soirée", {"text:ok"}, 0.0, "pending", "approved", R"(["fete"])"},
    {"banned_number_read_as_text", "", "5 euros", {"banned_word"}, 1.0, "rejected", "rejected", R"([5])"},
    {"blank_banned_words_skipped", "", "rien", {"text:ok"}, 0.0, "pending", "approved", R"(["", "   "])"},
    {"banned_words_not_json", "", "la fete", {"text:ok"}, 0.0, "pending", "approved", "fete"},
    {"banned_words_empty_value", "", "la fete", {"text:ok"}, 0.0, "pending", "approved", ""},
    {"banned_and_signals", "", "FÊTE FÊTE FÊTE !!!!!!", {"banned_word", "ai:caps", "ai:aggressive_punct"}, 1.0,
     "rejected", "rejected", R"(["fete"])"},
};

// Holds no state, since the test body builds its own database for each row. The plain tests
// further down share the suite name, but the table cases are listed under the prefix "Cases/",
// which keeps the two groups apart.
class ModerationTextTest : public ::testing::TestWithParam<TextCase> {};

}  // namespace

// Scores one row in three modes against a fresh database, so banned words stored for one row
// cannot reach another. Score and reasons must be the same in the three modes; the mode may change
// the decision alone.
TEST_P(ModerationTextTest, ScoresAndDecides) {
  const TextCase& c = GetParam();
  test_support::TempDatabase database;
  // Tests the pointer, not the text: an empty string is still stored, which is what the case with
  // an empty value relies on.
  if (c.banned) database.store({{"banned_words", c.banned}});
  db::DbSession session = database.engine().session();

  ModerationSettings s;
  s.text_pending = c.pending;
  s.text_reject = c.reject;
  for (const char* mode : {"off", "log", "auto"}) {
    s.mode = mode;
    s.auto_approve_safe = true;
    ModerationResult r = moderation_service.moderate_text(session, c.pseudo, c.message, s);
    // In mode "off" the expectation falls through to "pending" whatever the score. "Un moment
    // magique" scores 0.78 and is rejected in the other two modes, yet stays pending here.
    const char* expected = s.mode == "log" ? c.in_log : s.mode == "auto" ? c.in_auto : "pending";
    EXPECT_EQ(r.decision, expected) << "mode " << mode;
    EXPECT_EQ(r.score, c.score) << "mode " << mode;
    EXPECT_EQ(r.reasons, c.reasons) << "mode " << mode;
  }
  // without automatic approval, mode "auto" never approves
  s.auto_approve_safe = false;
  // The loop ended with "auto", so s.mode still has that value. Reordering the list of modes would
  // make this check run in another mode and lose its point.
  EXPECT_NE(moderation_service.moderate_text(session, c.pseudo, c.message, s).decision, "approved");
}

// The row's name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Cases, ModerationTextTest, ::testing::ValuesIn(kTextCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(ModerationTextTest, DisabledTextIsPendingInEveryMode) {
  test_support::TempDatabase database;
  database.store({{"banned_words", R"(["fete"])"}});
  db::DbSession session = database.engine().session();
  ModerationSettings s;
  s.text_enabled = false;
  s.auto_approve_safe = true;
  for (const char* mode : {"off", "log", "auto"}) {
    s.mode = mode;
    for (const char* message : {"Bravo !", "la fete"}) {
      ModerationResult r = moderation_service.moderate_text(session, "", message, s);
      EXPECT_EQ(r, (ModerationResult{"pending", 0.0, {"texte:disabled"}})) << mode << " " << message;
    }
  }
}

// Bytes that are not valid UTF-8 must neither raise an error nor hide the signals of the readable
// text around them.
TEST(ModerationTextTest, IllFormedUtf8IsScoredNotRejectedByTheEngine) {
  test_support::TempDatabase database;
  db::DbSession session = database.engine().session();
  ModerationSettings s;
  s.mode = "auto";
  s.auto_approve_safe = true;
  // "\xC3" starts a two-byte sequence that is never completed, and 0xFF and 0xFE occur nowhere in
  // UTF-8. The space after \xFE is needed: a hex escape takes in as many hex digits as follow it.
  // The capitals still score 0.25, under the pending threshold, hence the approval.
  ModerationResult r = moderation_service.moderate_text(session, "\xC3", "SUPER SOIREE \xFF\xFE MERCI", s);
  EXPECT_EQ(r.reasons, std::vector<std::string>{"ai:caps"});
  EXPECT_EQ(r.decision, "approved");
}

namespace {

// Holds only the normalised form; the test derives the compact form from it by removing the
// spaces.
struct NormCase {
  const char* input;
  const char* normalized;
};

// Plain digits and signs are read as letters, such as 2 as z, 3 as e and € as e. Digits that
// appear only through decomposition, as in "x²", stay digits, so look-alikes cannot be replaced
// after decomposing. Characters without an ASCII form act as separators: "straße" becomes "stra
// e". Runs of separators shrink to one space, and none remains at either end.
const NormCase kNormCases[] = {
    {"l€s amis 2 la f3te", "les amis z la fete"},
    {"bravo aux mariés !", "bravo aux maries"},
    {"  F.Ê.T.E  ", "f e t e"},
    {"$@1", "sai"},
    {"İstanbul", "istanbul"},
    {"ﬁn", "fin"},                   // ligature decomposes
    {"x² ３", "x2 3"},                // compatibility digits stay digits
    {"a＠b", "a b"},                  // a full-width @ is not in the table
    {"straße øl æ", "stra e l"},     // letters without an ASCII decomposition
    {"", ""},
    {"!!!", ""},
};

}  // namespace

// Checks the two forms that the banned-word cases rely on, then accent stripping by itself.
TEST(ModerationTextTest, NormalizesDisguises) {
  for (const NormCase& c : kNormCases) {
    EXPECT_EQ(ModerationService::_normalize_text(c.input), c.normalized) << c.input;
    std::string compact = c.normalized;
    // "f e t e" becomes "fete" here, the step that lets a word split up by dots match a banned
    // word.
    std::erase(compact, ' ');
    EXPECT_EQ(ModerationService::_compact_text(c.normalized), compact);
  }
  // Stripping accents keeps capitals and spaces, unlike the full normalisation, which lower-cases.
  EXPECT_EQ(ModerationService::_strip_accents("Ångström fête"), "Angstrom fete");
  EXPECT_EQ(ModerationService::_strip_accents("ﬁ ²"), "fi 2");
}

// The result is one minus the product of (1 - w) over the weights, so several weak signals add up
// without passing 1.0. The product is taken in the order given, and rounding makes the last digits
// part of the expectation.
TEST(ModerationTextTest, CombinesWeightsInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ModerationService::_combine_weights({}), 0.0);
  EXPECT_EQ(ModerationService::_combine_weights({0.2}), 0.19999999999999996);
  EXPECT_EQ(ModerationService::_combine_weights({0.25, 0.2}), 0.3999999999999999);
  // A weight of 1.0 makes the product zero, so the other weights no longer matter.
  EXPECT_EQ(ModerationService::_combine_weights({0.3, 1.0, 0.2}), 1.0);
  // Without a cap, 1 - (1 - 1.5) would give 1.5.
  EXPECT_EQ(ModerationService::_combine_weights({1.5}), 1.0);
  // Negative, zero and NaN weights are left out. Had -1.0 been multiplied in, the result would be
  // 1 - 2 * 0.5 = 0.0, and NaN would have spread to the whole score.
  EXPECT_EQ(ModerationService::_combine_weights({-1.0, 0.0, nan, 0.5}), 0.5);
}

// Empty reasons are dropped and the rest keep their order of first appearance; "b" staying before
// "a" shows that nothing is sorted.
TEST(ModerationTextTest, DedupesReasonsKeepingFirstOccurrence) {
  EXPECT_EQ(ModerationService::_dedupe_reasons({"b", "", "a", "b", "a", "c"}),
            (std::vector<std::string>{"b", "a", "c"}));
}

// Runs on the default thresholds of ModerationSettings. The same score of 0.25 is approved as text
// but held as an image, so the kind passed in must match what was scored.
TEST(ModerationTextTest, DecisionUsesTheKindsThresholds) {
  ModerationSettings s;
  s.mode = "log";
  // 0.25 is under the text pending threshold but above the image ones
  EXPECT_EQ(moderation_service._decision_from_score(0.25, {}, s, "text").decision, "pending");
  // An empty list of reasons is filled with the kind's own "ok" entry, here "image:ok", even
  // though the score is not zero.
  EXPECT_EQ(moderation_service._decision_from_score(0.25, {}, s, "image").reasons,
            std::vector<std::string>{"image:ok"});
  s.mode = "auto";
  s.auto_approve_safe = true;
  EXPECT_EQ(moderation_service._decision_from_score(0.25, {}, s, "text").decision, "approved");
  EXPECT_EQ(moderation_service._decision_from_score(0.25, {}, s, "image").decision, "pending");
  // 0.32 already reaches the image reject threshold, while it would still lie under the 0.35 that
  // the text cases use for pending.
  EXPECT_EQ(moderation_service._decision_from_score(0.32, {}, s, "image").decision, "rejected");
  s.mode = "strict";  // unknown modes decide nothing
  // Even 0.99 is not rejected here, but score and reasons come back unchanged.
  EXPECT_EQ(moderation_service._decision_from_score(0.99, {"x"}, s, "text"),
            (ModerationResult{"pending", 0.99, {"x"}}));
}
