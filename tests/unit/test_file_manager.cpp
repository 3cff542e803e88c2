/*
 * Exercises the upload folder's file manager on real files: accepting a received file under a new
 * name, refusing names, deleting, clearing leftovers and measuring video length. An upload goes
 * through extension_of, which checks the name, and then commit, which gives the file its final
 * name. The fixture gives each test its own folder, and many checks count that folder's entries to
 * prove that nothing extra was left or removed.
 */
#include "platform/files.hpp"
#include "services/file_manager.hpp"
#include "temp_database.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>
#include <filesystem>
#include <fstream>
#include <regex>

using namespace ombrix::services;
namespace fs = std::filesystem;

namespace {

// The folder's path joins the process id and the test name, so tests cannot disturb each other.
// SetUp only removes the folder and never creates it; a test that writes files must create it
// first.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("ombrix_files_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Counts direct entries of every kind, folders and links included. A missing folder counts as 0,
  // since the iterator would throw on it.
  size_t files_in_folder() const {
    size_t n = 0;
    if (fs::exists(dir))
      for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
    return n;
  }
  fs::path dir;
};

}  // namespace

TEST_F(Files, StoredUnderAFreshUuidWithTheLowerCaseExtension) {
  FileManager fm(dir, 1000);
  fs::create_directories(dir);
  const fs::path received = dir / ".upload-1234.part";
  std::ofstream(received) << "abc";
  SavedUpload saved = fm.commit(received, fm.extension_of("Photo.JPG"));
  // The fixed 4 and the [89ab] class are the version and variant digits of a random UUID.
  EXPECT_TRUE(std::regex_match(saved.filename, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.jpg")))
      << saved.filename;
  EXPECT_EQ(saved.filetype, "image");
  std::ifstream in(fm.get_upload_full_path(saved.filename));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "abc");
  EXPECT_EQ(files_in_folder(), 1u);  // the received name is gone
  std::ofstream(received) << "v";
  EXPECT_EQ(fm.commit(received, fm.extension_of("clip.MOV")).filetype, "video");
  // a file that is not there fails and leaves nothing under a new name
  EXPECT_THROW(fm.commit(dir / ".upload-gone.part", "png"), std::exception);
  // Still the jpg and the mov from before: the failed commit added nothing.
  EXPECT_EQ(files_in_folder(), 2u);
}

TEST_F(Files, RefusalsOfTheFileName) {
  FileManager fm(dir, 1000);
  // The text after the last dot decides, so "archive.tar.gz" is judged as "gz". Without a dot the
  // extension is missing, whereas "trailing." has an empty one and is refused as not allowed.
  const std::pair<const char*, const char*> cases[] = {
      {"", "Nom de fichier manquant"},           {"photo", "Extension manquante"},
      {"archive.tar.gz", "Extension non autorisée"}, {"document.pdf", "Extension non autorisée"},
      {"trailing.", "Extension non autorisée"},  {"../../etc/passwd.sh", "Extension non autorisée"},
  };
  for (const auto& [name, message] : cases) {
    try {
      fm.extension_of(name);
      ADD_FAILURE() << name;
    } catch (const UploadRefused& e) {
      EXPECT_STREQ(e.what(), message) << name;
    }
  }
  EXPECT_EQ(fm.extension_of("a.JPeG"), "jpeg");
  // Checking a name writes nothing to the folder.
  EXPECT_EQ(files_in_folder(), 0u);
}

TEST_F(Files, SizeLimitMessageAndStaleReceivedFilesAreCleaned) {
  // The limit is shown in units of 1048576 bytes with a minimum of 1, so 1000 bytes reads as 1 MB,
  // and 524288000 / 1048576 gives 500.
  EXPECT_EQ(FileManager(dir, 1000).size_refusal(), "Fichier trop volumineux (max 1 MB)");
  EXPECT_EQ(FileManager(dir, 524288000).max_mb(), 500);
  EXPECT_EQ(FileManager(dir, 524288000).size_refusal(), "Fichier trop volumineux (max 500 MB)");
  FileManager fm(dir, 1 << 20);
  fs::create_directories(dir);
  std::ofstream(dir / ".upload-0000.part") << "crash leftover";
  std::ofstream(dir / "keep.jpg") << "k";
  fm.remove_stale_temporary_files();
  EXPECT_EQ(files_in_folder(), 1u);
  EXPECT_TRUE(fs::exists(dir / "keep.jpg"));
}

TEST_F(Files, DeleteFileOnlyRemovesAPostsOwnFile) {
  FileManager fm(dir, 1000);
  fs::create_directories(dir);
  std::ofstream(dir / "x.jpg") << "x";
  std::ofstream(dir.parent_path() / (dir.filename().string() + "_outside.jpg")) << "o";
  // None of these may throw or remove anything: the word "none", an empty name, a file that is
  // absent, a path leading out, and the folder itself.
  for (const char* name : {"none", "", "gone.jpg", "../outside.jpg", "."}) fm.delete_file(name);
  EXPECT_TRUE(fs::exists(dir / "x.jpg"));
  fm.delete_file("x.jpg");
  EXPECT_FALSE(fs::exists(dir / "x.jpg"));
  // This file lies beside the test folder, so TearDown would not remove it.
  fs::remove(dir.parent_path() / (dir.filename().string() + "_outside.jpg"));
}

// What an upload stopped between its file and its post leaves is removed at
// start-up; only files under a name the manager gives are ever candidates.
TEST_F(Files, MediaFilesNoPostNamesAreRemovedAndNothingElse) {
  FileManager fm(dir, 1000);
  fs::create_directories(dir);
  const std::string named = "0f8fad5b-d9cb-469f-a165-70867728950e.jpg";
  const std::string orphan_photo = "7c9e6679-7425-40de-944b-e07fc1f90ae7.png";
  const std::string orphan_video = "16fd2706-8baf-433b-82eb-8c7fada847da.mp4";
  const char* kept_as_foreign[] = {
      "7C9E6679-7425-40DE-944B-E07FC1F90AE8.png",  // upper case (another name: Windows ignores the case)
      "7c9e6679-7425-40de-944b-e07fc1f90ae9.PNG",
      "7c9e6679-7425-40de-944b-e07fc1f90ae7.pdf",
      "7c9e6679-7425-40de-944b-e07fc1f90ae7.png.bak",
      "7c9e6679-7425-10de-944b-e07fc1f90ae7.png",  // not version 4
      "7c9e6679-7425-40de-c44b-e07fc1f90ae7.png",  // not its variant
      "client_logo.png",
      "notes.txt",
      "f.jpg",
  };
  for (const std::string& name : {named, orphan_photo, orphan_video}) std::ofstream(dir / name) << "x";
  for (const char* name : kept_as_foreign) std::ofstream(dir / name) << "x";
  // The name has the form of a stored file, so only its being a folder keeps it.
  fs::create_directory(dir / "9b2b6e9e-2f4c-4a43-9b0e-6d3c7a1b2c3d.gif");  // a folder
  const fs::path link = dir / "3f2504e0-4f89-41d3-9a0c-0305e82c3301.jpg";
  // Some systems refuse to create links, so the result is kept and the checks below adapt to it.
  const bool linked = ombrix::test_support::make_link(dir / named, link);

  // the database cannot be read: nothing is touched
  auto unreadable = []() -> std::vector<std::string> { throw std::runtime_error("database is locked"); };
  EXPECT_THROW(fm.remove_unnamed_media(unreadable), std::runtime_error);
  // 3 media files, 9 foreign names and the folder make 13 entries, or 14 with the link.
  EXPECT_EQ(files_in_folder(), 3u + std::size(kept_as_foreign) + (linked ? 2u : 1u));

  // "none" and "gone.jpg" match no file on disk and must not disturb the clean-up.
  auto post_files = [&] { return std::vector<std::string>{"none", named, "gone.jpg"}; };
  std::vector<std::string> removed = fm.remove_unnamed_media(post_files);
  // Folder order is unspecified, so the names are sorted before the comparison; "16fd" comes
  // before "7c9e".
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{orphan_video, orphan_photo}));
  EXPECT_TRUE(fs::exists(dir / named));
  for (const char* name : kept_as_foreign) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir / "9b2b6e9e-2f4c-4a43-9b0e-6d3c7a1b2c3d.gif"));
  if (linked) {
    EXPECT_FALSE(ombrix::platform::is_regular_file_itself(link)) << "the link is left as it was";
    // fs::exists follows the link, so this also shows that its target survived.
    EXPECT_TRUE(fs::exists(link));
  }
}

