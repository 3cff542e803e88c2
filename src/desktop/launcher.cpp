/*
 * Does the launcher's non-window work: locating configuration and log, polling the local server,
 * and one pass of the update offer. _check_updates_prompt drives the update helpers in a fixed
 * order: settings, verified manifest, version comparison, question, download, hash check, and only
 * then server stop and installer start. Results pass between helpers as plain values. A helper
 * that cannot do its work throws, and the handler at the end of the prompt turns that into a log
 * record and a message box, while unreadable settings fall back to defaults.
 */
#include "desktop/launcher.hpp"

#include "core/digest.hpp"
#include "core/ini.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "platform/desktop.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/platform.hpp"
#include "services/http_client.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace ombrix::desktop {

namespace updater = services::updater;

namespace {

constexpr double kDownloadTimeoutSeconds = 120.0;
constexpr std::chrono::seconds kLaunchLimit{60};
constexpr std::chrono::milliseconds kStopBeforeLaunch{600};

std::string mib_text(std::uintmax_t bytes) {
  char buf[32];
  // 1572864 bytes give "1.50". Even the largest 64-bit size needs only 17 characters here, so the
  // 32-byte buffer cannot cut the text.
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

}  // namespace

fs::path INI_PATH(const Paths& paths) {
  if (auto root = platform::fixed_launcher_root()) return *root / "config" / "ombrix.ini";
  return paths.config_file();
}

fs::path LOG_DIR(const Paths& paths) {
  if (auto root = platform::fixed_launcher_root()) return *root / "logs";
  return paths.LOGS_DIR;
}

fs::path DESKTOP_LOG_FILE(const Paths& paths) { return LOG_DIR(paths) / std::string(DESKTOP_LOG_NAME); }

void ensure_log_handler(const Paths& paths) {
  std::error_code ec;
  // The error code, not the returned bool, tells failure: create_directories also returns false
  // when the folder already exists.
  fs::create_directories(LOG_DIR(paths), ec);
  if (!ec) add_log_file(DESKTOP_LOG_FILE(paths));
}

void log_info(const std::string& message) { root_logger()->info("[DESKTOP] {}", message); }
void log_warning(const std::string& message) { root_logger()->warn("[DESKTOP] {}", message); }
void log_error(const std::string& message) { root_logger()->error("[DESKTOP] {}", message); }

// typeid on the reference yields the thrown object's dynamic type, not std::exception. A name such
// as "class a::b::UpdaterError" loses its "class " prefix, then everything up to the last "::",
// leaving "UpdaterError".
std::string error_kind(const std::exception& e) {
  std::string name = typeid(e).name();
#if defined(__GNUG__)
  int status = 0;
  if (char* readable = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status)) {
    name = readable;
    // __cxa_demangle allocates its result with malloc, so it must be released with free, after the
    // text has been copied into name.
    std::free(readable);
  }
#endif
  if (name.rfind("class ", 0) == 0) name.erase(0, 6);
  if (name.rfind("struct ", 0) == 0) name.erase(0, 7);
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// `failed` is asked before each attempt, the first included, so a server already known to be dead
// costs no request. With 140 attempts that all time out, the wait is about 140 × (0.5 + 0.1) = 84
// seconds. Only HttpGetError leads to another try; any other exception reaches the caller.
bool wait_for_server(int port, const std::function<bool()>& failed, int attempts) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < attempts && !failed(); ++i) {
    try {
      services::http_get(url, services::HttpGetOptions{0.5, {}, 1 << 20});
      return true;
    } catch (const services::HttpGetError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return false;
}

UpdateConfig _read_update_config(const fs::path& ini_path) {
  // Every early return hands back this value, whose empty key makes _check_updates_prompt leave
  // updates off.
  UpdateConfig config{std::string(DEFAULT_MANIFEST_URL), ""};
  std::ifstream in(ini_path, std::ios::binary);
  if (!in) return config;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return config;
  const std::string body = text.str();
  if (!is_utf8(body)) return config;
  const ini::ParseResult parsed = ini::parse(body);
  if (!parsed.document || parsed.document->section("Update") == nullptr) return config;
  // A blank URL keeps the default, so clearing the entry does not disable updates; a blank key
  // does.
  if (auto url = parsed.document->get("Update", "manifest_url")) {
    std::string trimmed = trim_blanks(*url);
    if (!trimmed.empty()) config.manifest_url = std::move(trimmed);
  }
  if (auto key = parsed.document->get("Update", "public_key_b64")) config.public_key_b64 = trim_blanks(*key);
  return config;
}

std::string _get_local_version(const Settings& settings) {
  if (std::string v = trim_blanks(settings.PROJECT_VERSION); !v.empty()) return v;
  if (std::string v = trim_blanks(RUNNING_VERSION); !v.empty()) return v;
  return "0.0.0";
}

// The digest is lowered because _check_updates_prompt compares it as text with a lower-case one. A
// version, URL or digest made only of blanks comes out empty, which the prompt treats as no offer.
updater::UpdateInfo _extract_manifest_fields(const updater::UpdateInfo& manifest) {
  updater::UpdateInfo out{trim_blanks(manifest.version), trim_blanks(manifest.setup_url),
                          ascii_lower(trim_blanks(manifest.sha256)), trim_blanks(manifest.notes)};
  if (out.notes.empty()) out.notes = "(aucune)";
  return out;
}

std::string _sha256_file(const fs::path& file) { return sha256_file_hex(file, updater::DOWNLOAD_CHUNK_BYTES); }

// "a/b/Setup.exe" gives "Setup.exe". "a/b/" leaves an empty name and "a/Setup.exe?x=1" keeps a
// "?", so both get the fixed name. Characters are tested as unsigned char because a signed char
// would make UTF-8 bytes of accented letters negative, and so below 0x20.
std::string installer_file_name(const std::string& setup_url) {
  const auto slash = setup_url.rfind('/');
  std::string name = slash == std::string::npos ? setup_url : setup_url.substr(slash + 1);
  // The name must stay inside the download folder and be a valid file name
  // on every system the launcher runs on.
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     name.find_first_of("\\:*?\"<>|") == std::string::npos &&
                     std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  return plain ? name : std::string(updater::INSTALLER_FILE_NAME);
}

// The data goes to a ".part" file beside the target and is renamed only once complete, so a broken
// transfer never appears under the installer's final name.
fs::path _download_to_temp(const std::string& setup_url) {
  const fs::path folder = platform::user_temp_subfolder("OmbrixUpdates");
  const fs::path file = folder / platform::path_from_utf8(installer_file_name(setup_url));
  fs::path part = file;
  part += ".part";
  const std::string part_text = platform::path_to_utf8(part);
  {
    // Truncation discards what an interrupted earlier download may have left under the same name.
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Impossible d'écrire " + part_text);
    try {
      services::http_get(setup_url,
                         services::HttpGetOptions{kDownloadTimeoutSeconds, std::string(updater::USER_AGENT),
                                                  updater::MAX_INSTALLER_BYTES},
                         [&](std::string_view piece) {
                           // Pieces go straight to disk, so the installer is not gathered in
                           // memory here.
                           out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
                           if (!out) throw std::runtime_error("Écriture impossible dans " + part_text);
                         });
      // Closing flushes the stream's last buffered bytes, so a full disk may show only now; hence
      // the second test of the stream.
      out.close();
      if (!out) throw std::runtime_error("Écriture impossible dans " + part_text);
    } catch (...) {
      // Windows does not normally delete a file that is still open, so the stream is closed first.
      // The error code keeps a failed removal from replacing the exception being rethrown.
      out.close();
      std::error_code ec;
      platform::remove_path(part, ec);
      throw;
    }
  }
  platform::rename_path(part, file);
  log_info("Setup téléchargé: " + platform::path_to_utf8(file) + " (" + mib_text(fs::file_size(file)) + " MB)");
  return file;
}

// A normal return lets the caller end the process, so every non-zero status has to become an
// exception.
void _run_installer_uac_visible(const fs::path& installer) {
  const platform::ElevatedLaunch launch = platform::launch_elevated_visible(installer, kLaunchLimit);
  if (launch.status != 0)
    throw std::runtime_error("Start-Process RunAs a échoué (code=" + std::to_string(launch.status) + "). " +
                             trim_blanks(launch.output));
}

void _check_updates_prompt(const UpdatePromptContext& context) {
  if (!context.main_window_open()) return;
  try {
    const std::string local = _get_local_version(context.settings);
    const UpdateConfig config = _read_update_config(INI_PATH(context.paths));
    // Without a key the manifest's signature cannot be checked, so nothing is fetched at all.
    if (config.public_key_b64.empty()) {
      log_warning("public_key_b64 vide -> updates OFF.");
      return;
    }
    const updater::UpdateInfo info =
        _extract_manifest_fields(updater::fetch_and_verify_manifest(config.manifest_url, config.public_key_b64));
    if (info.version.empty() || info.setup_url.empty() || info.sha256.empty()) return;
    if (!updater::is_newer_version(local, info.version)) {
      log_info("Aucune mise à jour disponible.");
      return;
    }
    const std::string question = "Une mise à jour est disponible : " + local + " → " + info.version + "\n\nNotes:\n" +
                                 info.notes + "\n\nInstaller maintenant ?";
    if (!platform::yes_no_box("Mise à jour Ombrix", question)) return;

    const fs::path installer = _download_to_temp(info.setup_url);
    // The digest is taken from the finished file on disk, and a mismatch throws while the server
    // is still running.
    if (ascii_lower(_sha256_file(installer)) != info.sha256) throw std::runtime_error("SHA-256 invalide.");

    // The server is stopped only once a verified installer is ready; declining the offer or a
    // failed download leaves it untouched.
    context.stop_server();
    std::this_thread::sleep_for(kStopBeforeLaunch);
    _run_installer_uac_visible(installer);
    // Reached only when the launch did not throw.
    context.exit_process(0);
  } catch (const std::exception& e) {
    log_error("ERREUR update: " + error_kind(e) + ": " + e.what());
    // An exception leaving a thread's function would terminate the process, so a failure to show
    // the box is swallowed; the log record is already written.
    try {
      platform::error_box("Mise à jour - Erreur", std::string("Impossible d'installer.\n\n") + e.what() + "\n\nLog: " +
                                                      platform::path_to_utf8(DESKTOP_LOG_FILE(context.paths)));
    } catch (...) {
    }
  }
}

}  // namespace ombrix::desktop
