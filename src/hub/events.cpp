/*
 * Each function here sends one kind of server event to browsers: it builds the payload, if there
 * is one, and makes the emit call that suits the event's target. Small helpers shape the recurring
 * payloads, and one helper sends an event in a full and a reduced form without reaching a
 * connection twice. No state is kept between calls. Payloads are often locals passed by address,
 * so the emitter must have read them by the time its call returns; SocketIoServer encodes them
 * into a frame before it does.
 */
#include "hub/events.hpp"

namespace ombrix::events {

namespace {
// Takes the value by copy, so a caller's const record is left untouched and the returned object
// owns its content.
Json object1(const char* key, Json value) {
  Json j = Json::object();
  j[key] = std::move(value);
  return j;
}
Json status_ok() { return object1("status", "ok"); }
// To everyone: `full` to the connections named, `shown` to all the others.
void emit_in_two_forms(Emitter& e, std::string_view event, const std::vector<std::string>& full_sids,
                       const Json& full, const Json& shown) {
  // With nobody entitled to the full form this call is skipped, and the next one then reaches
  // everyone with `shown`.
  if (!full_sids.empty()) e.emit_to_many(full_sids, event, &full);
  // The same list serves both calls, which keeps the two audiences disjoint: with a, b and c
  // connected and `full_sids` holding a, a gets `full` and b and c get `shown`.
  e.emit_all_except(full_sids, event, &shown);
}
Json status_message(const std::string& status, const std::string& message) {
  Json j = Json::object();
  j["status"] = status;
  j["message"] = message;
  return j;
}
}  // namespace

// The list is spliced in as text, neither parsed nor escaped, so it must already be valid JSON.
// The wrapper adds 12 characters, within the 13 reserved: "[]" becomes {"clients":[]}, 14
// characters, without a second allocation.
void admin_clients_list(Emitter& e, const std::vector<std::string>& admin_sids, std::string_view clients_json) {
  std::string payload;
  payload.reserve(clients_json.size() + 13);
  payload += "{\"clients\":";
  payload += clients_json;
  payload += '}';
  // Sent as a latest-state event, so the event name is what decides which waiting frame it
  // replaces.
  e.emit_latest_to_many(admin_sids, "admin_clients_list", payload);
}
// A null payload sends the event name with no argument.
void you_are_banned(Emitter& e, const std::string& sid) { e.emit_to(sid, "you_are_banned", nullptr); }
void admin_banned_macs_list(Emitter& e, const std::string& sid, const Json& macs) {
  Json p = object1("macs", macs);
  e.emit_to(sid, "admin_banned_macs_list", &p);
}

void playlist_changed(Emitter& e) { e.emit_all("playlist_changed", nullptr); }
void settings_changed(Emitter& e) { e.emit_all("settings_changed", nullptr); }
void admin_refresh_data(Emitter& e) { e.emit_all("admin_refresh_data", nullptr); }
void slide_control(Emitter& e) { e.emit_all("slide_control", nullptr); }
void banned_words_changed(Emitter& e) { e.emit_all("banned_words_changed", nullptr); }
// The value is a string and stays one in the JSON: the page receives "true", not the boolean. The
// key goes through c_str(), so it would end at an embedded null character.
void settings_updated(Emitter& e, const std::string& sid, const std::string& key, const std::string& value) {
  Json p = object1(key.c_str(), value);
  e.emit_to(sid, "settings_updated", &p);
}

// A connection that is in both rooms gets one copy, because the server gathers the sids of the
// rooms without duplicates.
void display_playlist(Emitter& e, const Json& record) {
  e.emit_latest_to_rooms({kDisplayRoom, kOrganiserRoom}, "display_playlist", &record);
}
// Unlike the playlist, a tick does not replace an earlier one still waiting, so ticks add up in
// the queue of a client that reads slowly.
void display_tick(Emitter& e, const Json& record) { e.emit_all("display_tick", &record); }
void display_reaction(Emitter& e, const std::vector<std::string>& sids, const Json& record) {
  if (!sids.empty()) e.emit_to_many(sids, "display_reaction", &record);
}
void reaction_counted(Emitter& e, const std::string& sid, const Json& record) {
  e.emit_to(sid, "reaction_counted", &record);
}

void blindtest_state_changed(Emitter& e, const std::vector<std::string>& full_sids, const Json& full,
                             const Json& shown) {
  emit_in_two_forms(e, "blindtest_state_changed", full_sids, full, shown);
}
// Uses the same event name as the broadcast, so a page can take the reply and the broadcast
// through one handler. The caller chooses which form of the state this connection may see.
void blindtest_state_changed_to(Emitter& e, const std::string& sid, const Json& state) {
  e.emit_to(sid, "blindtest_state_changed", &state);
}
// Each form is wrapped under "player" on its own, so both audiences receive the same outer shape
// and differ only in the record inside.
void blindtest_buzzer_activated(Emitter& e, const std::vector<std::string>& full_sids, const Json& player,
                                const Json& player_shown) {
  emit_in_two_forms(e, "blindtest_buzzer_activated", full_sids, object1("player", player),
                    object1("player", player_shown));
}
void blindtest_scores_update(Emitter& e, const std::vector<std::string>& full_sids, const Json& full,
                             const Json& shown) {
  emit_in_two_forms(e, "blindtest_scores_update", full_sids, full, shown);
}
void blindtest_scores_update_to(Emitter& e, const std::string& sid, const Json& scores) {
  e.emit_to(sid, "blindtest_scores_update", &scores);
}
// Here the value is a JSON boolean, where settings_updated sends text.
void blindtest_display_scores_changed(Emitter& e, bool display_scores) {
  Json p = object1("display_scores", display_scores);
  e.emit_all("blindtest_display_scores_changed", &p);
}
void blindtest_teams_changed(Emitter& e) { e.emit_all("blindtest_teams_changed", nullptr); }
void admin_teams_changed(Emitter& e) { e.emit_all("admin_teams_changed", nullptr); }
void blindtest_players_changed(Emitter& e) { e.emit_all("blindtest_players_changed", nullptr); }
void blindtest_teams_response(Emitter& e, const std::string& sid, const Json& teams) {
  Json p = object1("teams", teams);
  e.emit_to(sid, "blindtest_teams_response", &p);
}
void blindtest_all_teams_response(Emitter& e, const std::string& sid, const Json& teams) {
  Json p = object1("teams", teams);
  e.emit_to(sid, "blindtest_all_teams_response", &p);
}
// Status and message are passed through as given; this function sets no vocabulary for them.
void blindtest_propose_team_response(Emitter& e, const std::string& sid, const std::string& status,
                                     const std::string& message) {
  Json p = status_message(status, message);
  e.emit_to(sid, "blindtest_propose_team_response", &p);
}
void blindtest_buzz_response(Emitter& e, const std::string& sid, const std::string& status, const std::string& message) {
  Json p = status_message(status, message);
  e.emit_to(sid, "blindtest_buzz_response", &p);
}
void blindtest_require_registration(Emitter& e, const std::string& sid) {
  e.emit_to(sid, "blindtest_require_registration", nullptr);
}
void blindtest_create_team_success(Emitter& e, const std::string& sid) {
  Json p = status_ok();
  e.emit_to(sid, "blindtest_create_team_success", &p);
}
void blindtest_update_team_success(Emitter& e, const std::string& sid) {
  Json p = status_ok();
  e.emit_to(sid, "blindtest_update_team_success", &p);
}
void blindtest_delete_team_success(Emitter& e, const std::string& sid) {
  Json p = status_ok();
  e.emit_to(sid, "blindtest_delete_team_success", &p);
}
void blindtest_delete_player_success(Emitter& e, const std::string& sid) {
  Json p = status_ok();
  e.emit_to(sid, "blindtest_delete_player_success", &p);
}
void admin_error(Emitter& e, const std::string& sid, const std::string& message) {
  Json p = object1("message", message);
  e.emit_to(sid, "admin_error", &p);
}
// An empty list needs no check here: SocketIoServer::emit_to_many returns before encoding
// anything.
void blindtest_late_buzzes(Emitter& e, const std::vector<std::string>& organiser_sids, const Json& record) {
  e.emit_to_many(organiser_sids, "blindtest_late_buzzes", &record);
}
void blindtest_late_buzzes_to(Emitter& e, const std::string& sid, const Json& record) {
  e.emit_to(sid, "blindtest_late_buzzes", &record);
}

}  // namespace ombrix::events
