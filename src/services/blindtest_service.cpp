/*
 * Runs a buzzer quiz round by keeping the game fields in memory and writing each change to the
 * settings rows first. A round opens with start_game, is claimed by handle_buzz, judged by
 * validate_answer and reopened by resume_game; load_state_from_db rebuilds the fields from the
 * rows. Records are built in a full and a blanked form, and the connection map and client registry
 * decide who gets which. Score broadcasts go through one shared timer that merges bursts, while
 * the win time and late list last only for the round.
 */
#include "services/blindtest_service.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/setting_keys.hpp"
#include "hub/client_registry.hpp"
#include "hub/events.hpp"
#include "services/text_normalizer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

namespace ombrix::services {

namespace {

using settings_store::flag_text;

// Only the exact text "true" counts as on; a missing key takes the shared default, and any other
// stored text reads as off.
bool flag(const settings_store::SettingsMap& settings, std::string_view key) {
  return settings_store::lookup(settings, key).value_or(std::string(defaults::BLINDTEST_FLAG)) == "true";
}

// The origin of this clock is arbitrary, so its values mean something only when subtracted from
// one another; a change of the system's date cannot disturb them.
double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// The pending send of the scores record: armed while one waits for the end
// of the interval. Shared with the timer's handler, which may outlive the
// service's interest in it (stop).
struct BlindtestService::ScoresFlush {
  explicit ScoresFlush(IoContext& loop) : timer(loop) {}
  boost::asio::steady_timer timer;
  bool armed = false;
  bool stopped = false;
  double interval = SCORES_INTERVAL;
};

// The buckets read the member `clock_`, not the parameter, which has been moved from by then. This
// relies on `clock_` being declared before them in the class, since members are initialised in
// declaration order. An empty clock is passed on as an empty one.
BlindtestService::BlindtestService(db::Engine& engine, hub::Emitter& emitter, const hub::ClientRegistry& clients,
                                   Clock clock)
    : engine_(engine),
      emitter_(emitter),
      clients_(clients),
      clock_(std::move(clock)),
      registrations_(REGISTRATION, clock_ ? TokenBuckets::Clock(clock_) : TokenBuckets::Clock()),
      proposals_(TEAM_PROPOSAL, clock_ ? TokenBuckets::Clock(clock_) : TokenBuckets::Clock()) {}

// The timer's handler captures `this`, so a pending send has to be marked as stopped before the
// service goes away.
BlindtestService::~BlindtestService() { stop(); }

void BlindtestService::start(IoContext& loop, double scores_interval) {
  // A second start changes nothing, not even the interval; a new interval needs stop() first.
  if (flush_) return;
  flush_ = std::make_shared<ScoresFlush>(loop);
  flush_->interval = scores_interval;
}

void BlindtestService::stop() {
  if (!flush_) return;
  // Set before the cancel because cancelling still runs the handler later, and a handler already
  // queued cannot be called back. The handler ignores its error code, so this flag alone tells it
  // to leave the service untouched.
  flush_->stopped = true;
  flush_->timer.cancel();
  // The handler's own copy of the pointer keeps the record alive until it has run. With the member
  // empty, broadcast_scores sends at once again.
  flush_.reset();
}

double BlindtestService::now() const { return clock_ ? clock_() : steady_seconds(); }

// Changes memory only: callers that alter the game write the rows themselves before calling it.
void BlindtestService::set_fields(bool game_active, bool paused, std::optional<std::string> current_buzzer) {
  _game_active = game_active;
  _paused = paused;
  _current_buzzer = std::move(current_buzzer);
}

// ---------------------------------------------------------------- settings

settings_store::SettingsMap BlindtestService::_get_settings_dict(db::DbSession& session) {
  return settings_store::read_all(session);
}

void BlindtestService::_update_setting(db::DbSession& session, std::string_view key, std::string_view value) {
  settings_store::_update_setting(session, key, value);
}

std::optional<db::Player> BlindtestService::_get_player(db::DbSession& session, const std::string& session_id) {
  return db::players::by_session_id(session, session_id);
}

void BlindtestService::load_state_from_db() {
  auto session = engine_.session();
  load_state_from_db(session);
}

void BlindtestService::load_state_from_db(db::DbSession& session) {
  const auto settings = _get_settings_dict(session);
  std::optional<std::string> buzzer = settings_store::lookup(settings, keys::BLINDTEST_CURRENT_BUZZER);
  // The rows hold "" for nobody, while memory uses an empty optional; without this step an empty
  // id would count as a pending buzz and block the round.
  if (buzzer && buzzer->empty()) buzzer.reset();
  set_fields(flag(settings, keys::BLINDTEST_GAME_ACTIVE), flag(settings, keys::BLINDTEST_PAUSED), std::move(buzzer));
  // The round seen by the late-buzz view may not be the one just loaded.
  clear_late_buzzes();
}

// ---------------------------------------------------------------- the game

std::pair<bool, std::string> BlindtestService::handle_buzz(const std::string& session_id, db::DbSession& session,
                                                           const std::string& from) {
  // From the first check to the claim nothing suspends: no other buzz or
  // verdict can run in between.
  if (!_game_active) return {false, std::string(NOT_STARTED)};
  // A win sets the pause and the holder together, so a buzz beaten by another normally ends here
  // and is told the game is paused. The TOO_LATE answer below needs a holder without a pause,
  // which only loaded settings can produce.
  if (_paused) {
    // Nothing is recorded without a win time, as in a pause restored from the settings. The size
    // is tested before the insert, so a full list adds no id to the set. With a win at 12.0 s, a
    // buzz at 12.25 s is kept as 250 ms.
    if (won_at_ && late_.size() < MAX_LATE_BUZZES && late_ids_.insert(session_id).second)
      late_.push_back({session_id, std::max(0.0, (now() - *won_at_) * 1000.0)});
    return {false, std::string(PAUSED)};
  }
  if (_current_buzzer) return {false, std::string(TOO_LATE)};
  auto player = _get_player(session, session_id);
  if (!player) return {false, std::string(PLAYER_NOT_FOUND)};

  // The stored mirror first: a database that is busy fails here, before
  // anything is claimed, and the buzz can be tried again as it came.
  _update_setting(session, keys::BLINDTEST_PAUSED, "true");
  _update_setting(session, keys::BLINDTEST_CURRENT_BUZZER, session_id);
  // Memory changes only now that both rows are written, so an exception above leaves the round
  // open.
  _current_buzzer = session_id;
  _paused = true;
  won_at_ = now();
  winner_ = session_id;
  late_.clear();
  late_ids_.clear();
  // Must come before broadcast_state, which looks up the holder's connections in this map.
  if (!from.empty()) bind_connection(from, session_id);  // its state record names it

  broadcast_state(session);
  Json record = player->to_json();
  // Only the organisers get the full record here; the holder's connections get the blanked one,
  // unlike in the state broadcast.
  events::blindtest_buzzer_activated(emitter_, full_sids(false), record, without_credentials(record));
  return {true, std::string(BUZZ_WON)};
}

bool BlindtestService::validate_answer(db::DbSession& session, std::int64_t points) {
  if (!_current_buzzer) return false;
  // Zero or negative points leave the player's total alone, but the verdict still ends the buzz
  // below.
  if (points > 0) {
    auto st = session.prepare("UPDATE blindtest_players SET points = points + ? WHERE session_id = ?");
    st.bind(1, static_cast<std::int64_t>(points));
    st.bind(2, *_current_buzzer);
    st.exec();
  }
  // The pause, the win time and the late list are left as they are, so the organiser can still
  // consult the race until the game resumes.
  _update_setting(session, keys::BLINDTEST_CURRENT_BUZZER, "");
  _current_buzzer.reset();  // once stored: a busy database leaves the verdict to be given again
  broadcast_state(session);
  broadcast_scores(session);
  return true;
}

// The rows come first here too: if a write throws, the pause and the holder stay in memory as they
// were.
void BlindtestService::resume_game(db::DbSession& session) {
  _update_setting(session, keys::BLINDTEST_PAUSED, "false");
  _update_setting(session, keys::BLINDTEST_CURRENT_BUZZER, "");
  _paused = false;
  _current_buzzer.reset();
  clear_late_buzzes();
  broadcast_state(session);
}

void BlindtestService::start_game(db::DbSession& session) {
  // This flag has no field in memory; the records read it back from the settings each time.
  _update_setting(session, keys::BLINDTEST_ENABLED, "false");
  _update_setting(session, keys::BLINDTEST_GAME_ACTIVE, "true");
  _update_setting(session, keys::BLINDTEST_PAUSED, "false");
  _update_setting(session, keys::BLINDTEST_CURRENT_BUZZER, "");
  set_fields(true, false, std::nullopt);
  clear_late_buzzes();
}

void BlindtestService::stop_game(db::DbSession& session) {
  _update_setting(session, keys::BLINDTEST_GAME_ACTIVE, "false");
  _update_setting(session, keys::BLINDTEST_PAUSED, "false");
  _update_setting(session, keys::BLINDTEST_CURRENT_BUZZER, "");
  set_fields(false, false, std::nullopt);
  clear_late_buzzes();
}

void BlindtestService::reset_scores(db::DbSession& session) {
  // There is no WHERE clause: each player row is reset, whatever its team.
  session.exec("UPDATE blindtest_players SET points = 0");
  stop_game(session);
}

// ---------------------------------------------------------------- records

Json BlindtestService::state_record(db::DbSession& session) {
  const auto settings = _get_settings_dict(session);
  Json j = Json::object();
  // The game fields come from memory and the two display flags from the rows, read through the
  // caller's session.
  j["game_active"] = _game_active;
  j["paused"] = _paused;
  j["current_buzzer"] = _current_buzzer ? Json(*_current_buzzer) : Json(nullptr);
  j["enabled"] = flag(settings, keys::BLINDTEST_ENABLED);
  j["display_scores"] = flag(settings, keys::BLINDTEST_DISPLAY_SCORES);
  return j;
}

Json BlindtestService::state_record_for(db::DbSession& session, const std::string& sid) {
  Json j = state_record(session);
  // The value is blanked only when there is a holder, so a guest can still tell "" (someone has
  // the buzz) from null (nobody has).
  if (_current_buzzer && !organiser(sid) && !holds_buzz(sid)) j["current_buzzer"] = "";
  return j;
}

Json BlindtestService::admin_state_record(db::DbSession& session) {
  const auto settings = _get_settings_dict(session);
  Json j = Json::object();
  j["enabled"] = flag(settings, keys::BLINDTEST_ENABLED);
  j["game_active"] = _game_active;
  j["paused"] = _paused;
  // Nobody is "" here but null in state_record, so the two forms cannot be swapped for one
  // another.
  j["current_buzzer"] = _current_buzzer.value_or("");
  j["display_scores"] = flag(settings, keys::BLINDTEST_DISPLAY_SCORES);
  return j;
}

Json BlindtestService::scores_record(db::DbSession& session, Credentials credentials) {
  Json players = Json::array();
  std::unordered_map<std::int64_t, std::int64_t> totals;
  for (auto& p : db::players::select(session, "ORDER BY points DESC, name ASC, id ASC")) {
    // Team totals are summed in the same pass as the players, so both halves of the record agree.
    // A player without a team adds to no total.
    if (p.team_id) totals[*p.team_id] += p.points;
    // Clears the loaded copy before it is encoded; the stored row keeps its id.
    if (credentials == Credentials::hidden) p.session_id.clear();
    players.push_back(p.to_json());
  }
  struct Ranked {
    std::int64_t total;
    Json record;
  };
  std::vector<Ranked> ranked;
  for (const auto& t : db::teams::select(session, "ORDER BY id ASC")) {
    // A team without players has no entry in the map and is still listed, with 0.
    auto it = totals.find(t.id);
    const std::int64_t total = it == totals.end() ? 0 : it->second;
    Json record = t.to_json();
    record["total_points"] = total;
    ranked.push_back({total, std::move(record)});
  }
  // The teams arrive by ascending id and the stable sort keeps that order among equals: totals of
  // 30, 50 and 30 for ids 1, 2 and 3 give 2, 1, 3. A plain sort could swap 1 and 3.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.total > b.total; });
  Json teams = Json::array();
  for (auto& r : ranked) teams.push_back(std::move(r.record));
  Json j = Json::object();
  j["players"] = std::move(players);
  j["teams"] = std::move(teams);
  return j;
}

Json BlindtestService::scores_record_for(db::DbSession& session, const std::string& sid) {
  return scores_record(session, organiser(sid) ? Credentials::kept : Credentials::hidden);
}

// Works on a copy, so the caller's full record stays usable for the organisers.
Json BlindtestService::without_credentials(Json player) {
  if (player.is_object() && player.contains("session_id")) player["session_id"] = "";
  return player;
}

// Changes the record in place; copy it first if the full form is still needed.
void BlindtestService::hide_credentials(Json& scores) {
  for (auto& p : scores["players"]) p["session_id"] = "";
}

void BlindtestService::broadcast_state(db::DbSession& session) {
  Json full = state_record(session);
  if (!_current_buzzer) {  // nothing to hide: one form for everyone
    events::blindtest_state_changed(emitter_, {}, full, full);
    return;
  }
  // The second form is a copy with one member blanked, so both describe the same moment without
  // another read of the settings.
  Json shown = full;
  shown["current_buzzer"] = "";
  events::blindtest_state_changed(emitter_, full_sids(true), full, shown);
}

void BlindtestService::broadcast_state() {
  auto session = engine_.session();
  broadcast_state(session);
}

void BlindtestService::broadcast_scores(db::DbSession& session) {
  // Before start() there is no timer to wait on, so each call sends directly.
  if (!flush_) return send_scores(session);
  if (flush_->armed) return;  // the pending send will read the latest scores
  const double t = now();
  // With a last send at 10.0 s and an interval of 1 s, a call at 10.3 s waits 0.7 s and a call at
  // 11.2 s goes out at once. The first send ever has no earlier time and does not wait.
  const double wait = scores_sent_at_ ? *scores_sent_at_ + flush_->interval - t : 0.0;
  if (wait <= 0.0) return send_scores(session);
  flush_->armed = true;
  flush_->timer.expires_after(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait)));
  // The lambda holds its own share of the flush record, and `this` is used only after the stopped
  // check. The caller's session may be gone by then, so the handler opens a new one, which sees
  // only what has been committed.
  flush_->timer.async_wait([this, flush = flush_](const boost::system::error_code&) {
    // Cleared before anything can fail; if it stayed set, later broadcasts would keep waiting for
    // a send that no longer exists.
    flush->armed = false;
    if (flush->stopped) return;
    // An exception leaving a handler would come out of the event loop's run call, so a failed read
    // is logged and that send is dropped.
    try {
      auto fresh = engine_.session();
      send_scores(fresh);
    } catch (const std::exception& e) {
      log_error(std::string("Erreur scores blind test: ") + e.what());
    }
  });
}

