// Moderation settings in the settings table, and the moderation log.
#include "services/moderation_service.hpp"

#include "core/decimal.hpp"
#include "db/models.hpp"
#include "temp_database.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace ombrix;
using services::ModerationService;
using services::ModerationSettings;
using services::moderation_service;

namespace {

// Starts from the defaults, so a case names only the fields that differ. A plain function pointer
// is enough because the lambdas passed in capture nothing.
ModerationSettings with(void (*change)(ModerationSettings&)) {
  ModerationSettings s;
  change(s);
  return s;
}

// The name also becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
struct SettingsCase {
  const char* name;
  std::map<std::string, std::string> stored;
  ModerationSettings expected;
};

// ctest lists a case by its name, not by its bytes.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

// The first case spells the defaults out in full, so changing a default fails here. Other cases
// rely on ModerationSettings{} and on these numbers: text 0.35 and 0.7, image 0.18 and 0.32,
// pending before reject.
const SettingsCase kSettingsCases[] = {
    {"nothing_stored", {}, ModerationSettings{"off", true, true, false, 0.35, 0.7, 0.18, 0.32}},
    {"mode_trimmed_and_lower_cased", {{"moderation_mode", " AUTO "}}, with([](auto& s) { s.mode = "auto"; })},
    {"mode_log", {{"moderation_mode", "Log"}}, with([](auto& s) { s.mode = "log"; })},
    {"unknown_mode", {{"moderation_mode", "strict"}}, ModerationSettings{}},
    {"empty_mode", {{"moderation_mode", ""}}, ModerationSettings{}},
    {"flags_ignore_case",
     {{"moderation_text_enabled", "FALSE"}, {"moderation_image_enabled", "False"},
      {"moderation_auto_approve_safe", "TRUE"}},
     with([](auto& s) {
       s.text_enabled = false;
       s.image_enabled = false;
       s.auto_approve_safe = true;
     })},
    {"flags_are_not_trimmed",
     {{"moderation_text_enabled", " true"}, {"moderation_image_enabled", "yes"},
      {"moderation_auto_approve_safe", "true "}},
     with([](auto& s) {
       // Only "true", in whatever case, counts as true. Any other stored text is false and does
       // not fall back to the default. "true " is false as well, which for auto_approve_safe is
       // also the default and so needs no line here.
       s.text_enabled = false;
       s.image_enabled = false;
     })},
    {"empty_flag_is_false", {{"moderation_image_enabled", ""}}, with([](auto& s) { s.image_enabled = false; })},
    {"pending_above_reject_swapped",
     {{"moderation_text_pending", "0.9"}, {"moderation_text_reject", "0.5"}},
     with([](auto& s) {
       s.text_pending = 0.5;
       s.text_reject = 0.9;
     })},
    {"image_pair_swapped",
     {{"moderation_image_pending", "0.4"}},
     with([](auto& s) {
       // Only pending is stored. Its 0.4 is above the default reject of 0.32, so the two change
       // places: defaults are filled in before the pair is put in order.
       s.image_pending = 0.32;
       s.image_reject = 0.4;
     })},
    {"clamped_and_unreadable",
     {{"moderation_text_pending", "-2"}, {"moderation_text_reject", "1.5"}, {"moderation_image_pending", "abc"},
      {"moderation_image_reject", " 0.25\n"}},
     with([](auto& s) {
       // -2 and 1.5 are clamped to the range 0 to 1. "abc" leaves image_pending at its default,
       // while the blanks around 0.25 are ignored.
       s.text_pending = 0.0;
       s.text_reject = 1.0;
       s.image_reject = 0.25;
     })},
    {"decimal_comma_and_blank_are_unreadable",
     {{"moderation_text_pending", "0,5"}, {"moderation_text_reject", ""}},
     ModerationSettings{}},
    {"exponent_and_not_finite",
     {{"moderation_text_pending", "1e-05"}, {"moderation_text_reject", "inf"}, {"moderation_image_pending", "NaN"},
      {"moderation_image_reject", "-Infinity"}},
     with([](auto& s) {
       // -inf clamps to 0.0 and is then swapped with the default pending 0.18
       s.text_pending = 1e-05;
       // An infinite value is readable and gets clamped, whereas NaN counts as unreadable and
       // gives the default.
       s.text_reject = 1.0;
       s.image_pending = 0.0;
       s.image_reject = 0.18;
     })},
};

class ModerationSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

}  // namespace

TEST_P(ModerationSettingsTest, ReadsWithFallbackRules) {
  const SettingsCase& c = GetParam();
  test_support::TempDatabase database;
  database.store(c.stored);
  database.store({{"banned_words", "[]"}, {"slideshow_enabled", "true"}});  // other keys are not read
  db::DbSession session = database.engine().session();
  ModerationSettings s = moderation_service.get_settings(session);
  EXPECT_EQ(s.mode, c.expected.mode);
  EXPECT_EQ(s.text_enabled, c.expected.text_enabled);
  EXPECT_EQ(s.image_enabled, c.expected.image_enabled);
  EXPECT_EQ(s.auto_approve_safe, c.expected.auto_approve_safe);
  // Exact equality is intended for the thresholds: the stored text must parse to the same double
  // as the literal in the table.
  EXPECT_EQ(s.text_pending, c.expected.text_pending);
  EXPECT_EQ(s.text_reject, c.expected.text_reject);
  EXPECT_EQ(s.image_pending, c.expected.image_pending);
  EXPECT_EQ(s.image_reject, c.expected.image_reject);
}

