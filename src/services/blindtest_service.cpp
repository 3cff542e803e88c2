#include "services/blindtest_service.hpp"

#include "db/setting_keys.hpp"
#include "hub/events.hpp"
#include "services/text_normalizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

namespace ombrix::services {

namespace {

using settings_store::flag_text;

bool flag(const settings_store::SettingsMap& settings, std::string_view key) {
  return settings_store::lookup(settings, key).value_or(std::string(defaults::BLINDTEST_FLAG)) == "true";
}

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

BlindtestService::BlindtestService(db::Engine& engine, hub::Emitter& emitter, Clock clock)
    : engine_(engine), emitter_(emitter), clock_(std::move(clock)) {}

double BlindtestService::now() const { return clock_ ? clock_() : steady_seconds(); }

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
  if (buzzer && buzzer->empty()) buzzer.reset();
  set_fields(flag(settings, keys::BLINDTEST_GAME_ACTIVE), flag(settings, keys::BLINDTEST_PAUSED), std::move(buzzer));
  // The round seen by the late-buzz view may not be the one just loaded.
  clear_late_buzzes();
}

// ---------------------------------------------------------------- the game

std::pair<bool, std::string> BlindtestService::handle_buzz(const std::string& session_id, db::DbSession& session) {
  // From the first check to the claim nothing suspends: no other buzz or
  // verdict can run in between.
  if (!_game_active) return {false, std::string(NOT_STARTED)};
  if (_paused) {
    if (won_at_ && late_.size() < MAX_LATE_BUZZES && late_ids_.insert(session_id).second)
      late_.push_back({session_id, std::max(0.0, (now() - *won_at_) * 1000.0)});
    return {false, std::string(PAUSED)};
  }
  if (_current_buzzer) return {false, std::string(TOO_LATE)};
  auto player = _get_player(session, session_id);
  if (!player) return {false, std::string(PLAYER_NOT_FOUND)};

  _current_buzzer = session_id;
  _paused = true;
  won_at_ = now();
  winner_ = session_id;
  late_.clear();
  late_ids_.clear();
  _update_setting(session, keys::BLINDTEST_PAUSED, "true");
  _update_setting(session, keys::BLINDTEST_CURRENT_BUZZER, session_id);

  broadcast_state(session);
  events::blindtest_buzzer_activated(emitter_, player->to_json());
  return {true, std::string(BUZZ_WON)};
}

bool BlindtestService::validate_answer(db::DbSession& session, std::int64_t points) {
  if (!_current_buzzer) return false;
  if (points > 0) {
    auto st = session.prepare("UPDATE blindtest_players SET points = points + ? WHERE session_id = ?");
    st.bind(1, static_cast<std::int64_t>(points));
    st.bind(2, *_current_buzzer);
    st.exec();
  }
  _current_buzzer.reset();
  _update_setting(session, keys::BLINDTEST_CURRENT_BUZZER, "");
  broadcast_state(session);
  broadcast_scores(session);
  return true;
}

void BlindtestService::resume_game(db::DbSession& session) {
  _paused = false;
  _current_buzzer.reset();
  clear_late_buzzes();
  _update_setting(session, keys::BLINDTEST_PAUSED, "false");
  _update_setting(session, keys::BLINDTEST_CURRENT_BUZZER, "");
  broadcast_state(session);
}

void BlindtestService::start_game(db::DbSession& session) {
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
  session.exec("UPDATE blindtest_players SET points = 0");
  stop_game(session);
}

// ---------------------------------------------------------------- records

Json BlindtestService::state_record(db::DbSession& session) {
  const auto settings = _get_settings_dict(session);
  Json j = Json::object();
  j["game_active"] = _game_active;
  j["paused"] = _paused;
  j["current_buzzer"] = _current_buzzer ? Json(*_current_buzzer) : Json(nullptr);
  j["enabled"] = flag(settings, keys::BLINDTEST_ENABLED);
  j["display_scores"] = flag(settings, keys::BLINDTEST_DISPLAY_SCORES);
  return j;
}

Json BlindtestService::admin_state_record(db::DbSession& session) {
  const auto settings = _get_settings_dict(session);
  Json j = Json::object();
  j["enabled"] = flag(settings, keys::BLINDTEST_ENABLED);
  j["game_active"] = _game_active;
  j["paused"] = _paused;
  j["current_buzzer"] = _current_buzzer.value_or("");
  j["display_scores"] = flag(settings, keys::BLINDTEST_DISPLAY_SCORES);
  return j;
}

Json BlindtestService::scores_record(db::DbSession& session) {
  Json players = Json::array();
  std::unordered_map<std::int64_t, std::int64_t> totals;
  for (const auto& p : db::players::select(session, "ORDER BY points DESC, name ASC, id ASC")) {
    if (p.team_id) totals[*p.team_id] += p.points;
    players.push_back(p.to_json());
  }
  struct Ranked {
    std::int64_t total;
    Json record;
  };
  std::vector<Ranked> ranked;
  for (const auto& t : db::teams::select(session, "ORDER BY id ASC")) {
    auto it = totals.find(t.id);
    const std::int64_t total = it == totals.end() ? 0 : it->second;
    Json record = t.to_json();
    record["total_points"] = total;
    ranked.push_back({total, std::move(record)});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.total > b.total; });
  Json teams = Json::array();
  for (auto& r : ranked) teams.push_back(std::move(r.record));
  Json j = Json::object();
  j["players"] = std::move(players);
  j["teams"] = std::move(teams);
  return j;
}

