/*
 * Installs a UI package into the system folder and can go back to an earlier one or to none. A
 * package is extracted into a staging folder of its own, checked and flushed there, and then
 * swapped in as a whole folder, so the interface in use is untouched until the package has passed.
 * The bytes come from the caller or from a download described by a remote manifest, whose last
 * findings are kept in the settings. Installing, checking, rolling back and restoring share one
 * busy flag and refuse to overlap instead of waiting. File errors during an install, a rollback or
 * a restore reach the caller as UpdateError.
 */
#include "services/update_service.hpp"

#include "core/decimal.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"
#include "db/settings_store.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/platform.hpp"
#include "services/http_client.hpp"
#include "services/shown_path.hpp"
#include "services/zip_bounds.hpp"

#include <nlohmann/json.hpp>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

namespace ombrix::services {

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifest = "ui_manifest.json";
constexpr const char* kStructureError = "ZIP UI invalide (structure attendue: ui_manifest.json + templates + static)";

// A member taken as text: absent and null are empty, a string as it is, any
// other value by its JSON text.
std::string text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  // A number is accepted where a string is expected: {"ui_version": 2} gives "2". Callers
  // therefore test for an empty text and nothing else.
  return it->dump();
}

// A path that cannot be examined counts as absent; the error is not reported.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Errors are dropped because this also runs from a destructor, where an exception during unwinding
// would end the program.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  platform::remove_tree(p, ec);
}

// A staging folder, removed on every way out of its operation: a refused or
// failed install leaves nothing of its package behind.
struct StagingFolder {
  fs::path path;
  ~StagingFolder() { remove_quietly(path); }
};

// ---- ZIP reading (libzip)

struct ZipCloser {
  // zip_discard closes the archive without writing anything back, which is all a read-only archive
  // needs.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// libzip reads straight from the package's memory here (the 0 leaves ownership with the caller),
// so the package must outlive the returned archive.
std::unique_ptr<zip_t, ZipCloser> open_zip(std::string_view package) {
  zip_error_t error;
  zip_error_init(&error);
  if (package.empty()) {
    zip_error_set(&error, ZIP_ER_NOZIP, 0);
  } else if (zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error)) {
    // Once the archive is open it owns the source; the source is freed by hand just on the path
    // where opening failed.
    if (zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error)) {
      zip_error_fini(&error);
      return std::unique_ptr<zip_t, ZipCloser>(archive);
    }
    zip_source_free(source);
  }
  // Copied before zip_error_fini, which may release the text it points to.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  throw UpdateError(text);
}

// `target` is `base` or lies below it, comparing whole path components.
bool within(const fs::path& base, const fs::path& target) {
  auto t = target.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++t) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (t == target.end() || *t != *b) return false;
  }
  return true;
}

// Writes one member, counted by `meter` as it is written.
void extract_member(zip_t* archive, zip_uint64_t index, const fs::path& target, zip_bounds::Meter& meter) {
  // Truncation means that a name occurring twice in the archive ends with the content of the later
  // member.
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) throw fs::filesystem_error("cannot create file", target, std::error_code(errno, std::generic_category()));
  meter.read(archive, index, [&](std::string_view piece) {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out) throw fs::filesystem_error("cannot write file", target, std::error_code(EIO, std::generic_category()));
  });
  // Closing writes out what the stream still buffers, so a full disk may show itself here first;
  // hence one more test.
  out.close();
  if (!out) throw fs::filesystem_error("cannot write file", target, std::error_code(EIO, std::generic_category()));
}

// ---- folders

std::string local_stamp(double seconds) {
  const std::tm tm = platform::local_calendar(static_cast<std::time_t>(std::floor(seconds)));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

std::vector<std::string> backup_names(const fs::path& backups) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const std::string name = platform::path_to_utf8(it->path().filename());
    // The type check has its own error code: an entry that cannot be examined is skipped without
    // ending the loop.
    if (name.rfind("ui_", 0) == 0 && it->is_directory(type_ec)) names.push_back(name);
  }
  std::sort(names.begin(), names.end(), std::greater<>());  // newest first: the names are time stamps
  return names;
}

