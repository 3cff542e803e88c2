// The web-interface installer on real folders, with UI packages built here
// (libzip) and a clock the tests move.
#include "services/update_service.hpp"

#include "temp_database.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

using namespace ombrix;
using services::UpdateError;
using services::UpdateService;
namespace fs = std::filesystem;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;  // name (a trailing "/" is a folder), content

// A ZIP archive holding the entries in this order.
std::string make_zip(const Entries& entries) {
  // libzip builds the archive in a growable memory buffer, so no temporary file is needed.
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  // zip_close gives up the archive's hold on the source. This extra reference keeps the buffer
  // alive so that its bytes can be read afterwards.
  zip_source_keep(out);
  zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : entries) {
    if (!name.empty() && name.back() == '/') {
      // The trailing slash is cut off because zip_dir_add puts its own at the end of the name.
      zip_dir_add(archive, name.substr(0, name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The last argument of zip_source_buffer, 1, hands the copy to libzip, which releases it
      // with free(), hence malloc. The copy must outlive this turn of the loop because the data is
      // not read before zip_close. The extra byte keeps an empty content from asking for zero
      // bytes, for which malloc may return null.
      char* copy = static_cast<char*>(malloc(content.size() + 1));
      memcpy(copy, content.data(), content.size());
      zip_source_t* data = zip_source_buffer(archive, copy, content.size(), 1);
      // The name goes in as given, so entries such as "../evil.txt" and "/abs.txt" reach the
      // installer unchanged.
      zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    }
  }
  // The archive is written into the buffer here; reading it any earlier would find nothing.
  zip_close(archive);
  zip_source_open(out);
  // The size is the position at the end of the buffer; the second seek goes back to the start for
  // the read.
  zip_source_seek(out, 0, SEEK_END);
  const auto size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  // Drops the reference taken by zip_source_keep, which frees the buffer.
  zip_source_free(out);
  return bytes;
}

// The version is pasted in without JSON escaping, so it must hold no quote or backslash.
std::string manifest(const std::string& version) { return R"({"ui_version": ")" + version + R"(", "name": "t"})"; }

// The three entries under `prefix`, with a client page that names the version.
Entries ui_entries(const std::string& prefix, const std::string& version) {
  // The manifest must stay first: tests that need a bad manifest overwrite the content of entry 0.
  return {{prefix + "ui_manifest.json", manifest(version)},
          {prefix + "templates/client.html", "<p>client " + version + "</p>"},
          {prefix + "static/css/theme.css", "body{}"}};
}

// A file that cannot be opened reads as an empty string, so a missing page shows up as a failed
// comparison, not as an exception.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder that does not exist gives an empty list, so "nothing staged" holds whether the folder
// was emptied or never made. The sort is needed because directory order is unspecified, and the
// backup tests read the names from oldest to newest.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (fs::exists(folder))
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest makes a new fixture for each test, so every test starts with an empty system folder,
// no interface installed and the clock at its first value.
class Updates : public ::testing::Test {
 protected:
  Updates() : service(folder.path(), "10.0.12", options()) {}

  UpdateService::Options options() {
    UpdateService::Options o;
    // The lambda reads the member at each call, so a test moves the service's time by changing
    // `clock`. It holds `this`, so the service must not outlive the fixture.
    o.clock = [this] { return clock; };
    return o;
  }
  // Leaves the clock where it is; tests about two installs in one second rely on that.
  std::string install(const Entries& entries) { return service.install_ui_zip_bytes(make_zip(entries)).version; }
  std::string install_version(const std::string& version) {
    // One second more per install gives each backup a later time in its name.
    clock += 1;
    return install(ui_entries("ui/", version));
  }
  std::string client_page() const { return read(service.ui_dir() / "templates" / "client.html"); }
  // Everything beside ui/ and .updates/ in the system folder.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const auto& n : names_in(folder.path()))
      if (n != "ui" && n != ".updates") out.push_back(n);
    return out;
  }

  // Members are built in the order declared: the service takes the folder's path and a clock that
  // reads this fixture, so both must come before it.
  test_support::TempFolder folder;
  // A quarter second is exact in binary, so the microseconds in a backup's name are exactly
  // 250000, also after whole seconds are added.
  double clock = 1718400000.25;
  UpdateService service;
};

