/*
 * Works out where the program keeps its data and what configuration it runs with. One group of
 * functions derives the directory paths, creates them, copies older data in and publishes the
 * results as environment defaults. The ini reader then tolerates bad input by keeping defaults,
 * while the settings loader throws on a value it cannot convert. Both share the small parsers of
 * numbers and boolean words. The order of calls matters: directories before the copying, the
 * copying before new files are created, and publishing before the settings are loaded from the
 * environment.
 */
#include "core/config.hpp"

#include "core/ini.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/platform.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ombrix {

namespace {

// Decimal integer as written by a person: optional sign, digits, blanks around.
std::optional<std::int64_t> parse_int(std::string_view text) {
  std::string t = trim_blanks(text);
  // std::from_chars accepts a minus sign but no plus, so a leading plus is removed first: " +80 "
  // becomes "80" and gives 80.
  if (!t.empty() && t.front() == '+') t.erase(0, 1);
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be consumed: "80a" stops at the "a" and is refused, as is a number too
  // large for 64 bits.
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// std::from_chars ignores the locale, so the decimal separator is a point on every machine: "1.5"
// gives 1.5, while "1,5" stops at the comma and gives nothing.
std::optional<double> parse_double(std::string_view text) {
  std::string t = trim_blanks(text);
  if (!t.empty() && t.front() == '+') t.erase(0, 1);
  if (t.empty()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

EnvLookup process_environment() { return platform::environment_variable; }

fs::path platform_data_root(const EnvLookup& env) { return platform::default_data_root(env); }

// Only composes paths and touches no disk. Data goes under data_root, while the static files and
// templates come from app_dir.
Paths make_paths(const fs::path& data_root, const fs::path& app_dir) {
  Paths p;
  p.DATA_ROOT = data_root;
  p.CONFIG_DIR = data_root / "config";
  p.LOGS_DIR = data_root / "logs";
  p.UPLOADS_DIR = data_root / "content" / "uploads";
  p.SYSTEM_DIR = data_root / "content" / "system";
  p.STATIC_DIR = app_dir / "static";
  p.TEMPLATES_DIR = app_dir / "templates";
  return p;
}

// Creates missing parents too and accepts directories that already exist, so it can run at every
// start. The static and template directories are left out because they belong to the application.
// A failure throws.
void create_data_layout(const Paths& paths) {
  for (const auto& dir : {paths.CONFIG_DIR, paths.LOGS_DIR, paths.UPLOADS_DIR, paths.SYSTEM_DIR})
    fs::create_directories(dir);
}

// The database and the ini file are copied only when the target does not exist, so this has to run
// before anything creates them at the new place. fs::copy_file makes no directories, so those of
// the targets must already be there.
void carry_over_legacy_data(const fs::path& legacy_dir, const Paths& paths) noexcept {
  try {
    std::error_code ec;
    if (fs::exists(legacy_dir / "ombrix.db") && !fs::exists(paths.database_file()))
      fs::copy_file(legacy_dir / "ombrix.db", paths.database_file());
    if (fs::is_directory(legacy_dir / "content" / "uploads"))
      platform::copy_tree(legacy_dir / "content" / "uploads", paths.UPLOADS_DIR);
    if (fs::is_directory(legacy_dir / "content" / "system"))
      platform::copy_tree(legacy_dir / "content" / "system", paths.SYSTEM_DIR);
    if (fs::exists(legacy_dir / "ombrix.ini") && !fs::exists(paths.config_file()))
      fs::copy_file(legacy_dir / "ombrix.ini", paths.config_file());
    (void)ec;
  } catch (...) {
    // The first failure abandons the carry-over; start-up goes on.
  }
}

std::string sqlite_url_for(const fs::path& database_file) {
  return "sqlite:///" + platform::path_to_generic_utf8(fs::absolute(database_file));
}

// load_settings looks up the last three names, so this must come first for the derived locations
// to reach it through the environment.
void publish_environment(const Paths& paths) {
  auto publish = [](const char* name, const std::string& value) { platform::set_environment_default(name, value); };
  publish("OMBRIX_DATA_ROOT", platform::path_to_utf8(paths.DATA_ROOT));
  publish("DATABASE_URL", sqlite_url_for(paths.database_file()));
  publish("UPLOAD_FOLDER", platform::path_to_utf8(paths.UPLOADS_DIR));
  publish("SYSTEM_FOLDER", platform::path_to_utf8(paths.SYSTEM_DIR));
}

// ---------------------------------------------------------------- ombrix.ini

std::optional<bool> parse_bool_word(std::string_view text) {
  // Case is ignored but blanks are not: "ON" is true, " on" is no known word. A caller with
  // untrimmed text trims it first, as load_settings does.
  std::string t = ascii_lower(std::string(text));
  if (t == "1" || t == "yes" || t == "true" || t == "on") return true;
  if (t == "0" || t == "no" || t == "false" || t == "off") return false;
  return std::nullopt;
}

// load_or_create_config writes this text but returns a plain IniConfig, so a value changed here
// must also change in that type's defaults, or the first start would differ from the next.
std::string default_ini_text() {
  std::string text;
  text += "[General]\n";
  text += "port = 80\n";
  text += "enable_logs = false\n";
  text += "\n";
  text += "[Update]\n";
  text += "manifest_url = " + std::string(DEFAULT_MANIFEST_URL) + "\n";
  text += "public_key_b64 = \n";
  text += "\n";
  return text;
}

// With port = 8080 and enable_logs = maybe, the result keeps port 8080 but has default logs,
// manifest URL and key, since reading stops at the bad word.
IniConfig parse_ini_config(std::string_view text) {
  IniConfig cfg;
  auto parsed = ini::parse(text);
  if (!parsed.document) return cfg;  // unreadable file: every default
  const ini::Document& doc = *parsed.document;

  // Read in this order; the first value that does not convert stops reading.
  if (auto port = doc.get("General", "port")) {
    auto v = parse_int(*port);
    // The range check precedes the narrowing cast, so a value beyond 32 bits counts as unreadable
    // instead of being altered.
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return cfg;
    cfg.CONFIG_PORT = static_cast<int>(*v);
  }
  if (auto logs = doc.get("General", "enable_logs")) {
    auto v = parse_bool_word(*logs);
    if (!v) return cfg;
    cfg.CONFIG_LOGS = *v;
  }
  if (auto url = doc.get("Update", "manifest_url")) cfg.manifest_url = *url;
  if (auto key = doc.get("Update", "public_key_b64")) cfg.public_key_b64 = *key;
  return cfg;
}

// An existing file is only read, never rewritten.
IniConfig load_or_create_config(const fs::path& ini_path) {
  std::error_code ec;
  if (fs::exists(ini_path, ec)) {
    std::ifstream in(ini_path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return parse_ini_config(ss.str());
  }
  try {
    fs::create_directories(ini_path.parent_path(), ec);
    std::ofstream out(ini_path, std::ios::binary);
    out << default_ini_text();
  } catch (...) {
    // a configuration file that cannot be written only costs the defaults
  }
  return IniConfig{};
}

// ---------------------------------------------------------------- Settings

DotenvEntries read_dotenv(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return parse_dotenv(text.str());
}

// Entries keep the order of the file, duplicates included, because load_settings relies on it to
// choose the last. A line such as export NAME = "a #b" yields NAME with the value a #b.
DotenvEntries parse_dotenv(std::string_view text) {
  DotenvEntries entries;
  std::istringstream in{std::string(text)};
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    // A UTF-8 byte order mark can only open the file; left in place it would become part of the
    // first name.
    if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    first = false;
    std::string t = trim_blanks(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.rfind("export ", 0) == 0) t = trim_blanks(t.substr(7));
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string name = trim_blanks(t.substr(0, eq));
    std::string value = trim_blanks(t.substr(eq + 1));
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    } else if (auto hash = value.find(" #"); hash != std::string::npos) {
      // The blank before the hash is required, so a#b stays whole while "a #b" is cut to a.
      value = trim_blanks(value.substr(0, hash));  // comment after an unquoted value
    }
    if (!name.empty()) entries.emplace_back(std::move(name), std::move(value));
  }
  return entries;
}

fs::path Settings::upload_folder() const { return platform::path_from_utf8(UPLOAD_FOLDER); }
fs::path Settings::system_folder() const { return platform::path_from_utf8(SYSTEM_FOLDER); }

Settings load_settings(const EnvLookup& env, const fs::path& dotenv_file) {
  return load_settings(env, read_dotenv(dotenv_file));
}

// The environment wins over the dotenv entries, and a name found in neither leaves the field's
// default.
Settings load_settings(const EnvLookup& env, const DotenvEntries& dotenv) {
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    if (auto v = env(name)) return v;
    std::optional<std::string> found;
    for (const auto& [n, v] : dotenv)
      if (n == name) found = v;  // the last line of a name counts
    return found;
  };
  // Returns the exception for the caller to throw. Its message quotes the value, but plain text
  // fields such as the password never go through it.
  auto invalid = [](const std::string& name, const std::string& value, const char* expected) {
    return SettingsError("Settings: " + name + " = '" + value + "' n'est pas " + expected);
  };

  Settings s;
  auto text = [&](const char* name, std::string& field) {
    if (auto v = lookup(name)) field = *v;
  };
  auto integer = [&](const char* name, std::int64_t& field) {
    if (auto v = lookup(name)) {
      auto n = parse_int(*v);
      if (!n) throw invalid(name, *v, "un entier");
      field = *n;
    }
  };
  auto decimal = [&](const char* name, double& field) {
    if (auto v = lookup(name)) {
      auto n = parse_double(*v);
      if (!n) throw invalid(name, *v, "un nombre");
      field = *n;
    }
  };
  auto boolean = [&](const char* name, bool& field) {
    if (auto v = lookup(name)) {
      auto b = parse_bool_word(trim_blanks(*v));
      if (!b) throw invalid(name, *v, "un booléen");
      field = *b;
    }
  };

  text("PROJECT_NAME", s.PROJECT_NAME);
  text("PROJECT_VERSION", s.PROJECT_VERSION);
  text("SECRET_KEY", s.SECRET_KEY);
  text("ADMIN_PASSWORD", s.ADMIN_PASSWORD);
  integer("SESSION_MAX_AGE_SECONDS", s.SESSION_MAX_AGE_SECONDS);
  boolean("SESSION_COOKIE_SECURE", s.SESSION_COOKIE_SECURE);
  text("SESSION_COOKIE_SAMESITE", s.SESSION_COOKIE_SAMESITE);
  text("UPLOAD_FOLDER", s.UPLOAD_FOLDER);
  text("SYSTEM_FOLDER", s.SYSTEM_FOLDER);
  integer("MAX_UPLOAD_BYTES", s.MAX_UPLOAD_BYTES);
  integer("MAX_LOGO_UPLOAD_BYTES", s.MAX_LOGO_UPLOAD_BYTES);
  decimal("SETTINGS_CACHE_TTL_SECONDS", s.SETTINGS_CACHE_TTL_SECONDS);
  decimal("POSTS_CACHE_TTL_SECONDS", s.POSTS_CACHE_TTL_SECONDS);
  text("DATABASE_URL", s.DATABASE_URL);
  if (auto v = lookup("BACKEND_CORS_ORIGINS")) {
    // With exceptions off, malformed JSON comes back as a discarded value, which is not an array
    // and so meets the same error as a wrong type.
    auto parsed = nlohmann::json::parse(*v, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array() || !std::all_of(parsed.begin(), parsed.end(), [](const auto& e) { return e.is_string(); }))
      throw invalid("BACKEND_CORS_ORIGINS", *v, "une liste JSON de textes");
    // The list replaces the defaults instead of extending them, so [] leaves no origin at all.
    s.BACKEND_CORS_ORIGINS.clear();
    for (const auto& e : parsed) s.BACKEND_CORS_ORIGINS.push_back(e.get<std::string>());
  }

  // A generated key lasts only as long as these settings: the next load without a configured key
  // draws another.
  if (s.SECRET_KEY.empty()) s.SECRET_KEY = random_token(32);
  s.PROJECT_VERSION = std::string(RUNNING_VERSION);
  return s;
}

}  // namespace ombrix