// The version of a UI manifest file; throws the parser's text.
std::string read_manifest_version(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UpdateError("ui_manifest.json illisible");
  std::ostringstream text;
  text << in.rdbuf();
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception& e) {
    // Parser errors become UpdateError, the type the service's callers handle.
    throw UpdateError(e.what());
  }
  if (!manifest.is_object()) throw UpdateError("ui_manifest.json n'est pas un objet JSON");
  const std::string version = text_member(manifest, "ui_version");
  // A manifest without a version is accepted as "0.0.0"; one that is unreadable or not an object
  // is refused.
  return version.empty() ? "0.0.0" : version;
}

// Extracts every member below `destination`, counted by `meter`.
void extract_all(zip_t* archive, const fs::path& destination, zip_bounds::Meter& meter) {
  // Resolved once in the same way as the targets. If the system folder is reached through a link,
  // an unresolved base would match none of them.
  const fs::path base = platform::resolved_path(destination);
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    // With this flag libzip hands the name over as UTF-8, converting it if needed, which is what
    // path_from_utf8 expects.
    const char* raw = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!raw) throw UpdateError(zip_strerror(archive));
    const std::string name(raw);
    // An absolute name stands for itself; links and ".." steps are resolved.
    const fs::path member = platform::path_from_utf8(name);
    const fs::path joined = member.is_absolute() ? member : base / member;
    // The comparison needs the resolved form: "a/../../x" begins below the base as text but ends
    // beside it, and is refused.
    const fs::path target = platform::resolved_path(joined);
    if (!within(base, target)) throw UpdateError("ZIP invalide (zip-slip)");
    // A trailing slash is how a ZIP marks a folder.
    if (!name.empty() && name.back() == '/') {
      fs::create_directories(target);
    } else {
      // An archive need not list the folders its files are in, so the parents are made here.
      fs::create_directories(target.parent_path());
      extract_member(archive, static_cast<zip_uint64_t>(i), target, meter);
    }
  }
}

}  // namespace

// ---- extraction and layouts

void _safe_extract(std::string_view package, const fs::path& destination) {
  auto archive = open_zip(package);
  zip_bounds::Meter meter(zip_bounds::UI_MAX_EXPANDED_BYTES);
  try {
    // The declared sizes are looked at before any file is written. The same meter then counts the
    // real bytes, since an entry can expand to more than it declares.
    meter.check_declared(archive.get());
    extract_all(archive.get(), destination, meter);
  } catch (const zip_bounds::ExpansionRefused& e) {
    throw UpdateError(e.what());
  } catch (const zip_bounds::MemberUnreadable& e) {
    throw UpdateError(e.what());
  }
}

// Tries four places in order: "ui" in the staging folder, the staging folder itself, its single
// subfolder, and "ui" inside that. The last two serve packages that wrap everything in one top
// folder.
fs::path _find_ui_root(const fs::path& staging) {
  auto complete = [](const fs::path& root) {
    return present(root / kManifest) && present(root / "templates") && present(root / "static");
  };
  // The manifest is enough here; install() tests the two folders itself and can then name the one
  // that is absent.
  if (present(staging / "ui" / kManifest)) return staging / "ui";
  if (complete(staging)) return staging;
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(staging))
    if (entry.is_directory()) folders.push_back(entry.path());
  // Loose files beside the folder do not count, but a second folder makes the choice ambiguous and
  // the package is refused.
  if (folders.size() == 1) {
    if (complete(folders[0])) return folders[0];
    if (present(folders[0] / "ui" / kManifest)) return folders[0] / "ui";
  }
  throw UpdateError(kStructureError);
}

// ---- the service

// Holds the one-at-a-time right for the life of an operation.
class UpdateService::Exclusive {
 public:
  explicit Exclusive(std::atomic<bool>& flag) : flag_(flag) {
    bool expected = false;
    // Test and set are one atomic step, so two threads cannot both get through. When the
    // constructor throws, the destructor does not run, and the flag stays set for the operation
    // that holds it.
    if (!flag_.compare_exchange_strong(expected, true)) throw UpdateBusy();
  }
  ~Exclusive() { flag_.store(false); }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

 private:
  std::atomic<bool>& flag_;
};

UpdateService::UpdateService(fs::path system_folder, std::string app_version, Options options)
    : system_folder_(std::move(system_folder)), app_version_(std::move(app_version)), options_(std::move(options)) {}