void BlindtestService::send_scores(db::DbSession& session) {
  // Direct and delayed sends both pass here, so the interval is counted from the latest of either
  // kind.
  scores_sent_at_ = now();
  const auto organisers = organiser_sids();
  // With no organiser connected, only the blanked form is built, which spares the full record and
  // its copy.
  if (organisers.empty()) {
    Json shown = scores_record(session, Credentials::hidden);
    events::blindtest_scores_update(emitter_, {}, shown, shown);
    return;
  }
  Json full = scores_record(session, Credentials::kept);
  Json shown = full;
  hide_credentials(shown);
  events::blindtest_scores_update(emitter_, organisers, full, shown);
}

// ---------------------------------------------------------------- credentials

bool BlindtestService::organiser(const std::string& sid) const {
  // A connection the registry does not know is treated as a guest.
  const hub::ClientRecord* record = clients_.find(sid);
  return record && record->admin;
}

std::vector<std::string> BlindtestService::organiser_sids() const {
  std::vector<std::string> sids;
  clients_.for_each([&](const std::string& sid, const hub::ClientRecord& r) {
    if (r.admin) sids.push_back(sid);
  });
  return sids;
}

bool BlindtestService::holds_buzz(const std::string& sid) const {
  if (!_current_buzzer) return false;
  auto it = players_of_.find(sid);
  // Compares with the current holder at each call, so a binding from an earlier round gives no
  // view of a later player's buzz.
  return it != players_of_.end() && it->second == *_current_buzzer;
}

