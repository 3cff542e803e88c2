/*
 * Drives the slideshow service tick by tick and checks which post it shows, for how long, and what
 * it sends to the display. Each test writes posts and settings to a temporary database, moves a
 * clock held by the fixture, runs one tick and reads the display_tick payload caught by the
 * recording emitter. Manual steps are only noted by the service and take effect at a later tick,
 * so a test has to tick after each one. The service works on the fixture's engine, emitter and
 * clock, and must be destroyed before the database is replaced.
 */
#include "db/models.hpp"
#include "db/schema.hpp"
#include "db/settings_store.hpp"
#include "recording_emitter.hpp"
#include "services/slideshow_service.hpp"
#include "temp_database.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace ombrix;
using services::SlideshowService;

namespace {

// A slideshow over a real SQLite file with a clock the test moves by hand.
class Slideshow : public ::testing::Test {
 protected:
  // Table tests call this again for each case, so it first drops a service that still refers to
  // the previous database.
  void SetUp() override {
    service.reset();
    tmp = std::make_unique<test_support::TempDatabase>();
    engine = &tmp->engine();
    make_service(2.0);
  }
  // The service goes first because it holds a reference to the engine that tmp owns. Resetting an
  // empty pointer does nothing, so a second call after a table test is harmless.
  void TearDown() override {
    service.reset();
    tmp.reset();
  }
  // Replaces the service and with it the slideshow state and caches, while the database stays. The
  // clock function reads the member on each call, so assigning to clock is enough to move the
  // service's time.
  void make_service(double ttl) {
    service = std::make_unique<SlideshowService>(
        *engine, emitter, SlideshowService::Options{ttl, ttl, [this] { return clock; }, 42});
  }

  // Commits at once so that the next tick, which opens its own session, finds the post. The
  // returned id is the one the insert filled in.
  std::int64_t post(std::string status = "approved", std::int64_t order = 0, std::string filetype = "image",
                    double duration = 0.0) {
    auto s = engine->session();
    db::Post p;
    p.pseudo = "p";
    p.ip = "1.2.3.4";
    p.status = std::move(status);
    p.display_order = order;
    p.filetype = std::move(filetype);
    p.filename = p.filetype == "text" ? "none" : "f";
    p.duration = duration;
    db::posts::insert(s, p);
    s.commit();
    return p.id;
  }
  // The id must exist, since the result of get is dereferenced without a test.
  void set_status(std::int64_t id, const std::string& status) {
    auto s = engine->session();
    auto p = *db::posts::get(s, id);
    p.status = status;
    db::posts::update(s, p);
    s.commit();
  }
  // Writes through the store and not through the service, so the service's cached settings are not
  // dropped. The cache test depends on this.
  void setting(const std::string& key, const std::string& value) {
    auto s = engine->session();
    settings_store::_update_setting(s, key, value);
    s.commit();
  }
  // One tick at `t`; returns its display_tick payload.
  db::Json tick_at(double t, bool force = true) {
    clock = t;
    emitter.clear();
    auto s = engine->session();
    service->_process_tick(s, force);
    auto ticks = emitter.named("display_tick");
    EXPECT_EQ(ticks.size(), 1u);
    return ticks.empty() ? db::Json() : *ticks.back().payload;
  }
  // Speaks only of the latest tick, because tick_at clears the earlier events.
  bool playlist_sent() const { return !emitter.named("display_playlist").empty(); }

  // Members are destroyed in reverse order, so the service declared further down goes before the
  // emitter and the database it uses.
  std::unique_ptr<test_support::TempDatabase> tmp;
  db::Engine* engine = nullptr;
  RecordingEmitter emitter;
  std::unique_ptr<SlideshowService> service;
  double clock = 1000.0;
};

}  // namespace

