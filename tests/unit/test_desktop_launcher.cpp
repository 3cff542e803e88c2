// The desktop launcher's reading of its configuration, its version and the
// manifest's fields, and the installer's file name.
#include "desktop/launcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace {

using namespace ombrix;
using namespace ombrix::desktop;

// The process id in the file name keeps test processes that run side by side apart. TearDown may
// find the file already gone, which fs::remove accepts without throwing.
class UpdateConfigTest : public ::testing::Test {
 protected:
  fs::path file = fs::temp_directory_path() / ("ombrix_desktop_ini_" + std::to_string(::getpid()) + ".ini");
  void TearDown() override { fs::remove(file); }
  UpdateConfig read(const std::string& text) {
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
    // closed before the reader opens the file. Each call replaces the previous content.
    std::ofstream(file, std::ios::binary) << text;
    return _read_update_config(file);
  }
};

TEST_F(UpdateConfigTest, ReadsTheUpdateSectionWithItsDefaults) {
  const std::string url(DEFAULT_MANIFEST_URL);
  // A blank or missing field falls back on its own, to the default address or an empty key. A file
  // that is not UTF-8 or does not parse is dropped whole, so even its well-formed key line is
  // ignored.
  struct Case {
    const char* text;
    std::string manifest_url;
    std::string key;
  } cases[] = {
      {"[Update]\nmanifest_url =  https://x.test/m.json  \npublic_key_b64 =  QUJD  \n", "https://x.test/m.json", "QUJD"},
      {"[Update]\nmanifest_url =    \npublic_key_b64 = QUJD\n", url, "QUJD"},  // blank: the default
      {"[General]\nport = 8080\n", url, ""},                                   // no Update section
      {"[Update]\npublic_key_b64 =\n", url, ""},
      {"[Update]\nmanifest_url = https://x.test/\xff\npublic_key_b64 = QUJD\n", url, ""},  // not UTF-8
      {"text before\n[Update]\npublic_key_b64 = QUJD\n", url, ""},                        // does not parse
      {"[General]\nport = abc\n[Update]\npublic_key_b64 = QUJD\n", url, "QUJD"},  // a bad port is not ours
  };
  for (const Case& c : cases) {
    const UpdateConfig got = read(c.text);
    EXPECT_EQ(got.manifest_url, c.manifest_url) << c.text;
    EXPECT_EQ(got.public_key_b64, c.key) << c.text;
  }
  fs::remove(file);
  EXPECT_EQ(_read_update_config(file).manifest_url, url);  // no file
}

// The last segment of the address is used only if it is a plain file name. An empty segment, "..",
// a backslash, a query or a colon gives the fixed name instead; on Windows backslashes and colons
// have a meaning in paths.
TEST(DesktopLauncher, InstallerFileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://x.test/dl/Ombrix-10.1.exe", "Ombrix-10.1.exe"},
      {"https://x.test/dl/", "Ombrix-Setup.exe"},
      {"https://x.test/..", "Ombrix-Setup.exe"},
      {"https://x.test/a\\..\\..\\evil.exe", "Ombrix-Setup.exe"},
      {"https://x.test/setup.exe?token=1", "Ombrix-Setup.exe"},
      {"https://x.test/C:evil.exe", "Ombrix-Setup.exe"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(installer_file_name(url), name) << url;
}

// A configured version is trimmed, and one made only of spaces gives way to RUNNING_VERSION.
TEST(DesktopLauncher, VersionAndManifestFields) {
  Settings settings;
  settings.PROJECT_VERSION = "  10.0.12 ";
  EXPECT_EQ(_get_local_version(settings), "10.0.12");
  settings.PROJECT_VERSION = "   ";
  EXPECT_EQ(_get_local_version(settings), std::string(RUNNING_VERSION));

  // The fields are given in the order version, address, hash, notes. All are trimmed, the hash is
  // also put in lower case, and blank notes become a fixed text.
  const auto fields = _extract_manifest_fields({" 11.0.0 ", " https://x.test/s.exe ", " ABCDEF ", "  "});
  EXPECT_EQ(fields.version, "11.0.0");
  EXPECT_EQ(fields.setup_url, "https://x.test/s.exe");
  EXPECT_EQ(fields.sha256, "abcdef");
  EXPECT_EQ(fields.notes, "(aucune)");
  EXPECT_EQ(_extract_manifest_fields({"1", "u", "s", " à lire "}).notes, "à lire");
}

// Both a nested project type and a standard one are reduced to the last part of their name.
TEST(DesktopLauncher, ErrorKindIsTheTypeWithoutItsNamespaces) {
  EXPECT_EQ(error_kind(services::updater::UpdaterError("x")), "UpdaterError");
  EXPECT_EQ(error_kind(std::runtime_error("x")), "runtime_error");
}

}  // namespace
