// A restore settled at start-up after a crash at each moment past its
// commit, and dropped when it never committed: the rows and the two folders
// always show one whole event.
#include "db/models.hpp"
#include "platform/path_text.hpp"
#include "services/backup_restore.hpp"
#include "temp_database.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>

namespace fs = std::filesystem;
namespace backup = ombrix::services::backup;
using ombrix::test_support::TempDatabase;

namespace {

// Lists the top level alone: subfolders such as `ui` and names starting with a dot are left out,
// so a `.restore` work folder never shows here and needs its own check. The sorted map makes the
// comparison independent of the order the system lists files in.
std::map<std::string, std::string> files_in(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (!e.is_regular_file() || e.path().filename().string().front() == '.') continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next step reads or moves it. An existing file is replaced.
void write(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

fs::path make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  int err = 0;
  zip_t* za = zip_open(ombrix::platform::path_to_utf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, data] : members) {  // the bytes stay in `members` until zip_close
    // The last argument 0 leaves the buffer with the caller: libzip neither copies nor frees it.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    // The entry just added is the last one, so its index is the count less one: 0 after the first
    // member, 4 after the fifth.
    zip_set_file_compression(za, zip_get_num_entries(za, 0) - 1, ZIP_CM_DEFLATE, 1);
  }
  // libzip writes the archive only here; before this call there is no finished file to return.
  zip_close(za);
  return path;
}

// `db` must stay declared before `folders`, whose paths are built from its temporary folder. Both
// folders lie inside it and are removed with it.
struct Event {
  TempDatabase db;
  backup::RestoreFolders folders{db.folder() / "uploads", db.folder() / "system"};

  Event() {
    fs::create_directories(folders.upload);
    fs::create_directories(folders.system / "ui");
    auto s = db.engine().session();
    ombrix::db::Post p;
    p.id = 1;
    p.pseudo = "old";
    p.filename = "old.jpg";
    p.ip = "x";
    ombrix::db::posts::insert(s, p);
    s.commit();
    write(folders.upload / "old.jpg", "old media");
    // This name is in both events with different bytes, so a check by name alone would not tell a
    // replaced file from a kept one.
    write(folders.upload / "shared.jpg", "old shared");
    write(folders.system / "logo.png", "old logo");
  }

  // Opens its own session at each call, so it sees only what has been committed.
  std::vector<std::int64_t> post_ids() {
    auto s = db.engine().session();
    std::vector<std::int64_t> ids;
    for (const auto& p : ombrix::db::posts::select(s, "ORDER BY id")) ids.push_back(p.id);
    return ids;
  }

  backup::StagedRestore stage() {
    // The archive lies beside the two folders, not in them, so `files_in` never counts it. It has
    // no old.jpg: a completed restore must remove that file.
    fs::path archive = make_zip(db.folder() / "new.zip",
                                {{"playlist_manifest.json", R"([{"id": 7, "pseudo": "n", "ip": "y", "filename": "a.jpg"}])"},
                                 {"settings_manifest.json", R"([{"key": "client_title", "value": "Nouveau"}])"},
                                 {"media/a.jpg", "new a"},
                                 {"media/shared.jpg", "new shared"},
                                 {"system/logo.png", "new logo"}});
    return backup::stage_restore(archive, folders);
  }

  // Commits the rows and moves no file, which is the state a crash right after the commit leaves.
  void commit(const backup::StagedRestore& staged) {
    auto s = db.engine().session();
    backup::apply_rows(s, staged);
    s.commit();
  }

  void expect_old() {
    EXPECT_EQ(post_ids(), std::vector<std::int64_t>{1});
    EXPECT_EQ(files_in(folders.upload), (std::map<std::string, std::string>{{"old.jpg", "old media"},
                                                                            {"shared.jpg", "old shared"}}));
    EXPECT_EQ(files_in(folders.system), (std::map<std::string, std::string>{{"logo.png", "old logo"}}));
  }
  // The maps are compared whole, so a leftover old.jpg fails as surely as a missing a.jpg.
  void expect_new() {
    EXPECT_EQ(post_ids(), std::vector<std::int64_t>{7});
    EXPECT_EQ(files_in(folders.upload), (std::map<std::string, std::string>{{"a.jpg", "new a"},
                                                                            {"shared.jpg", "new shared"}}));
    EXPECT_EQ(files_in(folders.system), (std::map<std::string, std::string>{{"logo.png", "new logo"}}));
  }
  void expect_no_work_left() {
    EXPECT_FALSE(fs::exists(folders.upload / ".restore"));
    EXPECT_FALSE(fs::exists(folders.system / ".restore"));
    EXPECT_TRUE(fs::exists(folders.system / "ui"));
  }
};

}  // namespace

TEST(RestoreRecovery, StagedButNeverCommittedIsDropped) {
  Event e;
  auto staged = e.stage();
  e.expect_old();  // staging touches nothing of the event
  {
    // The block closes the session before recovery starts, so no open transaction of the test
    // stands in its way.
    auto s = e.db.engine().session();
    backup::apply_rows(s, staged);  // rolled back: the session closes without commit
  }
  EXPECT_FALSE(backup::recover_interrupted_restore(e.db.engine(), e.folders));
  e.expect_old();
  e.expect_no_work_left();
}

TEST(RestoreRecovery, CommittedIsCompletedFromEveryStepOfTheSwap) {
  // 0: killed right after the commit; 1: after the first file took its
  // place; 2: after every file did, before the old files went.
  for (int step = 0; step < 3; ++step) {
    // A fresh event for each pass, since recovery uses up the staged files.
    Event e;
    auto staged = e.stage();
    e.commit(staged);
    const fs::path staged_media = e.folders.upload / ".restore" / "media";
    // The steps add up: step 2 makes both moves. After step 1 the folder is mixed, with the new
    // a.jpg beside old.jpg and the old shared.jpg. The logo is not moved here, so placing it is
    // left to recovery.
    if (step >= 1) fs::rename(staged_media / "a.jpg", e.folders.upload / "a.jpg");
    if (step >= 2) fs::rename(staged_media / "shared.jpg", e.folders.upload / "shared.jpg");
    EXPECT_TRUE(backup::recover_interrupted_restore(e.db.engine(), e.folders)) << step;
    e.expect_new();
    e.expect_no_work_left();
    EXPECT_FALSE(backup::recover_interrupted_restore(e.db.engine(), e.folders));  // settled once
  }
}

// Only the part after the last slash or backslash counts, so `..` in the middle cannot lead out of
// the folder. An empty answer means there is no usable name: nothing after the slash, a dot name,
// or a colon, which Windows reads as a drive or stream mark.
TEST(RestoreRecovery, MemberNames) {
  EXPECT_EQ(backup::restored_file_name("media/sub/x.jpg"), "x.jpg");
  EXPECT_EQ(backup::restored_file_name("media/../x.jpg"), "x.jpg");
  EXPECT_EQ(backup::restored_file_name("media\\..\\y.jpg"), "y.jpg");
  for (const char* skipped : {"media/", "media/.", "media/..", "media/c:x.jpg", "media/a:b"})
    EXPECT_EQ(backup::restored_file_name(skipped), "") << skipped;
}
