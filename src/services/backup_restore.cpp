/*
 * Reads an event archive into rows and staged files, then moves the database and the two folders
 * over to it so that a stop at any point can be settled later. prepare_restore empties the work
 * folders, stage_restore fills them and writes the journal, apply_rows replaces the rows in the
 * caller's transaction, and swap_in places the files once that transaction is committed. Two marks
 * tie the steps together: the journal on disk says that staging is complete, and its token in
 * restore_journal says that the rows are committed. recover_interrupted_restore compares the two
 * and either finishes the swap or drops the staged files.
 */
#include "services/backup_restore.hpp"

#include "core/logging.hpp"
#include "core/random.hpp"

#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/platform.hpp"
#include "services/backup_archive.hpp"
#include "services/zip_bounds.hpp"

#include <SQLiteCpp/Exception.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

namespace ombrix::services::backup {

namespace {

// The leading "." matters: place_folder skips hidden names when it removes old files, so the work
// folder survives the sweep of the folder it lies in.
constexpr const char* kWorkFolder = ".restore";
constexpr const char* kStagedMedia = "media";
constexpr const char* kStagedSystem = "system";
constexpr const char* kJournal = "journal.json";

// Any one of these names in an archive makes the restore a full one; without them, and without a
// "system/" member, only posts and media are replaced.
const char* const kFullMarkers[] = {"settings_manifest.json", "backup_meta.json", "banned_macs.json",
                                     "blindtest_teams.json", "blindtest_players.json"};

[[noreturn]] void corrupt() { throw RestoreRefused(400, "Fichier ZIP corrompu"); }

// The archive's content cannot become the event: the organiser's input,
// refused with what is wrong in it.
[[noreturn]] void refuse(const std::string& what) {
  throw RestoreRefused(400, "Erreur lors de la restauration: " + what);
}

// Failures of the disk leave as std::system_error, not as RestoreRefused, so that a caller can
// tell them from faults of the archive.
[[noreturn]] void system_failure(const std::error_code& ec, const std::string& what) {
  throw std::system_error(ec, what);
}

fs::path work_folder(const fs::path& folder) { return folder / kWorkFolder; }

// A file or folder flushed to disk (a failure names the path, which the
// answer shows from the data root).
void sync_path(const fs::path& p) { platform::sync_path(p); }

// Writes a small file in full under a temporary name, flushes it, then puts
// it in place and flushes its folder.
void write_synced(const fs::path& target, const std::string& text) {
  // The order carries the guarantee: content flushed, then renamed, then the folder flushed. A
  // crash leaves the old target, none, or the complete new one, and at worst a stray ".tmp" beside
  // it.
  fs::path tmp = target;
  tmp += ".tmp";
  const std::string name = platform::path_to_utf8(tmp.filename());
  std::error_code ec;
  platform::File out = platform::create_for_writing(tmp, ec);
  if (ec) system_failure(ec, "écriture de " + name);
  platform::write_all(out, text, ec);
  if (ec) system_failure(ec, "écriture de " + name);
  platform::sync(out, ec);
  if (ec || (ec = out.close())) system_failure(ec, "synchronisation de " + name);
  platform::rename_path(tmp, target);
  sync_path(target.parent_path());
}

// An open archive, closed on every path.
struct Archive {
  zip_t* za = nullptr;
  ~Archive() {
    // zip_discard closes without writing anything back, which is all a read-only archive needs.
    if (za) zip_discard(za);
  }
};

// Reads a member piece by piece, counted by `meter`; a bad checksum or
// broken data is a corrupt archive, and so is more data than the directory
// announced.
template <class Sink>
void read_member(zip_t* za, zip_uint64_t index, zip_uint64_t announced, zip_bounds::Meter& meter, Sink&& sink) {
  zip_uint64_t total = 0;
  try {
    meter.read(za, index, [&](std::string_view piece) {
      total += piece.size();
      // Checked before the piece is passed on, so the sink never receives more than the announced
      // size. The disk space check and the document limit both count on that figure.
      if (total > announced) corrupt();
      sink(piece);
    });
  } catch (const zip_bounds::MemberUnreadable&) {
    corrupt();
  } catch (const zip_bounds::ExpansionRefused& e) {
    throw RestoreRefused(400, e.what());
  }
  // Catches the other direction: a member that ends before its announced size.
  if (total != announced) corrupt();
}

// Gives the document as a JSON array. A missing or empty member counts as an empty array, so its
// table ends up empty; any other JSON type is refused.
nlohmann::json decode_document(zip_t* za, std::optional<zip_uint64_t> index, zip_uint64_t size, const char* name,
                               const RestoreLimits& limits, zip_bounds::Meter& meter) {
  if (!index) return nlohmann::json::array();
  // Tested on the announced size, before the reserve below allocates it; read_member then holds
  // the data to that size. With the default limit of 64 << 20 bytes the message says 64 MB.
  if (size > limits.max_document_bytes)
    refuse(std::string(name) + ": document trop volumineux (max " + std::to_string(limits.max_document_bytes >> 20) +
           " MB)");
  std::string text;
  text.reserve(static_cast<std::size_t>(size));
  read_member(za, *index, size, meter, [&](std::string_view piece) { text.append(piece); });
  if (text.empty()) return nlohmann::json::array();
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    refuse(std::string(name) + ": " + e.what());
  }
  if (!doc.is_array()) refuse(std::string(name) + ": tableau JSON attendu");
  return doc;
}

// Turns each record into a row through `convert`; whatever it throws becomes a refusal naming the
// document and the record's position, counted from 0.
template <class Row, class Convert>
std::vector<Row> rows_of(const nlohmann::json& doc, const char* name, Convert convert) {
  std::vector<Row> rows;
  rows.reserve(doc.size());
  std::size_t i = 0;
  for (const auto& record : doc) {
    try {
      rows.push_back(convert(record));
    } catch (const std::exception& e) {
      refuse(std::string(name) + ", enregistrement " + std::to_string(i) + ": " + e.what());
    }
    ++i;
  }
  return rows;
}

// Both fields must be JSON strings: {"key": "volume", "value": 5} is refused, {"key": "volume",
// "value": "5"} is accepted. The exceptions reach the organiser through rows_of.
db::Setting setting_from_json(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("key") || !j.at("key").is_string())
    throw std::invalid_argument("réglage: objet avec key attendu");
  if (!j.contains("value") || !j.at("value").is_string()) throw std::invalid_argument("réglage: value texte attendu");
  return {j.at("key").get<std::string>(), j.at("value").get<std::string>()};
}