// Catches UpdateError alone. Another exception type passes through and fails the test, so each
// expected text also checks the type thrown.
std::string failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const UpdateError& e) {
    return e.what();
  }
  return "(no failure)";
}

}  // namespace

TEST_F(Updates, EachLayoutInstallsItsUiRoot) {
  // Takes the entries by value, so the caller's list is not changed.
  auto plus = [](Entries e, std::string name) {
    e.push_back({std::move(name), "x"});
    return e;
  };
  const struct {
    const char* what;
    std::string version;
    Entries entries;
    const char* extra_in_ui;  // a file of the package outside the three entries
    bool extra_kept;
  } cases[] = {
      {"1: ui/ at the top", "1.1", ui_entries("ui/", "1.1"), "", false},
      {"2: the three entries at the top", "1.2", ui_entries("", "1.2"), "", false},
      {"2: with a README beside them", "1.2", plus(ui_entries("", "1.2"), "README.txt"), "README.txt", true},
      {"3: one wrapping folder", "1.3", ui_entries("mytheme/", "1.3"), "", false},
      {"3: a top-level file does not count", "1.3", plus(ui_entries("mytheme/", "1.3"), "LICENSE"), "LICENSE", false},
      {"4: ui/ inside one wrapping folder", "1.4", ui_entries("mytheme/ui/", "1.4"), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock += 1;
    const std::string& version = c.version;
    EXPECT_EQ(install(c.entries), version);
    EXPECT_EQ(service.current_ui_version(), version);
    EXPECT_EQ(client_page(), "<p>client " + version + "</p>");
    EXPECT_EQ(read(service.ui_dir() / "static" / "css" / "theme.css"), "body{}");
    EXPECT_TRUE(names_in(service.staging_dir()).empty()) << "staging left behind";
    EXPECT_TRUE(strays().empty());
    // An empty name means the case has no extra file to look for.
    if (*c.extra_in_ui) {
      // What counts is where the UI root lies: README.txt sits in the root when the entries are at
      // the top, while LICENSE lies outside mytheme/ and is left out.
      EXPECT_EQ(fs::exists(service.ui_dir() / c.extra_in_ui), c.extra_kept);
    }
  }
}

TEST_F(Updates, RefusedPackagesLeaveTheInstalledInterfaceAlone) {
  // A first install has nothing to back up, so the backups folder does not exist yet. The check
  // below can therefore tell that a refused package failed before the backup step.
  install_version("A");
  const struct {
    const char* what;
    std::string package;
    // The same missing folder gives two texts: at the top no layout is recognised, while under ui/
    // the layout is known and the missing part is named.
    std::string error;  // a prefix of the text
  } cases[] = {
      {"no static at the top", make_zip({{"ui_manifest.json", manifest("9")}, {"templates/client.html", "x"}}),
       "ZIP UI invalide (structure attendue: ui_manifest.json + templates + static)"},
      {"no static inside ui/", make_zip({{"ui/ui_manifest.json", manifest("9")}, {"ui/templates/client.html", "x"}}),
       "static manquant"},
      {"no templates inside ui/", make_zip({{"ui/ui_manifest.json", manifest("9")}, {"ui/static/a.css", "x"}}),
       "templates manquant"},
      {"two wrapping folders", make_zip([] {
         // Two folders at the top, so neither is a single wrapping one.
         auto e = ui_entries("one/", "9");
         e.push_back({"two/x.txt", "x"});
         return e;
       }()),
       "ZIP UI invalide"},
      {"../evil.txt", make_zip({{"ui/ui_manifest.json", manifest("9")}, {"../evil.txt", "x"}}),
       "ZIP invalide (zip-slip)"},
      {"/abs.txt", make_zip({{"/abs.txt", "x"}}), "ZIP invalide (zip-slip)"},
      {"manifest not JSON", make_zip([] {
         auto e = ui_entries("ui/", "9");
         e[0].second = "{not json";
         return e;
       }()),
       "[json.exception.parse_error"},
      {"manifest not an object", make_zip([] {
         auto e = ui_entries("ui/", "9");
         e[0].second = R"(["9"])";
         return e;
       }()),
       "ui_manifest.json n'est pas un objet JSON"},
      {"not a ZIP archive", "PK but not really a zip archive", "Not a zip archive"},
      {"empty upload", "", "Not a zip archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock += 1;
    const std::string error = failure_of([&] { service.install_ui_zip_bytes(c.package); });
    // The whole text is printed on a mismatch, since a prefix alone would hide the rest.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    EXPECT_EQ(service.current_ui_version(), "A");
    EXPECT_EQ(client_page(), "<p>client A</p>");
    EXPECT_FALSE(fs::exists(folder.path() / "evil.txt"));
    EXPECT_FALSE(fs::exists(service.backups_dir())) << "a refused package made a backup";
    EXPECT_TRUE(strays().empty());
  }
  EXPECT_FALSE(fs::exists("/abs.txt"));
}

TEST_F(Updates, ExtractionStaysInsideItsFolderComparedComponentByComponent) {
  const fs::path stage = folder.path() / "ui_stage_100";
  fs::create_directories(stage);
  fs::create_directories(folder.path() / "outside");
  // Making a link can fail, for want of rights for instance; the link case is then skipped.
  const bool linked = test_support::make_link(folder.path() / "outside", stage / "link", /*folder=*/true);

  const struct {
    const char* name;
    bool refused;
  } cases[] = {
      {"../ui_stage_100x/evil.txt", true},  // a sibling whose name begins with the folder's
      {"../ui_stage_100/inside.txt", false},
      {"a/../../evil.txt", true},
      {"a/b/../../ok.txt", false},
      {"link/evil.txt", true},  // links are followed
      {"/abs.txt", true},
      {"./dot.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name).rfind("link/", 0) == 0 && !linked) continue;
    // Calls the extraction directly, with one entry per archive, so no layout or manifest check
    // can refuse the name first.
    const std::string error = failure_of([&] { services::_safe_extract(make_zip({{c.name, "x"}}), stage); });
    EXPECT_EQ(error, c.refused ? "ZIP invalide (zip-slip)" : "(no failure)");
  }
  EXPECT_TRUE(names_in(folder.path() / "outside").empty());
  EXPECT_FALSE(fs::exists(folder.path() / "ui_stage_100x"));
  // The name "../ui_stage_100/inside.txt" leaves the folder and comes back, so it resolves to
  // stage/inside.txt; "a/b/../../ok.txt" likewise ends at stage/ok.txt.
  EXPECT_EQ(read(stage / "inside.txt"), "x");
  EXPECT_EQ(read(stage / "ok.txt"), "x");

  // Members before the offending one stay extracted.
  const fs::path second = folder.path() / "second";
  fs::create_directories(second);
  // Names are checked as the extraction reaches them, not all beforehand: first.txt is written,
  // "../x" stops it, and third.txt is never reached. Cleaning up is thus left to the caller.
  EXPECT_EQ(failure_of([&] {
              services::_safe_extract(make_zip({{"first.txt", "1"}, {"../x", "2"}, {"third.txt", "3"}}), second);
            }),
            "ZIP invalide (zip-slip)");
  EXPECT_EQ(names_in(second), std::vector<std::string>{"first.txt"});
}

TEST_F(Updates, AManifestWithoutVersionInstallsAsZero) {
  // A missing, a null and an empty version are treated alike.
  for (const char* text : {R"({"name": "t"})", R"({"ui_version": null})", R"({"ui_version": ""})"}) {
    SCOPED_TRACE(text);
    clock += 1;
    auto entries = ui_entries("ui/", "x");
    entries[0].second = text;
    EXPECT_EQ(install(entries), "0.0.0");
    EXPECT_EQ(service.current_ui_version(), "0.0.0");
  }
  // A broken installed manifest reads as 0.0.0 too.
  std::ofstream(service.ui_dir() / "ui_manifest.json") << "{broken";
  // Unreadable JSON is refused in a package but tolerated once installed, so asking for the
  // version does not throw.
  EXPECT_EQ(service.current_ui_version(), "0.0.0");
  fs::remove_all(service.ui_dir());
  EXPECT_EQ(service.current_ui_version(), "0.0.0");
}

TEST_F(Updates, SevenInstallsKeepTheNewestFiveBackups) {
  // Seven installs make six backups, as the first has nothing to save; one is then dropped to keep
  // five.
  for (int i = 1; i <= 7; ++i) install_version("v" + std::to_string(i));
  const auto backups = names_in(service.backups_dir());
  ASSERT_EQ(backups.size(), 5u);
  // The copy of v1 (made by the second install) is gone; v2 to v6 remain, oldest first.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(backups[i].substr(0, 3), "ui_");
    // Each install saves the version before it, so after the drop backup 0 holds v2 and backup 4
    // holds v6.
    EXPECT_EQ(read(service.backups_dir() / backups[i] / "templates" / "client.html"),
              "<p>client v" + std::to_string(i + 2) + "</p>");
  }
  EXPECT_EQ(service.current_ui_version(), "v7");
}

TEST_F(Updates, RollbackPutsTheNewestBackupBackEveryTime) {
  EXPECT_EQ(failure_of([&] { service.rollback(); }), "Aucun backup");
  install_version("A");
  EXPECT_EQ(failure_of([&] { service.rollback(); }), "Aucun backup") << "the first install has nothing to back up";
  install_version("B");
  const auto made_by_b = names_in(service.backups_dir());
  ASSERT_EQ(made_by_b.size(), 1u);
  // Only the length is compared with this sample; its date and time are not those of the test's
  // clock.
  EXPECT_EQ(made_by_b[0].size(), std::string("ui_20240614-231502-250000").size());
  EXPECT_EQ(made_by_b[0].substr(made_by_b[0].size() - 7), "-250000");

  clock += 1;
  EXPECT_EQ(service.rollback(), made_by_b[0]);
  EXPECT_EQ(service.current_ui_version(), "A");
  EXPECT_EQ(client_page(), "<p>client A</p>");
  clock += 1;
  // The same name comes back because a rollback leaves its backup in place. B was not saved, so it
  // cannot be brought back this way.
  EXPECT_EQ(service.rollback(), made_by_b[0]);
  EXPECT_EQ(service.current_ui_version(), "A");
  EXPECT_EQ(names_in(service.backups_dir()), made_by_b) << "a rollback makes no backup";
  EXPECT_TRUE(strays().empty());
  EXPECT_TRUE(names_in(service.staging_dir()).empty());

  // Rollback with no installed interface at all.
  fs::remove_all(service.ui_dir());
  EXPECT_EQ(service.rollback(), made_by_b[0]);
  EXPECT_EQ(service.current_ui_version(), "A");
}

TEST_F(Updates, InstallsWithinOneSecondEachKeepABackupAndRollbackTakesTheNewest) {
  install_version("A");
  install_version("B");  // backs A up
  const std::string first = names_in(service.backups_dir()).at(0);
  // A backup named in whole seconds, as older versions named them, of the
  // same second: it sorts before the new names.
  fs::create_directories(service.backups_dir() / first.substr(0, first.size() - 7) / "templates");
  // Uses install, not install_version, to keep the clock still: names made at the same instant
  // must still differ and sort in the order they were made.
  EXPECT_EQ(install(ui_entries("ui/", "C")), "C");  // same second, the clock standing still: backs B up
  EXPECT_EQ(install(ui_entries("ui/", "D")), "D");  // backs C up
  const auto backups = names_in(service.backups_dir());
  ASSERT_EQ(backups.size(), 4u);
  EXPECT_EQ(backups[0], first.substr(0, first.size() - 7)) << "the whole-second name sorts first";
  EXPECT_EQ(backups[1], first);
  // The last of the four holds C, the interface that D replaced.
  EXPECT_EQ(service.rollback(), backups[3]);
  EXPECT_EQ(service.current_ui_version(), "C");
}

TEST_F(Updates, AFailedInstallLeavesNothingStaged) {
  install_version("A");
  // The cases fail at different stages: during extraction, on a missing folder, on the layout, and
  // on the manifest's parsing.
  const struct {
    const char* what;
    Entries entries;
  } cases[] = {
      {"zip-slip", {{"ui/ui_manifest.json", manifest("X")}, {"ui/templates/", ""}, {"../evil.txt", "x"}}},
      {"no static", {{"ui/ui_manifest.json", manifest("X")}, {"ui/templates/t.html", "x"}}},
      {"no layout", {{"a/ui_manifest.json", manifest("X")}, {"b/templates/", ""}}},
      {"manifest not JSON", {{"ui/ui_manifest.json", "{"}, {"ui/templates/", ""}, {"ui/static/", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock += 1;
    EXPECT_NE(failure_of([&] { install(c.entries); }), "(no failure)");
    EXPECT_TRUE(names_in(service.staging_dir()).empty()) << "staging left behind";
    EXPECT_EQ(service.current_ui_version(), "A");
  }
  EXPECT_NE(failure_of([&] { service.install_ui_zip_bytes("not a zip"); }), "(no failure)");
  EXPECT_TRUE(names_in(service.staging_dir()).empty());
}

TEST_F(Updates, AStagingFolderOfTheSameSecondIsNotReused) {
  // A retry in the same second as a failed install must not mix the two
  // packages.
  clock += 1;
  // Fails for want of ui/static; the text is of no interest here, so the result is dropped.
  failure_of([&] { install({{"ui/ui_manifest.json", manifest("X")}, {"ui/templates/", ""}, {"ui/extra.txt", "x"}}); });
  // The clock has not moved since the failure. Had the same staging folder been filled again,
  // extra.txt would have come along into ui/.
  EXPECT_EQ(install(ui_entries("ui/", "Y")), "Y");
  EXPECT_FALSE(fs::exists(service.ui_dir() / "extra.txt"));
}

TEST_F(Updates, StatusReadsTheSettingsAndTheInstalledVersion) {
  // One list for all the fields lets a single comparison cover them; the expected values follow
  // this order.
  auto fields = [](const services::UpdateStatus& s) {
    return std::vector<std::string>{s.app_version,      s.ui_version,          s.manifest_url,       s.available_ui_version,
                                    s.available_ui_url, s.available_ui_sha256, s.available_ui_source};
  };
  test_support::TempDatabase db;
  auto fresh = db.engine().session();
  EXPECT_EQ(fields(service.get_status(fresh)), (std::vector<std::string>{"10.0.12", "0.0.0", "", "", "", "", ""}));
  fresh.commit();

  install_version("3.1");
  db.store({{"updates_manifest_url", "http://x/m.json"}, {"updates_available_ui_version", "3.2"},
            {"updates_available_ui_url", "http://x/p.zip"}, {"updates_available_ui_source", "remote"}});
  auto s = db.engine().session();
  // No sha256 was stored, so the sixth value is empty while its neighbours are filled.
  EXPECT_EQ(fields(service.get_status(s)),
            (std::vector<std::string>{"10.0.12", "3.1", "http://x/m.json", "3.2", "http://x/p.zip", "", "remote"}));
  UpdateService nameless(folder.path(), "");
  EXPECT_EQ(nameless.get_status(s).app_version, "0.0.0");
}

TEST_F(Updates, CheckWithoutManifestUrlFailsAndWritesNothing) {
  test_support::TempDatabase db;
  // A URL of blanks counts as none.
  db.store({{"updates_manifest_url", "   "}});
  // The first turn runs check_remote, the second apply_remote; both must stop at the same error.
  for (int apply = 0; apply < 2; ++apply) {
    auto s = db.engine().session();
    // The casts to void give both arms of the conditional the same type, whatever the two calls
    // return.
    EXPECT_EQ(failure_of([&] { apply ? (void)service.apply_remote(s) : (void)service.check_remote(s); }),
              "URL manifest vide");
    // The failure must not leave the caller's session inside an open transaction.
    EXPECT_FALSE(s.in_transaction());
  }
  auto s = db.engine().session();
  // A check that never started leaves no time of last check.
  EXPECT_FALSE(settings_store::read(s, "updates_last_check_ts"));
  // The failed calls must give the busy state back, or later updates would be held off.
  EXPECT_FALSE(service.busy());
}
