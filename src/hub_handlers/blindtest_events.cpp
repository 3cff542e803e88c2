/*
 * Turns the blind test's socket events into database work, game calls and replies. One shared
 * Group holds the dependencies, the event budget of each connection and the flag that spaces out
 * the late-buzz list. An event first passes the check in blindtest_events, then its handler reads
 * the payload, ending silently when it is malformed, opens a session and answers through the
 * emitter. Handlers that write commit before they announce the change, so whoever reads the data
 * again on hearing of it finds the new state. The disconnect callback makes the budgets and the
 * game forget a closed connection.
 */
#include "hub_handlers/blindtest_events.hpp"

#include "core/decimal.hpp"
#include "db/models.hpp"
#include "db/setting_keys.hpp"
#include "db/unit_of_work.hpp"
#include "hub/client_registry.hpp"
#include "hub/events.hpp"
#include "services/blindtest_service.hpp"
#include "services/token_buckets.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

namespace ombrix::hub {

using services::BlindtestService;

namespace {

// The largest verdict the console may give at once: far beyond any quiz,
// and far from the range where a score could overflow.
constexpr std::int64_t kMaxPoints = 1'000'000'000;

// ---- reading payloads

bool is_object(const Json* payload) { return payload && payload->is_object(); }

// `payload` must not be null: it is dereferenced at once, so handlers test is_object first. The
// pointer returned aims into the payload and is valid no longer than it.
const Json* member(const Json* payload, const char* name) {
  auto it = payload->find(name);
  return it == payload->end() ? nullptr : &*it;
}

// The truth value of a payload value: false, null, 0, "", [] and {} are false.
bool truthy(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  return !v->empty();
}

// A text member; `absent` when it is missing or null, nothing when it is
// another kind of value (a malformed payload).
std::optional<std::string> text_member(const Json* payload, const char* name, std::string absent = {}) {
  // With the default `absent`, a missing text comes back as "" and not as nothing, so a handler
  // that needs a value must test for both, as buzz does with session_id.
  const Json* v = member(payload, name);
  if (!v || v->is_null()) return absent;
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A whole number given as a number (fractions cut toward zero), a boolean or
// a text of digits; an empty value counts as 0. Nothing for anything else.
std::optional<std::int64_t> integer_value(const Json* v) {
  if (!v || v->is_null()) return 0;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  // Tested before is_number_integer, which also holds for unsigned values: read as signed,
  // 9223372036854775808 would turn negative. Here it becomes 9223372036854775807.
  if (v->is_number_unsigned())  // beyond the signed range nothing is that large
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), INT64_MAX));
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number()) {
    // 2.9 gives 2 and -2.9 gives -2.
    const double d = std::trunc(v->get<double>());
    if (!std::isfinite(d)) return std::nullopt;
    // Converting a double outside the range of int64 is undefined, so the value is first held
    // within bounds that fit: 1e300 gives 9000000000000000000.
    return static_cast<std::int64_t>(std::clamp(d, -9.0e18, 9.0e18));
  }
  if (v->is_string()) {
    if (v->get_ref<const std::string&>().empty()) return 0;
    if (auto n = parse_integer(v->get_ref<const std::string&>())) return static_cast<std::int64_t>(*n);
    return std::nullopt;
  }
  // What is left is a list or an object: an empty one counts as 0, one with content is malformed.
  if (v->empty()) return 0;
  return std::nullopt;
}

// An id member: an integer (or its text); nothing when missing or malformed.
std::optional<std::int64_t> id_member(const Json* payload, const char* name) {
  const Json* v = member(payload, name);
  // These are the values integer_value would turn into a number all the same: null and "" into 0,
  // true into 1. For an id that would pick a row nobody named, so they are stopped here.
  if (!v || v->is_null() || v->is_boolean() || (v->is_string() && v->get_ref<const std::string&>().empty()) ||
      v->is_array() || v->is_object())
    return std::nullopt;
  return integer_value(v);
}

// ---- the handler group

struct Group {
  BlindtestEvents deps;

  // Player-side events left to each connection (forgotten at disconnect).
  services::TokenBuckets budgets{{GUEST_BURST, GUEST_PER_SECOND, 65536}};
  // True while one publish_late_buzzes waits out its interval. It is shared by all connections, so
  // at most one such wait runs at a time.
  bool late_flush_pending = false;

  BlindtestService& game() { return deps.game; }
  Emitter& emitter() { return deps.emitter; }