fs::path UpdateService::ui_dir() const { return system_folder_ / "ui"; }
// Staging and backups live under the same system folder as the interface because they are
// exchanged by renaming, which works within one file system.
fs::path UpdateService::updates_dir() const { return system_folder_ / ".updates"; }
fs::path UpdateService::backups_dir() const { return updates_dir() / "backups"; }
fs::path UpdateService::staging_dir() const { return updates_dir() / "staging"; }

double UpdateService::now() const {
  if (options_.clock) return options_.clock();
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Any failure gives "0.0.0", so a status can be shown even when no interface is installed or its
// manifest is damaged.
std::string UpdateService::current_ui_version() const {
  try {
    return read_manifest_version(ui_dir() / kManifest);
  } catch (const std::exception&) {
    return "0.0.0";
  }
}

fs::path UpdateService::fresh_folder(const fs::path& parent, const std::string& base) const {
  fs::path candidate = parent / base;
  // create_directory answers false when the folder exists, so testing and claiming a name are one
  // step: "ui_stage_100", then "ui_stage_100_2", "ui_stage_100_3". The parent must exist already;
  // other errors are thrown.
  for (int n = 2; !fs::create_directory(candidate); ++n) candidate = parent / (base + "_" + std::to_string(n));
  return candidate;
}

// Takes the busy flag and leaves the work to install(), which does not take it: apply_remote()
// calls install() while holding the flag and would otherwise be refused.
InstallResult UpdateService::install_ui_zip_bytes(std::string_view package) {
  Exclusive only_one(busy_);
  return install(package);
}

InstallResult UpdateService::install(std::string_view package) {
  try {
    // A staging folder of its own, the package extracted into it.
    fs::create_directories(staging_dir());
    const auto seconds = static_cast<long long>(std::floor(now()));
    // Lives to the end of the try block, past the swap and the backup, because the replaced
    // interface may lie inside it for a while.
    const StagingFolder staged{fresh_folder(staging_dir(), "ui_stage_" + std::to_string(seconds))};
    const fs::path& stage = staged.path;
    _safe_extract(package, stage);

    // The UI root and its version; nothing outside the staging folder changed so far.
    const fs::path root = _find_ui_root(stage);
    if (!present(root / kManifest)) throw UpdateError("ui_manifest.json manquant");
    if (!present(root / "templates")) throw UpdateError("templates manquant");
    if (!present(root / "static")) throw UpdateError("static manquant");
    // Read before the swap: afterwards this path may hold the old interface. A damaged manifest
    // also stops the install here, with nothing replaced.
    const std::string version = read_manifest_version(root / kManifest);
    if (options_.check_templates)
      if (auto refused = options_.check_templates(root / "templates")) throw UpdateError(*refused);
    // Flushed before the swap, so that after a power cut the interface's name does not lead to
    // files whose content never reached the disk.
    platform::sync_tree(root);

    // Swap the new interface in; the one it replaces becomes the newest
    // backup (moved, not copied), the oldest beyond five go.
    std::optional<fs::path> backup;
    if (present(ui_dir())) {
      fs::create_directories(backups_dir());
      // The backup's folder and name are settled before the swap, so a failure here leaves the
      // current interface in place.
      backup = next_backup();
    }
    const std::optional<fs::path> previous = put_in_place(root, "ui_old_");
    // After an atomic exchange the old interface sits in the staging folder, so it must be moved
    // out before that folder is removed at the end of the block.
    if (previous && backup) keep_as_backup(*previous, *backup);
    return InstallResult{version, "ok"};
  } catch (const fs::filesystem_error& e) {
    throw UpdateError(file_error_text(e, options_.data_root));
  }
}

fs::path UpdateService::next_backup() const {
  const double seconds = now();
  const double whole = std::floor(seconds);
  // The fraction of the second in microseconds: 0.5 becomes 500000.
  auto micros = static_cast<long long>((seconds - whole) * 1e6);
  const std::string stamp = "ui_" + local_stamp(whole) + "-";
  for (;; ++micros) {
    std::string digits = std::to_string(micros);
    // Padded to six digits, 42 becoming "000042", so that sorting the names as text also sorts
    // them by time, which backup_names() depends on. A name already taken moves on to the next
    // microsecond.
    if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
    const fs::path candidate = backups_dir() / (stamp + digits);
    if (!present(candidate)) return candidate;
  }
}

void UpdateService::keep_as_backup(const fs::path& previous, const fs::path& backup) {
  // The new interface is in place and on disk by now: a backup that cannot
  // be kept is lost, the answer stays a success.
  std::error_code ec;
  platform::rename_path(previous, backup, ec);
  if (ec) return;
  try {
    // A failed flush is ignored: the backup has its name already, and the older ones are still
    // pruned.
    platform::sync_path(backup.parent_path());
  } catch (const fs::filesystem_error&) {
  }
  prune_backups(backup.parent_path());
}

void UpdateService::prune_backups(const fs::path& backups) const {
  const auto names = backup_names(backups);
  // The names come newest first, so with five kept out of seven, positions 5 and 6 are removed.
  for (std::size_t i = KEPT_BACKUPS; i < names.size(); ++i)
    remove_quietly(backups / platform::path_from_utf8(names[i]));
}

// Returns the place where the replaced interface now lies, or nothing if there was none. The
// caller decides whether it is kept or removed.
std::optional<fs::path> UpdateService::put_in_place(const fs::path& replacement, std::string_view aside_prefix) {
  const fs::path ui = ui_dir();
  std::optional<fs::path> previous;
  if (!present(ui)) {
    platform::rename_path(replacement, ui);
  } else if (platform::exchange_paths(replacement, ui)) {
    previous = replacement;
  } else {
    // No atomic swap on this file system: move the current interface aside,
    // move the new one in, and move the old one back if that fails.
    const auto seconds = static_cast<long long>(std::floor(now()));
    const fs::path aside = system_folder_ / (std::string(aside_prefix) + std::to_string(seconds));
    platform::rename_path(ui, aside);
    std::error_code ec;
    platform::rename_path(replacement, ui, ec);
    if (ec) {
      // Has its own error code so that the exception reports why the new interface could not be
      // moved in, whatever becomes of the move back.
      std::error_code back;
      platform::rename_path(aside, ui, back);
      throw fs::filesystem_error("cannot move", replacement, ui, ec);
    }
    previous = aside;
  }
  // Flushes the folder's entries before the caller gets the old interface to dispose of.
  platform::sync_path(system_folder_);
  return previous;
}

UpdateStatus UpdateService::get_status(db::DbSession& session) const {
  // A setting that was never written reads as empty, which the other methods take as "not known".
  auto read = [&](std::string_view key) { return settings_store::read(session, key).value_or(""); };
  UpdateStatus s;
  s.app_version = app_version_.empty() ? "0.0.0" : app_version_;
  s.ui_version = current_ui_version();
  s.manifest_url = read(KEY_MANIFEST_URL);
  s.available_ui_version = read(KEY_AVAILABLE_UI_VERSION);
  s.available_ui_url = read(KEY_AVAILABLE_UI_URL);
  s.available_ui_sha256 = read(KEY_AVAILABLE_UI_SHA256);
  s.available_ui_source = read(KEY_AVAILABLE_UI_SOURCE);
  return s;
}

void UpdateService::_set_setting(db::DbSession& session, std::string_view key, std::string_view value) {
  settings_store::_update_setting(session, key, value);
}

void UpdateService::set_manifest_url(db::DbSession& session, std::string_view url) {
  _set_setting(session, KEY_MANIFEST_URL, url);
}

// Takes no session, as it waits on the network. The timeout and the size limit bound what a remote
// server can cost.
RemoteCheck UpdateService::fetch_remote(const std::string& manifest_url) const {
  if (manifest_url.empty()) throw UpdateError("URL manifest vide");
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(
        http_get(manifest_url, HttpGetOptions{options_.check_timeout_seconds, "", MAX_MANIFEST_BYTES}));
  } catch (const HttpGetError& e) {
    throw UpdateError(e.what());
  } catch (const nlohmann::json::exception& e) {
    throw UpdateError(e.what());
  }
  if (!manifest.is_object()) throw UpdateError("Le manifest n'est pas un objet JSON");
  RemoteCheck check{text_member(manifest, "ui_version"), text_member(manifest, "ui_zip_url"),
                    text_member(manifest, "ui_sha256"), text_member(manifest, "notes")};
  // The version and the address are required; the checksum and the notes may be empty.
  if (check.available_ui_version.empty() || check.available_ui_url.empty())
    throw UpdateError("Manifest invalide (ui_version/ui_zip_url manquants)");
  return check;
}

