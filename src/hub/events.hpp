// Every event the server sends to browsers over the live hub: its name, its
// target and its payload, in one place. The sending areas call these
// functions; no event name is spelled anywhere else.
//
// Targets: everyone (every open connection), the organiser's connections,
// the sender of the inbound event being handled, or one chosen connection.
// Only display_playlist is addressed to rooms. Notifications without payload announce
// that data changed (the pages fetch what they need) and are sent after the
// change is committed.
#pragma once

#include "hub/emitter.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ombrix::events {

using hub::Emitter;
using hub::Json;

// ---- connections and bans
// to the organiser's connections: {"clients": [{sid, ip, mac, pseudo, connected_at}]},
// the list given as JSON text (ClientRegistry keeps it encoded); a list
// still waiting for a slow organiser is replaced by the newer one
void admin_clients_list(Emitter& e, const std::vector<std::string>& admin_sids, std::string_view clients_json);
// to the connection being expelled, just before it is closed
void you_are_banned(Emitter& e, const std::string& sid);
// to the sender: {"macs": [...]}
void admin_banned_macs_list(Emitter& e, const std::string& sid, const Json& macs);

// ---- posts and settings (everyone, no payload)
void playlist_changed(Emitter& e);
void settings_changed(Emitter& e);
void admin_refresh_data(Emitter& e);
void slide_control(Emitter& e);
void banned_words_changed(Emitter& e);
// to the sender: {key: "true"|"false"}
void settings_updated(Emitter& e, const std::string& sid, const std::string& key, const std::string& value);

// ---- slideshow display
// The room a display page joins, and the one every organiser connection is
// put in when it connects.
inline constexpr std::string_view kDisplayRoom = "display";
inline constexpr std::string_view kOrganiserRoom = "organisers";
// to the display pages and the organiser's connections (the pages that draw
// it), a copy still waiting replaced: the whole playlist is too big to send
// to every phone at every change
void display_playlist(Emitter& e, const Json& record);
// everyone
void display_tick(Emitter& e, const Json& record);
// the guests' hearts since the last one, to the display room and the
// organiser's connections (`sids`), at most one per quarter of a second:
// {"reactions": [{"post_id", "count" (new since the last event), "total"}]}
void display_reaction(Emitter& e, const std::vector<std::string>& sids, const Json& record);
// To the phone whose heart was just counted: {"post_id", "total"}, so that
// it shows the heart taken and the post's count.
void reaction_counted(Emitter& e, const std::string& sid, const Json& record);

// ---- blind test
// The state, the winner and the scores go to everyone in two forms: the
// connections of `full_sids` receive `full`, every other connection `shown`,
// the same record without the players' credentials (both encoded once).
void blindtest_state_changed(Emitter& e, const std::vector<std::string>& full_sids, const Json& full,
                             const Json& shown);
void blindtest_state_changed_to(Emitter& e, const std::string& sid, const Json& state);  // sender
// {"player": ...}
void blindtest_buzzer_activated(Emitter& e, const std::vector<std::string>& full_sids, const Json& player,
                                const Json& player_shown);
void blindtest_scores_update(Emitter& e, const std::vector<std::string>& full_sids, const Json& full,
                             const Json& shown);
void blindtest_scores_update_to(Emitter& e, const std::string& sid, const Json& scores);  // sender
void blindtest_display_scores_changed(Emitter& e, bool display_scores);                // everyone
void blindtest_teams_changed(Emitter& e);                                              // everyone
void admin_teams_changed(Emitter& e);                                                  // everyone
void blindtest_players_changed(Emitter& e);                                            // everyone
void blindtest_teams_response(Emitter& e, const std::string& sid, const Json& teams);
void blindtest_all_teams_response(Emitter& e, const std::string& sid, const Json& teams);
void blindtest_propose_team_response(Emitter& e, const std::string& sid, const std::string& status,
                                     const std::string& message);
void blindtest_buzz_response(Emitter& e, const std::string& sid, const std::string& status, const std::string& message);
void blindtest_require_registration(Emitter& e, const std::string& sid);
void blindtest_create_team_success(Emitter& e, const std::string& sid);
void blindtest_update_team_success(Emitter& e, const std::string& sid);
void blindtest_delete_team_success(Emitter& e, const std::string& sid);
void blindtest_delete_player_success(Emitter& e, const std::string& sid);
void admin_error(Emitter& e, const std::string& sid, const std::string& message);
// the organiser's view of the race: the buzzes that came after the winner this
// round, {"winner": player record or null, "buzzes": [{"player", "delay_ms"}]},
// to the organiser's connections, or to the sender as its reply
void blindtest_late_buzzes(Emitter& e, const std::vector<std::string>& organiser_sids, const Json& record);
void blindtest_late_buzzes_to(Emitter& e, const std::string& sid, const Json& record);

}  // namespace ombrix::events