// When the free space cannot be read, the largest value is returned, so the check in stage_restore
// does not block a restore for want of a figure.
std::uint64_t free_bytes(const fs::path& folder) {
  std::error_code ec;
  const fs::space_info space = fs::space(folder, ec);
  return ec ? UINT64_MAX : static_cast<std::uint64_t>(space.available);
}

// Writes one member to its staged file (later members of the same name
// replace earlier ones) and syncs it.
void stage_member(zip_t* za, zip_uint64_t index, zip_uint64_t size, const fs::path& target,
                  zip_bounds::Meter& meter) {
  const std::string name = platform::path_to_utf8(target.filename());
  std::error_code ec;
  // A failed write or flush throws with the staged file left incomplete. That is harmless because
  // the journal is not written yet, so recovery drops the whole work folder.
  platform::File out = platform::create_for_writing(target, ec);
  if (ec) system_failure(ec, "écriture de " + name);
  read_member(za, index, size, meter, [&](std::string_view piece) {
    platform::write_all(out, piece, ec);
    if (ec) system_failure(ec, "écriture de " + name);
  });
  platform::sync(out, ec);
  if (ec || (ec = out.close())) system_failure(ec, "synchronisation de " + name);
}

// What swap_in needs to finish without the StagedRestore in memory, after a restart for example:
// the names to place, whether the system folder is concerned, and the token to look up in the
// database.
struct Journal {
  std::string token;
  bool full = false;
  std::vector<std::string> media_names;
  std::vector<std::string> system_names;
};

