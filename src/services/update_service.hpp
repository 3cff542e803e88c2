// Web-interface updates: installs a UI package (a ZIP holding a UI manifest,
// templates and static files) into the system folder's `ui`, from an upload
// or from the package a remote UI manifest names, keeps a backup of each
// interface it replaces (the newest five) and puts the newest backup back on
// a rollback.
//
// Every operation blocks the calling thread (network, ZIP and file work): the
// server runs them on its worker pool. Only one install, rollback or check
// runs at a time; another one asked for meanwhile is refused at once with
// UpdateBusy, never queued.
//
// Installs are durable and all-or-nothing: the new interface is extracted
// into a staging folder, flushed to disk (files and folders), then swapped
// with `ui` in one step; a process killed at any moment leaves either the
// old interface or the new one whole under `ui`. The interface an install
// replaces is moved (not copied) into the backups once the new one is in.
#pragma once

#include "db/database.hpp"
#include "db/setting_keys.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ombrix::services {

// A failure of an update operation; what() is the text the organiser sees
// (a French message, or the text of the network, ZIP, JSON or file-system
// error behind it).
struct UpdateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Another install, rollback or check is running.
struct UpdateBusy : UpdateError {
  UpdateBusy() : UpdateError("Une mise à jour de l'interface est déjà en cours, réessayez dans un instant.") {}
};

struct UpdateStatus {
  std::string app_version;
  std::string ui_version;
  std::string manifest_url;
  std::string available_ui_version;
  std::string available_ui_url;
  std::string available_ui_sha256;
  std::string available_ui_source;
};

struct RemoteCheck {
  std::string available_ui_version;
  std::string available_ui_url;
  std::string available_ui_sha256;
  std::string notes;
};

struct InstallResult {
  std::string version;
  std::string status = "ok";
};

class UpdateService {
 public:
  static constexpr std::string_view KEY_MANIFEST_URL = keys::UPDATES_MANIFEST_URL;
  static constexpr std::string_view KEY_AVAILABLE_UI_VERSION = keys::UPDATES_AVAILABLE_UI_VERSION;
  static constexpr std::string_view KEY_AVAILABLE_UI_URL = keys::UPDATES_AVAILABLE_UI_URL;
  static constexpr std::string_view KEY_AVAILABLE_UI_SHA256 = keys::UPDATES_AVAILABLE_UI_SHA256;
  static constexpr std::string_view KEY_AVAILABLE_UI_SOURCE = keys::UPDATES_AVAILABLE_UI_SOURCE;
  static constexpr std::string_view KEY_LAST_CHECK = keys::UPDATES_LAST_CHECK_TS;

  static constexpr int KEPT_BACKUPS = 5;
  // A package is held whole in memory: uploads and downloads are bounded.
  static constexpr std::uint64_t MAX_PACKAGE_BYTES = std::uint64_t{256} << 20;
  static constexpr std::uint64_t MAX_MANIFEST_BYTES = std::uint64_t{1} << 20;

  struct Options {
    double check_timeout_seconds = 10.0;
    double download_timeout_seconds = 20.0;
    // Seconds since the epoch, with a fraction; the system clock when empty.
    std::function<double()> clock;
    // Failures name folders from here (see shown_path.hpp).
    std::filesystem::path data_root;
    // Given the `templates` folder of a package about to be installed: a
    // French message when its pages cannot be shown, which refuses the
    // install before the installed interface is touched. None: no check.
    std::function<std::optional<std::string>(const std::filesystem::path& templates)> check_templates;
  };

  UpdateService(std::filesystem::path system_folder, std::string app_version, Options options);
  UpdateService(std::filesystem::path system_folder, std::string app_version)
      : UpdateService(std::move(system_folder), std::move(app_version), Options{}) {}

  std::filesystem::path ui_dir() const;
  std::filesystem::path updates_dir() const;
  std::filesystem::path backups_dir() const;
  std::filesystem::path staging_dir() const;

  // Read from ui/ui_manifest.json at each call; "0.0.0" without one.
  std::string current_ui_version() const;

  InstallResult install_ui_zip_bytes(std::string_view package);

  UpdateStatus get_status(db::DbSession& session) const;
  // Neither commits.
  void set_manifest_url(db::DbSession& session, std::string_view url);
  void _set_setting(db::DbSession& session, std::string_view key, std::string_view value);

  // Fetch and validate the remote UI manifest, then write the five settings
  // of a good check (not committed). The network is waited for with no
  // transaction open: the session's read is ended first, so it must not
  // hold uncommitted changes when called.
  RemoteCheck check_remote(db::DbSession& session);
  // Download, verify and install the announced package (running the check
  // first when no package is announced); returns the installed version.
  // The settings of a check it ran are written only once the install has
  // succeeded (not committed). Same rule for the session as check_remote.
  std::string apply_remote(db::DbSession& session);
  // Puts the newest backup in place of `ui`; returns its folder name.
  std::string rollback();
  // Moves the installed interface into the backups (a rollback brings it
  // back), so that the built-in pages serve again; returns the backup's
  // folder name, empty when no interface was installed.
  std::string restore_builtin();

  // True while an install, rollback or check runs.
  bool busy() const { return busy_.load(); }

 private:
  class Exclusive;
  RemoteCheck fetch_remote(const std::string& manifest_url) const;
  void record_check(db::DbSession& session, const RemoteCheck& check);
  InstallResult install(std::string_view package);
  // Moves `replacement` to `ui`, swapping the two in one step when `ui`
  // exists; returns where the previous interface now is.
  std::optional<std::filesystem::path> put_in_place(const std::filesystem::path& replacement,
                                                    std::string_view aside_prefix);
  void keep_as_backup(const std::filesystem::path& previous, const std::filesystem::path& backup);
  // The name of the next backup, "ui_" + local time to the microsecond
  // ("ui_20240614-231502-250000"): two installs within one second each
  // keep theirs, and the names still sort by time, after the whole-second
  // names of older backups ("ui_20240614-231502") too. A name already
  // taken (a clock standing still) moves on by a microsecond.
  std::filesystem::path next_backup() const;
  void prune_backups(const std::filesystem::path& backups) const;
  // A new folder below `parent` named `base`, or `base` + "_2", "_3"...
  std::filesystem::path fresh_folder(const std::filesystem::path& parent, const std::string& base) const;
  double now() const;

  std::filesystem::path system_folder_;
  std::string app_version_;
  Options options_;
  std::atomic<bool> busy_{false};
};

// Extracts every member of the ZIP package into `destination` (which must
// exist). A member whose target, resolved with its ".." steps, absolute
// name and links, is not `destination` or below it fails with
// "ZIP invalide (zip-slip)"; members before it stay extracted. A package
// that is no ZIP archive fails with the ZIP reader's text; one that expands
// beyond the bounds of zip_bounds.hpp fails with their text, before any
// member is written when the sizes it declares pass them, at the bound
// when its data yields more than it declared.
void _safe_extract(std::string_view package, const std::filesystem::path& destination);

// The UI root among the four layouts of a package extracted into `staging`.
std::filesystem::path _find_ui_root(const std::filesystem::path& staging);

}  // namespace ombrix::services
