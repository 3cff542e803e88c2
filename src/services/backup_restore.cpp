#include "services/backup_restore.hpp"

#include "core/logging.hpp"
#include "core/random.hpp"

#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/platform.hpp"

#include <nlohmann/json.hpp>
#include <zip.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

namespace ombrix::services::backup {

namespace {

constexpr const char* kWorkFolder = ".restore";
constexpr const char* kStagedMedia = "media";
constexpr const char* kStagedSystem = "system";
constexpr const char* kJournal = "journal.json";
constexpr std::size_t kChunk = 1 << 20;

const char* const kFullMarkers[] = {"settings_manifest.json", "backup_meta.json", "banned_macs.json",
                                     "blindtest_teams.json", "blindtest_players.json"};

[[noreturn]] void corrupt() { throw RestoreRefused(400, "Fichier ZIP corrompu"); }

[[noreturn]] void system_failure(const std::error_code& ec, const std::string& what) {
  throw std::system_error(ec, what);
}

fs::path work_folder(const fs::path& folder) { return folder / kWorkFolder; }

// A file or folder flushed to disk.
void sync_path(const fs::path& p) {
  try {
    platform::sync_path(p);
  } catch (const fs::filesystem_error& e) {
    system_failure(e.code(), "synchronisation de " + platform::path_to_utf8(p));
  }
}

// Writes a small file in full under a temporary name, flushes it, then puts
// it in place and flushes its folder.
void write_synced(const fs::path& target, const std::string& text) {
  fs::path tmp = target;
  tmp += ".tmp";
  const std::string name = platform::path_to_utf8(tmp);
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

bool is_hidden(const std::string& name) { return !name.empty() && name.front() == '.'; }

// An open archive, closed on every path.
struct Archive {
  zip_t* za = nullptr;
  ~Archive() {
    if (za) zip_discard(za);
  }
};

struct ZipFile {
  zip_file_t* f = nullptr;
  ~ZipFile() {
    if (f) zip_fclose(f);
  }
};

// Reads a member piece by piece; a bad checksum or broken data is a corrupt
// archive, and so is more data than the directory announced.
template <class Sink>
void read_member(zip_t* za, zip_uint64_t index, zip_uint64_t announced, Sink&& sink) {
  ZipFile file;
  file.f = zip_fopen_index(za, index, 0);
  if (!file.f) corrupt();
  std::vector<char> buf(kChunk);
  zip_uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(file.f, buf.data(), buf.size());
    if (n < 0) corrupt();
    if (n == 0) break;
    total += static_cast<zip_uint64_t>(n);
    if (total > announced) corrupt();
    sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  if (total != announced) corrupt();
}

nlohmann::json decode_document(zip_t* za, std::optional<zip_uint64_t> index, zip_uint64_t size, const char* name,
                               const RestoreLimits& limits) {
  if (!index) return nlohmann::json::array();
  if (size > limits.max_document_bytes)
    throw std::runtime_error(std::string(name) + ": document trop volumineux (max " +
                             std::to_string(limits.max_document_bytes >> 20) + " MB)");
  std::string text;
  text.reserve(static_cast<std::size_t>(size));
  read_member(za, *index, size, [&](std::string_view piece) { text.append(piece); });
  if (text.empty()) return nlohmann::json::array();
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string(name) + ": " + e.what());
  }
  if (!doc.is_array()) throw std::runtime_error(std::string(name) + ": tableau JSON attendu");
  return doc;
}

template <class Row, class Convert>
std::vector<Row> rows_of(const nlohmann::json& doc, const char* name, Convert convert) {
  std::vector<Row> rows;
  rows.reserve(doc.size());
  std::size_t i = 0;
  for (const auto& record : doc) {
    try {
      rows.push_back(convert(record));
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(name) + ", enregistrement " + std::to_string(i) + ": " + e.what());
    }
    ++i;
  }
  return rows;
}

