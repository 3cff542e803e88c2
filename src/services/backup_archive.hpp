// The event archive: one ZIP file with the posts and their media, every
// setting, the banned devices, the blind-test teams and players and the
// files lying directly in the system folder. This side writes it: the
// documents in their JSON text form, the list of members in order, and the
// stream that produces the archive's bytes piece by piece (files read on the
// worker pool ahead of the sender) without ever holding it whole.
//
// Every member's size in the archive is settled before the first byte goes,
// so that the download announces its length and the console shows real
// progress: the documents and small files of other kinds are deflated while
// the plan is made; media, compressed already, and any larger file are
// stored as they are.
#pragma once

#include "core/async.hpp"
#include "db/database.hpp"
#include "db/models.hpp"
#include "services/zip_stream.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::services::backup {

namespace fs = std::filesystem;

inline constexpr int kSchemaVersion = 2;

// The rows an archive carries, read in table order.
struct Tables {
  std::vector<db::Post> posts;
  std::vector<db::Setting> settings;
  std::vector<db::BannedMac> banned_macs;
  std::vector<db::Team> teams;
  std::vector<db::Player> players;
};

// Every row of the four other tables beside the posts given.
Tables read_tables(db::DbSession& session, std::vector<db::Post> posts);

// The JSON text form of the documents: two-space indent, ASCII with "\u"
// escapes (surrogate pairs beyond U+FFFF), shortest doubles with a
// fractional part.
std::string document_text(const nlohmann::ordered_json& value);

// backup_meta.json's created_at: local time "YYYY-MM-DDTHH:MM:SS", then
// ".ffffff" when the microseconds are not zero.
std::string created_at_text(std::chrono::system_clock::time_point when);

// _get_project_filename_slug: the brand title (or "ombrix" when none is
// set) with every character that is not a letter or a digit replaced by "_".
std::string project_filename_slug(const std::optional<std::string>& client_title);
std::string _get_project_filename_slug(db::DbSession& session);

// prefix + slug + "_" + local "%Y%m%d_%H%M%S" + ".zip".
std::string download_name(const std::string& prefix, const std::string& slug,
                          std::chrono::system_clock::time_point when);

// A member of the archive: bytes in memory (the documents) or a file.
// settle() fixes its form in the archive: `deflated` (its whole data, made
// from the bytes or the file's content) or `stored_size` (the file's bytes,
// sent as they are).
struct Member {
  std::string name;
  std::shared_ptr<const std::string> bytes;
  fs::path file;
  std::shared_ptr<const zip::DeflatedBlock> deflated;
  std::optional<std::uint64_t> stored_size;
  std::optional<std::int64_t> when;  // its own time (seconds), else the archive's

  static Member document(std::string name, std::string text);
  static Member of_file(std::string name, fs::path file);
  bool settled() const { return deflated || stored_size; }
};

// Files of these kinds are compressed already (pictures, videos): stored.
bool is_compressed_kind(const fs::path& file);

// Files of other kinds up to this size are deflated while the plan is made,
// as long as the plan holds no more than kDeflatedBudget of such data.
inline constexpr std::uint64_t kDeflateWhilePlanning = 1 << 20;
inline constexpr std::uint64_t kDeflatedBudget = 32u << 20;

// Settles a member (reads its file: on the worker pool); `budget` is what is
// left of kDeflatedBudget, lessened by what it keeps. False for a file that
// is gone or is no longer a regular file: the member is left out.
bool settle(Member& member, std::uint64_t& budget);

// Where the media and system members are read from.
struct Folders {
  fs::path upload;  // media files named by the posts
  fs::path system;  // its regular files, directly inside
};

// Whether a stored post file name names a file directly inside a folder (no
// separator, and no ':', which names a drive or a stream on Windows).
bool is_plain_file_name(const std::string& name);

// Names beginning with "." are the server's own work in the two folders
// (updates, thumbnails, a restore's or a reset's staging): an archive never
// carries them, and a restore refuses them.
bool is_hidden_name(const std::string& name);

// _create_backup_zip's member list, in archive order, every member settled:
// the six documents, one media member per distinct existing file of the
// posts, one system member per regular file of the system folder. Creates
// the two folders when missing. Reads the disk: run it on the worker pool.
std::vector<Member> _create_backup_zip(const Tables& tables, const std::string& project_name,
                                       const Folders& folders, std::chrono::system_clock::time_point when);

// The archive's bytes, made as they are asked for, exactly length() of
// them. next() gives the next piece, empty at the end; it reads up to a few
// blocks ahead on the worker pool (whatever the member sizes, memory stays
// within that window). A stored file is opened when its member begins and
// gives exactly its planned bytes: one that has grown is cut at its planned
// size, and one that has gone or shrunk since the plan is filled with zero
// bytes up to it (its CRC is that of what was sent, so the archive stays
// valid and only that member's content is damaged; the log says which).
// Members not yet settled are settled here. Only one caller at a time.
class ArchiveStream {
 public:
  static constexpr std::size_t kBlockBytes = 1 << 20;

  ArchiveStream(std::vector<Member> members, std::chrono::system_clock::time_point when,
                bool force_zip64 = false);
  ~ArchiveStream();
  ArchiveStream(const ArchiveStream&) = delete;
  ArchiveStream& operator=(const ArchiveStream&) = delete;

  Task<std::string> next();
  std::uint64_t length() const { return length_; }

  // Runs (on the worker pool) once the stream is gone, sent or not.
  void on_finished(std::function<void()> fn) { on_finished_ = std::move(fn); }

 private:
  struct Source;
  struct Block;
  void schedule();

  std::vector<Member> members_;
  std::unique_ptr<zip::StreamWriter> writer_;
  std::uint16_t dos_time_ = 0, dos_date_ = 0;
  WorkAhead work_;
  std::vector<std::shared_ptr<Block>> queue_;  // started, oldest first
  std::size_t queue_head_ = 0;
  std::size_t window_;
  std::size_t cursor_member_ = 0;
  std::uint64_t cursor_offset_ = 0;
  std::shared_ptr<Source> cursor_source_;
  std::uint64_t length_ = 0;
  bool finished_ = false;
  std::function<void()> on_finished_;
};

}  // namespace ombrix::services::backup