std::optional<Journal> read_journal(const RestoreFolders& folders) {
  std::ifstream in(work_folder(folders.upload) / kJournal, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  try {
    auto j = nlohmann::json::parse(text.str());
    Journal out;
    out.token = j.at("token").get<std::string>();
    out.full = j.at("full").get<bool>();
    out.media_names = j.at("media").get<std::vector<std::string>>();
    out.system_names = j.at("system").get<std::vector<std::string>>();
    return out;
  } catch (const std::exception&) {
    return std::nullopt;  // written whole or not at all: never half
  }
}

// Called by each writer of the table, as a database that has never seen a restore does not have
// it.
void ensure_journal_table(db::DbSession& session) {
  session.exec("CREATE TABLE IF NOT EXISTS restore_journal (token TEXT NOT NULL PRIMARY KEY)");
}

bool token_committed(db::Engine& engine, const std::string& token) {
  auto session = engine.session();
  // The table may not exist yet, and preparing a SELECT on a missing table throws in SQLite, so
  // its presence is asked first.
  auto exists = session.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'restore_journal'");
  if (!exists.executeStep()) return false;
  auto st = session.prepare("SELECT 1 FROM restore_journal WHERE token = ?");
  st.bind(1, token);
  return st.executeStep();
}

// Errors are dropped: leftovers get another try at the next prepare_restore or recovery.
void remove_tree(const fs::path& p) {
  std::error_code ec;
  platform::remove_tree(p, ec);
}

// The staged files take their places, then the folder's other files go.
void place_folder(const fs::path& folder, const fs::path& staged, const std::vector<std::string>& names) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::set<std::string> keep(names.begin(), names.end());
  for (const auto& name : names) {
    const fs::path from = staged / platform::path_from_utf8(name);
    if (!platform::is_regular_file_itself(from)) continue;  // already placed
    const fs::path to = folder / platform::path_from_utf8(name);
    // A file cannot be renamed over a directory, and sub-folders are to be left alone, so the
    // staged file is dropped and the rest of the restore goes on.
    if (fs::symlink_status(to, ec).type() == fs::file_type::directory) {
      log_warning("Erreur restore: " + name + " est un dossier, fichier ignoré");
      platform::remove_path(from, ec);
      continue;
    }
    platform::rename_path(from, to);  // over a file of that name, even one being sent
  }
  // The new names are flushed before any old file is removed, so a crash during the removal cannot
  // find the old files gone and the new ones not yet recorded.
  sync_path(folder);
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::path_to_utf8(it->path().filename());
    // Skips work files and everything just placed; the test below then spares sub-folders, so only
    // regular files of the old event go.
    if (is_hidden_name(name) || keep.count(name)) continue;
    if (!platform::is_regular_file_itself(it->path())) continue;
    std::error_code rm;
    platform::remove_path(it->path(), rm);  // a file that cannot be removed is left
  }
  sync_path(folder);
}

}  // namespace

