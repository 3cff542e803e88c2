// Loading an event archive back, so that a restore that fails at any moment,
// the process killed included, leaves either the old event or the new one,
// whole:
//
// 1. stage: the archive (a file on disk) is read with libzip, every document
//    decoded and turned into rows, every member written into the work folder
//    ".restore" of its folder and synced; the journal (the staged names and a
//    random token) is written and synced last. Nothing of the event changed.
// 2. commit: one transaction replaces the rows and records the token in the
//    table restore_journal. This is the moment the new event exists.
// 3. swap: each staged file is renamed over its place, then the folder's
//    other files are removed; the journal and the work folders go last.
//
// At start-up (before any sweep of the folders) an interrupted restore is
// settled: with its token in the database it is completed from step 3,
// otherwise its work folders are dropped. Sub-folders of the two folders are
// never touched, and hidden names (work files) are never removed.
#pragma once

#include "db/database.hpp"
#include "db/models.hpp"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrix::services::backup {

namespace fs = std::filesystem;

// A refusal told to the organiser with its status, 400 for every fault of
// the archive itself: not a ZIP archive, no playlist document, content that
// cannot become the event's rows, a hidden file name, more than the bounds
// of zip_bounds.hpp let it expand to.
struct RestoreRefused : std::runtime_error {
  int status;
  RestoreRefused(int code, const std::string& message) : std::runtime_error(message), status(code) {}
};

struct RestoreFolders {
  fs::path upload;
  fs::path system;
};

// Bounds of what an archive may make the server read or write.
struct RestoreLimits {
  std::uint64_t max_document_bytes = 64ull << 20;  // each JSON document, decoded in memory
  std::uint64_t max_members = 200000;
  std::uint64_t disk_reserve_bytes = 64ull << 20;  // left free after staging
};

struct StagedRestore {
  bool full = false;
  std::vector<db::Post> posts;
  std::vector<db::Setting> settings;
  std::vector<db::BannedMac> banned_macs;
  std::vector<db::Team> teams;
  std::vector<db::Player> players;
  std::vector<std::string> media_names;   // staged, distinct
  std::vector<std::string> system_names;  // staged, distinct (full restore)
  std::string token;
};

// The last component of a member name (after its last "/" or "\"), or
// empty when it may not be written: empty, ".", "..", or holding ":".
std::string restored_file_name(const std::string& member_name);

// A fresh work folder for a restore (the leftovers of a failed one are
// dropped) and the path where the uploaded archive is to be received.
fs::path prepare_restore(const RestoreFolders& folders);

// Step 1. Throws RestoreRefused for the archive's refusals and other
// exceptions for every other failure. Blocking: run it on the worker pool.
StagedRestore stage_restore(const fs::path& archive, const RestoreFolders& folders,
                            const RestoreLimits& limits = {});

// Step 2 in the caller's transaction (the caller commits). A row a table
// refuses is a RestoreRefused.
void apply_rows(db::DbSession& session, const StagedRestore& staged);

// Step 3, after the commit. Blocking. The caller then runs forget_journal.
void swap_in(const RestoreFolders& folders);
// The token of a completed restore is dropped (its own transaction).
void forget_journal(db::Engine& engine);

// Drops the work folders of a restore that did not commit.
void discard_staging(const RestoreFolders& folders);

// Settles a restore interrupted by a crash or a failed swap (see above).
// True when one was completed.
bool recover_interrupted_restore(db::Engine& engine, const RestoreFolders& folders);

}  // namespace ombrix::services::backup
