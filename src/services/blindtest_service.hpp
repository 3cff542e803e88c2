// The blind test's game: is a game running, is it paused, which player holds
// the buzz. The three fields live in memory while the process runs and are
// mirrored in the settings table, so that a game interrupted by a restart
// resumes where it was, pending buzz included. The service arbitrates buzzes,
// applies the organiser's verdicts and broadcasts the state and scores
// records to every page. The REST endpoints and the hub's blind-test events
// are thin layers over it.
//
// Everything here runs on the server's one event loop and none of it
// suspends: handle_buzz and validate_answer are plain functions, so their
// check and claim cannot interleave with any other buzz or verdict (no
// other task runs until they return). That is the indivisibility the game
// needs, without a lock. Each of them writes its rows before it changes the
// fields: a database that is busy throws before anything is claimed, so the
// caller may run the whole step again in a fresh session (db::with_session).
//
// Beyond the game itself, the service keeps for the organiser the buzzes
// that came after the winner during the same round (memory only): who, and
// how many milliseconds after the winning buzz.
//
// Credentials. A player's session id is its only buzzer credential, so it is
// shown to the organiser alone: the organiser's connections receive every
// record as it is; every other connection, and the public REST answers,
// receive the player records with `session_id` "" (the member stays, same
// place, same type) and the state record with `current_buzzer` "" while
// someone holds the buzz (null still means nobody). The holder's own
// connections receive its session id in the state record: a connection
// belongs to a player once it has sent that player's valid session id with
// blindtest_check_session or a winning blindtest_buzz (one player per live
// connection, forgotten at disconnect). Each broadcast is encoded once per
// form, never per recipient.
//
// Bounds. The scores record grows with the players (MAX_PLAYERS); to
// everyone it goes at most once per SCORES_INTERVAL: the first after a quiet
// interval at once, the later ones of a burst folded into one record read
// at the end of the interval. What one client address may add to it is
// bounded per unit of time: player registrations (REGISTRATION) and team
// proposals, over REST and the hub together (TEAM_PROPOSAL).
#pragma once

#include "core/async.hpp"
#include "db/database.hpp"
#include "db/models.hpp"
#include "db/settings_store.hpp"
#include "hub/emitter.hpp"
#include "services/token_buckets.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ombrix::hub {
class ClientRegistry;
}

namespace ombrix::services {

using Json = nlohmann::ordered_json;

class BlindtestService {
 public:
  // The buzz arbitration's messages, and the code for an unknown player
  // (never shown: the hub asks the page to register again).
  static constexpr std::string_view BUZZ_WON = "Buzz validé !";
  static constexpr std::string_view NOT_STARTED = "Le jeu n'est pas lancé.";
  static constexpr std::string_view PAUSED = "Le jeu est en pause.";
  static constexpr std::string_view TOO_LATE = "Trop tard !";
  static constexpr std::string_view PLAYER_NOT_FOUND = "PLAYER_NOT_FOUND";

  // Longest team or player name a guest may give, in code points.
  static constexpr std::size_t MAX_NAME_LENGTH = 100;
  // Guests may propose teams while fewer than this many wait for the
  // organiser's approval.
  static constexpr std::int64_t MAX_PENDING_TEAMS = 100;
  // Player registration refuses newcomers beyond this many players.
  static constexpr std::int64_t MAX_PLAYERS = 5000;
  // The late buzzes kept per round (the closest ones; the rest are not
  // counted).
  static constexpr std::size_t MAX_LATE_BUZZES = 200;
  // The scores record goes to everyone at most once per this many seconds.
  static constexpr double SCORES_INTERVAL = 1.0;
  // What one client address may add: players (10 at once, then one every
  // 6 seconds) and team proposals (5 at once, then one every 20 seconds);
  // at most 65,536 addresses are followed at once.
  static constexpr TokenBuckets::Limits REGISTRATION{10, 1.0 / 6, 65536};
  static constexpr TokenBuckets::Limits TEAM_PROPOSAL{5, 1.0 / 20, 65536};

  // Seconds of a monotonic clock, for the delays of late buzzes, the scores'
  // interval and the guests' quotas.
  using Clock = std::function<double()>;

  // `clients` tells the organiser's connections from the others.
  BlindtestService(db::Engine& engine, hub::Emitter& emitter, const hub::ClientRegistry& clients, Clock clock = {});
  ~BlindtestService();

  // From then on the scores record to everyone is folded over
  // `scores_interval` on the loop (before, each one goes out at once);
  // stop() drops a pending one.
  void start(IoContext& loop, double scores_interval = SCORES_INTERVAL);
  void stop();

  bool game_active() const { return _game_active; }
  bool paused() const { return _paused; }
  const std::optional<std::string>& current_buzzer() const { return _current_buzzer; }

  // Reads the three fields from the stored settings, in a session of its
  // own or the one given; nothing is broadcast. Run at start-up and again
  // whenever the stored game may have changed under the service (a restored
  // backup).
  void load_state_from_db();
  void load_state_from_db(db::DbSession& session);

  // One buzz: (true, BUZZ_WON) when it wins, else (false, the refusal).
  // A win is written into the caller's session and broadcast (state record,
  // then blindtest_buzzer_activated); the caller commits. The connection
  // `from` that sent a winning buzz belongs to that player from then on.
  std::pair<bool, std::string> handle_buzz(const std::string& session_id, db::DbSession& session,
                                           const std::string& from = {});
  // The verdict on the pending buzz: points above 0 go to the buzzing player,
  // the buzz ends, the state and scores records go out; the game stays paused.
  // False, with nothing changed, when no buzz is pending.
  bool validate_answer(db::DbSession& session, std::int64_t points);
  // Buzzing is open again; a pending buzz is discarded. Sends the state.
  void resume_game(db::DbSession& session);