  bool organiser(const std::string& sid) const { return deps.game.organiser(sid); }

  // One player-side event of this connection, if its budget allows.
  bool spend(const std::string& sid) { return budgets.spend(sid); }

  void disconnected(const std::string& sid) {
    budgets.forget(sid);
    game().forget_connection(sid);
  }

  // The address of a live connection ("" once it is gone).
  std::string address(const std::string& sid) const {
    const ClientRecord* record = deps.clients.find(sid);
    return record ? record->ip : std::string();
  }

  // ---- player side

  Task<void> get_state(const std::string& sid, const Json*) {
    auto session = deps.engine.session();
    events::blindtest_state_changed_to(emitter(), sid, game().state_record_for(session, sid));
    co_return;
  }

  Task<void> get_teams(const std::string& sid, const Json*) {
    auto session = deps.engine.session();
    events::blindtest_teams_response(emitter(), sid, BlindtestService::approved_teams(session));
    co_return;
  }

  // Checks run from the name itself to the limits, and the first that fails answers the sender and
  // ends the call. Nothing is written until all have passed.
  Task<void> propose_team(const std::string& sid, const Json* payload) {
    if (!is_object(payload)) co_return;
    auto raw = text_member(payload, "team_name");
    if (!raw) co_return;
    const auto [name, fault] = BlindtestService::guest_name(*raw);
    if (fault != BlindtestService::NameFault::none) {
      events::blindtest_propose_team_response(emitter(), sid, "error", "Nom invalide");
      co_return;
    }
    auto session = deps.engine.session();
    // The lookup covers teams of any status, so a name still waiting for approval is taken as
    // well; the status only chooses which message the sender gets.
    auto same = db::teams::select(session, "WHERE name = ?", {name});
    if (!same.empty()) {
      const bool waiting = same.front().status == "pending";
      events::blindtest_propose_team_response(emitter(), sid, "error",
                                              waiting ? "Déjà en attente" : "Équipe déjà existante");
      co_return;
    }
    if (BlindtestService::pending_teams_full(session)) {
      events::blindtest_propose_team_response(emitter(), sid, "error", "Trop d'équipes en attente");
      co_return;
    }
    // Asked last, so the allowance of an address is consulted only for a proposal that would
    // otherwise be stored.
    if (!game().allow_team_proposal(address(sid))) {
      events::blindtest_propose_team_response(emitter(), sid, "error", "Trop de propositions, réessayez plus tard");
      co_return;
    }
    db::Team team{0, name, "pending"};
    db::teams::insert(session, team);
    session.commit();
    events::blindtest_teams_changed(emitter());
    events::blindtest_propose_team_response(emitter(), sid, "ok", "Proposition envoyée");
  }

  // The ban check and the claim run as one unit of work; the answer is sent only after it has
  // ended, from what it returned.
  Task<void> buzz(const std::string& sid, const Json* payload) {
    if (!is_object(payload)) co_return;
    auto session_id = text_member(payload, "session_id");
    if (!session_id || session_id->empty()) co_return;
    // Kept to see below whether the list of late buzzes has changed. Other handlers may run during
    // the co_await, so the change can also come from another connection's buzz;
    // publish_late_buzzes merges such calls into one sending.
    const std::size_t late_before = game().late_buzzes().size();
    std::optional<std::string> banned;
    // with_session may run this again from the start when the database is held elsewhere. `banned`
    // lives outside the unit, but each run assigns it before anything else, so no value from an
    // abandoned run survives.
    auto claim = [this, &session_id, &sid, &banned](db::DbSession& session) {
      // the ban is read in the claim's own transaction: nothing comes between
      banned = BlindtestService::banned_device(session, *session_id);
      // Left without a commit, as nothing has been written; the empty pair is never shown, because
      // `banned` is tested first.
      if (banned) return std::pair<bool, std::string>{false, std::string()};
      auto won = game().handle_buzz(*session_id, session, sid);
      session.commit();
      return won;
    };
    const std::pair<bool, std::string> result = co_await db::with_session(deps.engine, claim);
    // Must come before the result is read: for a banned device the pair is {false, ""}, which
    // would go out as an error with an empty text.
    if (banned) {
      co_await expel(sid, *banned);
      co_return;
    }
    if (result.second == BlindtestService::PLAYER_NOT_FOUND) {
      events::blindtest_require_registration(emitter(), sid);
      co_return;
    }
    events::blindtest_buzz_response(emitter(), sid, result.first ? "ok" : "error", result.second);
    if (game().late_buzzes().size() != late_before) co_await publish_late_buzzes();
  }