void UpdateService::record_check(db::DbSession& session, const RemoteCheck& check) {
  _set_setting(session, KEY_AVAILABLE_UI_VERSION, check.available_ui_version);
  _set_setting(session, KEY_AVAILABLE_UI_URL, check.available_ui_url);
  _set_setting(session, KEY_AVAILABLE_UI_SHA256, check.available_ui_sha256);
  _set_setting(session, KEY_AVAILABLE_UI_SOURCE, "remote");
  _set_setting(session, KEY_LAST_CHECK, format_decimal(now()));
}

RemoteCheck UpdateService::check_remote(db::DbSession& session) {
  Exclusive only_one(busy_);
  const std::string url = trim_blanks(get_status(session).manifest_url);
  session.rollback();  // ends the read: no transaction is held across the network wait
  // A failed fetch throws before anything is recorded, so the findings of the last successful
  // check stay as they were.
  RemoteCheck check = fetch_remote(url);
  record_check(session, check);
  return check;
}

std::string UpdateService::apply_remote(db::DbSession& session) {
  Exclusive only_one(busy_);
  const UpdateStatus status = get_status(session);
  session.rollback();  // as in check_remote
  std::optional<RemoteCheck> check;
  std::string url = status.available_ui_url;
  std::string sha256 = status.available_ui_sha256;
  // The address found by an earlier check is used as it stands. Without one the manifest is
  // fetched now, and the checksum is taken from the same manifest so that the two belong together.
  if (url.empty()) {
    check = fetch_remote(trim_blanks(status.manifest_url));
    url = check->available_ui_url;
    sha256 = check->available_ui_sha256;
  }
  std::string package;
  try {
    package = http_get(url, HttpGetOptions{options_.download_timeout_seconds, "", MAX_PACKAGE_BYTES});
  } catch (const HttpGetError& e) {
    throw UpdateError(e.what());
  }
  // Compared before install() writes anything. Lowering the case lets a manifest give the digest
  // in capitals.
  if (!sha256.empty() && sha256_hex(package) != ascii_lower(sha256)) throw UpdateError("SHA256 mismatch sur le ZIP UI");
  const InstallResult installed = install(package);
  // Recorded after the install succeeded, so a refused package leaves the settings unchanged.
  if (check) record_check(session, *check);
  return installed.version;
}

