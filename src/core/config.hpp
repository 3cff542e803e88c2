// Process configuration: the data root and its folders, the configuration
// file ombrix.ini and the process settings read from the environment and .env.
// Everything here is computed once at start-up and read-only afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

namespace fs = std::filesystem;

// The version of this build; written into Settings::PROJECT_VERSION whatever
// the environment says.
inline constexpr std::string_view RUNNING_VERSION = "10.0.12";

inline constexpr std::string_view DEFAULT_MANIFEST_URL =
    "https://updates.ombrix.app/ombrix/manifest.json";

// Folders of the data root and of the installed program.
struct Paths {
  fs::path DATA_ROOT;
  fs::path CONFIG_DIR;   // config/
  fs::path LOGS_DIR;     // logs/
  fs::path UPLOADS_DIR;  // content/uploads/
  fs::path SYSTEM_DIR;   // content/system/
  fs::path STATIC_DIR;   // built-in app/static
  fs::path TEMPLATES_DIR;  // built-in app/templates

  fs::path config_file() const { return CONFIG_DIR / "ombrix.ini"; }
  fs::path log_file() const { return LOGS_DIR / "debug_ombrix.log"; }
  fs::path database_file() const { return DATA_ROOT / "ombrix.db"; }
};

// Looks a name up in the process environment (or a stand-in in tests).
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup process_environment();

// The data root of this machine: PROGRAMDATA\Ombrix on Windows, ~/.ombrix
// elsewhere (absolute, links resolved).
fs::path platform_data_root(const EnvLookup& env);

Paths make_paths(const fs::path& data_root, const fs::path& app_dir);

// Creates config/, logs/, content/uploads/ and content/system/. Throws
// fs::filesystem_error when a folder cannot be made.
void create_data_layout(const Paths& paths);

// Carries over data of the older layout kept beside the executable. The first
// error abandons the remaining steps silently.
void carry_over_legacy_data(const fs::path& legacy_dir, const Paths& paths) noexcept;

// Publishes OMBRIX_DATA_ROOT, DATABASE_URL, UPLOAD_FOLDER and SYSTEM_FOLDER,
// each only when the process environment does not have it yet.
void publish_environment(const Paths& paths);

std::string sqlite_url_for(const fs::path& database_file);

// ---------------------------------------------------------------- ombrix.ini

struct IniConfig {
  int CONFIG_PORT = 80;
  bool CONFIG_LOGS = false;
  std::string manifest_url = std::string(DEFAULT_MANIFEST_URL);
  std::string public_key_b64;
};

// The file written when ombrix.ini does not exist.
std::string default_ini_text();

// Reads ombrix.ini text with the fallback rules: a file that does not parse
// keeps every default; a value that does not convert stops reading there.
IniConfig parse_ini_config(std::string_view text);

// Reads config/ombrix.ini, or writes the default file when it is missing
// (a failure to write is ignored).
IniConfig load_or_create_config(const fs::path& ini_path);

// Boolean words of ombrix.ini and of the environment, in any letter case.
std::optional<bool> parse_bool_word(std::string_view text);

// ---------------------------------------------------------------- Settings

struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Settings {
  std::string PROJECT_NAME = "Ombrix";
  std::string PROJECT_VERSION = std::string(RUNNING_VERSION);
  std::string SECRET_KEY;
  std::string ADMIN_PASSWORD;
  std::int64_t SESSION_MAX_AGE_SECONDS = 604800;
  bool SESSION_COOKIE_SECURE = false;
  std::string SESSION_COOKIE_SAMESITE = "lax";
  std::string UPLOAD_FOLDER = "content/uploads";
  std::string SYSTEM_FOLDER = "content/system";
  std::int64_t MAX_UPLOAD_BYTES = 524288000;
  std::int64_t MAX_LOGO_UPLOAD_BYTES = 10485760;
  double SETTINGS_CACHE_TTL_SECONDS = 2.0;
  double POSTS_CACHE_TTL_SECONDS = 2.0;
  std::string DATABASE_URL = "sqlite:///./ombrix.db";
  std::vector<std::string> BACKEND_CORS_ORIGINS = {"*"};

  // A cache lifetime as its users read it: 0 counts as 2 seconds.
  static double effective_ttl(double configured) { return configured == 0.0 ? 2.0 : configured; }

  // UPLOAD_FOLDER and SYSTEM_FOLDER (UTF-8 texts) as paths.
  fs::path upload_folder() const;
  fs::path system_folder() const;
};

// Reads "NAME=value" lines of a .env file; a missing file gives nothing.
using DotenvEntries = std::vector<std::pair<std::string, std::string>>;
DotenvEntries read_dotenv(const fs::path& file);
DotenvEntries parse_dotenv(std::string_view text);

// Builds the settings record: each field from the environment, then .env,
// then its default. Throws SettingsError when a value does not convert.
// A missing SECRET_KEY is replaced by a fresh random key; PROJECT_VERSION is
// always the running version.
Settings load_settings(const EnvLookup& env, const fs::path& dotenv_file);
Settings load_settings(const EnvLookup& env, const DotenvEntries& dotenv);

}  // namespace ombrix
