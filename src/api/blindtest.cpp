/*
 * Builds the route table through which guests join the blind test and the organiser runs it. A
 * handler reads and checks its request, opens a database session, lets the game service or the
 * models make the change, and answers in JSON. Handlers that write commit before they announce
 * anything, so screens never hear of a change that was rolled back. Refusals leave as HttpError,
 * and a throw before the commit leaves the tables as they were. The game service, engine and
 * emitter are shared by reference and must outlive the routes.
 */
#include "api/blindtest.hpp"

#include "api/json_body.hpp"
#include "core/random.hpp"
#include "db/models.hpp"
#include "db/setting_keys.hpp"
#include "db/unit_of_work.hpp"
#include "hub/events.hpp"
#include "services/blindtest_service.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace ombrix::api {

using Json = nlohmann::ordered_json;
using services::BlindtestService;

namespace {

// Only the exact text "true" counts as set; "True" or "1" reads as false. A key missing from the
// map takes the default flag text, which goes through the same comparison.
bool stored_flag(const settings_store::SettingsMap& settings, std::string_view key) {
  return settings_store::lookup(settings, key).value_or(std::string(defaults::BLINDTEST_FLAG)) == "true";
}

// The record is built when this is called, so handlers call it after their change is committed and
// the answer shows the new state. It still needs an open session.
http::Response ok_with_state(BlindtestService& game, db::DbSession& session) {
  Json j = Json::object();
  j["status"] = "ok";
  j["state"] = game.admin_state_record(session);
  return http::Response::json(j);
}

http::Response ok() { return http::Response::json(Json{{"status", "ok"}}); }

}  // namespace

