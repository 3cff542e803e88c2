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
// needs, without a lock.
//
// Beyond the game itself, the service keeps for the organiser the buzzes
// that came after the winner during the same round (memory only): who, and
// how many milliseconds after the winning buzz.
#pragma once

#include "db/database.hpp"
#include "db/models.hpp"
#include "db/settings_store.hpp"
#include "hub/emitter.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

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

  // Seconds of a monotonic clock, for the delays of late buzzes.
  using Clock = std::function<double()>;

  BlindtestService(db::Engine& engine, hub::Emitter& emitter, Clock clock = {});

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
  // then blindtest_buzzer_activated); the caller commits.
  std::pair<bool, std::string> handle_buzz(const std::string& session_id, db::DbSession& session);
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
  void broadcast_scores(db::DbSession& session);

  // {game_active, paused, current_buzzer (null when none), enabled, display_scores}
  Json state_record(db::DbSession& session);
  // The organiser endpoints' form: {enabled, game_active, paused,
  // current_buzzer ("" when none), display_scores}.
  Json admin_state_record(db::DbSession& session);
  // {players: by points descending then name in byte order,
  //  teams: with total_points, by total descending, ties by ascending id}
  Json scores_record(db::DbSession& session);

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
  // Longer than MAX_NAME_LENGTH code points.
  static bool name_too_long(std::string_view name);

 private:
  void set_fields(bool game_active, bool paused, std::optional<std::string> current_buzzer);
  void clear_late_buzzes();
  double now() const;

  db::Engine& engine_;
  hub::Emitter& emitter_;
  Clock clock_;

  bool _game_active = false;
  bool _paused = false;
  std::optional<std::string> _current_buzzer;

  std::optional<double> won_at_;  // when this round's buzz was won
  std::string winner_;            // and by whom
  std::vector<LateBuzz> late_;
  std::unordered_set<std::string> late_ids_;
};

}  // namespace ombrix::services