// An active post takes over in force mode whatever the other settings say; otherwise the slideshow
// needs to be enabled and to have at least one approved post left after videos are filtered.
TEST_F(Slideshow, ModesFollowTheData) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::pair<std::string, std::string>> posts;  // status, filetype
    const char* mode;
    int shown;  // index into posts of the item shown, -1 for none
  };
  // Only the exact text true enables the slideshow, so True gives the screensaver. A non-empty
  // exclude_videos wins over slideshow_exclude_videos. All posts have display order 0, so among
  // two forced ones the first inserted is shown.
  const Case cases[] = {
      {"empty playlist", {}, {}, "screensaver", -1},
      {"only pending", {}, {{"pending", "image"}}, "screensaver", -1},
      {"enabled absent", {}, {{"approved", "image"}}, "slideshow", 0},
      {"enabled false", {{"slideshow_enabled", "false"}}, {{"approved", "image"}}, "screensaver", -1},
      {"enabled other text", {{"slideshow_enabled", "True"}}, {{"approved", "image"}}, "screensaver", -1},
      {"forced while disabled", {{"slideshow_enabled", "false"}}, {{"approved", "image"}, {"active", "text"}}, "force", 1},
      {"forced video with videos excluded", {{"slideshow_exclude_videos", "true"}}, {{"active", "video"}}, "force", 0},
      {"two forced: first by order", {}, {{"active", "image"}, {"active", "text"}}, "force", 0},
      {"only videos, excluded", {{"slideshow_exclude_videos", "true"}}, {{"approved", "video"}}, "screensaver", -1},
      {"exclude_videos overrides", {{"slideshow_exclude_videos", "true"}, {"exclude_videos", "false"}}, {{"approved", "video"}}, "slideshow", 0},
      {"empty exclude_videos ignored", {{"slideshow_exclude_videos", "true"}, {"exclude_videos", ""}}, {{"approved", "video"}}, "screensaver", -1},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh database, so posts and settings of the previous one cannot affect it.
    SetUp();
    std::vector<std::int64_t> ids;
    for (const auto& [k, v] : c.settings) setting(k, v);
    for (const auto& [status, type] : c.posts) ids.push_back(post(status, 0, type));
    db::Json t = tick_at(1000.0);
    EXPECT_EQ(t["mode"], c.mode) << c.name;
    if (c.shown < 0) {
      EXPECT_TRUE(t["item"].is_null()) << c.name;
      EXPECT_TRUE(t["current_item_id"].is_null()) << c.name;
    } else {
      EXPECT_EQ(t["item"]["id"], ids[static_cast<size_t>(c.shown)]) << c.name;
      EXPECT_EQ(t["current_item_id"], ids[static_cast<size_t>(c.shown)]) << c.name;
    }
    EXPECT_EQ(t["elapsed_in_slide"], 0.0) << c.name;
    TearDown();
  }
}

TEST_F(Slideshow, SlideDurationsFromIntervalAndVideoLength) {
  struct Case {
    const char* name;
    const char* interval;  // nullptr: absent
    std::string filetype;
    double duration;
    double stays;  // the first slide is still shown just before this, replaced at it
  };
  // A video stays for its length plus one second, 12.5 + 1 = 13.5, and one without a length uses
  // the interval. A missing or unreadable interval counts as 10 seconds, a negative one as 0.
  const Case cases[] = {
      {"interval absent", nullptr, "image", 0, 10.0},
      {"interval 15", "15", "image", 0, 15.0},
      {"video 12.5 s", "10", "video", 12.5, 13.5},
      {"video of unknown length", "7", "video", 0, 7.0},
      {"interval 0 moves at every tick", "0", "image", 0, 0.0},
      {"negative interval too", "-3", "image", 0, 0.0},
      {"interval that is no number", "abc", "image", 0, 10.0},
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.interval) setting("slideshow_interval", c.interval);
    auto first = post("approved", 0, c.filetype, c.duration);
    auto second = post("approved", 1);
    EXPECT_EQ(tick_at(1000.0)["current_item_id"], first) << c.name;
    // With an interval of 0 there is no moment before the change to look at, so this half is
    // skipped.
    if (c.stays > 0.5) {
      auto before = tick_at(1000.0 + c.stays - 0.1, false);
      EXPECT_EQ(before["current_item_id"], first) << c.name;
      EXPECT_NEAR(before["elapsed_in_slide"].get<double>(), c.stays - 0.1, 1e-9) << c.name;
    }
    // For 15 seconds the first slide is still there at 1014.9 and gone at 1015. For 0 the tick is
    // placed one second later, so that time has moved on.
    EXPECT_EQ(tick_at(1000.0 + std::max(c.stays, 1.0), false)["current_item_id"], second) << c.name;
    TearDown();
  }
}