// Cuts at either separator, whichever comes last, so folders inside the archive are flattened:
// "media/a/b.jpg" and "media\b.jpg" both give "b.jpg", while "media/.." gives "". A name holding a
// NUL byte is also turned down.
std::string restored_file_name(const std::string& member_name) {
  std::size_t cut = member_name.find_last_of("/\\");
  std::string name = cut == std::string::npos ? member_name : member_name.substr(cut + 1);
  if (name.empty() || name == "." || name == ".." || name.find(':') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return "";
  return name;
}

fs::path prepare_restore(const RestoreFolders& folders) {
  // Everything staged goes, a journal included. A restore that committed but did not finish its
  // swap must therefore be settled with recover_interrupted_restore before this is called.
  discard_staging(folders);
  fs::create_directories(work_folder(folders.upload));
  return work_folder(folders.upload) / ("upload-" + uuid4() + ".zip");
}

void discard_staging(const RestoreFolders& folders) {
  remove_tree(work_folder(folders.upload));
  remove_tree(work_folder(folders.system));
}

// Checks go from cheap to costly: directory, declared sizes, documents, file names, disk space,
// and only then the files. On an exception the work folders stay as they are; the caller drops
// them with discard_staging.
StagedRestore stage_restore(const fs::path& archive_path, const RestoreFolders& folders,
                            const RestoreLimits& limits) {
  Archive archive;
  int error = 0;
  // ZIP_CHECKCONS makes libzip run stricter consistency checks while opening, so a damaged
  // directory is refused here and not halfway through staging.
  archive.za = zip_open(platform::path_to_utf8(archive_path).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);  // UTF-8
  if (!archive.za) corrupt();
  zip_t* za = archive.za;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) corrupt();
  // Bounds the reserve and the maps below, which grow with the member count.
  if (static_cast<std::uint64_t>(count) > limits.max_members)
    refuse("trop de fichiers dans l'archive (max " + std::to_string(limits.max_members) + ")");

  struct Entry {
    std::string name;
    zip_uint64_t size;
  };
  // Position i here is member i of the archive; the placements rely on it to use one index for
  // both.
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  std::map<std::string, zip_uint64_t> index_of;  // first member of each name
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) corrupt();
    // A member without a recorded size counts as 0, so if it is read and holds data, read_member
    // refuses the archive.
    entries.push_back({st.name, (st.valid & ZIP_STAT_SIZE) ? st.size : 0});
    // emplace keeps the first index for a repeated name, so a document comes from its first copy,
    // whereas for media and system files the last copy wins.
    index_of.emplace(st.name, static_cast<zip_uint64_t>(i));
  }

  if (!index_of.count("playlist_manifest.json"))
    throw RestoreRefused(400, "Fichier playlist_manifest.json manquant dans le backup");

  // What the archive expands to, before anything is read from it.
  std::error_code size_ec;
  const std::uint64_t archive_bytes = fs::file_size(archive_path, size_ec);
  // One meter serves every read of this archive, documents and files alike, so its bound applies
  // to their sum and not to each member.
  zip_bounds::Meter meter(zip_bounds::restore_total_bound(size_ec ? 0 : archive_bytes));
  try {
    meter.check_declared(za);
  } catch (const zip_bounds::MemberUnreadable&) {
    corrupt();
  } catch (const zip_bounds::ExpansionRefused& e) {
    throw RestoreRefused(400, e.what());
  }

  StagedRestore staged;
  // A full restore replaces every table, even those whose document is absent. An archive with
  // playlist_manifest.json, media and a single "system/logo.png" is full, and so leaves settings,
  // bans, teams and players empty.
  for (const char* marker : kFullMarkers)
    if (index_of.count(marker)) staged.full = true;
  for (const auto& e : entries)
    if (e.name.rfind("system/", 0) == 0) staged.full = true;

  auto document = [&](const char* name) {
    auto it = index_of.find(name);
    std::optional<zip_uint64_t> index;
    zip_uint64_t size = 0;
    if (it != index_of.end()) {
      index = it->second;
      size = entries[it->second].size;
    }
    return decode_document(za, index, size, name, limits, meter);
  };
  staged.posts = rows_of<db::Post>(document("playlist_manifest.json"), "playlist_manifest.json", db::post_from_json);
  if (staged.full) {
    staged.settings = rows_of<db::Setting>(document("settings_manifest.json"), "settings_manifest.json", setting_from_json);
    // Found here, a repeated key is refused before any file is staged or any row of the database
    // is touched.
    std::set<std::string> keys;
    for (const auto& s : staged.settings)
      if (!keys.insert(s.key).second) refuse("settings_manifest.json: clé en double: " + s.key);
    staged.banned_macs = rows_of<db::BannedMac>(document("banned_macs.json"), "banned_macs.json", db::banned_mac_from_json);
    staged.teams = rows_of<db::Team>(document("blindtest_teams.json"), "blindtest_teams.json", db::team_from_json);
    staged.players = rows_of<db::Player>(document("blindtest_players.json"), "blindtest_players.json", db::player_from_json);
  }

  // Which members land where; the later of two names wins.
  struct Placement {
    zip_uint64_t index;
    fs::path target;
  };
  std::vector<Placement> placements;
  std::uint64_t media_bytes = 0, system_bytes = 0;
  std::set<std::string> media_seen, system_seen;
  const fs::path media_dir = work_folder(folders.upload) / kStagedMedia;
  const fs::path system_dir = work_folder(folders.system) / kStagedSystem;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& member = entries[i].name;
    if (!member.empty() && member.back() == '/') continue;  // a directory entry
    const bool media = member.rfind("media/", 0) == 0;
    const bool system = staged.full && member.rfind("system/", 0) == 0;
    if (!media && !system) continue;
    // Only the last component counts, so "media/a/x.jpg" and "media/b/x.jpg" share the target
    // "x.jpg".
    std::string name = restored_file_name(member);
    if (name.empty()) continue;
    // A restore writes only what an export writes.
    if (is_hidden_name(name)) throw RestoreRefused(400, "Nom de fichier refusé dans le backup: " + member);
    if (media) {
      media_bytes += entries[i].size;
      // The name is listed once but every copy gets a placement. Staging follows archive order, so
      // the last copy overwrites the others; each one adds to the byte count, which may then
      // exceed what stays on disk.
      if (media_seen.insert(name).second) staged.media_names.push_back(name);
      placements.push_back({i, media_dir / platform::path_from_utf8(name)});
    } else {
      system_bytes += entries[i].size;
      if (system_seen.insert(name).second) staged.system_names.push_back(name);
      placements.push_back({i, system_dir / platform::path_from_utf8(name)});
    }
  }

  fs::create_directories(media_dir);
  // Needed even when only media are restored, since the free space of this folder is read just
  // below.
  fs::create_directories(folders.system);
  if (staged.full) fs::create_directories(system_dir);
  const bool same_disk = free_bytes(folders.upload) == free_bytes(folders.system);
  // With 300 MiB of media, 50 MiB of system files and the default reserve of 64 MiB, the upload
  // side needs 414 MiB when both folders report the same free space and 364 MiB otherwise; the
  // system side needs 114 MiB.
  const std::uint64_t need_upload = media_bytes + (same_disk ? system_bytes : 0) + limits.disk_reserve_bytes;
  const std::uint64_t need_system = system_bytes + limits.disk_reserve_bytes;
  if (free_bytes(folders.upload) < need_upload || free_bytes(folders.system) < need_system) {
    // The organiser's to mend (507, as any full disk): how much the files need, and how much is left.
    constexpr std::uint64_t kMiB = 1 << 20;
    const std::uint64_t need = std::max(need_upload, need_system), left = free_bytes(folders.upload);
    // The need is rounded up and the remainder down: 100.5 MiB needed reads 101, 100.5 MiB left
    // reads 100.
    throw RestoreRefused(507, "Espace disque insuffisant sur le serveur : les fichiers du backup demandent au moins " +
                                  std::to_string((need + kMiB - 1) / kMiB) + " Mo de libre (il en reste " +
                                  std::to_string(left / kMiB) + " Mo). Libérez de la place sur le disque des "
                                  "données, puis réessayez.");
  }

  for (const auto& p : placements) stage_member(za, p.index, entries[p.index].size, p.target, meter);
  // The directory entries are flushed before the journal is written, so a journal found after a
  // crash implies that the files it lists are on disk.
  sync_path(media_dir);
  if (staged.full) sync_path(system_dir);

  // A fresh token for each staging, so that one left in the database by an earlier restore cannot
  // vouch for this journal.
  staged.token = uuid4();
  nlohmann::json journal;
  journal["token"] = staged.token;
  journal["full"] = staged.full;
  journal["media"] = staged.media_names;
  journal["system"] = staged.system_names;
  write_synced(work_folder(folders.upload) / kJournal, journal.dump());
  return staged;
}