  Task<void> check_session(const std::string& sid, const Json* payload) {
    if (!is_object(payload)) co_return;
    auto session_id = text_member(payload, "session_id");
    if (!session_id || session_id->empty()) co_return;
    std::optional<std::string> banned;
    {
      // The braces close the session before expel is awaited, so no database session stays open
      // while this coroutine is suspended.
      auto session = deps.engine.session();
      banned = BlindtestService::banned_device(session, *session_id);
      const bool known = !banned && game()._get_player(session, *session_id);
      // Only a known player on a device that is not banned is tied to this connection. An unknown
      // one is asked to register, and a banned one gets no reply here but goes to expel.
      if (known) game().bind_connection(sid, *session_id);
      else if (!banned) events::blindtest_require_registration(emitter(), sid);
    }
    if (banned) co_await expel(sid, *banned);
  }

  // A connection that speaks for a player whose device is banned is sent
  // away like the device itself, whatever it announced of its own.
  Task<void> expel(const std::string& sid, const std::string& device_id) {
    // The callback is optional. Without one the connection stays, but its buzz or session check
    // has already been refused.
    if (deps.expel_banned) co_await deps.expel_banned(sid, device_id);
  }

  Task<void> get_scores(const std::string& sid, const Json*) {
    auto session = deps.engine.session();
    events::blindtest_scores_update_to(emitter(), sid, game().scores_record_for(session, sid));
    co_return;
  }

  // ---- organiser side

  Task<void> enable_registration(const std::string&, const Json*) {
    // Registration cannot be opened during a game; closing it has no such condition.
    if (game().game_active()) co_return;
    co_await set_registration(true);
  }

  Task<void> disable_registration(const std::string&, const Json*) { co_await set_registration(false); }

  Task<void> set_registration(bool open) {
    auto session = deps.engine.session();
    game()._update_setting(session, keys::BLINDTEST_ENABLED, settings_store::flag_text(open));
    session.commit();
    game().broadcast_state(session);
    co_return;
  }

  Task<void> start_game(const std::string&, const Json*) {
    auto session = deps.engine.session();
    game().start_game(session);
    session.commit();
    game().broadcast_state(session);
    co_return;
  }

  Task<void> stop_game(const std::string&, const Json*) {
    auto session = deps.engine.session();
    game().stop_game(session);
    session.commit();
    game().broadcast_state(session);
    co_return;
  }

  Task<void> resume_game(const std::string&, const Json*) {
    auto resume = [this](db::DbSession& session) {
      game().resume_game(session);
      session.commit();
    };
    co_await db::with_session(deps.engine, resume);
  }

  Task<void> validate(const std::string&, const Json* payload) {
    if (!is_object(payload)) co_return;
    // Missing points count as 0, while a malformed value such as [1] drops the whole verdict, even
    // one that refuses the answer.
    auto points = integer_value(member(payload, "points"));
    if (!points) co_return;
    const bool validated = truthy(member(payload, "validated"));
    // A refused answer is worth 0 whatever points came with it. Validated, 10 stays 10 and
    // 5000000000 is cut to 1000000000.
    const std::int64_t given = validated ? std::min(*points, kMaxPoints) : 0;
    auto judge = [this, given](db::DbSession& session) {
      game().validate_answer(session, given);
      session.commit();
    };
    co_await db::with_session(deps.engine, judge);
  }

  Task<void> reset_scores(const std::string&, const Json*) {
    auto session = deps.engine.session();
    game().reset_scores(session);
    session.commit();
    game().broadcast_scores(session);
    game().broadcast_state(session);
    co_return;
  }

  Task<void> toggle_display_scores(const std::string&, const Json* payload) {
    auto session = deps.engine.session();
    bool wanted;
    // Three forms are taken: an object with "enabled", a bare boolean, and anything else, which
    // flips the stored setting. A setting not stored yet differs from "true", so the first flip
    // turns the display on.
    if (is_object(payload) && payload->contains("enabled")) wanted = truthy(member(payload, "enabled"));
    else if (payload && payload->is_boolean()) wanted = payload->get<bool>();
    else wanted = settings_store::read(session, keys::BLINDTEST_DISPLAY_SCORES) != "true";
    game()._update_setting(session, keys::BLINDTEST_DISPLAY_SCORES, settings_store::flag_text(wanted));
    session.commit();
    events::blindtest_display_scores_changed(emitter(), wanted);
    game().broadcast_state(session);
    co_return;
  }