db::Setting setting_from_json(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("key") || !j.at("key").is_string())
    throw std::invalid_argument("réglage: objet avec key attendu");
  if (!j.contains("value") || !j.at("value").is_string()) throw std::invalid_argument("réglage: value texte attendu");
  return {j.at("key").get<std::string>(), j.at("value").get<std::string>()};
}

std::uint64_t free_bytes(const fs::path& folder) {
  std::error_code ec;
  const fs::space_info space = fs::space(folder, ec);
  return ec ? UINT64_MAX : static_cast<std::uint64_t>(space.available);
}

// Writes one member to its staged file (later members of the same name
// replace earlier ones) and syncs it.
void stage_member(zip_t* za, zip_uint64_t index, zip_uint64_t size, const fs::path& target) {
  const std::string name = platform::path_to_utf8(target.filename());
  std::error_code ec;
  platform::File out = platform::create_for_writing(target, ec);
  if (ec) system_failure(ec, "écriture de " + name);
  read_member(za, index, size, [&](std::string_view piece) {
    platform::write_all(out, piece, ec);
    if (ec) system_failure(ec, "écriture de " + name);
  });
  platform::sync(out, ec);
  if (ec || (ec = out.close())) system_failure(ec, "synchronisation de " + name);
}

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

void ensure_journal_table(db::DbSession& session) {
  session.exec("CREATE TABLE IF NOT EXISTS restore_journal (token TEXT NOT NULL PRIMARY KEY)");
}

bool token_committed(db::Engine& engine, const std::string& token) {
  auto session = engine.session();
  auto exists = session.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'restore_journal'");
  if (!exists.executeStep()) return false;
  auto st = session.prepare("SELECT 1 FROM restore_journal WHERE token = ?");
  st.bind(1, token);
  return st.executeStep();
}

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
    if (fs::symlink_status(to, ec).type() == fs::file_type::directory) {
      log_warning("Erreur restore: " + name + " est un dossier, fichier ignoré");
      platform::remove_path(from, ec);
      continue;
    }
    platform::rename_path(from, to);  // over a file of that name, even one being sent
  }
  sync_path(folder);
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::path_to_utf8(it->path().filename());
    if (is_hidden(name) || keep.count(name)) continue;
    if (!platform::is_regular_file_itself(it->path())) continue;
    std::error_code rm;
    platform::remove_path(it->path(), rm);  // a file that cannot be removed is left
  }
  sync_path(folder);
}

}  // namespace