void BlindtestService::broadcast_state(db::DbSession& session) {
  events::blindtest_state_changed(emitter_, state_record(session));
}

void BlindtestService::broadcast_state() {
  auto session = engine_.session();
  broadcast_state(session);
}

void BlindtestService::broadcast_scores(db::DbSession& session) {
  events::blindtest_scores_update(emitter_, scores_record(session));
}

// ---------------------------------------------------------------- late buzzes

void BlindtestService::clear_late_buzzes() {
  won_at_.reset();
  winner_.clear();
  late_.clear();
  late_ids_.clear();
}

Json BlindtestService::late_buzzes_record(db::DbSession& session) {
  Json winner = nullptr;
  if (won_at_)
    if (auto p = _get_player(session, winner_)) winner = p->to_json();
  Json buzzes = Json::array();
  std::erase_if(late_, [&](const LateBuzz& b) {
    auto p = _get_player(session, b.session_id);
    if (!p) {
      late_ids_.erase(b.session_id);
      return true;
    }
    Json entry = Json::object();
    entry["player"] = p->to_json();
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
std::int64_t count(db::DbSession& session, const char* sql) {
  auto st = session.prepare(sql);
  st.executeStep();
  return st.getColumn(0).getInt64();
}
}  // namespace

Json BlindtestService::team_records(db::DbSession& session, std::string_view tail) {
  Json teams = Json::array();
  for (const auto& t : db::teams::select(session, tail)) teams.push_back(t.to_json());
  return teams;
}

Json BlindtestService::approved_teams(db::DbSession& session) {
  return team_records(session, "WHERE status = 'approved' ORDER BY name ASC");
}

bool BlindtestService::pending_teams_full(db::DbSession& session) {
  return count(session, "SELECT COUNT(*) FROM blindtest_teams WHERE status = 'pending'") >= MAX_PENDING_TEAMS;
}

bool BlindtestService::players_full(db::DbSession& session) {
  return count(session, "SELECT COUNT(*) FROM blindtest_players") >= MAX_PLAYERS;
}

bool BlindtestService::name_too_long(std::string_view name) { return text::code_point_count(name) > MAX_NAME_LENGTH; }

std::string BlindtestService::trim_name(std::string_view raw) { return text::trim_space(raw); }

}  // namespace ombrix::services
