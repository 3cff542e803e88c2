/*
 * Runs the database layer against a temporary SQLite database: the URL parser, the row types and
 * their tables, the settings store and the checkpoints. Fixture tests write through one session
 * and, where the stored result matters, commit and read it back through a second one, because a
 * session sees its own pending changes. They also pin what happens without a commit, on a name
 * clash, and while an older reader is still open.
 */
#include "core/decimal.hpp"
#include "db/database.hpp"
#include "db/models.hpp"
#include "db/schema.hpp"
#include "db/settings_store.hpp"
#include "temp_database.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace ombrix;

namespace {

// googletest builds a new fixture object for each test, so each one has its own TempDatabase. The
// order of the members matters: engine is initialised from tmp, and it is a plain pointer that
// does not own what it points at.
class Db : public ::testing::Test {
 protected:
  test_support::TempDatabase tmp;
  db::Engine* engine = &tmp.engine();
};

}  // namespace

TEST(DatabaseUrl, NamesTheSqliteFile) {
  EXPECT_EQ(db::database_path_from_url("sqlite:////abs/ombrix.db"), "/abs/ombrix.db");
  EXPECT_EQ(db::database_path_from_url("sqlite+aiosqlite:////abs/x.db"), "/abs/x.db");
  EXPECT_EQ(db::database_path_from_url("sqlite:///./ombrix.db"), "./ombrix.db");
  EXPECT_EQ(db::database_path_from_url("/plain/path.db"), "/plain/path.db");
}

TEST_F(Db, PostJsonFormIsEveryColumnInOrderAndIdKnownAfterCommit) {
  auto s = engine->session();
  db::Post p;
  p.pseudo = "Marie";
  p.ip = "10.0.0.2";
  db::posts::insert(s, p);
  s.commit();
  // The post was passed by reference and began without an id; the number the database gave it is
  // written back into the caller's object.
  EXPECT_GT(p.id, 0);
  auto back = engine->session();
  auto stored = db::posts::get(back, p.id);
  ASSERT_TRUE(stored);
  db::Json j = stored->to_json();
  std::vector<std::string> names;
  // The keys must come out in column order, which needs a JSON type that keeps insertion order.
  // With sorted keys "display_order" would come first instead of "id".
  for (auto it = j.begin(); it != j.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"id", "pseudo", "message", "filename", "filetype", "status",
                                             "display_order", "duration", "timestamp", "ip", "mac"}));
  EXPECT_EQ(j["filename"], "none");
  EXPECT_EQ(j["filetype"], "text");
  EXPECT_EQ(j["status"], "pending");
  EXPECT_TRUE(j["mac"].is_null());
  EXPECT_TRUE(j["message"].is_null());
  EXPECT_TRUE(j["duration"].is_number_float());
  // Comparing numbers would accept 0 as well as 0.0, so the dumped text is searched to prove that
  // a whole duration keeps its fraction.
  EXPECT_EQ(j.dump().find("\"duration\":0.0") != std::string::npos, true);
}

TEST_F(Db, SessionClosedWithoutCommitDiscardsItsChanges) {
  {
    // The inner block destroys this session before the next one opens, so the change is dropped by
    // the destructor and not by an explicit rollback.
    auto s = engine->session();
    settings_store::_update_setting(s, "a", "1");
  }
  auto s = engine->session();
  EXPECT_FALSE(settings_store::read(s, "a"));
}

TEST_F(Db, TeamsHaveExactUniqueNamesAndDeletingKeepsPlayers) {
  auto s = engine->session();
  db::Team a{0, "Les Rouges", "approved"};
  db::teams::insert(s, a);
  db::Team same{0, "Les Rouges", "pending"};
  // The refused insert fails alone: the session stays usable, and the inserts, the removal and the
  // commit below run in the same transaction.
  EXPECT_THROW(db::teams::insert(s, same), SQLite::Exception);
  // Uniqueness compares the exact text, so a name that differs only in case is another team.
  db::Team other_case{0, "les rouges", "pending"};
  EXPECT_NO_THROW(db::teams::insert(s, other_case));
  // a.id is filled in by the insert above, so the team has to be stored before the player can
  // refer to it.
  db::Player p{0, "Paul", "sess-1", 7, a.id};
  db::players::insert(s, p);
  // Removing the team empties team_id on its players and leaves the rest of their row, here the 7
  // points, as it was.
  db::teams::remove(s, a.id);
  s.commit();
  auto r = engine->session();
  EXPECT_FALSE(db::teams::get(r, a.id));
  auto kept = db::players::by_session_id(r, "sess-1");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->team_id);
  EXPECT_EQ(kept->points, 7);
}

TEST_F(Db, SettingsUpsertChangesOnlyWhatDiffersAndNeverCommits) {
  auto s = engine->session();
  // The result tells whether the stored value changed: true for a new key, false for the same "10"
  // again, true for "15".
  EXPECT_TRUE(settings_store::_update_setting(s, "slideshow_interval", "10"));
  EXPECT_FALSE(settings_store::_update_setting(s, "slideshow_interval", "10"));
  EXPECT_TRUE(settings_store::_update_setting(s, "slideshow_interval", "15"));
  EXPECT_EQ(settings_store::read_all(s).at("slideshow_interval"), "15");  // own pending change is visible
  {
    auto other = engine->session();
    EXPECT_FALSE(settings_store::read(other, "slideshow_interval"));  // not committed yet
  }
  s.commit();
  auto other = engine->session();
  EXPECT_EQ(*settings_store::read(other, "slideshow_interval"), "15");
  // Two effective writes to one key leave a single row, since the second replaces the value.
  EXPECT_EQ(settings_store::read_all(other).size(), 1u);
}