  Task<void> get_all_teams(const std::string& sid, const Json*) {
    auto session = deps.engine.session();
    // "approved" before "pending", then by name
    Json teams = BlindtestService::team_records(session, "ORDER BY status ASC, name ASC");
    events::blindtest_all_teams_response(emitter(), sid, teams);
    co_return;
  }

  Task<void> team_action(const std::string&, const Json* payload) {
    if (!is_object(payload)) co_return;
    auto team_id = id_member(payload, "team_id");
    auto action = text_member(payload, "action");
    if (!team_id || !action) co_return;
    auto session = deps.engine.session();
    auto team = db::teams::get(session, *team_id);
    if (!team) co_return;
    // Any text other than "approve" removes the row, which also frees the name for a new proposal,
    // since propose_team looks only at existing rows.
    if (*action == "approve") {
      team->status = "approved";
      db::teams::update(session, *team);
    } else {
      db::teams::remove(session, *team_id);
    }
    session.commit();
    events::blindtest_teams_changed(emitter());
  }

  Task<void> create_team(const std::string& sid, const Json* payload) {
    if (!is_object(payload)) co_return;
    auto raw = text_member(payload, "name");
    if (!raw) co_return;
    const std::string name = BlindtestService::trim_name(*raw);
    if (name.empty()) co_return;
    // No lookup comes first: a failed insert or commit throws, and each such failure is reported
    // as an existing team.
    try {
      auto session = deps.engine.session();
      db::Team team{0, name, "approved"};
      db::teams::insert(session, team);
      session.commit();
      events::blindtest_create_team_success(emitter(), sid);
    } catch (const std::exception&) {
      events::admin_error(emitter(), sid, "Equipe existante");
    }
    // Sent after a failure too, so that consoles can refresh a list that lacked the existing team.
    events::blindtest_teams_changed(emitter());
  }

  Task<void> update_team(const std::string& sid, const Json* payload) {
    if (!is_object(payload)) co_return;
    auto team_id = id_member(payload, "team_id");
    auto raw = text_member(payload, "name");
    if (!team_id || !raw) co_return;
    const std::string name = BlindtestService::trim_name(*raw);
    if (name.empty()) co_return;
    {
      auto session = deps.engine.session();
      // An unknown id gets neither success nor error, only the general notice below.
      if (auto team = db::teams::get(session, *team_id)) {
        try {
          team->name = name;
          db::teams::update(session, *team);
          session.commit();
          events::blindtest_update_team_success(emitter(), sid);
        } catch (const std::exception&) {
          events::admin_error(emitter(), sid, "Nom déjà pris");
        }
      }
    }
    events::blindtest_teams_changed(emitter());
  }

  Task<void> delete_team(const std::string& sid, const Json* payload) {
    if (!is_object(payload)) co_return;
    auto team_id = id_member(payload, "team_id");
    if (!team_id) co_return;
    {
      auto session = deps.engine.session();
      // One row is enough to know the team has players. The refusal leaves before the notice, as
      // nothing has changed.
      if (!db::players::select(session, "WHERE team_id = ? LIMIT 1", {*team_id}).empty()) {
        events::admin_error(emitter(), sid, "Impossible: équipe non vide");
        co_return;
      }
      if (db::teams::get(session, *team_id)) {
        db::teams::remove(session, *team_id);
        session.commit();
        events::blindtest_delete_team_success(emitter(), sid);
      }
    }
    events::blindtest_teams_changed(emitter());
  }

  Task<void> delete_player(const std::string& sid, const Json* payload) {
    if (!is_object(payload)) co_return;
    // Tested before the id is read, so during a game the organiser gets this error even for a
    // malformed id.
    if (game().game_active()) {
      events::admin_error(emitter(), sid, "Impossible pendant le jeu");
      co_return;
    }
    auto player_id = id_member(payload, "player_id");
    if (!player_id) co_return;
    auto session = deps.engine.session();
    if (db::players::get(session, *player_id)) {
      db::players::remove(session, *player_id);
      session.commit();
      events::blindtest_delete_player_success(emitter(), sid);
    }
    // Sent even when the player no longer exists, so a console still showing that row can refresh.
    events::blindtest_players_changed(emitter());
    game().broadcast_scores(session);
  }