std::vector<std::string> BlindtestService::full_sids(bool with_holder) const {
  std::vector<std::string> sids = organiser_sids();
  // One player may have several bound connections, and all of them are added. An organiser's
  // connection that is also bound to the holder is already in the list and must not appear twice.
  if (with_holder && _current_buzzer)
    for (const auto& [sid, session_id] : players_of_)
      if (session_id == *_current_buzzer && !organiser(sid)) sids.push_back(sid);
  return sids;
}

void BlindtestService::bind_connection(const std::string& sid, const std::string& session_id) {
  // Ids of closed connections are turned away because their forget_connection may already have
  // run, and the entry would then stay in the map.
  if (!clients_.find(sid)) return;  // gone already: nothing to forget later
  players_of_[sid] = session_id;
}

void BlindtestService::forget_connection(const std::string& sid) { players_of_.erase(sid); }

// ---------------------------------------------------------------- late buzzes

void BlindtestService::clear_late_buzzes() {
  // An empty win time is what makes handle_buzz stop recording late buzzes until the next win.
  won_at_.reset();
  winner_.clear();
  late_.clear();
  late_ids_.clear();
}

Json BlindtestService::late_buzzes_record(db::DbSession& session) {
  Json winner = nullptr;
  // `winner_` is meaningful only while a win time is set; a winner whose row has gone gives null.
  if (won_at_)
    if (auto p = _get_player(session, winner_)) winner = p->to_json();
  Json buzzes = Json::array();
  // The predicate does two jobs in one pass: it builds the entry of each known player and removes
  // the ids that match none. handle_buzz records ids without looking them up, so this is where
  // they are checked.
  std::erase_if(late_, [&](const LateBuzz& b) {
    auto p = _get_player(session, b.session_id);
    if (!p) {
      // The set has to follow the list, or this id could not be recorded again during the round.
      late_ids_.erase(b.session_id);
      return true;
    }
    Json entry = Json::object();
    entry["player"] = p->to_json();
    // Keeps three decimals: 250.12345 becomes 250123.45, rounds to 250123 and is stored as
    // 250.123.
    entry["delay_ms"] = std::round(b.delay_ms * 1000.0) / 1000.0;
    buzzes.push_back(std::move(entry));
    return false;
  });
  Json j = Json::object();
  j["winner"] = std::move(winner);
  j["buzzes"] = std::move(buzzes);
  return j;
}

