/*
 * Checks how stored settings become the values that pages display, and how asset addresses are
 * built. Each page test opens a temporary database, writes settings through the fixture and reads
 * them back through a PageContextCache. The cache test replaces the clock with a variable, so that
 * expiry can be tested without waiting. The asset test uses the fixture's folder alone, with a
 * real file on disk.
 */
#include "db/schema.hpp"
#include "db/settings_store.hpp"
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
  // Member initialisers run after the base class is constructed, so the folder and the engine
  // already exist when they are asked for here.
  std::filesystem::path dir = folder();
  // This member hides the base method of the same name, which is why the call must be qualified.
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
  // An empty title is kept as a choice, whereas an empty label, mode or QR switch falls back to
  // its default. Stored text is not tidied: "Custom" and "FALSE" keep their capitals.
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
    // A new database and cache for each case, so neither stored rows nor cached values carry over.
    Fixture f;
    for (const auto& [k, v] : c.stored) f.set(k, v);
    web::PageContextCache cache(settings);
    auto session = f.engine->session();
    auto ctx = cache.get_page_context(session);
    EXPECT_EQ(ctx["branding"]["title"], c.title) << c.name;
    EXPECT_EQ(ctx["branding"]["logo"], c.logo) << c.name;
    EXPECT_EQ(ctx["join"]["label"], c.label) << c.name;
    EXPECT_EQ(ctx["join"]["qr_mode"], c.qr_mode) << c.name;
    EXPECT_EQ(ctx["join"]["custom_url"], c.custom_url) << c.name;
    EXPECT_EQ(ctx["join"]["qr_enabled"], c.qr_enabled) << c.name;
    // "s" has just the stored settings, without the defaults: its size is 0 for the fresh
    // database.
    EXPECT_EQ(ctx["s"].size(), c.stored.size()) << c.name;
  }
}

TEST(PageContext, CacheLivesItsLifetimeAndZeroCountsAsTwoSeconds) {
  Fixture f;
  Settings settings;
  settings.SETTINGS_CACHE_TTL_SECONDS = 0;
  double now = 100.0;
  // The lambda reads now by reference, so assigning to the variable moves the cache's clock.
  web::PageContextCache cache(settings, [&] { return now; });
  auto session = f.engine->session();
  EXPECT_EQ(cache.get_page_context(session)["branding"]["title"], "Ombrix");
  // Ends the transaction of the first read before the setting is changed outside this session.
  session.commit();
  f.set("client_title", "Nouveau");
  // The age is 102.0 - 100.0 = 2.0, and expiry needs more than that, so the old title is still
  // served although the table has changed.
  now = 102.0;  // not older than the lifetime yet
  EXPECT_EQ(cache.get_page_context(session)["branding"]["title"], "Ombrix");
  session.commit();
  // An age of 2.01 forces a new read. The hit at 102.0 did not extend the lifetime, or the old
  // title would still show here.
  now = 102.01;
  EXPECT_EQ(cache.get_page_context(session)["branding"]["title"], "Nouveau");
}

TEST(AssetUrls, VersionedWhenTheFileExists) {
  Fixture f;
  std::filesystem::create_directories(f.dir / "static" / "css");
  std::ofstream(f.dir / "static" / "css" / "main.css") << "body{}";
  std::string url = web::static_url(f.dir / "static", "css/main.css");
  EXPECT_TRUE(url.rfind("/static/css/main.css?v=", 0) == 0) << url;
  // Skips the three characters of "?v=" and reads the rest as a number; a version that does not
  // start with digits would make stoll throw and fail the test.
  EXPECT_GT(std::stoll(url.substr(url.find("?v=") + 3)), 1600000000);
  EXPECT_EQ(web::static_url(f.dir / "static", "css/missing.css"), "/static/css/missing.css");
  EXPECT_EQ(web::static_url(f.dir / "static", "css"), "/static/css");  // a folder is no asset
  // No such file exists in this folder, so the address comes back without a version, under a
  // different prefix than the static one.
  EXPECT_EQ(web::ui_static_url(f.dir, "css/theme.css"), "/system/ui/static/css/theme.css");
}
