/*
 * Checks how stored settings become the context that pages are rendered with, how asset URLs get
 * their version, and when a package's templates are refused. The context tests write rows through
 * the fixture, then read them back through a cache and a session on the same database. The package
 * tests put template files beside the built-in ones and run the check on both, where an empty
 * result means accepted. Fixtures are built per test or per case, so no rows or files pass from
 * one to the next.
 */
#include "db/schema.hpp"
#include "db/settings_store.hpp"
#include "platform/path_text.hpp"
#include "web/pages.hpp"
#include "temp_database.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace ombrix;

namespace {

// A temporary database with a one-call setter.
struct Fixture : test_support::TempDatabase {
  void set(const std::string& k, const std::string& v) { store({{k, v}}); }
  std::filesystem::path dir = folder();
  // This member hides the base's engine() function, hence the qualified call.
  db::Engine* engine = &this->TempDatabase::engine();
};

}  // namespace

TEST(PageContext, ReaderRulesForBrandingAndJoin) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> stored;
    const char* title;
    const char* logo;
    const char* label;
    const char* qr_mode;
    const char* custom_url;
    const char* qr_enabled;
  };
  const Case cases[] = {
      {"fresh database", {}, "Ombrix", "", "Ombrix", "ip", "", "true"},
      {"empty title stays empty, blank label and mode fall back",
       {{"client_title", ""}, {"join_label", ""}, {"join_qr_mode", ""}, {"display_qr_enabled", ""}},
       "", "", "Ombrix", "ip", "", "true"},
      {"stored values as stored",
       {{"client_title", "Soirée"}, {"client_logo", "client_logo.png"}, {"join_label", "Rejoignez"},
        {"join_qr_mode", "Custom"}, {"join_custom_url", "fete.local"}, {"display_qr_enabled", "FALSE"}},
       "Soirée", "client_logo.png", "Rejoignez", "Custom", "fete.local", "FALSE"},
  };
  Settings settings;
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& [k, v] : c.stored) f.set(k, v);
    // A new cache for each case: one kept across the loop could answer with the previous case's
    // values.
    web::PageContextCache cache(settings);
    auto session = f.engine->session();
    auto ctx = cache.get_page_context(session);
    EXPECT_EQ(ctx["branding"]["title"], c.title) << c.name;
    EXPECT_EQ(ctx["branding"]["logo"], c.logo) << c.name;
    EXPECT_EQ(ctx["join"]["label"], c.label) << c.name;
    EXPECT_EQ(ctx["join"]["qr_mode"], c.qr_mode) << c.name;
    EXPECT_EQ(ctx["join"]["custom_url"], c.custom_url) << c.name;
    EXPECT_EQ(ctx["join"]["qr_enabled"], c.qr_enabled) << c.name;
    // "s" holds the stored rows alone, without the defaults filled in above: 0, 4 and 6 entries
    // for the three cases.
    EXPECT_EQ(ctx["s"].size(), c.stored.size()) << c.name;
  }
}

TEST(PageContext, CacheLivesItsLifetimeAndZeroCountsAsTwoSeconds) {
  Fixture f;
  Settings settings;
  settings.SETTINGS_CACHE_TTL_SECONDS = 0;
  double now = 100.0;
  // The clock reads `now` by reference, so assigning to it below moves the cache's time without
  // sleeping.
  web::PageContextCache cache(settings, [&] { return now; });
  auto session = f.engine->session();
  EXPECT_EQ(cache.get_page_context(session)["branding"]["title"], "Ombrix");
  // Ends the session's transaction before the row changes, so the next read begins a new one.
  session.commit();
  f.set("client_title", "Nouveau");
  now = 102.0;  // not older than the lifetime yet
  EXPECT_EQ(cache.get_page_context(session)["branding"]["title"], "Ombrix");
  session.commit();
  // The entry dates from 100.0, so it is now 2.01 seconds old and is read again. The hit at 102.0
  // must not have renewed it, or the old title would still be served here.
  now = 102.01;
  EXPECT_EQ(cache.get_page_context(session)["branding"]["title"], "Nouveau");
}