// ---------------------------------------------------------------- teams and names

namespace {
// Meant for COUNT queries, which return one row even on an empty table; the result of the step is
// therefore not tested.
std::int64_t count(db::DbSession& session, const char* sql) {
  auto st = session.prepare(sql);
  st.executeStep();
  return st.getColumn(0).getInt64();
}
}  // namespace

// `tail` is SQL text with no way to bind values beside it.
Json BlindtestService::team_records(db::DbSession& session, std::string_view tail) {
  Json teams = Json::array();
  for (const auto& t : db::teams::select(session, tail)) teams.push_back(t.to_json());
  return teams;
}

Json BlindtestService::approved_teams(db::DbSession& session) {
  return team_records(session, "WHERE status = 'approved' ORDER BY name ASC");
}

bool BlindtestService::pending_teams_full(db::DbSession& session) {
  // With 99 teams waiting one more is accepted; at 100 the answer is true.
  return count(session, "SELECT COUNT(*) FROM blindtest_teams WHERE status = 'pending'") >= MAX_PENDING_TEAMS;
}

bool BlindtestService::players_full(db::DbSession& session) {
  return count(session, "SELECT COUNT(*) FROM blindtest_players") >= MAX_PLAYERS;
}

std::string BlindtestService::trim_name(std::string_view raw) { return text::trim_space(raw); }