std::vector<http::Route> blindtest_routes(const BlindtestEndpoints& deps) {
  // The handlers outlive this call and deps may be a temporary, so they capture the objects behind
  // these three references, not deps itself. A lambda coroutine reads its captures from the lambda
  // object, so a stored handler must also stay alive until its coroutine has finished.
  BlindtestService& game = deps.game;
  db::Engine& engine = deps.engine;
  hub::Emitter& emitter = deps.emitter;

  return {
      // ---- player side
      {"GET", "/blindtest/teams",
       [&engine](http::Request&) -> Task<http::Response> {
         auto session = engine.session();
         co_return http::Response::json(Json{{"teams", BlindtestService::approved_teams(session)}});
       }},
      {"POST", "/blindtest/teams",
       [&engine, &game, &emitter](http::Request& req) -> Task<http::Response> {
         JsonBody body(req.body);
         const std::string raw = body.text("name");
         body.finish();
         // The name that comes back, not raw, is what gets compared and stored below. Too long has
         // its own message; any other fault gives the general one.
         const auto [name, fault] = BlindtestService::guest_name(raw);
         if (fault == BlindtestService::NameFault::too_long)
           throw http::HttpError(400, "Nom d'équipe trop long (max 100 caractères).");
         if (fault != BlindtestService::NameFault::none) throw http::HttpError(400, "Nom d'équipe invalide.");
         auto session = engine.session();
         // The name is bound as a parameter, so quotes in it cannot alter the query. The match
         // ignores status: a team still pending blocks the name as well.
         if (!db::teams::select(session, "WHERE name = ?", {name}).empty())
           throw http::HttpError(400, "Une équipe porte déjà ce nom.");
         if (BlindtestService::pending_teams_full(session))
           throw http::HttpError(400, "Trop d'équipes en attente de validation.");
         // The quota is asked last, so a proposal refused for its name or because the waiting list
         // is full never reaches it.
         if (!game.allow_team_proposal(req.peer_ip))
           throw http::HttpError(429, "Trop de propositions depuis cet appareil, réessayez plus tard.");
         // A proposal starts as "pending"; the organiser's approve action below turns it into
         // "approved".
         db::Team team{0, name, "pending"};
         db::teams::insert(session, team);
         session.commit();
         // Sent after the commit, so a client that reacts by fetching the list finds the new row.
         // If the insert or the commit throws, nothing is announced.
         events::blindtest_teams_changed(emitter);
         events::admin_teams_changed(emitter);
         Json j = Json::object();
         j["status"] = "ok";
         j["message"] = "Équipe proposée, en attente de validation.";
         j["team"] = team.to_json();
         co_return http::Response::json(j);
       }},
      {"POST", "/blindtest/players",
       [&engine, &game, &emitter](http::Request& req) -> Task<http::Response> {
         JsonBody body(req.body);
         const std::string raw = body.text("name");
         const std::int64_t team_id = body.integer("team_id");
         body.finish();
         auto session = engine.session();
         // The stored setting decides here, and anything but "true", a missing value included,
         // counts as closed. This comes before the name checks, so a guest who is too late hears
         // that first.
         if (settings_store::read(session, keys::BLINDTEST_ENABLED) != "true")
           throw http::HttpError(400, "Les inscriptions sont fermées.");
         const auto [name, fault] = BlindtestService::guest_name(raw);
         if (fault == BlindtestService::NameFault::too_long)
           throw http::HttpError(400, "Nom trop long (max 100 caractères).");
         if (fault != BlindtestService::NameFault::none) throw http::HttpError(400, "Nom de joueur invalide.");
         if (!db::teams::get(session, team_id)) throw http::HttpError(400, "Équipe introuvable.");
         if (BlindtestService::players_full(session))
           throw http::HttpError(400, "Trop de joueurs inscrits.");
         // As with team proposals, the quota comes after the other checks: a wrong name, an
         // unknown team or a full list is refused before it is asked.
         if (!game.allow_registration(req.peer_ip))
           throw http::HttpError(429, "Trop d'inscriptions depuis cet appareil, réessayez plus tard.");
         // The fresh uuid4 becomes the session id, the credential handed back to the registrant
         // below.
         db::Player player{0, name, uuid4(), 0, team_id};
         try {
           // The player row and the device link share one commit, so a failure in either keeps
           // both out. Without a device_id cookie, link_device receives an empty string.
           db::players::insert(session, player);
           BlindtestService::link_device(session, player.session_id, req.cookie("device_id").value_or(""));
           session.commit();
         } catch (const std::exception& e) {
           if (db::is_busy_error(e)) throw;  // not the guest's doing: answered as such
           throw http::HttpError(400, "Ce nom est peut-être déjà pris.");  // the session rolls back
         }
         events::blindtest_players_changed(emitter);
         Json j = Json::object();
         j["status"] = "ok";
         j["session_id"] = player.session_id;
         co_return http::Response::json(j);
       }},
      {"GET", "/blindtest/game/state",
       [&engine](http::Request&) -> Task<http::Response> {
         // The stored copy of the game, not the service's memory; who holds
         // the buzz is not told.
         auto session = engine.session();
         const auto settings = settings_store::read_all(session);
         Json j = Json::object();
         j["enabled"] = stored_flag(settings, keys::BLINDTEST_ENABLED);
         j["game_active"] = stored_flag(settings, keys::BLINDTEST_GAME_ACTIVE);
         j["paused"] = stored_flag(settings, keys::BLINDTEST_PAUSED);
         j["display_scores"] = stored_flag(settings, keys::BLINDTEST_DISPLAY_SCORES);
         co_return http::Response::json(j);
       }},
      {"GET", "/blindtest/scores",
       [&engine, &game](http::Request&) -> Task<http::Response> {
         // public: the players' credentials are not shown
         auto session = engine.session();
         co_return http::Response::json(game.scores_record(session, BlindtestService::Credentials::hidden));
       }},

      // ---- organiser side
      {"POST", "/admin/blindtest/game/start",
       [&engine, &game](http::Request&) -> Task<http::Response> {
         auto session = engine.session();
         game.start_game(session);
         // Commit first, then broadcast: in the other order a failing commit would leave the
         // screens showing a game that never started. The same session then serves the state
         // record in the answer.
         session.commit();
         game.broadcast_state(session);
         co_return ok_with_state(game, session);
       }},
      {"POST", "/admin/blindtest/game/stop",
       [&engine, &game](http::Request&) -> Task<http::Response> {
         auto session = engine.session();
         game.stop_game(session);
         session.commit();
         game.broadcast_state(session);
         co_return ok_with_state(game, session);
       }},
      {"POST", "/admin/blindtest/game/resume",
       [&engine, &game](http::Request&) -> Task<http::Response> {
         // The commit belongs inside the callable, because with_session supplies the session. The
         // callable is a named local, so it stays in the coroutine frame while co_await is
         // suspended. The answer is read through a second session, opened once the resume is done.
         auto resume = [&game](db::DbSession& session) {
           game.resume_game(session);
           session.commit();
         };
         co_await db::with_session(engine, resume);
         auto session = engine.session();
         co_return ok_with_state(game, session);
       }},
      {"POST", "/admin/blindtest/registration",
       [&engine, &game](http::Request& req) -> Task<http::Response> {
         JsonBody body(req.body);
         const bool enabled = body.boolean("enabled");
         body.finish();
         // Only opening is refused during a game; closing passes at any time. The running game is
         // asked of the service, not of the settings table.
         if (enabled && game.game_active())
           throw http::HttpError(400, "Impossible d'ouvrir les inscriptions pendant la partie.");
         auto session = engine.session();
         game._update_setting(session, keys::BLINDTEST_ENABLED, settings_store::flag_text(enabled));
         session.commit();
         game.broadcast_state(session);
         co_return ok_with_state(game, session);
       }},
      {"POST", "/admin/blindtest/display-scores",
       [&engine, &game, &emitter](http::Request& req) -> Task<http::Response> {
         JsonBody body(req.body);
         const bool enabled = body.boolean("enabled");
         body.finish();
         auto session = engine.session();
         game._update_setting(session, keys::BLINDTEST_DISPLAY_SCORES, settings_store::flag_text(enabled));
         session.commit();
         // Two announcements follow the commit: one event carrying just the new flag, then the
         // whole game state.
         events::blindtest_display_scores_changed(emitter, enabled);
         game.broadcast_state(session);
         co_return ok_with_state(game, session);
       }},
      {"POST", "/admin/blindtest/buzz/validate",
       [&engine, &game](http::Request& req) -> Task<http::Response> {
         JsonBody body(req.body);
         const bool validated = body.boolean("validated");
         // Points are kept within 0 to 50: 80 becomes 50, -5 becomes 0, and a request that leaves
         // them out gives 1.
         const std::int64_t points = std::clamp<std::int64_t>(body.integer("points", 1), 0, 50);
         body.finish();
         // Answers early when nobody holds the buzz, without opening a session. The result of
         // validate_answer still decides, since the buzz may be gone by the time judge runs.
         if (!game.current_buzzer()) throw http::HttpError(400, "Aucun buzz en cours.");
         // A rejected answer is passed on as 0 points: validated false with 10 points gives 0. The
         // service sees only this number, so an accepted answer worth 0 looks the same to it. The
         // commit runs even when validate_answer returns false; the 400 comes afterwards.
         auto judge = [&game, given = validated ? points : 0](db::DbSession& session) {
           const bool judged = game.validate_answer(session, given);
           session.commit();
           return judged;
         };
         const bool judged = co_await db::with_session(engine, judge);
         if (!judged) throw http::HttpError(400, "Impossible de valider ce buzz.");
         auto session = engine.session();
         co_return ok_with_state(game, session);
       }},
      {"GET", "/admin/blindtest/teams",
       [&engine](http::Request&) -> Task<http::Response> {
         auto session = engine.session();
         co_return http::Response::json(Json{{"teams", BlindtestService::team_records(session, "ORDER BY id DESC")}});
       }},
      {"POST", "/admin/blindtest/teams/{team_id}/{action}",
       [&engine, &emitter](http::Request& req) -> Task<http::Response> {
         const std::int64_t team_id = path_integer(req, "team_id");
         const std::string& action = req.path_params["action"];
         auto session = engine.session();
         auto team = db::teams::get(session, team_id);
         // The team is looked up before the action is examined, so an unknown id gives 404 even
         // with an invalid action.
         if (!team) throw http::HttpError(404, "Équipe introuvable");
         if (action == "approve") {
           team->status = "approved";
           db::teams::update(session, *team);
         } else if (action == "delete") {
           db::teams::remove(session, team_id);
         } else {
           // Thrown before the commit, so an unknown action changes nothing and sends no event.
           throw http::HttpError(400, "Action invalide");
         }
         session.commit();
         events::admin_teams_changed(emitter);
         events::blindtest_teams_changed(emitter);
         co_return ok();
       }},
  };
}

}  // namespace ombrix::api
