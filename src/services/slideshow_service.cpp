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

namespace ombrix::services {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

struct SlideshowService::Ticker {
  explicit Ticker(IoContext& loop) : timer(loop) {}
  asio::steady_timer timer;
  bool done = false;
};

std::string _calculate_hash(const nlohmann::json& data) { return md5_hex(data.dump()); }

namespace {

double system_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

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
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  long long n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) return defaults::SLIDESHOW_INTERVAL_SECONDS;
  return n;
}

bool is_video(const db::Post& p) { return iequals_ascii(p.filetype, "video"); }

Json nullable_setting(const settings_store::SettingsMap& map, std::string_view key) {
  auto v = settings_store::lookup(map, key);
  return v ? Json(*v) : Json(nullptr);
}

nlohmann::json plain(const Json& j) { return nlohmann::json::parse(j.dump()); }

}  // namespace

SlideshowService::SlideshowService(db::Engine& engine, hub::Emitter& emitter, Options options)
    : engine_(engine), emitter_(emitter), options_(std::move(options)) {
  if (options_.seed) random_.seed(*options_.seed);
  else random_.seed(std::random_device{}());
}

SlideshowService::~SlideshowService() = default;

double SlideshowService::now() const { return options_.clock ? options_.clock() : system_now(); }

bool SlideshowService::fresh(double read_at, double ttl) const {
  double lifetime = Settings::effective_ttl(ttl);
  if (lifetime < 0) return false;
  return now() - read_at < lifetime;
}

std::vector<db::Post> SlideshowService::_get_active_posts(db::DbSession& session, bool force_refresh) {
  if (!force_refresh && posts_cache_ && fresh(posts_cache_->read_at, options_.posts_cache_ttl))
    return posts_cache_->value;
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
  if (changed) invalidate_settings_cache();
  return changed;
}

std::vector<std::int64_t> SlideshowService::permutation(const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> order = ids;
  std::shuffle(order.begin(), order.end(), random_);
  return order;
}

const std::vector<std::int64_t>& SlideshowService::_ensure_shuffle_order(const std::vector<db::Post>& posts) {
  std::vector<std::int64_t> ids;
  for (const auto& p : posts) ids.push_back(p.id);
  std::string signature = _calculate_hash(nlohmann::json(ids));
  if (signature != state.shuffle_signature || state.shuffle_order.empty()) {
    state.shuffle_order = permutation(ids);
    state.shuffle_signature = signature;
    state.current_index = 0;
    state.current_slide_start = 0.0;
  }
  return state.shuffle_order;
}

void SlideshowService::_reshuffle(const std::vector<db::Post>& posts) {
  std::vector<std::int64_t> ids;
  for (const auto& p : posts) ids.push_back(p.id);
  state.shuffle_order = permutation(ids);
  state.shuffle_signature = _calculate_hash(nlohmann::json(ids));
}

namespace {
std::vector<db::Post> in_order(const std::vector<db::Post>& posts, const std::vector<std::int64_t>& order) {
  std::vector<db::Post> out;
  for (auto id : order)
    for (const auto& p : posts)
      if (p.id == id) {
        out.push_back(p);
        break;
      }
  return out;
}
}  // namespace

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