namespace {

// C0 controls, DEL, and the C1 controls (U+0080 to U+009F, C2 80 to C2 9F
// in UTF-8).
bool has_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // Looks at the pair, since C2 also starts printable characters: C2 85 is refused, while C2 A0
    // (a no-break space) passes, as does "é" (C3 A9). In valid UTF-8 the byte after C2 is at least
    // 80, so only the upper bound is tested.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xA0) return true;
  }
  return false;
}

}  // namespace

BlindtestService::GuestName BlindtestService::guest_name(std::string_view raw) {
  // Trimming comes first, so outer spaces count neither towards the length nor as content.
  GuestName g{trim_name(raw), NameFault::none};
  // The first fault found is the one reported, and the trimmed name is returned with it; callers
  // must check `fault` before using the name.
  if (g.name.empty()) g.fault = NameFault::blank;
  else if (text::code_point_count(g.name) > MAX_NAME_LENGTH) g.fault = NameFault::too_long;
  else if (has_control_character(g.name)) g.fault = NameFault::control;
  return g;
}

void BlindtestService::link_device(db::DbSession& session, const std::string& session_id,
                                   std::string_view device_cookie) {
  // the hub's form of a device id (trimmed, lower case), as bans store it
  const std::string device = ascii_lower(std::string(trim_ascii(device_cookie)));
  // A cookie that is empty or only white space links nothing, so players without a device id are
  // not tied together under a blank one.
  if (!device.empty()) db::player_devices::link(session, session_id, device);
}

std::optional<std::string> BlindtestService::banned_device(db::DbSession& session, const std::string& session_id) {
  return db::player_devices::banned_device(session, session_id);
}

}  // namespace ombrix::services