namespace {

// Inserts the rows of one document; a row the table refuses (a duplicate id,
// name or session) is the archive's content, refused with its record.
template <class Row, class Insert>
void insert_rows(const std::vector<Row>& rows, const char* document, Insert insert) {
  // Errors other than a broken constraint, a full disk or a locked database for instance, pass
  // through unchanged since the archive is not at fault.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    try {
      insert(rows[i]);
    } catch (const SQLite::Exception& e) {
      // The low byte of an SQLite extended code is its primary code: 2067 (a UNIQUE violation) &
      // 0xff is 19, SQLITE_CONSTRAINT.
      if ((e.getErrorCode() & 0xff) != SQLITE_CONSTRAINT) throw;
      refuse(std::string(document) + ", enregistrement " + std::to_string(i) + ": " + e.what());
    }
  }
}

}  // namespace

// Does not commit. The token is written in the same transaction as the rows, so either both are
// there afterwards or neither is; on an exception the caller must let the transaction roll back.
void apply_rows(db::DbSession& session, const StagedRestore& staged) {
  ensure_journal_table(session);
  // Tokens of earlier restores go, leaving just the one inserted below.
  session.exec("DELETE FROM restore_journal");
  {
    auto st = session.prepare("INSERT INTO restore_journal (token) VALUES (?)");
    st.bind(1, staged.token);
    st.exec();
  }
  db::posts::remove_all(session);
  // Without `full` these four tables keep their rows, and the function returns after the posts.
  if (staged.full) {
    db::players::remove_all(session);
    db::teams::remove_all(session);
    db::banned_macs::remove_all(session);
    session.exec("DELETE FROM settings");
  }
  insert_rows(staged.posts, "playlist_manifest.json", [&](db::Post post) { db::posts::insert(session, post); });
  if (!staged.full) return;
  insert_rows(staged.settings, "settings_manifest.json", [&](const db::Setting& s) {
    auto st = session.prepare("INSERT INTO settings (key, value) VALUES (?, ?)");
    st.bind(1, s.key);
    st.bind(2, s.value);
    st.exec();
  });
  insert_rows(staged.banned_macs, "banned_macs.json",
              [&](const db::BannedMac& ban) { db::banned_macs::insert(session, ban); });
  insert_rows(staged.teams, "blindtest_teams.json", [&](db::Team team) { db::teams::insert(session, team); });
  insert_rows(staged.players, "blindtest_players.json",
              [&](db::Player player) { db::players::insert(session, player); });
}