TEST_F(Db, TwoSessionsStoringTheSameAbsentKeyBothCommit) {
  auto a = engine->session();
  settings_store::_update_setting(a, "k", "from-a");
  settings_store::_update_setting(a, "other", "kept");
  a.commit();
  // This session starts after the first has committed and while it is still alive. Its write
  // replaces the value of "k" and leaves the other key from the first session alone.
  auto b = engine->session();
  settings_store::_update_setting(b, "k", "from-b");
  b.commit();
  auto r = engine->session();
  auto all = settings_store::read_all(r);
  EXPECT_EQ(all.at("k"), "from-b");
  EXPECT_EQ(all.at("other"), "kept");
}

TEST_F(Db, RowsRebuiltFromTheirJsonFormAreTheSame) {
  auto s = engine->session();
  db::Post p;
  p.id = 42;
  p.pseudo = "Zoé";
  p.message = "Bravo 🎉";
  p.filename = "a.jpg";
  p.filetype = "image";
  p.status = "approved";
  p.display_order = 3;
  p.duration = 12.5;
  p.timestamp = 1718400000.25;
  p.ip = "127.0.0.1";
  p.mac = "dev";
  // The row goes through real JSON text, so the accents, the emoji and the fractions must survive
  // both dump and parse. 12.5 and 1718400000.25 have exact binary forms, so equality is a fair
  // test.
  db::Post copy = db::post_from_json(nlohmann::json::parse(p.to_json().dump()));
  EXPECT_EQ(copy.to_json(), p.to_json());
  // An id already set is kept by the insert, unlike the default id of a new post, which the
  // database replaces.
  db::posts::insert(s, copy);
  EXPECT_EQ(copy.id, 42);
  // Input of the wrong shape is refused with invalid_argument, whether a field has the wrong type
  // or the whole value is not an object.
  EXPECT_THROW(db::post_from_json(nlohmann::json{{"pseudo", 1}, {"ip", "x"}}), std::invalid_argument);
  EXPECT_THROW(db::post_from_json(nlohmann::json::array()), std::invalid_argument);
}

// Only a committed write leaves the file behind its write-ahead log; a
// checkpoint while another connection holds an older snapshot copies what it
// can and says the file is not current yet.
TEST_F(Db, CheckpointsFollowTheCommittedWrites) {
  // Starts from a known state: the log is copied into the file first, so later changes of
  // file_is_current come from the steps below.
  ASSERT_TRUE(engine->checkpoint());
  EXPECT_TRUE(engine->file_is_current());
  {
    auto s = engine->session();
    settings_store::read(s, "x");
    s.commit();  // a read
  }
  EXPECT_TRUE(engine->file_is_current());

  // In write-ahead mode the snapshot is taken by the first read and not by opening the session,
  // hence the read that follows.
  auto reader = engine->session();
  settings_store::read(reader, "x");  // holds its snapshot open
  tmp.store({{"x", "1"}});
  EXPECT_FALSE(engine->file_is_current());
  EXPECT_FALSE(engine->checkpoint());
  EXPECT_FALSE(engine->file_is_current());
  // Ending the reader's transaction releases its snapshot, and only then can the checkpoint copy
  // the whole log.
  reader.rollback();
  EXPECT_TRUE(engine->checkpoint());
  EXPECT_TRUE(engine->file_is_current());
  EXPECT_GT(engine->last_write().time_since_epoch().count(), 0);
}

// The log keeps every row, those of deleted posts too; the organiser's list
// reads only the newest row of each stored post and reported input type
// (created_at first, then id), so what it holds follows the posts kept.
TEST_F(Db, NewestLogRowsOfStoredPostsOnly) {
  auto s = engine->session();
  db::Post kept, other;
  db::posts::insert(s, kept);
  db::posts::insert(s, other);
  // The post id is optional and is not checked against the posts, so rows for deleted posts or for
  // no post can be stored.
  auto log = [&](std::optional<std::int64_t> post, double at, const char* type, const char* reasons) {
    db::ModerationLog row;
    row.post_id = post;
    row.created_at = at;
    row.input_type = type;
    row.decision = "approved";
    row.mode = "auto";
    row.reasons = reasons;
    db::moderation_logs::insert(s, row);
  };
  // These ids start just above the last stored post, so none of them exists. Their times, 100 to
  // 2099, are later than those of the rows for stored posts, so a query that took the newest rows
  // first and filtered afterwards would be caught.
  for (int i = 0; i < 2000; ++i) log(other.id + 1 + i, 100.0 + i, i % 2 ? "text" : "image", "deleted post");
  log(std::nullopt, 500.0, "text", "no post");
  log(kept.id, 10.0, "text", "older text");
  log(kept.id, 20.0, "text", "newest text");
  log(kept.id, 15.0, "image", "first image");
  log(kept.id, 15.0, "image", "same time, later row");
  log(kept.id, 30.0, "audio", "unreported type");
  log(other.id, 5.0, "video", "video");
  s.commit();

  auto r = engine->session();
  std::vector<std::pair<std::int64_t, std::string>> got;
  for (const auto& row : db::moderation_logs::newest_of_stored_posts(r)) got.emplace_back(*row.post_id, row.reasons);
  // For the kept post, text at 20 beats text at 10, and the two images at 15 are settled by the
  // higher id. The audio row is left out although it is the newest, and the order of the list is
  // compared too.
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::string>>{
                     {kept.id, "newest text"}, {kept.id, "same time, later row"}, {other.id, "video"}}));
}