TEST_F(Files, VideoLengthFromTheContainerHeader) {
  fs::create_directories(dir);
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg missing";
  auto clip = dir / "clip.mp4";
  std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i color=c=red:s=64x64:d=2.5 -c:v mpeg4 " + clip.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_NEAR(FileManager::get_video_duration(clip), 2.5, 0.05);
  auto webm = dir / "clip.webm";
  cmd = "ffmpeg -loglevel error -y -f lavfi -i color=c=blue:s=64x64:d=1.5 -c:v libvpx " + webm.string();
  // An ffmpeg build may lack libvpx, so the WebM length is checked only when encoding succeeds.
  if (std::system(cmd.c_str()) == 0) {
    EXPECT_NEAR(FileManager::get_video_duration(webm), 1.5, 0.05);
  }
  std::ofstream(dir / "fake.mp4") << "not a video at all";
  // Unreadable content and a missing file both give 0.0 instead of an exception.
  EXPECT_EQ(FileManager::get_video_duration(dir / "fake.mp4"), 0.0);
  EXPECT_EQ(FileManager::get_video_duration(dir / "missing.mp4"), 0.0);
  // a container outside the accepted ones is not probed
  auto avi = dir / "clip.avi";
  cmd = "ffmpeg -loglevel error -y -f lavfi -i color=c=red:s=64x64:d=2 -c:v mpeg4 -f avi " + avi.string();
  // The clip must really exist here, because a missing file also gives 0.0 and the next check
  // would prove nothing.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(FileManager::get_video_duration(avi), 0.0);
}