// Steps move through positions 0, 2, 0, 1, and each restarts the slide's time.
TEST_F(Slideshow, ManualStepsWrapWithoutShuffle) {
  auto a = post("approved", 0), b = post("approved", 1), c = post("approved", 2);
  EXPECT_EQ(tick_at(1000)["current_item_id"], a);
  service->prev_slide();
  EXPECT_EQ(tick_at(1001)["current_item_id"], c);  // prev on the first wraps to the last
  service->next_slide();
  auto t = tick_at(1002);
  EXPECT_EQ(t["current_item_id"], a);  // next on the last wraps to the first
  EXPECT_EQ(t["elapsed_in_slide"], 0.0);
  service->next_slide();
  EXPECT_EQ(tick_at(1003)["current_item_id"], b);
  // The step was applied at 1003, so 9.9 of the default 10 seconds have passed.
  EXPECT_EQ(tick_at(1012.9, false)["current_item_id"], b);  // the step gave it its full time
}

TEST_F(Slideshow, OnePostKeepsIndexZeroAndRestartsItsTime) {
  auto a = post();
  tick_at(1000);
  service->next_slide();
  auto t = tick_at(1005);
  EXPECT_EQ(t["current_item_id"], a);
  EXPECT_EQ(t["current_index"], 0);
  // The index cannot move with one post, so the new start time is the only sign that the step was
  // carried out.
  EXPECT_EQ(service->state.current_slide_start, 1005);
  service->prev_slide();
  EXPECT_EQ(tick_at(1006)["current_index"], 0);
}

TEST_F(Slideshow, ShuffleDrawsANewOrderAtTheEndAndPrevNeverReshuffles) {
  setting("slideshow_shuffle", "true");
  std::set<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.insert(post("approved", i));
  tick_at(1000);
  // Copied, because the service replaces its order when a new one is drawn. It is compared as a
  // set since the sequence itself is random.
  auto first_order = service->state.shuffle_order;
  EXPECT_EQ(std::set<std::int64_t>(first_order.begin(), first_order.end()), ids);
  service->prev_slide();
  auto t = tick_at(1001);
  EXPECT_EQ(t["current_index"], 4);  // prev at 0 goes to the last position
  EXPECT_EQ(service->state.shuffle_order, first_order);
  EXPECT_EQ(t["current_item_id"], first_order[4]);
  service->next_slide();
  t = tick_at(1002);  // next at the last position: a new order, from its first position
  EXPECT_EQ(t["current_index"], 0);
  EXPECT_EQ(t["current_item_id"], service->state.shuffle_order[0]);
  auto second = service->state.shuffle_order;
  EXPECT_EQ(std::set<std::int64_t>(second.begin(), second.end()), ids);
  // shown order follows shuffle_order
  for (int i = 1; i < 5; ++i)
    EXPECT_EQ(tick_at(1002 + 10.0 * i, false)["current_item_id"], second[static_cast<size_t>(i)]);
}

TEST_F(Slideshow, ApprovalBeforeTheCurrentSlide) {
  // Without shuffle the index and start time stay: the post now at that
  // position shows at once for the rest of the slide's time.
  auto b = post("approved", 5), c = post("approved", 6);
  tick_at(1000);
  service->next_slide();
  EXPECT_EQ(tick_at(1001)["current_item_id"], c);
  // Display order 1 sorts before 5 and 6, so the list becomes a, b, c and position 1, which showed
  // c, now holds b.
  auto a = post("approved", 1);
  auto t = tick_at(1003);
  EXPECT_EQ(t["current_index"], 1);
  EXPECT_EQ(t["current_item_id"], b);
  // The slide began at 1001 and the clock is at 1003, so 2 seconds have passed although the post
  // shown has changed.
  EXPECT_NEAR(t["elapsed_in_slide"].get<double>(), 2.0, 1e-9);
  (void)a;

  // With shuffle any approval draws a new order and restarts at its first position.
  setting("slideshow_shuffle", "true");
  tick_at(1004);
  // Moves off position 0 first; otherwise the restart expected after the approval could not be
  // told from no change.
  service->next_slide();
  tick_at(1005);
  EXPECT_EQ(service->state.current_index, 1);
  post("approved", 0);
  t = tick_at(1006);
  EXPECT_EQ(t["current_index"], 0);
  EXPECT_EQ(t["elapsed_in_slide"], 0.0);
  EXPECT_EQ(t["current_item_id"], service->state.shuffle_order[0]);
}

