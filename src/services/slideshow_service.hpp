// The clock of the big screen. Once a second it decides what the display
// shows (the approved posts one after another, in the organiser's order or
// shuffled; a post forced on screen; or the screensaver) and broadcasts that
// decision as `display_tick`, and the whole playlist as `display_playlist`
// whenever the playlist or a setting changed. The display only renders what it
// is told: every timing decision is made here.
//
// Runs on the event loop; its state needs no lock. The clock and the random
// source are injectable so that tests drive ticks deterministically.
#pragma once

#include "core/async.hpp"
#include "db/database.hpp"
#include "db/models.hpp"
#include "db/settings_store.hpp"
#include "hub/emitter.hpp"
#include "services/display_clock.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace ombrix::services {

struct SlideshowState {
  std::int64_t current_index = 0;
  double current_slide_start = 0.0;  // 0.0: the next slideshow tick starts the slide without advancing
  std::string playlist_hash;
  std::optional<std::string> manual_action;  // "next" or "prev"
  std::vector<std::int64_t> shuffle_order;
  std::string shuffle_signature;
  std::optional<std::int64_t> current_item_id;
};

class SlideshowService final : public DisplayTick, public DisplayFeed {
 public:
  using Clock = std::function<double()>;  // Unix seconds

  struct Options {
    double settings_cache_ttl = 2.0;  // as configured: 0 counts as 2, negative disables
    double posts_cache_ttl = 2.0;
    Clock clock;                      // empty: the system clock
    std::optional<std::uint64_t> seed;  // empty: seeded unpredictably
  };

  SlideshowService(db::Engine& engine, hub::Emitter& emitter, Options options);
  ~SlideshowService() override;

  SlideshowState state;
  bool running = false;

  // Starts the ticker on the loop (once); stop() ends it and waits for it.
  void start(IoContext& loop);
  Task<void> stop();

  void next_slide() { state.manual_action = "next"; }
  void prev_slide() { state.manual_action = "prev"; }
  void invalidate_settings_cache() { settings_cache_.reset(); }
  void invalidate_posts_cache() { posts_cache_.reset(); }

  std::vector<db::Post> _get_active_posts(db::DbSession& session, bool force_refresh = false);
  settings_store::SettingsMap _get_settings_dict(db::DbSession& session, bool force_refresh = false);
  // Writes a setting in the caller's transaction and drops the settings cache
  // when the value changed. Never commits.
  bool _update_setting(db::DbSession& session, std::string_view key, std::string_view value);

  // One tick: decide, then broadcast. Other areas call it with force_refresh
  // right after committing a change, so the screen follows at once.
  void _process_tick(db::DbSession& session, bool force_refresh = false);
  // A forced tick in a session of its own, coalesced: at once when the last
  // forced tick ran kForcedTickInterval ago or more, otherwise once at the
  // end of that interval (on the data as it stands then), however many were
  // asked for meanwhile.
  static constexpr std::chrono::milliseconds kForcedTickInterval{250};
  void force_tick() override;
  // A tick at once in a session of its own, caches bypassed: for the
  // organiser's controls, whose screen follows every action (only the
  // organiser can ask for it, so it needs no coalescing).
  void tick_now();

  // DisplayFeed
  settings_store::SettingsMap display_settings(db::DbSession& session) override;
  Snapshot snapshot(db::DbSession& session) override;

 private:
  template <class T>
  struct Cached {
    T value;
    double read_at;
  };
  // What a tick reads from the settings.
  struct TickSettings {
    bool enabled = true;
    bool exclude_videos = false;
    long long interval = 10;  // seconds per slide
    bool shuffling = false;
  };
  // The playlist of a tick: the playlist posts (videos left out if so
  // configured), and the same in the order they are shown.
  struct Playlist {
    std::vector<db::Post> posts;
    std::vector<db::Post> ordered;
  };
  // What the display shows.
  struct Decision {
    std::string mode = "slideshow";  // "slideshow", "force" or "screensaver"
    std::optional<db::Post> item;
    double elapsed = 0.0;  // seconds since the slide began
  };

  bool fresh(double read_at, double ttl) const;
  double now() const;
  std::vector<std::int64_t> permutation(const std::vector<std::int64_t>& ids);
  const std::vector<std::int64_t>& _ensure_shuffle_order(const std::vector<db::Post>& posts);
  void _reshuffle(const std::vector<db::Post>& posts);
  void _draw_shuffle(std::vector<std::int64_t> ids);
  void advance(std::vector<db::Post>& ordered, const std::vector<db::Post>& posts, bool shuffling,
               std::int64_t& index);

  // The steps of a tick.
  static TickSettings _read_tick_settings(const settings_store::SettingsMap& settings);
  Playlist _build_playlist(const std::vector<db::Post>& source, const TickSettings& reading);
  Decision _show_forced(const db::Post& forced, double t);
  Decision _show_screensaver(double t);
  Decision _show_slide(Playlist& playlist, const TickSettings& reading, double t);
  void _apply_manual_action(Playlist& playlist, bool shuffling, std::int64_t& index, double t);
  void _broadcast_playlist_if_changed(const std::string& mode, const std::vector<db::Post>& ordered,
                                      const settings_store::SettingsMap& settings);
  void _broadcast_tick(const Decision& decision, const settings_store::SettingsMap& settings);
  Task<void> _ticker();

  db::Engine& engine_;
  hub::Emitter& emitter_;
  Options options_;
  std::mt19937_64 random_;
  std::optional<Cached<settings_store::SettingsMap>> settings_cache_;
  std::optional<Cached<std::vector<db::Post>>> posts_cache_;
  std::vector<std::int64_t> shuffle_ids_;               // the ids shuffle_order was drawn from
  std::optional<std::vector<db::Post>> sent_playlist_;  // what the last display_playlist carried
  settings_store::SettingsMap sent_settings_;
  struct Ticker;
  std::shared_ptr<Ticker> ticker_;
  Coalesced forced_tick_;
};

// MD5 of the JSON text of a value, keys sorted: compared only with earlier
// fingerprints, never sent.
std::string _calculate_hash(const nlohmann::json& data);

}  // namespace ombrix::services