TEST(AssetUrls, VersionedWhenTheFileExists) {
  Fixture f;
  std::filesystem::create_directories(f.dir / "static" / "css");
  // The temporary stream closes at the end of the statement, so the file is complete before its
  // URL is asked for.
  std::ofstream(f.dir / "static" / "css" / "main.css") << "body{}";
  std::string url = web::static_url(f.dir / "static", "css/main.css");
  EXPECT_TRUE(url.rfind("/static/css/main.css?v=", 0) == 0) << url;
  // Skips the three characters of "?v="; std::stoll throws, failing the test, if no number
  // follows.
  EXPECT_GT(std::stoll(url.substr(url.find("?v=") + 3)), 1600000000);
  EXPECT_EQ(web::static_url(f.dir / "static", "css/missing.css"), "/static/css/missing.css");
  EXPECT_EQ(web::static_url(f.dir / "static", "css"), "/static/css");  // a folder is no asset
  // No such file was created under the temporary folder, so the URL carries no version.
  EXPECT_EQ(web::ui_static_url(f.dir, "css/theme.css"), "/system/ui/static/css/theme.css");
}

namespace {

// The built-in interface of the source tree, with a package's templates folder
// beside it in a temporary folder.
struct PackageFixture : Fixture {
  Paths paths;
  Settings settings;
  // Built from the base's `dir`, which is initialised before the members of this struct.
  std::filesystem::path templates = dir / "package" / "templates";
  PackageFixture() {
    paths.STATIC_DIR = std::filesystem::path(OMBRIX_APP_DIR) / "static";
    paths.TEMPLATES_DIR = std::filesystem::path(OMBRIX_APP_DIR) / "templates";
    settings.SYSTEM_FOLDER = platform::path_to_utf8(dir / "system");
    std::filesystem::create_directories(templates);
  }
  // Creates the parent first, since a name may hold a folder, as "admin/updates_panel.html" does.
  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories((templates / name).parent_path());
    std::ofstream(templates / name, std::ios::binary) << text;
  }
  std::optional<std::string> check(const web::RenderBudget& budget = web::kPageBudget) {
    return web::check_page_templates(templates, paths, settings, {{"client_title", "Soirée"}}, budget);
  }
};

}  // namespace

// Every built-in page, with the context its route gives, takes less than a
// fiftieth of the page budget.
TEST(PageTemplates, BuiltInPagesStayFarBelowTheBudget) {
  PackageFixture f;
  if (!std::filesystem::is_directory(f.paths.TEMPLATES_DIR)) GTEST_SKIP() << "no source tree here";
  // The package folder is empty here, so only built-in templates are rendered.
  EXPECT_EQ(f.check({web::kPageRenderSteps / 50, web::kPageOutputBytes / 100}), std::nullopt);
}

TEST(PageTemplates, APackageWhosePagesFailIsNamed) {
  // Two nested loops over 3000 characters make 9,000,000 inner passes that print nothing, so the
  // steps run out rather than the output size.
  const std::string slow = "{% set t = '" + std::string(3000, 'x') + "' %}{% for a in t %}{% for b in t %}"
                           "{% endfor %}{% endfor %}";
  struct Case {
    std::string file, text, named, error;
  };
  const std::vector<Case> cases = {
      {"client.html", slow, "client.html", "render budget exceeded"},
      {"display.html", "{% if %}", "display.html", "display.html:1:"},
      // a part of a built-in page: the page that includes it is named, the error names the part
      {"admin/updates_panel.html", "{{ nope() }}", "admin.html", "admin/updates_panel.html:1: unknown function"},
      // only the login page with its error message shows `error`
      {"login.html", "{% if error %}{{ error.missing() }}{% endif %}", "login.html", "has no method"},
  };
  for (const auto& c : cases) {
    // A new package folder for each case, or the previous broken template would be refused again.
    PackageFixture f;
    if (!std::filesystem::is_directory(f.paths.TEMPLATES_DIR)) GTEST_SKIP() << "no source tree here";
    f.write(c.file, c.text);
    const auto refused = f.check();
    // Stops the test when nothing was refused, because the lines below dereference the result.
    ASSERT_TRUE(refused) << c.file;
    EXPECT_NE(refused->find("Le modèle " + c.named + " du paquet ne peut pas être affiché"), std::string::npos)
        << *refused;
    EXPECT_NE(refused->find(c.error), std::string::npos) << *refused;
  }
  // A package with one valid page is accepted: its base.html and the other pages come from the
  // built-in templates. The skip in the loop leaves the whole test, so this runs only with the
  // source tree present.
  PackageFixture sane;
  sane.write("client.html", "{% extends 'base.html' %}{% block content %}{{ branding.title }}{% endblock %}");
  EXPECT_EQ(sane.check(), std::nullopt);
}