// The instantiated suite runs as Cases/ModerationSettingsTest, which keeps it separate from the
// plain tests below that use the same suite name without the fixture.
INSTANTIATE_TEST_SUITE_P(Cases, ModerationSettingsTest, ::testing::ValuesIn(kSettingsCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(ModerationSettingsTest, SavesDecimalTextAndLeavesTheCommitToTheCaller) {
  test_support::TempDatabase database;
  database.store({{"moderation_mode", "auto"}});  // an existing row is updated
  const ModerationSettings saved{"log", false, true, true, 1e-05, 1.0, 0.0, 0.35};
  {
    db::DbSession session = database.engine().session();
    moderation_service.save_settings(session, saved);
    // closed without commit: nothing stays
  }
  {
    db::DbSession session = database.engine().session();
    // The old mode is back and the key that had no row still has none, so both the update and the
    // insert were undone with the session.
    EXPECT_EQ(settings_store::read(session, ModerationService::KEY_MODE), "auto");
    EXPECT_FALSE(settings_store::read(session, ModerationService::KEY_TEXT_PENDING));
    moderation_service.save_settings(session, saved);
    session.commit();
  }
  db::DbSession session = database.engine().session();
  // The stored text is part of the contract: whole numbers keep their ".0", 0.00001 is written
  // "1e-05" and flags are lower case. Comparing the complete table also shows that no other key
  // was written.
  const std::map<std::string, std::string> expected{
      {"moderation_mode", "log"},           {"moderation_text_enabled", "false"},
      {"moderation_image_enabled", "true"}, {"moderation_auto_approve_safe", "true"},
      {"moderation_text_pending", "1e-05"}, {"moderation_text_reject", "1.0"},
      {"moderation_image_pending", "0.0"},  {"moderation_image_reject", "0.35"},
  };
  EXPECT_EQ(settings_store::read_all(session), expected);
  // Reading back must give the very same settings, so the text forms lose no precision.
  EXPECT_EQ(moderation_service.get_settings(session), saved);
}

TEST(ModerationLogTest, AddsOneRowWithoutCommitting) {
  test_support::TempDatabase database;
  {
    db::DbSession session = database.engine().session();
    double before = db::now_seconds();
    moderation_service.log(session, 42, "image", "auto", "rejected", 0.5, {"skin_ratio:0.500", "x"});
    moderation_service.log(session, std::nullopt, "text", "log", "pending", 0.0, {});
    // The session sees its own uncommitted rows, and ordering by id returns them in the order they
    // were logged.
    auto rows = db::moderation_logs::select(session, "ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].post_id, 42);
    EXPECT_EQ(rows[0].input_type, "image");
    EXPECT_EQ(rows[0].mode, "auto");
    EXPECT_EQ(rows[0].decision, "rejected");
    EXPECT_EQ(rows[0].score, 0.5);
    // Reasons are joined with a semicolon, and an empty list is stored as an empty text.
    EXPECT_EQ(rows[0].reasons, "skin_ratio:0.500;x");
    EXPECT_GE(rows[0].created_at, before);
    EXPECT_LE(rows[0].created_at, db::now_seconds());
    EXPECT_EQ(rows[1].post_id, std::nullopt);
    EXPECT_EQ(rows[1].reasons, "");
  }
  db::DbSession session = database.engine().session();
  // A new session finds no rows, because the one that logged them was closed without a commit.
  EXPECT_TRUE(db::moderation_logs::select(session).empty());
}

TEST(ModerationLogTest, SwallowsItsOwnErrors) {
  test_support::TempFolder folder;
  // The engine opens a new database file in which no table was created, so the insert has to fail.
  // The failure must stay inside log(), so that a broken log does not interrupt the moderation
  // that called it.
  db::Engine engine((folder.path() / "no-tables.db").string());  // no moderation_logs table
  db::DbSession session = engine.session();
  EXPECT_NO_THROW(moderation_service.log(session, 1, "text", "auto", "approved", 0.0, {"text:ok"}));
}

TEST(ModerationSettingsTest, ParsesDecimalText) {
  EXPECT_EQ(parse_decimal("0.35"), 0.35);
  EXPECT_EQ(parse_decimal(" +1_000.5 "), 1000.5);
  EXPECT_EQ(parse_decimal(".5e1"), 5.0);
  // A number too large for a double is read as infinity rather than refused; get_settings can then
  // clamp it.
  EXPECT_EQ(parse_decimal("1e999"), HUGE_VAL);
  // Too small a number becomes zero. Negative zero compares equal to 0.0, so its sign is not
  // checked.
  EXPECT_EQ(parse_decimal("-1e-999"), 0.0);
  // The value is 1e-401, far below the smallest double, and a long text must underflow just as an
  // exponent does.
  EXPECT_EQ(parse_decimal("0." + std::string(400, '0') + "1"), 0.0);
  EXPECT_EQ(parse_decimal("5."), 5.0);
  // Digits are needed somewhere around the point and on both sides of the e, and an underscore
  // must have a digit on each side. The decimal comma and hexadecimal are refused too.
  for (const char* bad : {"", " ", ".", "0,5", "1.2.3", "1_", "_1", "1__0", "e5", "1e", "0x10", "abc"})
    EXPECT_FALSE(parse_decimal(bad)) << bad;
}
