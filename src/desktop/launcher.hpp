// The desktop launcher's work that is not windows: where its configuration
// and log live, waiting for the server, and the update offered at start
// (read the Update section, fetch and verify the signed manifest, ask, download
// the installer, check its SHA-256, stop the server, start the installer
// elevated). The windows are in desktop_window_gtk.cpp.
#pragma once

#include "core/config.hpp"
#include "services/updater.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ombrix::desktop {

// Windows: fixed places under C:\ProgramData\Ombrix. Elsewhere they follow the
// data root.
fs::path INI_PATH(const Paths& paths);
fs::path LOG_DIR(const Paths& paths);
inline constexpr std::string_view DESKTOP_LOG_NAME = "ombrix_desktop.log";
fs::path DESKTOP_LOG_FILE(const Paths& paths);

// Creates LOG_DIR and adds the launcher's log file to OMBRIX_ROOT (once).
// A folder that cannot be created leaves the launcher without its log.
void ensure_log_handler(const Paths& paths);

// One record of OMBRIX_ROOT with the launcher's "[DESKTOP] " prefix.
void log_info(const std::string& message);
void log_warning(const std::string& message);
void log_error(const std::string& message);

// The type of an error as its kind, without namespaces ("UpdaterError").
std::string error_kind(const std::exception& e);

// Tries an HTTP GET of http://127.0.0.1:PORT up to `attempts` times (0.5 s
// time-out each, 0.1 s rest after a failure); true at the first success.
// Stops early, false, once `failed` answers true (a server that could not
// start will never answer).
bool wait_for_server(int port, const std::function<bool()>& failed, int attempts = 140);

struct UpdateConfig {
  std::string manifest_url;
  std::string public_key_b64;
};
// The Update section of INI_PATH: manifest_url (blank: the default) and
// public_key_b64, trimmed. A missing or unreadable file, text that is not
// UTF-8 ini text, or no Update section: both defaults.
UpdateConfig _read_update_config(const fs::path& ini_path);

// The configuration's PROJECT_VERSION when not blank, else the running
// version, else "0.0.0".
std::string _get_local_version(const Settings& settings);

// The manifest's fields, trimmed, sha256 in lower case, empty notes as "(aucune)".
services::updater::UpdateInfo _extract_manifest_fields(const services::updater::UpdateInfo& manifest);

// SHA-256 of a file read in 1 MiB pieces, lower-case hexadecimal.
std::string _sha256_file(const fs::path& file);

// The installer's file name: what follows the URL's last "/", or
// "Ombrix-Setup.exe" when that is empty or is no plain file name.
std::string installer_file_name(const std::string& setup_url);

// Downloads the installer into OmbrixUpdates in the temporary folder,
// replacing a file of the same name; returns its path.
fs::path _download_to_temp(const std::string& setup_url);

// Starts the installer elevated in a visible window; throws when the start
// fails ("Start-Process RunAs a échoué (code=…). …").
void _run_installer_uac_visible(const fs::path& installer);

// What the update prompt needs from the rest of the launcher.
struct UpdatePromptContext {
  Paths paths;
  Settings settings;
  std::function<bool()> main_window_open;
  std::function<void()> stop_server;
  // Ends the process at once with this status (after a launched installer).
  std::function<void(int)> exit_process;
};

// The update prompt, run once on a thread of its own about one second after
// the windows' event loop has started.
void _check_updates_prompt(const UpdatePromptContext& context);

}  // namespace ombrix::desktop