  // ---- the buzzes that came after the winner

  Task<void> get_late_buzzes(const std::string& sid, const Json*) {
    auto session = deps.engine.session();
    events::blindtest_late_buzzes_to(emitter(), sid, game().late_buzzes_record(session));
    co_return;
  }

  // The organiser's connections receive the list at most once per interval:
  // the first late buzz of a burst waits, the others ride along.
  Task<void> publish_late_buzzes() {
    // A buzz at time 0 starts the wait; one halfway through returns here, and a single list with
    // both goes out at the end of the interval.
    if (late_flush_pending) co_return;
    late_flush_pending = true;
    co_await sleep_for(std::chrono::duration<double>(LATE_BUZZ_INTERVAL));
    // Cleared before the list is read: buzzes recorded up to then are in this sending, and a later
    // one starts a wait of its own.
    late_flush_pending = false;
    // Asked after the wait, since organisers may have come or gone meanwhile.
    auto organisers = game().organiser_sids();
    if (organisers.empty()) co_return;
    auto session = deps.engine.session();
    events::blindtest_late_buzzes(emitter(), organisers, game().late_buzzes_record(session));
  }
};

using Method = Task<void> (Group::*)(const std::string&, const Json*);
enum class Who { guest, organiser };

// One row of the event table: adding an event takes a Group method with the Method signature and a
// row naming who may call it.
struct Entry {
  const char* name;
  Method handler;
  Who who;
};

// The events, read top to bottom.
constexpr Entry kEvents[] = {
    // player side: any connection, within its budget
    {"blindtest_get_state", &Group::get_state, Who::guest},
    {"blindtest_get_teams", &Group::get_teams, Who::guest},
    {"blindtest_propose_team", &Group::propose_team, Who::guest},
    {"blindtest_buzz", &Group::buzz, Who::guest},
    {"blindtest_check_session", &Group::check_session, Who::guest},
    {"blindtest_get_scores", &Group::get_scores, Who::guest},
    // organiser side
    {"blindtest_enable_registration", &Group::enable_registration, Who::organiser},
    {"blindtest_disable_registration", &Group::disable_registration, Who::organiser},
    {"blindtest_start_game", &Group::start_game, Who::organiser},
    {"blindtest_stop_game", &Group::stop_game, Who::organiser},
    {"blindtest_resume_game", &Group::resume_game, Who::organiser},
    {"blindtest_validate", &Group::validate, Who::organiser},
    {"blindtest_reset_scores", &Group::reset_scores, Who::organiser},
    {"blindtest_toggle_display_scores", &Group::toggle_display_scores, Who::organiser},
    {"blindtest_get_all_teams", &Group::get_all_teams, Who::organiser},
    {"blindtest_team_action", &Group::team_action, Who::organiser},
    {"blindtest_create_team", &Group::create_team, Who::organiser},
    {"blindtest_update_team", &Group::update_team, Who::organiser},
    {"blindtest_delete_team", &Group::delete_team, Who::organiser},
    {"blindtest_delete_player", &Group::delete_player, Who::organiser},
    {"blindtest_get_late_buzzes", &Group::get_late_buzzes, Who::organiser},
};

}  // namespace

BlindtestHandlers blindtest_events(BlindtestEvents deps) {
  // Each callback below holds a share of the group, so it lives as long as any of them.
  auto group = std::make_shared<Group>(deps);
  BlindtestHandlers handlers;
  handlers.disconnected = [group](const std::string& sid) { group->disconnected(sid); };
  std::vector<EventBinding>& bindings = handlers.events;
  for (const Entry& e : kEvents) {
    // The captures belong to the closure and not to the coroutine's frame, so a binding must
    // outlive its calls in progress, as must `sid` and `payload`. `e` is copied for each binding.
    bindings.push_back({e.name, [group, e](const std::string& sid, const Json* payload) -> Task<void> {
                          // the organiser's own connections are not counted
                          const bool organiser = group->organiser(sid);
                          // An organiser event turns away everyone else. A player event turns away
                          // only a guest with no budget left: for an organiser `&&` stops before
                          // spend, so nothing is charged. The event is dropped without a reply,
                          // before its payload is looked at.
                          if (e.who == Who::organiser ? !organiser : !organiser && !group->spend(sid)) co_return;
                          co_await (group.get()->*e.handler)(sid, payload);
                        }});
  }
  return handlers;
}

}  // namespace ombrix::hub