std::string restored_file_name(const std::string& member_name) {
  std::size_t cut = member_name.find_last_of("/\\");
  std::string name = cut == std::string::npos ? member_name : member_name.substr(cut + 1);
  if (name.empty() || name == "." || name == ".." || name.find(':') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return "";
  return name;
}

fs::path prepare_restore(const RestoreFolders& folders) {
  discard_staging(folders);
  fs::create_directories(work_folder(folders.upload));
  return work_folder(folders.upload) / ("upload-" + uuid4() + ".zip");
}

void discard_staging(const RestoreFolders& folders) {
  remove_tree(work_folder(folders.upload));
  remove_tree(work_folder(folders.system));
}

StagedRestore stage_restore(const fs::path& archive_path, const RestoreFolders& folders,
                            const RestoreLimits& limits) {
  Archive archive;
  int error = 0;
  archive.za = zip_open(platform::path_to_utf8(archive_path).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);  // UTF-8
  if (!archive.za) corrupt();
  zip_t* za = archive.za;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) corrupt();
  if (static_cast<std::uint64_t>(count) > limits.max_members)
    throw std::runtime_error("trop de fichiers dans l'archive (max " + std::to_string(limits.max_members) + ")");

  struct Entry {
    std::string name;
    zip_uint64_t size;
  };
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  std::map<std::string, zip_uint64_t> index_of;  // first member of each name
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) corrupt();
    entries.push_back({st.name, (st.valid & ZIP_STAT_SIZE) ? st.size : 0});
    index_of.emplace(st.name, static_cast<zip_uint64_t>(i));
  }

  if (!index_of.count("playlist_manifest.json"))
    throw RestoreRefused(400, "Fichier playlist_manifest.json manquant dans le backup");

  StagedRestore staged;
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
    return decode_document(za, index, size, name, limits);
  };
  staged.posts = rows_of<db::Post>(document("playlist_manifest.json"), "playlist_manifest.json", db::post_from_json);
  if (staged.full) {
    staged.settings = rows_of<db::Setting>(document("settings_manifest.json"), "settings_manifest.json", setting_from_json);
    std::set<std::string> keys;
    for (const auto& s : staged.settings)
      if (!keys.insert(s.key).second) throw std::runtime_error("settings_manifest.json: clé en double: " + s.key);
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
    std::string name = restored_file_name(member);
    if (name.empty()) continue;
    if (media) {
      media_bytes += entries[i].size;
      if (media_seen.insert(name).second) staged.media_names.push_back(name);
      placements.push_back({i, media_dir / platform::path_from_utf8(name)});
    } else {
      system_bytes += entries[i].size;
      if (system_seen.insert(name).second) staged.system_names.push_back(name);
      placements.push_back({i, system_dir / platform::path_from_utf8(name)});
    }
  }

  fs::create_directories(media_dir);
  fs::create_directories(folders.system);
  if (staged.full) fs::create_directories(system_dir);
  const bool same_disk = free_bytes(folders.upload) == free_bytes(folders.system);
  const std::uint64_t need_upload = media_bytes + (same_disk ? system_bytes : 0) + limits.disk_reserve_bytes;
  if (free_bytes(folders.upload) < need_upload || free_bytes(folders.system) < system_bytes + limits.disk_reserve_bytes)
    throw std::runtime_error("espace disque insuffisant pour les fichiers du backup");

  for (const auto& p : placements) stage_member(za, p.index, entries[p.index].size, p.target);
  sync_path(media_dir);
  if (staged.full) sync_path(system_dir);

  staged.token = uuid4();
  nlohmann::json journal;
  journal["token"] = staged.token;
  journal["full"] = staged.full;
  journal["media"] = staged.media_names;
  journal["system"] = staged.system_names;
  write_synced(work_folder(folders.upload) / kJournal, journal.dump());
  return staged;
}

void apply_rows(db::DbSession& session, const StagedRestore& staged) {
  ensure_journal_table(session);
  session.exec("DELETE FROM restore_journal");
  {
    auto st = session.prepare("INSERT INTO restore_journal (token) VALUES (?)");
    st.bind(1, staged.token);
    st.exec();
  }
  db::posts::remove_all(session);
  if (staged.full) {
    db::players::remove_all(session);
    db::teams::remove_all(session);
    db::banned_macs::remove_all(session);
    session.exec("DELETE FROM settings");
  }
  for (db::Post post : staged.posts) db::posts::insert(session, post);
  if (!staged.full) return;
  for (const auto& s : staged.settings) {
    auto st = session.prepare("INSERT INTO settings (key, value) VALUES (?, ?)");
    st.bind(1, s.key);
    st.bind(2, s.value);
    st.exec();
  }
  for (const auto& ban : staged.banned_macs) db::banned_macs::insert(session, ban);
  for (db::Team team : staged.teams) db::teams::insert(session, team);
  for (db::Player player : staged.players) db::players::insert(session, player);
}

void swap_in(const RestoreFolders& folders) {
  auto journal = read_journal(folders);
  if (!journal) throw std::runtime_error("journal de restauration illisible");
  place_folder(folders.upload, work_folder(folders.upload) / kStagedMedia, journal->media_names);
  if (journal->full) place_folder(folders.system, work_folder(folders.system) / kStagedSystem, journal->system_names);
  // The journal goes first: from here on nothing is left to complete.
  std::error_code ec;
  platform::remove_path(work_folder(folders.upload) / kJournal, ec);
  sync_path(work_folder(folders.upload));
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
  if (journal && token_committed(engine, journal->token)) {
    swap_in(folders);
    forget_journal(engine);
    log_info("Restauration interrompue terminée");
    return true;
  }
  discard_staging(folders);
  return false;
}

}  // namespace ombrix::services::backup