void SlideshowService::_process_tick(db::DbSession& session, bool force_refresh) {
  // 1-2. Settings and playlist source, and how to read them.
  auto settings = _get_settings_dict(session, force_refresh);
  auto source = _get_active_posts(session, force_refresh);
  const bool enabled = setting_or(settings, keys::SLIDESHOW_ENABLED, defaults::SLIDESHOW_ENABLED) == "true";
  std::string exclude_text;
  if (auto ev = settings_store::lookup(settings, keys::EXCLUDE_VIDEOS); ev && !ev->empty()) exclude_text = *ev;
  else exclude_text = setting_or(settings, keys::SLIDESHOW_EXCLUDE_VIDEOS, defaults::SLIDESHOW_EXCLUDE_VIDEOS);
  const bool exclude_videos = exclude_text == "true";
  const long long interval = interval_seconds(settings);
  const bool shuffling = setting_or(settings, keys::SLIDESHOW_SHUFFLE, defaults::SLIDESHOW_SHUFFLE) == "true";

  // 3. The ordered playlist.
  std::vector<db::Post> posts;
  for (const auto& p : source)
    if (!(exclude_videos && is_video(p))) posts.push_back(p);
  std::vector<db::Post> ordered = posts;
  if (shuffling && !posts.empty()) ordered = in_order(posts, _ensure_shuffle_order(posts));

  // 4.
  std::string mode = "slideshow";
  Json item = nullptr;
  std::int64_t index = state.current_index;
  double elapsed = 0.0;
  const double t = now();

  // 5. A post forced on screen wins over everything.
  const db::Post* forced = nullptr;
  for (const auto& p : source)
    if (p.status == "active") {
      forced = &p;
      break;
    }
  if (forced) {
    mode = "force";
    item = forced->to_json();
    state.current_slide_start = t;
    state.current_item_id = forced->id;
  } else if (!enabled || ordered.empty()) {
    // 6.
    mode = "screensaver";
    state.current_slide_start = t;
    state.current_item_id.reset();
  } else {
    // 7.
    const auto n = static_cast<std::int64_t>(ordered.size());
    if (index < 0) index = 0;
    if (index >= n) {
      index = 0;
      state.current_slide_start = t;
    }
    if (state.manual_action) {
      if (*state.manual_action == "next") {
        advance(ordered, posts, shuffling, index);
      } else if (*state.manual_action == "prev") {
        if (shuffling && n > 1) index = index == 0 ? n - 1 : index - 1;
        else index = (index - 1 + n) % n;
      }
      state.current_slide_start = t;
      state.manual_action.reset();
    }
    auto slide_duration = [&](const db::Post& p) {
      if (is_video(p) && p.duration > 0) return p.duration + 1.0;
      return static_cast<double>(interval);
    };
    const db::Post* current = &ordered[static_cast<size_t>(index)];
    elapsed = t - state.current_slide_start;
    if (elapsed >= slide_duration(*current) || state.current_slide_start == 0.0) {
      if (state.current_slide_start != 0.0) advance(ordered, posts, shuffling, index);
      state.current_slide_start = t;
      elapsed = 0.0;
      current = &ordered[static_cast<size_t>(index)];
    }
    state.current_index = index;
    item = current->to_json();
    state.current_item_id = current->id;
  }

  // 8. The playlist, when it or the settings changed since the last one sent
  // (every browser gets it: the organiser's private keys are left out, and
  // a change of theirs alone sends nothing).
  Json playlist = Json::array();
  for (const auto& p : ordered) playlist.push_back(p.to_json());
  Json settings_json = Json::object();
  for (const auto& [k, v] : settings_store::public_settings(settings)) settings_json[k] = v;
  std::string hash = _calculate_hash(plain(playlist)) + _calculate_hash(plain(settings_json));
  if (hash != state.playlist_hash) {
    state.playlist_hash = hash;
    Json record;
    record["mode"] = mode;
    record["playlist"] = playlist;
    record["settings"] = settings_json;
    record["server_ts"] = now();
    events::display_playlist(emitter_, record);
  }

  // 9.
  Json tick;
  tick["mode"] = mode;
  tick["item"] = item;
  tick["current_item_id"] = state.current_item_id ? Json(*state.current_item_id) : Json(nullptr);
  tick["current_index"] = state.current_index;
  tick["elapsed_in_slide"] = elapsed;
  tick["server_ts"] = now();
  Json display_settings;
  display_settings["screensaver_media"] = nullable_setting(settings, keys::BLACKOUT_LOGO);
  display_settings["client_logo"] = nullable_setting(settings, keys::CLIENT_LOGO);
  display_settings["client_title"] = nullable_setting(settings, keys::CLIENT_TITLE);
  tick["settings"] = display_settings;
  events::display_tick(emitter_, tick);
}

void SlideshowService::force_tick() {
  auto session = engine_.session();
  _process_tick(session, /*force_refresh=*/true);
}

settings_store::SettingsMap SlideshowService::display_settings(db::DbSession& session) {
  return _get_settings_dict(session);
}

DisplayFeed::Snapshot SlideshowService::snapshot(db::DbSession& session) {
  Snapshot s;
  s.settings = _get_settings_dict(session, /*force_refresh=*/true);
  s.playlist = _get_active_posts(session, /*force_refresh=*/true);
  return s;
}

void SlideshowService::start(IoContext& loop) {
  if (running) return;
  running = true;
  ticker_ = std::make_shared<Ticker>(loop);
  asio::co_spawn(loop, _ticker(), asio::detached);
  log_info("▶️ Service Slideshow démarré");
}

Task<void> SlideshowService::_ticker() {
  auto ticker = ticker_;
  while (running) {
    auto t0 = std::chrono::steady_clock::now();
    try {
      auto session = engine_.session();
      _process_tick(session);
    } catch (const std::exception& e) {
      log_error(std::string("Erreur tick slideshow: ") + e.what());
    }
    if (!running) break;
    double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ticker->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(0.1, 1.0 - taken))));
    co_await ticker->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  ticker->done = true;
}

Task<void> SlideshowService::stop() {
  running = false;
  if (!ticker_) co_return;
  auto ticker = ticker_;
  ticker->timer.cancel();
  while (!ticker->done) co_await sleep_for(std::chrono::milliseconds(1));
  ticker_.reset();
}

}  // namespace ombrix::services
