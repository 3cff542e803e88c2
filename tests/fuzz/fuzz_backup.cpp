// Fuzz target of the event archive's reader: the bytes are staged as an
// uploaded archive (read with libzip, documents decoded into rows, members
// written into the work folders and synced). A refusal is a RestoreRefused
// or a runtime_error with its text; whatever the archive, nothing is
// written outside the two folders' work folders, and every staged name is
// a plain file name there.
#include "fuzz_target.hpp"

#include "fuzz_zip.hpp"
#include "services/backup_restore.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace backup = ombrix::services::backup;

struct Folders {
  fs::path root = fs::path(fuzz_scratch_folder()) / "backup";
  backup::RestoreFolders folders{root / "uploads", root / "system"};
  Folders() {
    fs::create_directories(folders.upload);
    fs::create_directories(folders.system);
  }
};

// Names under `folder`, its work folder ".restore" left out.
std::size_t visible_entries(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    (void)e;
    ++n;
  }
  return n;
}

void check_staged(const backup::StagedRestore& staged, const Folders& f) {
  auto plain = [](const std::string& name) { return backup::restored_file_name(name) == name; };
  for (const auto& name : staged.media_names) {
    if (!plain(name)) fuzz_fault("a staged media name that is not a plain file name");
    if (!fs::is_regular_file(f.folders.upload / ".restore" / "media" / name)) fuzz_fault("a staged media file is missing");
  }
  for (const auto& name : staged.system_names)
    if (!plain(name)) fuzz_fault("a staged system name that is not a plain file name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Folders f;
  const fs::path archive = backup::prepare_restore(f.folders);
  std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  try {
    check_staged(backup::stage_restore(archive, f.folders), f);
  } catch (const backup::RestoreRefused& e) {
    if (e.status != 400) fuzz_fault("an archive refused with another status than 400");
  } catch (const std::runtime_error&) {
    // a document or a member that cannot be taken, told with its text
  }
  backup::discard_staging(f.folders);
  // The work folders gone, the two folders are as they were: empty.
  if (visible_entries(f.folders.upload) != 0 || visible_entries(f.folders.system) != 0 ||
      visible_entries(f.root) != 2)
    fuzz_fault("a restore left something outside its work folders");
  return 0;
}

const FuzzCorpus& fuzz_corpus() {
  const std::string post =
      "[{\"id\": 1, \"pseudo\": \"Zoé\", \"message\": \"salut\", \"filename\": \"a.jpg\", \"filetype\": \"image\","
      " \"status\": \"approved\", \"display_order\": 2, \"duration\": 5.5, \"timestamp\": 1.7e9, \"ip\": \"10.0.0.2\","
      " \"mac\": \"aa:bb\"}, {\"pseudo\": \"x\", \"ip\": \"1\"}]";
  static const FuzzCorpus corpus{
      .name = "backup",
      .seeds =
          {
              fuzz_zip({{"playlist_manifest.json", post},
                        {"settings_manifest.json", "[{\"key\": \"moderation_mode\", \"value\": \"auto\"}]"},
                        {"banned_macs.json", "[{\"mac\": \"cc:dd\", \"banned_at\": 12.5}]"},
                        {"blindtest_teams.json", "[{\"id\": 3, \"name\": \"Rouges\"}]"},
                        {"blindtest_players.json", "[]"},
                        {"backup_meta.json", "{\"schema_version\": 2}"},
                        {"media/a.jpg", std::string("\xff\xd8\xff\xe0 jpeg", 9)},
                        {"media/../b.png", "png"},
                        {"system/logo.png", "logo"},
                        {"system/", ""}}),
              fuzz_zip({{"playlist_manifest.json", "[]"}, {"media/c:d", "x"}, {"media/", ""}, {"media/.", "y"}},
                       true),
              fuzz_zip({{"media/a.jpg", "only media"}}),
              fuzz_zip({{"playlist_manifest.json", "{\"not\": \"an array\"}"}}),
          },
      .tokens = {"PK\x03\x04", "PK\x01\x02", "PK\x05\x06", "PK\x06\x06", "PK\x07\x08", "media/", "system/", "../",
                 "playlist_manifest.json", std::string("\xff\xff\xff\xff", 4), std::string("\0\0\0\0", 4)},
      .special = std::string("\x00\x01\x08\x14\x2d\x50\x4b\xff", 8),
      .max_size = 16384,
      .iterations = 5000,
  };
  return corpus;
}