TEST_F(Slideshow, ManualStepDuringForceOrScreensaverWaitsForTheSlideshow) {
  auto a = post("approved", 0), b = post("approved", 1);
  tick_at(1000);
  auto forced = post("active", 9, "text");
  service->next_slide();
  EXPECT_EQ(tick_at(1001)["mode"], "force");
  // The step is kept, not dropped, while a forced post is on screen.
  EXPECT_EQ(service->state.manual_action, "next");
  // With display order 9 the post joins the list at the end, so the waiting step leads from a to
  // b. Once applied it must be cleared, or it would move the slide again.
  set_status(forced, "approved");
  auto t = tick_at(1002);
  EXPECT_EQ(t["mode"], "slideshow");
  EXPECT_EQ(t["current_item_id"], b);
  EXPECT_FALSE(service->state.manual_action);
  (void)a;
}

TEST_F(Slideshow, PlaylistIsSentOnTheFirstTickAndThenOnlyAfterChanges) {
  auto a = post("approved", 0);
  tick_at(1000);
  EXPECT_TRUE(playlist_sent());
  // Copied before the next tick clears the recorded events.
  auto record = *emitter.named("display_playlist").front().payload;
  EXPECT_EQ(record["mode"], "slideshow");
  ASSERT_EQ(record["playlist"].size(), 1u);
  EXPECT_EQ(record["playlist"][0]["id"], a);
  EXPECT_TRUE(record["settings"].is_object());
  tick_at(1001);
  EXPECT_FALSE(playlist_sent());

  // The changes build on each other in one database, and each is matched by position with
  // expect_sent below.
  const std::function<void()> changes[] = {
      [&] { setting("video_paused", "true"); },
      [&] { post("approved", 3); },
      [&] {
        auto s = engine->session();
        auto p = *db::posts::get(s, a);
        p.message = "edited";
        db::posts::update(s, p);
        s.commit();
      },
      [&] { set_status(a, "active"); },
      [&] { post("pending"); },  // not in the playlist: nothing to send
  };
  const bool expect_sent[] = {true, true, true, true, false};
  for (size_t i = 0; i < std::size(changes); ++i) {
    changes[i]();
    tick_at(1002.0 + static_cast<double>(i));
    EXPECT_EQ(playlist_sent(), expect_sent[i]) << "change " << i;
  }
}

TEST_F(Slideshow, TickCarriesTheDisplaySettingsAndCachesLiveTheirTime) {
  setting("blackout_logo", "screensaver_logo.png");
  auto t = tick_at(1000);
  EXPECT_EQ(t["settings"]["screensaver_media"], "screensaver_logo.png");
  EXPECT_TRUE(t["settings"]["client_logo"].is_null());
  EXPECT_TRUE(t["settings"]["client_title"].is_null());

  make_service(0.0);  // 0 counts as 2 seconds
  // Fills the cache at 1000, before the title is written, so there is an old value to hold on to.
  tick_at(1000, false);
  setting("client_title", "Soirée");
  // At an age of 1.9 seconds the cached settings are still used; at exactly 2.0 they are read
  // again.
  EXPECT_TRUE(tick_at(1001.9, false)["settings"]["client_title"].is_null());
  EXPECT_EQ(tick_at(1002.0, false)["settings"]["client_title"], "Soirée");
  // the service's own writes drop the cache at once
  {
    auto s = engine->session();
    // The cache was refilled at 1002.0 and is only 0.5 seconds old at the next tick, so the new
    // title can appear there only if this write dropped it.
    service->_update_setting(s, "client_title", "Autre");
    s.commit();
  }
  EXPECT_EQ(tick_at(1002.5, false)["settings"]["client_title"], "Autre");
}