// Works from the journal on disk and not from a StagedRestore, so the same code serves right after
// the commit and at start-up. If it throws before the journal is removed, it can be run again.
// Calling it before the commit would put the new files beside the old rows.
void swap_in(const RestoreFolders& folders) {
  auto journal = read_journal(folders);
  if (!journal) throw std::runtime_error("journal de restauration illisible");
  place_folder(folders.upload, work_folder(folders.upload) / kStagedMedia, journal->media_names);
  if (journal->full) place_folder(folders.system, work_folder(folders.system) / kStagedSystem, journal->system_names);
  // The journal goes first: from here on nothing is left to complete.
  std::error_code ec;
  // Were the work folders dropped first, a crash could leave a journal listing files that are no
  // longer staged. Without a journal, recovery just clears what remains.
  platform::remove_path(work_folder(folders.upload) / kJournal, ec);
  sync_path(work_folder(folders.upload));
  // Takes the received archive with it when it was stored at the path prepare_restore gave.
  discard_staging(folders);
}

void forget_journal(db::Engine& engine) {
  auto session = engine.session();
  ensure_journal_table(session);
  session.exec("DELETE FROM restore_journal");
  session.commit();
}

bool recover_interrupted_restore(db::Engine& engine, const RestoreFolders& folders) {
  auto journal = read_journal(folders);
  // No journal means that staging never finished or that the swap was already complete; a journal
  // whose token is not in the database means that the rows were never committed. In each case the
  // staged files are of no use and are dropped.
  if (journal && token_committed(engine, journal->token)) {
    swap_in(folders);
    // Comes after the swap, since the token is the proof that the swap is due. A crash between the
    // two leaves a token without a journal, which the next start ignores.
    forget_journal(engine);
    log_info("Restauration interrompue terminée");
    return true;
  }
  discard_staging(folders);
  return false;
}

}  // namespace ombrix::services::backup