  // The transitions of the organiser's controls. Each writes the rows and
  // sets the fields together; the caller commits, then broadcasts the state
  // (and for the reset the scores first).
  void start_game(db::DbSession& session);  // also closes player registration
  void stop_game(db::DbSession& session);
  void reset_scores(db::DbSession& session);  // every player's points to 0, then stop

  void broadcast_state(db::DbSession& session);
  void broadcast_state();  // in a session of its own
  // At once, or at the end of the running interval (read afresh then).
  void broadcast_scores(db::DbSession& session);

  // {game_active, paused, current_buzzer (null when none), enabled,
  // display_scores}, as the organiser sees it
  Json state_record(db::DbSession& session);
  // The same as connection `sid` may see it.
  Json state_record_for(db::DbSession& session, const std::string& sid);
  // The organiser endpoints' form: {enabled, game_active, paused,
  // current_buzzer ("" when none), display_scores}.
  Json admin_state_record(db::DbSession& session);
  // {players: by points descending then name in byte order,
  //  teams: with total_points, by total descending, ties by ascending id}
  enum class Credentials { kept, hidden };
  Json scores_record(db::DbSession& session, Credentials credentials);
  Json scores_record_for(db::DbSession& session, const std::string& sid);
  // A player record without its session id ("" in its place), and a scores
  // record without any.
  static Json without_credentials(Json player);
  static void hide_credentials(Json& scores);

  // ---- who may see the credentials

  bool organiser(const std::string& sid) const;
  std::vector<std::string> organiser_sids() const;
  // Connection `sid` sent `session_id`, a known player's (a live connection
  // only; one player per connection, the last one given).
  void bind_connection(const std::string& sid, const std::string& session_id);
  void forget_connection(const std::string& sid);
  std::size_t bound_connections() const { return players_of_.size(); }

  // ---- what one guest may add (false: refused, nothing spent)

  bool allow_registration(const std::string& address) { return registrations_.spend(address); }
  bool allow_team_proposal(const std::string& address) { return proposals_.spend(address); }

  settings_store::SettingsMap _get_settings_dict(db::DbSession& session);
  void _update_setting(db::DbSession& session, std::string_view key, std::string_view value);
  std::optional<db::Player> _get_player(db::DbSession& session, const std::string& session_id);

  // ---- the organiser's view of the race

  struct LateBuzz {
    std::string session_id;
    double delay_ms;  // after the winning buzz
  };
  // Buzzes refused because another had won this round, in arrival order,
  // each session id once. Cleared by resume, start, stop and reset.
  const std::vector<LateBuzz>& late_buzzes() const { return late_; }
  // {winner: player record or null, buzzes: [{player, delay_ms}]}; session
  // ids that name no player are dropped from the list here.
  Json late_buzzes_record(db::DbSession& session);

  // Team records as listed by `tail` ("WHERE ... ORDER BY ...").
  static Json team_records(db::DbSession& session, std::string_view tail);
  // The teams offered to players: approved ones, by name.
  static Json approved_teams(db::DbSession& session);
  // The bounds of what guests may create.
  static bool pending_teams_full(db::DbSession& session);
  static bool players_full(db::DbSession& session);

  // A team name without the white space around it.
  static std::string trim_name(std::string_view raw);

  // A name a guest gives, a team's or a player's, under one rule: taken
  // without the white space around it, and refused when nothing is left,
  // when it is longer than MAX_NAME_LENGTH code points, or when it holds a
  // control character (a NUL among them), which no page could show.
  enum class NameFault { none, blank, too_long, control };
  struct GuestName {
    std::string name;  // trimmed
    NameFault fault = NameFault::none;
  };
  static GuestName guest_name(std::string_view raw);

  // A player registers from the device of `device_cookie` (the raw cookie;
  // nothing is kept for an empty one): a ban of that device reaches the
  // player from then on. In the caller's session, after the player's row.
  static void link_device(db::DbSession& session, const std::string& session_id, std::string_view device_cookie);
  // The banned device that registered the player of `session_id`, if any.
  static std::optional<std::string> banned_device(db::DbSession& session, const std::string& session_id);

 private:
  void set_fields(bool game_active, bool paused, std::optional<std::string> current_buzzer);
  void clear_late_buzzes();
  double now() const;
  // The organiser's connections, and the holder's when `with_holder`.
  std::vector<std::string> full_sids(bool with_holder) const;
  bool holds_buzz(const std::string& sid) const;
  void send_scores(db::DbSession& session);

  db::Engine& engine_;
  hub::Emitter& emitter_;
  const hub::ClientRegistry& clients_;
  Clock clock_;

  std::unordered_map<std::string, std::string> players_of_;  // connection -> session id
  TokenBuckets registrations_;
  TokenBuckets proposals_;

  struct ScoresFlush;
  std::shared_ptr<ScoresFlush> flush_;  // once started
  std::optional<double> scores_sent_at_;

  bool _game_active = false;
  bool _paused = false;
  std::optional<std::string> _current_buzzer;

  std::optional<double> won_at_;  // when this round's buzz was won
  std::string winner_;            // and by whom
  std::vector<LateBuzz> late_;
  std::unordered_set<std::string> late_ids_;
};

}  // namespace ombrix::services
