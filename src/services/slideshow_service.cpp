/*
 * Decides about once a second what the display shows and sends it to the browsers. Each tick reads
 * settings and posts, from short-lived caches or afresh when forced, builds the playlist, then
 * picks a forced post, the screensaver or a slide. The position, slide start, shuffle order and
 * pending manual action live in the shared state and carry over from tick to tick. A start time of
 * 0.0 there means that no slide has begun. The periodic coroutine and the forced ticks both end in
 * _process_tick().
 */
#include "services/slideshow_service.hpp"

#include "core/config.hpp"
#include "core/digest.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/setting_keys.hpp"
#include "hub/events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <unordered_map>

namespace ombrix::services {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// Shared by the service and the running coroutine: the timer lets stop() cut a wait short, and
// done tells it that the coroutine has finished with the object.
struct SlideshowService::Ticker {
  explicit Ticker(IoContext& loop) : timer(loop) {}
  asio::steady_timer timer;
  bool done = false;
};

// The parameter is the key-sorting json type, so an ordered record is converted on the way in and
// its key order does not affect the hash.
std::string _calculate_hash(const nlohmann::json& data) { return md5_hex(data.dump()); }

namespace {

double system_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Only an absent key gives the fallback; a stored empty string is returned as it is.
std::string setting_or(const settings_store::SettingsMap& map, std::string_view key, std::string_view fallback) {
  auto v = settings_store::lookup(map, key);
  return v ? *v : std::string(fallback);
}

// Whole seconds per slide. A value that is not a decimal integer counts as the
// default rather than stopping the clock.
long long interval_seconds(const settings_store::SettingsMap& map) {
  auto v = settings_store::lookup(map, keys::SLIDESHOW_INTERVAL);
  if (!v) return defaults::SLIDESHOW_INTERVAL_SECONDS;
  std::string_view t = trim_ascii(*v);
  // from_chars accepts no plus sign, so "+12" is read as 12 only once it is removed.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  long long n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text must be used up: "12s" stops at the "s" and gives the default, as does a number
  // too large for the type. Zero and negative numbers pass.
  if (ec != std::errc() || p != t.data() + t.size()) return defaults::SLIDESHOW_INTERVAL_SECONDS;
  return n;
}

bool is_video(const db::Post& p) { return iequals_ascii(p.filetype, "video"); }

Json nullable_setting(const settings_store::SettingsMap& map, std::string_view key) {
  auto v = settings_store::lookup(map, key);
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

SlideshowService::SlideshowService(db::Engine& engine, hub::Emitter& emitter, Options options)
    : engine_(engine),
      emitter_(emitter),
      options_(std::move(options)),
      forced_tick_(kForcedTickInterval, [this] { tick_now(); }) {
  // A given seed makes the shuffles repeatable; otherwise each service draws its own.
  if (options_.seed) random_.seed(*options_.seed);
  else random_.seed(std::random_device{}());
}

SlideshowService::~SlideshowService() = default;

double SlideshowService::now() const { return options_.clock ? options_.clock() : system_now(); }

// A negative effective lifetime means nothing is ever fresh, and an entry whose age equals its
// lifetime is already stale.
bool SlideshowService::fresh(double read_at, double ttl) const {
  double lifetime = Settings::effective_ttl(ttl);
  if (lifetime < 0) return false;
  return now() - read_at < lifetime;
}

std::vector<db::Post> SlideshowService::_get_active_posts(db::DbSession& session, bool force_refresh) {
  if (!force_refresh && posts_cache_ && fresh(posts_cache_->read_at, options_.posts_cache_ttl))
    return posts_cache_->value;
  // The id breaks ties in display_order, so unchanged posts come back in the same order;
  // _ensure_shuffle_order() compares the id list and would otherwise redraw for nothing. A forced
  // read refills the cache as well.
  auto posts = db::posts::select(session, "WHERE status IN ('approved', 'active') ORDER BY display_order, id");
  posts_cache_ = Cached<std::vector<db::Post>>{posts, now()};
  return posts;
}

settings_store::SettingsMap SlideshowService::_get_settings_dict(db::DbSession& session, bool force_refresh) {
  if (!force_refresh && settings_cache_ && fresh(settings_cache_->read_at, options_.settings_cache_ttl))
    return settings_cache_->value;
  auto map = settings_store::read_all(session);
  settings_cache_ = Cached<settings_store::SettingsMap>{map, now()};
  return map;
}

bool SlideshowService::_update_setting(db::DbSession& session, std::string_view key, std::string_view value) {
  bool changed = settings_store::_update_setting(session, key, value);
  // Without this, ticks would go on using the old value until the cache expired.
  if (changed) invalidate_settings_cache();
  return changed;
}

std::vector<std::int64_t> SlideshowService::permutation(const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> order = ids;
  std::shuffle(order.begin(), order.end(), random_);
  return order;
}

namespace {

std::vector<std::int64_t> ids_of(const std::vector<db::Post>& posts) {
  std::vector<std::int64_t> ids;
  ids.reserve(posts.size());
  for (const auto& p : posts) ids.push_back(p.id);
  return ids;
}

// The posts in the given order of ids; ids no longer present are skipped.
std::vector<db::Post> in_order(const std::vector<db::Post>& posts, const std::vector<std::int64_t>& order) {
  std::unordered_map<std::int64_t, const db::Post*> by_id;
  by_id.reserve(posts.size());
  for (const auto& p : posts) by_id.emplace(p.id, &p);
  std::vector<db::Post> out;
  out.reserve(order.size());
  for (auto id : order)
    if (auto it = by_id.find(id); it != by_id.end()) out.push_back(*it->second);
  return out;
}

// The video exclusion: `exclude_videos` when it is set, else
// `slideshow_exclude_videos`.
bool videos_excluded(const settings_store::SettingsMap& settings) {
  // An empty value counts as unset and falls through to the second key. Any other text decides
  // here: "1" or "True" means that videos stay.
  if (auto ev = settings_store::lookup(settings, keys::EXCLUDE_VIDEOS); ev && !ev->empty()) return *ev == "true";
  return setting_or(settings, keys::SLIDESHOW_EXCLUDE_VIDEOS, defaults::SLIDESHOW_EXCLUDE_VIDEOS) == "true";
}

// When several posts are active the first in display order wins. The pointer leads into source,
// which must outlive its use.
const db::Post* forced_post(const std::vector<db::Post>& source) {
  for (const auto& p : source)
    if (p.status == "active") return &p;
  return nullptr;
}

}  // namespace

// The draw is kept while the ids it was drawn from stay the same, in the same
// order; comparing the ids themselves tells that without a fingerprint.
const std::vector<std::int64_t>& SlideshowService::_ensure_shuffle_order(const std::vector<db::Post>& posts) {
  std::vector<std::int64_t> ids = ids_of(posts);
  // A post added, removed or moved changes the list: going from 1, 2, 3 to 1, 3, 2 is enough for a
  // new draw. Resetting the start to 0.0 makes _show_slide() begin at the first post without
  // stepping past it.
  if (ids != shuffle_ids_ || state.shuffle_order.empty()) {
    _draw_shuffle(std::move(ids));
    state.current_index = 0;
    state.current_slide_start = 0.0;
  }
  return state.shuffle_order;
}

// Unlike _ensure_shuffle_order(), leaves the index and the slide start to the caller.
void SlideshowService::_reshuffle(const std::vector<db::Post>& posts) { _draw_shuffle(ids_of(posts)); }

void SlideshowService::_draw_shuffle(std::vector<std::int64_t> ids) {
  state.shuffle_order = permutation(ids);
  state.shuffle_signature = _calculate_hash(nlohmann::json(ids));
  // Moved last, since the draw and the signature above still read ids.
  shuffle_ids_ = std::move(ids);
}

// Steps to the next post; ordered must not be empty, because of the modulo. With three posts,
// index 2 goes back to 0, and when shuffling a new draw replaces ordered first. That draw uses the
// same posts, so the next tick's _ensure_shuffle_order() keeps it.
void SlideshowService::advance(std::vector<db::Post>& ordered, const std::vector<db::Post>& posts, bool shuffling,
                               std::int64_t& index) {
  const auto n = static_cast<std::int64_t>(ordered.size());
  if (shuffling && n > 1) {
    if (index + 1 >= n) {
      _reshuffle(posts);
      ordered = in_order(posts, state.shuffle_order);
      index = 0;
    } else {
      ++index;
    }
  } else {
    index = (index + 1) % n;
  }
}

SlideshowService::TickSettings SlideshowService::_read_tick_settings(const settings_store::SettingsMap& settings) {
  TickSettings r;
  r.enabled = setting_or(settings, keys::SLIDESHOW_ENABLED, defaults::SLIDESHOW_ENABLED) == "true";
  r.exclude_videos = videos_excluded(settings);
  r.interval = interval_seconds(settings);
  r.shuffling = setting_or(settings, keys::SLIDESHOW_SHUFFLE, defaults::SLIDESHOW_SHUFFLE) == "true";
  return r;
}

SlideshowService::Playlist SlideshowService::_build_playlist(const std::vector<db::Post>& source,
                                                             const TickSettings& reading) {
  Playlist playlist;
  for (const auto& p : source)
    if (!(reading.exclude_videos && is_video(p))) playlist.posts.push_back(p);
  // An empty list skips the shuffle: with no order to keep, _ensure_shuffle_order() would redraw
  // and reset the position on each tick.
  if (reading.shuffling && !playlist.posts.empty())
    playlist.ordered = in_order(playlist.posts, _ensure_shuffle_order(playlist.posts));
  else
    playlist.ordered = playlist.posts;
  return playlist;
}

// Restarting the slide time on every forced tick, with current_index untouched, lets the slideshow
// resume at the slide it had left, timed from the last forced tick.
SlideshowService::Decision SlideshowService::_show_forced(const db::Post& forced, double t) {
  state.current_slide_start = t;
  state.current_item_id = forced.id;
  return {"force", forced, 0.0};
}

SlideshowService::Decision SlideshowService::_show_screensaver(double t) {
  state.current_slide_start = t;
  state.current_item_id.reset();
  return {"screensaver", std::nullopt, 0.0};
}

// Runs only while slides are shown, so an action given during a forced post or the screensaver
// stays pending until then. An unknown action just restarts the current slide's time.
void SlideshowService::_apply_manual_action(Playlist& playlist, bool shuffling, std::int64_t& index, double t) {
  if (!state.manual_action) return;
  const auto n = static_cast<std::int64_t>(playlist.ordered.size());
  if (*state.manual_action == "next") {
    advance(playlist.ordered, playlist.posts, shuffling, index);
  } else if (*state.manual_action == "prev") {
    // Going back never redraws: from index 0 of four posts it wraps to 3 in the same order.
    if (shuffling && n > 1) index = index == 0 ? n - 1 : index - 1;
    else index = (index - 1 + n) % n;
  }
  // With the time restarted, the expiry check that follows in _show_slide() does not step a second
  // time for a slide that was already due.
  state.current_slide_start = t;
  state.manual_action.reset();
}

SlideshowService::Decision SlideshowService::_show_slide(Playlist& playlist, const TickSettings& reading, double t) {
  std::int64_t index = state.current_index;
  const auto n = static_cast<std::int64_t>(playlist.ordered.size());
  if (index < 0) index = 0;
  // The list may have shrunk since the last tick, leaving the stored index past its end.
  if (index >= n) {
    index = 0;
    state.current_slide_start = t;
  }
  _apply_manual_action(playlist, reading.shuffling, index, t);

  auto slide_duration = [&](const db::Post& p) {
    // A video of 12.5 s holds the screen for 13.5 s; one without a known duration gets the
    // ordinary interval.
    if (is_video(p) && p.duration > 0) return p.duration + 1.0;
    return static_cast<double>(reading.interval);
  };
  double elapsed = t - state.current_slide_start;
  if (elapsed >= slide_duration(playlist.ordered[static_cast<size_t>(index)]) || state.current_slide_start == 0.0) {
    // A slide that has not begun (0.0) is started where it stands. An expired one gives way to the
    // next, one step only, however late the tick is.
    if (state.current_slide_start != 0.0) advance(playlist.ordered, playlist.posts, reading.shuffling, index);
    state.current_slide_start = t;
    elapsed = 0.0;
  }
  // Taken after the step, since advance() may have replaced the whole ordered list.
  const db::Post& current = playlist.ordered[static_cast<size_t>(index)];
  state.current_index = index;
  state.current_item_id = current.id;
  return {"slideshow", current, elapsed};
}

// Every browser gets the playlist when it or the settings changed since the
// one sent last (the organiser's private keys are left out, and a change of
// theirs alone sends nothing). The change is seen by comparing the records
// with those sent; the records are encoded only when they go out.
void SlideshowService::_broadcast_playlist_if_changed(const std::string& mode, const std::vector<db::Post>& ordered,
                                                      const settings_store::SettingsMap& settings) {
  settings_store::SettingsMap shown = settings_store::public_settings(settings);
  // The mode is not compared: a change of mode alone sends no playlist, and browsers learn of it
  // from the tick.
  if (sent_playlist_ && *sent_playlist_ == ordered && sent_settings_ == shown) return;
  Json playlist = Json::array();
  for (const auto& p : ordered) playlist.push_back(p.to_json());
  Json settings_json = Json::object();
  for (const auto& [k, v] : shown) settings_json[k] = v;
  state.playlist_hash = _calculate_hash(playlist) + _calculate_hash(settings_json);
  sent_playlist_ = ordered;
  sent_settings_ = std::move(shown);

  Json record;
  record["mode"] = mode;
  record["playlist"] = std::move(playlist);
  record["settings"] = std::move(settings_json);
  record["server_ts"] = now();
  events::display_playlist(emitter_, record);
}

// Sent on every tick, changed or not. Outside the slideshow, current_index still holds the
// position where it was left, so the mode and the item tell what is shown.
void SlideshowService::_broadcast_tick(const Decision& decision, const settings_store::SettingsMap& settings) {
  Json tick;
  tick["mode"] = decision.mode;
  tick["item"] = decision.item ? decision.item->to_json() : Json(nullptr);
  tick["current_item_id"] = state.current_item_id ? Json(*state.current_item_id) : Json(nullptr);
  tick["current_index"] = state.current_index;
  tick["elapsed_in_slide"] = decision.elapsed;
  tick["server_ts"] = now();
  Json display_settings;
  display_settings["screensaver_media"] = nullable_setting(settings, keys::BLACKOUT_LOGO);
  display_settings["client_logo"] = nullable_setting(settings, keys::CLIENT_LOGO);
  display_settings["client_title"] = nullable_setting(settings, keys::CLIENT_TITLE);
  tick["settings"] = display_settings;
  events::display_tick(emitter_, tick);
}

void SlideshowService::force_tick() { forced_tick_.request(); }

// Opens its own session and reads past the caches, so a change just stored is seen. Standard
// exceptions are logged and do not reach the caller.
void SlideshowService::tick_now() {
  try {
    auto session = engine_.session();
    _process_tick(session, /*force_refresh=*/true);
  } catch (const std::exception& e) {
    log_error(std::string("Erreur tick slideshow: ") + e.what());
  }
}

void SlideshowService::_process_tick(db::DbSession& session, bool force_refresh) {
  const settings_store::SettingsMap settings = _get_settings_dict(session, force_refresh);
  const std::vector<db::Post> source = _get_active_posts(session, force_refresh);
  const TickSettings reading = _read_tick_settings(settings);
  Playlist playlist = _build_playlist(source, reading);  // may start a new shuffle: read the index after it

  const double t = now();
  Decision decision;
  // The forced post is sought in source, not in the playlist, so it is shown even when the
  // slideshow is off or it is a video that the settings exclude.
  if (const db::Post* forced = forced_post(source)) decision = _show_forced(*forced, t);
  else if (!reading.enabled || playlist.ordered.empty()) decision = _show_screensaver(t);
  else decision = _show_slide(playlist, reading, t);

  // The playlist goes first, so that the index in the tick refers to a list already sent.
  _broadcast_playlist_if_changed(decision.mode, playlist.ordered, settings);
  _broadcast_tick(decision, settings);
}

settings_store::SettingsMap SlideshowService::display_settings(db::DbSession& session) {
  return _get_settings_dict(session);
}

// Gives the posts in display order, neither shuffled nor stripped of excluded videos. Both reads
// bypass the caches and refill them for the next ticks.
DisplayFeed::Snapshot SlideshowService::snapshot(db::DbSession& session) {
  Snapshot s;
  s.settings = _get_settings_dict(session, /*force_refresh=*/true);
  s.playlist = _get_active_posts(session, /*force_refresh=*/true);
  return s;
}

void SlideshowService::start(IoContext& loop) {
  if (running) return;
  running = true;
  // Must be set before the coroutine is spawned, as _ticker() copies the pointer when it begins.
  ticker_ = std::make_shared<Ticker>(loop);
  forced_tick_.start(loop);
  asio::co_spawn(loop, _ticker(), asio::detached);
  log_info("▶️ Service Slideshow démarré");
}

Task<void> SlideshowService::_ticker() {
  // Its own share keeps the timer alive for as long as the coroutine runs.
  auto ticker = ticker_;
  while (running) {
    auto t0 = std::chrono::steady_clock::now();
    try {
      auto session = engine_.session();
      _process_tick(session);
    } catch (const std::exception& e) {
      log_error(std::string("Erreur tick slideshow: ") + e.what());
    }
    // Cancelling a timer affects only a wait already begun, so a stop made during the work above
    // has to be noticed here or it would sit out the whole wait.
    if (!running) break;
    double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Work of 0.3 s leaves a wait of 0.7 s, keeping the pace near one tick a second; work of 1.5 s
    // still leaves 0.1 s for the loop's other tasks.
    ticker->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(0.1, 1.0 - taken))));
    // as_tuple hands a cancelled wait back as an error code instead of throwing, so the coroutine
    // reaches the loop condition and then sets done.
    co_await ticker->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  ticker->done = true;
}

Task<void> SlideshowService::stop() {
  // Cleared before the cancel, or the woken coroutine would start another round.
  running = false;
  forced_tick_.stop();
  if (!ticker_) co_return;
  auto ticker = ticker_;
  // Wakes the coroutine at once; the loop below then lets it finish before the ticker is released.
  ticker->timer.cancel();
  while (!ticker->done) co_await sleep_for(std::chrono::milliseconds(1));
  ticker_.reset();
}

}  // namespace ombrix::services
