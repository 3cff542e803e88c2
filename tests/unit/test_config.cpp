/*
 * Checks how configuration is read from INI text, from an environment lookup with a dotenv file
 * behind it, and from paths derived from a data root. The INI cases pass text straight to the
 * parser, while the file tests write real files under the temporary directory and read them back.
 * Settings tests inject their own lookup function, so the process environment does not decide
 * their results. The data-root tests do change process variables and lay out folders, so they
 * clear them again at the end.
 */
#include "core/config.hpp"
#include "core/ini.hpp"
#include "db/database.hpp"
#include "platform/path_text.hpp"
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

using namespace ombrix;

namespace {

struct IniCase {
  const char* name;
  const char* text;
  int port;
  bool logs;
  bool default_update;  // manifest_url and public_key_b64 at their defaults
};

// The rows fix how far each kind of error reaches. A bad value stops the reading there: with
// "enable_logs = maybe" the port 8080 already read is kept, but logging stays off and the update
// keys fall back to defaults. A bad port likewise leaves logging off even though the text says
// true. An error of structure, such as a repeated key or section, a line without separator or text
// before the first section, discards the whole text, so "port = 8080" still gives 80.
const IniCase kIniCases[] = {
    {"defaults_file", "[General]\nport = 80\nenable_logs = false\n\n[Update]\nmanifest_url = https://u.example/m.json\npublic_key_b64 = \n", 80, false, false},
    {"logs_TRUE", "[General]\nenable_logs = TRUE\n[Update]\nmanifest_url = https://u.example/m.json\n", 80, true, false},
    {"logs_on", "[General]\nenable_logs = on\n[Update]\nmanifest_url = https://u.example/m.json\n", 80, true, false},
    {"logs_maybe_drops_update_keys", "[General]\nport = 8080\nenable_logs = maybe\n[Update]\nmanifest_url = https://u.example/m.json\npublic_key_b64 = abc\n", 8080, false, true},
    {"lowercase_section_not_found", "[general]\nport = 8080\nenable_logs = true\n", 80, false, true},
    {"PORT_in_capitals_found", "[General]\nPORT = 8080\n", 8080, false, true},
    {"bad_port_leaves_logging_off", "[General]\nport = eighty\nenable_logs = true\n", 80, false, true},
    {"text_before_first_section", "port = 8080\n[General]\nenable_logs = true\n", 80, false, true},
    {"key_given_twice", "[General]\nport = 8080\nport = 8081\nenable_logs = true\n", 80, false, true},
    {"key_twice_other_case", "[General]\nport = 8080\nPort = 8081\n", 80, false, true},
    {"section_given_twice", "[General]\nport = 8080\n[Update]\n[General]\nenable_logs = true\n", 80, false, true},
    {"line_without_separator", "[General]\nport = 8080\nnonsense\n", 80, false, true},
    {"comments_and_blank_lines", "# comment\n; other\n\n[General]\n  # indented comment\nport = 8181\nenable_logs = yes\n", 8181, true, true},
    {"colon_separator", "[General]\nport: 9090\n", 9090, false, true},
    {"missing_sections", "", 80, false, true},
    {"empty_port_is_bad", "[General]\nport =\nenable_logs = true\n", 80, false, true},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of IniCase.
// Failures then show the row's name instead of a dump of its bytes.
void PrintTo(const IniCase& c, std::ostream* os) { *os << c.name; }

class IniConfigTest : public ::testing::TestWithParam<IniCase> {};

}  // namespace

TEST_P(IniConfigTest, ReadsWithFallbackRules) {
  const IniCase& c = GetParam();
  IniConfig cfg = parse_ini_config(c.text);
  EXPECT_EQ(cfg.CONFIG_PORT, c.port);
  EXPECT_EQ(cfg.CONFIG_LOGS, c.logs);
  if (c.default_update) {
    EXPECT_EQ(cfg.manifest_url, DEFAULT_MANIFEST_URL);
    EXPECT_EQ(cfg.public_key_b64, "");
  } else {
    EXPECT_EQ(cfg.manifest_url, "https://u.example/m.json");
  }
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, IniConfigTest, ::testing::ValuesIn(kIniCases),
                         [](const auto& test) { return std::string(test.param.name); });

// An indented line is joined to the value above it with a newline, its indentation dropped. The
// next unindented line starts a new key, and key lookup ignores case.
TEST(IniParser, ContinuationLinesExtendTheValue) {
  auto r = ini::parse("[Update]\nmanifest_url = https://a\n   /more\nother = 1\n");
  ASSERT_TRUE(r.document);
  EXPECT_EQ(*r.document->get("Update", "manifest_url"), "https://a\n/more");
  EXPECT_EQ(*r.document->get("Update", "OTHER"), "1");
}

TEST(DefaultIni, WrittenByteForByteWhenMissingAndNeverRewritten) {
  // The process id keeps parallel runs apart, and the removal clears what an earlier run with the
  // same id may have left.
  auto dir = std::filesystem::temp_directory_path() / ("ombrix_ini_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto file = dir / "config" / "ombrix.ini";
  // Neither the file nor its "config" folder exists yet, so this call has to create both.
  IniConfig cfg = load_or_create_config(file);
  EXPECT_EQ(cfg.CONFIG_PORT, 80);
  std::string text;
  {
    std::ifstream in(file, std::ios::binary);  // closed before the folder goes (Windows keeps an open file)
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(text,
            "[General]\nport = 80\nenable_logs = false\n\n[Update]\nmanifest_url = "
            "https://updates.ombrix.app/ombrix/manifest.json\npublic_key_b64 = \n\n");
  // The default file reads back as the defaults.
  IniConfig again = parse_ini_config(text);
  EXPECT_EQ(again.CONFIG_PORT, 80);
  EXPECT_FALSE(again.CONFIG_LOGS);
  EXPECT_EQ(again.public_key_b64, "");
  {
    // The inner scope closes the stream, so the text is on disk before the next load reads it.
    std::ofstream out(file, std::ios::binary);
    out << "[General]\nport = 8123\n";
  }
  EXPECT_EQ(load_or_create_config(file).CONFIG_PORT, 8123);
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------- Settings

namespace {

// Builds a lookup over a fixed map. The lambda holds its own copy, so it stays valid after the
// argument is gone, and nullopt tells an unset name from one set to an empty string.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Each call gets a new path from the counter, so two files in one process never collide. The
// temporary stream is closed at the end of its statement, so the returned file is complete; the
// caller removes it.
std::filesystem::path write_dotenv(const std::string& text) {
  static int n = 0;
  auto file = std::filesystem::temp_directory_path() /
              ("ombrix_env_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
  std::ofstream(file) << text;
  return file;
}

}  // namespace

TEST(Settings, DefaultsWithoutEnvironmentOrDotenv) {
  // A dotenv path that does not exist is accepted and simply supplies nothing.
  Settings s = load_settings(env_of({}), "/nonexistent/.env");
  EXPECT_EQ(s.PROJECT_NAME, "Ombrix");
  EXPECT_EQ(s.PROJECT_VERSION, "10.0.12");
  EXPECT_EQ(s.SESSION_MAX_AGE_SECONDS, 604800);
  EXPECT_EQ(s.MAX_UPLOAD_BYTES, 524288000);
  EXPECT_EQ(s.MAX_LOGO_UPLOAD_BYTES, 10485760);
  EXPECT_EQ(s.SESSION_COOKIE_SAMESITE, "lax");
  EXPECT_FALSE(s.SESSION_COOKIE_SECURE);
  EXPECT_EQ(s.BACKEND_CORS_ORIGINS, std::vector<std::string>{"*"});
  EXPECT_TRUE(s.ADMIN_PASSWORD.empty());
  EXPECT_GE(s.SECRET_KEY.size(), 32u);  // a random key is made
  EXPECT_NE(s.SECRET_KEY, load_settings(env_of({}), "/nonexistent/.env").SECRET_KEY);
}

TEST(Settings, EnvironmentWinsOverDotenvAndTypesConvert) {
  auto file = write_dotenv(
      "# comment\nADMIN_PASSWORD=from-dotenv\nMAX_UPLOAD_BYTES=1000\nSESSION_COOKIE_SECURE=yes\n"
      "BACKEND_CORS_ORIGINS=[\"http://a\", \"http://b\"]\nsession_max_age_seconds=5\nUNKNOWN=1\n"
      "SETTINGS_CACHE_TTL_SECONDS=0\n");
  // ADMIN_PASSWORD is in both sources and the environment's value must win. UNKNOWN in the file is
  // ignored rather than refused.
  Settings s = load_settings(env_of({{"ADMIN_PASSWORD", "from-env"}, {"PROJECT_VERSION", "1.2.3"}}), file);
  EXPECT_EQ(s.ADMIN_PASSWORD, "from-env");
  EXPECT_EQ(s.MAX_UPLOAD_BYTES, 1000);
  EXPECT_TRUE(s.SESSION_COOKIE_SECURE);
  EXPECT_EQ(s.BACKEND_CORS_ORIGINS, (std::vector<std::string>{"http://a", "http://b"}));
  EXPECT_EQ(s.SESSION_MAX_AGE_SECONDS, 604800);  // names are case-sensitive
  EXPECT_EQ(s.PROJECT_VERSION, "10.0.12");       // always the running version
  // A configured lifetime of 0 is not used as it stands: effective_ttl turns it into 2.0.
  EXPECT_EQ(Settings::effective_ttl(s.SETTINGS_CACHE_TTL_SECONDS), 2.0);
  std::filesystem::remove(file);
}

TEST(Settings, ValuesThatDoNotConvertAreErrors) {
  // The two origin rows fail for different reasons: "*" is not JSON, while "[1, 2]" is a valid
  // array whose items are not strings.
  const std::pair<const char*, const char*> bad[] = {
      {"MAX_UPLOAD_BYTES", "abc"},          {"SESSION_MAX_AGE_SECONDS", "1.5"},
      {"SESSION_COOKIE_SECURE", "maybe"},   {"POSTS_CACHE_TTL_SECONDS", "two"},
      {"BACKEND_CORS_ORIGINS", "*"},        {"BACKEND_CORS_ORIGINS", "[1, 2]"},
  };
  for (const auto& [name, value] : bad) {
    auto file = write_dotenv(std::string(name) + "=" + value + "\n");
    EXPECT_THROW(load_settings(env_of({}), file), SettingsError) << name << "=" << value;
    std::filesystem::remove(file);
  }
}

TEST(DataRoot, PublishedValuesNeverReplaceTheEnvironment) {
  // A data root whose name a user typed: published as UTF-8 and read back
  // as the same path.
  const std::filesystem::path root = platform::path_from_utf8("/tmp/ombrix-root/Soirée d'été");
  Paths p = make_paths(root, "/opt/ombrix/app");
  // One variable is set and the other unset, so a single publish shows both outcomes: the first
  // keeps its value, the second is filled from the paths.
  platform::set_environment_variable("UPLOAD_FOLDER", "/elsewhere/uploads");
  platform::set_environment_variable("SYSTEM_FOLDER", std::nullopt);
  publish_environment(p);
  EXPECT_EQ(platform::environment_variable("UPLOAD_FOLDER"), "/elsewhere/uploads");
  const std::optional<std::string> system = platform::environment_variable("SYSTEM_FOLDER");
  ASSERT_TRUE(system);
  EXPECT_EQ(platform::path_from_utf8(*system), root / "content" / "system");
  Settings settings;
  settings.SYSTEM_FOLDER = *system;
  EXPECT_EQ(settings.system_folder(), p.SYSTEM_DIR);
  // The database path must survive the trip through its URL, accented letters, space and
  // apostrophe included.
  EXPECT_EQ(db::database_path_from_url(sqlite_url_for(p.database_file())),
            std::filesystem::absolute(p.database_file()));
  EXPECT_EQ(p.STATIC_DIR, std::filesystem::path("/opt/ombrix/app") / "static");
  // Variables belong to the whole process, so they are cleared for the tests that run after this
  // one.
  platform::set_environment_variable("UPLOAD_FOLDER", std::nullopt);
  platform::set_environment_variable("SYSTEM_FOLDER", std::nullopt);
}

TEST(DataRoot, LegacyDatabaseNeverReplacesTheDataRootOne) {
  auto base = std::filesystem::temp_directory_path() / ("ombrix_legacy_" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  auto legacy = base / "exe";
  Paths p = make_paths(base / "root", legacy / "app");
  // The layout must exist first, because the streams below do not create missing folders.
  create_data_layout(p);
  std::filesystem::create_directories(legacy / "content" / "uploads" / "sub");
  std::ofstream(legacy / "ombrix.db") << "legacy";
  std::ofstream(p.database_file()) << "current";
  std::ofstream(legacy / "content" / "uploads" / "a.jpg") << "new";
  std::ofstream(legacy / "content" / "uploads" / "sub" / "b.jpg") << "b";
  std::ofstream(p.UPLOADS_DIR / "a.jpg") << "old";
  std::ofstream(p.UPLOADS_DIR / "keep.jpg") << "keep";
  std::ofstream(legacy / "ombrix.ini") << "[General]\nport = 1\n";

  // Each kind of data has its own rule. The database already in the root stays, an upload of the
  // same name is overwritten by the legacy one, uploads found only in the root remain, and
  // subfolders are copied too. The INI file is carried over to a root where this test has written
  // none.
  carry_over_legacy_data(legacy, p);

  auto read = [](const std::filesystem::path& f) {
    std::ifstream in(f);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(read(p.database_file()), "current");
  EXPECT_EQ(read(p.UPLOADS_DIR / "a.jpg"), "new");
  EXPECT_EQ(read(p.UPLOADS_DIR / "keep.jpg"), "keep");
  EXPECT_EQ(read(p.UPLOADS_DIR / "sub" / "b.jpg"), "b");
  EXPECT_EQ(read(p.config_file()), "[General]\nport = 1\n");
  std::filesystem::remove_all(base);
}