std::string UpdateService::rollback() {
  Exclusive only_one(busy_);
  const fs::path backups = backups_dir();
  std::error_code ec;
  if (!fs::is_directory(backups, ec)) throw UpdateError("Aucun backup");
  const auto names = backup_names(backups);
  if (names.empty()) throw UpdateError("Aucun backup");
  // The newest backup. It stays in its folder and the interface it replaces is not kept, so a
  // second rollback in a row chooses the same one.
  const std::string& chosen = names.front();
  try {
    // A whole copy of the backup, flushed, then swapped in; the backup stays.
    fs::create_directories(staging_dir());
    const auto seconds = static_cast<long long>(std::floor(now()));
    const StagingFolder staged{fresh_folder(staging_dir(), "ui_rollback_" + std::to_string(seconds))};
    const fs::path& copy = staged.path;
    platform::copy_tree(backups / platform::path_from_utf8(chosen), copy);
    platform::sync_tree(copy);
    // After an exchange the replaced interface is in the staging folder, which would be removed
    // anyway. Where it was moved aside instead, this removal is what gets rid of it.
    if (auto previous = put_in_place(copy, "ui_failed_")) remove_quietly(*previous);
  } catch (const fs::filesystem_error& e) {
    throw UpdateError(file_error_text(e, options_.data_root));
  }
  return chosen;
}

// Moves the interface away as the newest backup and puts nothing in its place, so a later
// rollback() can bring it back. Returns the backup's name, or an empty text when no interface was
// installed.
std::string UpdateService::restore_builtin() {
  Exclusive only_one(busy_);
  if (!present(ui_dir())) return "";
  try {
    fs::create_directories(backups_dir());
    const fs::path backup = next_backup();
    platform::rename_path(ui_dir(), backup);
    // The rename changed the entries of two folders, so both are flushed, and the oldest backups
    // go after that.
    platform::sync_path(system_folder_);
    platform::sync_path(backups_dir());
    prune_backups(backups_dir());
    return platform::path_to_utf8(backup.filename());
  } catch (const fs::filesystem_error& e) {
    throw UpdateError(file_error_text(e, options_.data_root));
  }
}

}  // namespace ombrix::services
