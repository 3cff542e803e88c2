#include "db/models.hpp"
#include "db/settings_store.hpp"
#include "hub/client_registry.hpp"
#include "recording_emitter.hpp"
#include "services/blindtest_service.hpp"
#include "temp_database.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>

#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace ombrix;
using services::BlindtestService;

namespace {

enum class State { idle, open, buzzed, judged };

const char* name_of(State s) {
  switch (s) {
    case State::idle: return "Idle";
    case State::open: return "Open";
    case State::buzzed: return "Buzzed";
    case State::judged: return "Judged";
  }
  return "?";
}

// A game over a real SQLite file, with one team of two players, a clock the
// test moves by hand and the hub's list of connections: "org" is the
// organiser's, the others are guests'.
class Blindtest : public ::testing::Test {
 protected:
  test_support::TempDatabase tmp;
  RecordingEmitter emitter;
  hub::ClientRegistry clients;
  double clock = 100.0;
  IoContext loop;  // outlives the game's timer
  std::unique_ptr<BlindtestService> game = make_game();
  std::int64_t team_id = 0;

  std::unique_ptr<BlindtestService> make_game() {
    return std::make_unique<BlindtestService>(tmp.engine(), emitter, clients, [this] { return clock; });
  }

  void SetUp() override {
    auto s = tmp.engine().session();
    db::Team team{0, "Rouges", "approved"};
    db::teams::insert(s, team);
    team_id = team.id;
    for (const char* who : {"lea", "tom"}) {
      db::Player p{0, who, std::string("s-") + who, 0, team_id};
      db::players::insert(s, p);
    }
    s.commit();
  }

  // Runs fn in one session and commits, as a handler does.
  template <class F>
  auto in_session(F fn) {
    auto s = tmp.engine().session();
    if constexpr (std::is_void_v<decltype(fn(s))>) {
      fn(s);
      s.commit();
    } else {
      auto r = fn(s);
      s.commit();
      return r;
    }
  }

  std::string buzz(const std::string& session_id, const std::string& from = {}) {
    return in_session([&](db::DbSession& s) { return game->handle_buzz(session_id, s, from).second; });
  }
  void connect(const std::string& sid, bool admin = false) {
    clients.add(sid, hub::ClientRecord{"10.0.0.9", "", 0.0, admin, admin ? "Admin" : "Visiteur"});
  }
  bool validate(std::int64_t points) {
    return in_session([&](db::DbSession& s) { return game->validate_answer(s, points); });
  }
  // The organiser's controls as the handlers run them: commit, then send.
  void start() {
    in_session([&](db::DbSession& s) { game->start_game(s); });
    game->broadcast_state();
  }
  void stop() {
    in_session([&](db::DbSession& s) { game->stop_game(s); });
    game->broadcast_state();
  }
  void reset() {
    in_session([&](db::DbSession& s) { game->reset_scores(s); });
    in_session([&](db::DbSession& s) { game->broadcast_scores(s); });
    game->broadcast_state();
  }
  void resume() {
    in_session([&](db::DbSession& s) { game->resume_game(s); });
  }

  void arrange(State st) {
    switch (st) {
      case State::idle: stop(); break;
      case State::open: start(); break;
      case State::buzzed: start(); buzz("s-lea"); break;
      case State::judged: start(); buzz("s-lea"); validate(0); break;
    }
    emitter.clear();
  }

  State state() const {
    if (!game->game_active()) return State::idle;
    if (!game->paused()) return State::open;
    return game->current_buzzer() ? State::buzzed : State::judged;
  }

  std::int64_t points(const std::string& session_id) {
    auto s = tmp.engine().session();
    return db::players::by_session_id(s, session_id)->points;
  }

  std::vector<std::string> sent() const {
    std::vector<std::string> names;
    for (const auto& e : emitter.events) names.push_back(e.name);
    return names;
  }

  settings_store::SettingsMap stored() {
    auto s = tmp.engine().session();
    return settings_store::read_all(s);
  }
};

const std::vector<std::string> kState = {"blindtest_state_changed"};
const std::vector<std::string> kStateScores = {"blindtest_state_changed", "blindtest_scores_update"};
const std::vector<std::string> kNothing = {};

// Every transition of the game, from each state it applies to.
TEST_F(Blindtest, StateTable) {
  struct Case {
    State from;
    std::string event;
    State to;
    std::string result;  // the buzz's message or the verdict's return
    std::vector<std::string> sent;
    std::int64_t lea_points = 0;
  };
  const std::vector<State> all = {State::idle, State::open, State::buzzed, State::judged};
  std::vector<Case> cases;
  for (State from : all) {
    cases.push_back({from, "start", State::open, "", kState});
    cases.push_back({from, "stop", State::idle, "", kState});
    cases.push_back({from, "reset", State::idle, "", {"blindtest_scores_update", "blindtest_state_changed"}});
    cases.push_back({from, "resume", from == State::idle ? State::idle : State::open, "", kState});
  }
  cases.push_back({State::open, "buzz lea", State::buzzed, "Buzz validé !",
                   {"blindtest_state_changed", "blindtest_buzzer_activated"}});
  cases.push_back({State::idle, "buzz lea", State::idle, "Le jeu n'est pas lancé.", kNothing});
  cases.push_back({State::buzzed, "buzz tom", State::buzzed, "Le jeu est en pause.", kNothing});
  cases.push_back({State::judged, "buzz tom", State::judged, "Le jeu est en pause.", kNothing});
  cases.push_back({State::open, "buzz nobody", State::open, "PLAYER_NOT_FOUND", kNothing});
  cases.push_back({State::buzzed, "validate 3", State::judged, "true", kStateScores, 3});
  cases.push_back({State::buzzed, "validate 0", State::judged, "true", kStateScores, 0});
  cases.push_back({State::buzzed, "validate -5", State::judged, "true", kStateScores, 0});
  for (State from : {State::idle, State::open, State::judged})
    cases.push_back({from, "validate 3", from, "false", kNothing});

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.from)) + " + " + c.event);
    reset();
    arrange(c.from);
    std::string result;
    if (c.event == "start") start();
    else if (c.event == "stop") stop();
    else if (c.event == "reset") reset();
    else if (c.event == "resume") resume();
    else if (c.event.rfind("buzz ", 0) == 0) result = buzz("s-" + c.event.substr(5));
    else result = validate(std::stoll(c.event.substr(9))) ? "true" : "false";

    EXPECT_EQ(name_of(state()), std::string(name_of(c.to)));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(sent(), c.sent);
    EXPECT_EQ(points("s-lea"), c.lea_points);
    // The stored copy always follows memory.
    auto rows = stored();
    EXPECT_EQ(rows["blindtest_game_active"], game->game_active() ? "true" : "false");
    EXPECT_EQ(rows["blindtest_paused"], game->paused() ? "true" : "false");
    EXPECT_EQ(rows["blindtest_current_buzzer"], game->current_buzzer().value_or(""));
  }
}

TEST_F(Blindtest, BuzzSendsTheClaimThenTheWinnerAndValidationLeavesTheGamePaused) {
  start();
  emitter.clear();
  EXPECT_EQ(buzz("s-lea"), "Buzz validé !");
  // nobody here may see the credential: held, by someone
  ASSERT_EQ(emitter.events.size(), 2u);
  EXPECT_EQ(emitter.events[0].target, "all");
  EXPECT_EQ(emitter.events[0].payload->dump(),
            R"({"game_active":true,"paused":true,"current_buzzer":"","enabled":false,"display_scores":false})");
  EXPECT_EQ((*emitter.events[1].payload)["player"]["name"], "lea");
  EXPECT_EQ((*emitter.events[1].payload)["player"]["session_id"], "");
  EXPECT_EQ(game->current_buzzer(), "s-lea");

  emitter.clear();
  EXPECT_TRUE(validate(3));
  EXPECT_EQ(emitter.events[0].payload->dump(),
            R"({"game_active":true,"paused":true,"current_buzzer":null,"enabled":false,"display_scores":false})");
  const auto& scores = *emitter.events[1].payload;
  EXPECT_EQ(scores["players"][0]["points"], 3);
  EXPECT_EQ(scores["teams"][0]["total_points"], 3);

  // One buzz is scored once.
  EXPECT_FALSE(validate(3));
  EXPECT_EQ(points("s-lea"), 3);
  // Resuming lets the next buzz through.
  resume();
  EXPECT_EQ(buzz("s-tom"), "Buzz validé !");
}

// A busy database (another connection's write under way, as a synced upload
// commit holds it) fails a buzz, a verdict or a resume before anything is
// claimed: the game is as it was, nothing was sent, and the same step run
// again once the database is free does what it would have done.
TEST_F(Blindtest, ABusyDatabaseFailsAStepBeforeItChangesTheGame) {
  start();
  tmp.engine().set_event_loop_thread(std::this_thread::get_id());  // this thread waits briefly for locks
  auto busy_while = [&](auto step) {
    auto writer = tmp.engine().session();
    settings_store::_update_setting(writer, "someone_else", "writing");  // holds the write lock until dropped
    emitter.clear();
    try {
      step();
      ADD_FAILURE() << "the step ran through a held lock";
    } catch (const std::exception& e) {
      EXPECT_TRUE(db::is_busy_error(e)) << e.what();
    }
    EXPECT_TRUE(emitter.events.empty());
  };

  busy_while([&] { buzz("s-lea"); });
  EXPECT_EQ(name_of(state()), std::string("Open"));
  EXPECT_EQ(buzz("s-tom"), "Buzz validé !");  // the next buzz wins as if nothing had come

  busy_while([&] { validate(4); });
  EXPECT_EQ(game->current_buzzer(), "s-tom");
  EXPECT_TRUE(validate(4));
  EXPECT_EQ(points("s-tom"), 4);

  busy_while([&] { resume(); });
  EXPECT_EQ(name_of(state()), std::string("Judged"));
  resume();
  EXPECT_EQ(name_of(state()), std::string("Open"));
  EXPECT_EQ(stored()["blindtest_paused"], "false");
}

TEST_F(Blindtest, StartClosesRegistrationAndTheAdminRecordSaysEmptyForNoBuzzer) {
  tmp.store({{"blindtest_enabled", "true"}, {"blindtest_display_scores", "true"}});
  start();
  EXPECT_EQ(stored()["blindtest_enabled"], "false");
  auto s = tmp.engine().session();
  EXPECT_EQ(game->admin_state_record(s).dump(),
            R"({"enabled":false,"game_active":true,"paused":false,"current_buzzer":"","display_scores":true})");
}

TEST_F(Blindtest, ARestartDuringABuzzRestoresItAndTheVerdictStillWorks) {
  start();
  buzz("s-lea");
  game = make_game();  // a new process: Idle until loaded
  EXPECT_FALSE(game->game_active());
  game->load_state_from_db();
  EXPECT_TRUE(game->game_active());
  EXPECT_TRUE(game->paused());
  EXPECT_EQ(game->current_buzzer(), "s-lea");
  EXPECT_EQ(buzz("s-tom"), "Le jeu est en pause.");
  EXPECT_TRUE(validate(2));
  EXPECT_EQ(points("s-lea"), 2);
  // and it can be loaded again at any time
  game->load_state_from_db();
  EXPECT_EQ(name_of(state()), std::string("Judged"));
}

TEST_F(Blindtest, LoadedStates) {
  struct Case {
    std::map<std::string, std::string> rows;
    bool active, paused;
    std::optional<std::string> buzzer;
    std::string next_buzz;
  };
  const std::vector<Case> cases = {
      {{}, false, false, std::nullopt, "Le jeu n'est pas lancé."},
      {{{"blindtest_game_active", "True"}}, false, false, std::nullopt, "Le jeu n'est pas lancé."},
      {{{"blindtest_game_active", "true"}, {"blindtest_current_buzzer", ""}}, true, false, std::nullopt,
       "Buzz validé !"},
      // a buzz recorded while not paused: the one case of "too late"
      {{{"blindtest_game_active", "true"}, {"blindtest_current_buzzer", "s-lea"}}, true, false, "s-lea", "Trop tard !"},
  };
  for (const auto& c : cases) {
    tmp.store({{"blindtest_game_active", "false"}, {"blindtest_paused", "false"}, {"blindtest_current_buzzer", ""}});
    tmp.store(c.rows);
    game->load_state_from_db();
    EXPECT_EQ(game->game_active(), c.active);
    EXPECT_EQ(game->paused(), c.paused);
    EXPECT_EQ(game->current_buzzer(), c.buzzer);
    EXPECT_EQ(buzz("s-tom"), c.next_buzz);
  }
}

TEST_F(Blindtest, ScoresOrderPlayersByPointsThenBytesAndTeamsByTotalThenId) {
  auto s = tmp.engine().session();
  db::players::remove_all(s);
  db::Team blue{0, "Bleus", "approved"}, waiting{0, "Verts", "pending"}, gone{0, "Partis", "approved"};
  db::teams::insert(s, blue);
  db::teams::insert(s, waiting);
  db::teams::insert(s, gone);
  const std::vector<db::Player> players = {
      {0, "alice", "a", 5, team_id}, {0, "Bob", "b", 5, blue.id}, {0, "Émile", "e", 5, gone.id},
      {0, "zoé", "z", 9, std::nullopt}, {0, "Carl", "c", 0, team_id}};
  for (auto p : players) db::players::insert(s, p);
  db::teams::remove(s, gone.id);  // its player stays, without a team
  s.commit();

  auto scores = game->scores_record(s, BlindtestService::Credentials::kept);
  std::vector<std::string> names;
  for (const auto& p : scores["players"]) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"zoé", "Bob", "alice", "Émile", "Carl"}));
  EXPECT_TRUE(scores["players"][3]["team_id"].is_null());
  // Rouges 5 and Bleus 5 keep id order; the pending team is listed with 0.
  EXPECT_EQ(scores["teams"].dump(),
            R"([{"id":1,"name":"Rouges","status":"approved","total_points":5},)"
            R"({"id":2,"name":"Bleus","status":"approved","total_points":5},)"
            R"({"id":3,"name":"Verts","status":"pending","total_points":0}])");
}

TEST_F(Blindtest, AVerdictForAPlayerWhoLeftGivesNothingButEndsTheBuzz) {
  start();
  buzz("s-lea");
  {
    auto s = tmp.engine().session();
    db::players::remove(s, db::players::by_session_id(s, "s-lea")->id);
    s.commit();
  }
  EXPECT_TRUE(validate(4));
  EXPECT_FALSE(game->current_buzzer());
  EXPECT_EQ(points("s-tom"), 0);
}

TEST_F(Blindtest, LateBuzzesKeepArrivalOrderAndDelayUntilTheRoundEnds) {
  start();
  buzz("s-lea");
  clock += 0.0123;
  buzz("s-tom");
  clock += 0.5;
  buzz("s-tom");     // the same player again: counted once
  buzz("s-nobody");  // no such player: left out of the record
  ASSERT_EQ(game->late_buzzes().size(), 2u);
  validate(1);  // the verdict keeps the round's list
  auto s = tmp.engine().session();
  auto record = game->late_buzzes_record(s);
  EXPECT_EQ(record["winner"]["name"], "lea");
  ASSERT_EQ(record["buzzes"].size(), 1u);
  EXPECT_EQ(record["buzzes"][0]["player"]["name"], "tom");
  EXPECT_NEAR(record["buzzes"][0]["delay_ms"].get<double>(), 12.3, 1e-6);
  EXPECT_EQ(game->late_buzzes().size(), 1u);

  for (auto clear : std::vector<std::function<void()>>{[&] { resume(); }, [&] { start(); }, [&] { stop(); },
                                                         [&] { reset(); }}) {
    start();
    buzz("s-lea");
    buzz("s-tom");
    ASSERT_EQ(game->late_buzzes().size(), 1u);
    clear();
    EXPECT_TRUE(game->late_buzzes().empty());
    auto s2 = tmp.engine().session();
    EXPECT_TRUE(game->late_buzzes_record(s2)["winner"].is_null());
  }

  // bounded per round
  start();
  buzz("s-lea");
  for (int i = 0; i < 500; ++i) buzz("s-" + std::to_string(i));
  EXPECT_EQ(game->late_buzzes().size(), BlindtestService::MAX_LATE_BUZZES);
}

// Who receives a player's session id: the organiser's connections, and the
// holder's own connections for the state record; every other connection a
// record of the same shape with "" in its place.
TEST_F(Blindtest, CredentialsReachTheOrganiserAndTheHolderAlone) {
  connect("org", true);
  connect("lea-phone");
  connect("tom-phone");
  connect("display");
  start();
  emitter.clear();
  EXPECT_EQ(buzz("s-lea", "lea-phone"), "Buzz validé !");  // the winning buzz tells whose phone it is
  ASSERT_EQ(sent(), (std::vector<std::string>{"blindtest_state_changed", "blindtest_state_changed",
                                              "blindtest_buzzer_activated", "blindtest_buzzer_activated"}));
  const auto& e = emitter.events;
  EXPECT_EQ(e[0].target, "org,lea-phone");
  EXPECT_EQ((*e[0].payload)["current_buzzer"], "s-lea");
  EXPECT_EQ(e[1].target, "all-except:org,lea-phone");
  EXPECT_EQ((*e[1].payload)["current_buzzer"], "");
  EXPECT_EQ(e[2].target, "org");
  EXPECT_EQ((*e[2].payload)["player"]["session_id"], "s-lea");
  EXPECT_EQ(e[3].target, "all-except:org");
  EXPECT_EQ((*e[3].payload)["player"].dump(), R"({"id":1,"name":"lea","session_id":"","points":0,"team_id":1})");

  // the replies to one connection follow the same rule
  auto s = tmp.engine().session();
  EXPECT_EQ(game->state_record_for(s, "org")["current_buzzer"], "s-lea");
  EXPECT_EQ(game->state_record_for(s, "lea-phone")["current_buzzer"], "s-lea");
  EXPECT_EQ(game->state_record_for(s, "tom-phone")["current_buzzer"], "");
  EXPECT_EQ(game->state_record_for(s, "gone")["current_buzzer"], "");
  const services::Json to_phone = game->scores_record_for(s, "lea-phone");  // kept: the loop walks a member of it
  for (const auto& p : to_phone["players"]) EXPECT_EQ(p["session_id"], "");
  EXPECT_EQ(game->scores_record_for(s, "org")["players"][0]["session_id"].get<std::string>().substr(0, 2), "s-");

  // the verdict: no holder left, one form of the state; scores in two
  emitter.clear();
  EXPECT_TRUE(validate(2));
  ASSERT_EQ(sent(), (std::vector<std::string>{"blindtest_state_changed", "blindtest_scores_update",
                                              "blindtest_scores_update"}));
  EXPECT_EQ(e[0].target, "all");
  EXPECT_TRUE((*e[0].payload)["current_buzzer"].is_null());
  EXPECT_EQ(e[1].target, "org");
  EXPECT_EQ((*e[1].payload)["players"][0]["session_id"], "s-lea");
  EXPECT_EQ(e[2].target, "all-except:org");
  EXPECT_EQ((*e[2].payload)["players"].dump(),
            R"([{"id":1,"name":"lea","session_id":"","points":2,"team_id":1},)"
            R"({"id":2,"name":"tom","session_id":"","points":0,"team_id":1}])");

  // a phone that gave Tom's id holds the next buzz only once it is Tom's
  resume();
  game->bind_connection("tom-phone", "s-tom");
  game->bind_connection("left-already", "s-tom");  // not a live connection: not kept
  EXPECT_EQ(game->bound_connections(), 2u);
  buzz("s-tom");  // from a raw client that never said which phone it is
  EXPECT_EQ(game->state_record_for(s, "tom-phone")["current_buzzer"], "s-tom");
  EXPECT_EQ(game->state_record_for(s, "lea-phone")["current_buzzer"], "");
  game->forget_connection("tom-phone");
  EXPECT_EQ(game->state_record_for(s, "tom-phone")["current_buzzer"], "");
  EXPECT_EQ(game->bound_connections(), 1u);
}

// To everyone the scores go at once after a quiet interval; the later ones of
// a burst wait for the end of the interval and go as one record, read then.
TEST_F(Blindtest, ScoresToEveryoneAreFoldedOverTheInterval) {
  game->start(loop, 0.05);
  start();
  const auto lea_points = [&] {
    std::vector<std::int64_t> seen;
    for (const auto& e : emitter.named("blindtest_scores_update"))
      for (const auto& p : (*e.payload)["players"])
        if (p["name"] == "lea") seen.push_back(p["points"]);
    return seen;
  };
  emitter.clear();
  for (int round = 1; round <= 5; ++round) {
    buzz("s-lea");
    validate(1);
    resume();
  }
  EXPECT_EQ(lea_points(), (std::vector<std::int64_t>{1}));  // the first at once, the rest wait
  loop.run_for(std::chrono::milliseconds(300));
  EXPECT_EQ(lea_points(), (std::vector<std::int64_t>{1, 5}));  // one more, with the final scores

  // a quiet interval later: at once again
  clock += 1.0;
  buzz("s-lea");
  validate(1);
  EXPECT_EQ(lea_points(), (std::vector<std::int64_t>{1, 5, 6}));
  // one pending at stop goes nowhere
  buzz("s-lea");
  validate(1);
  game->stop();
  loop.restart();
  loop.run_for(std::chrono::milliseconds(150));
  EXPECT_EQ(lea_points(), (std::vector<std::int64_t>{1, 5, 6}));
}

TEST_F(Blindtest, EachAddressMayAddPlayersAndTeamsAtItsOwnPace) {
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(game->allow_registration("10.0.0.7")) << i;
  EXPECT_FALSE(game->allow_registration("10.0.0.7"));
  EXPECT_TRUE(game->allow_registration("10.0.0.8"));  // another phone is not held back
  clock += 6.0;
  EXPECT_TRUE(game->allow_registration("10.0.0.7"));
  EXPECT_FALSE(game->allow_registration("10.0.0.7"));
  // team proposals have their own, smaller quota
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(game->allow_team_proposal("10.0.0.7")) << i;
  EXPECT_FALSE(game->allow_team_proposal("10.0.0.7"));
  clock += 20.0;
  EXPECT_TRUE(game->allow_team_proposal("10.0.0.7"));
}

TEST(BlindtestNames, OneRuleForTeamsAndPlayers) {
  using Fault = BlindtestService::NameFault;
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "é";  // 200 bytes, 100 characters
  struct Case {
    std::string raw;
    std::string name;
    Fault fault;
  };
  const Case cases[] = {
      {" \t Les Rouges\u00a0 ", "Les Rouges", Fault::none},
      {std::string(100, 'a'), std::string(100, 'a'), Fault::none},
      {accents, accents, Fault::none},
      {"", "", Fault::blank},
      {" \t\u00a0\u3000 ", "", Fault::blank},
      {std::string(101, 'a'), std::string(101, 'a'), Fault::too_long},
      {accents + "é", accents + "é", Fault::too_long},
      {std::string("Les\0Rouges", 10), std::string("Les\0Rouges", 10), Fault::control},
      {"Les\x1bRouges", "Les\x1bRouges", Fault::control},
      {"Les\u0085Rouges", "Les\u0085Rouges", Fault::control},
      {"Les\tRouges", "Les\tRouges", Fault::control},
      {"Équipe ¡Olé!", "Équipe ¡Olé!", Fault::none},  // "¡" (C2 A1) is no control
  };
  for (const Case& c : cases) {
    const BlindtestService::GuestName g = BlindtestService::guest_name(c.raw);
    EXPECT_EQ(g.name, c.name) << c.raw;
    EXPECT_EQ(g.fault, c.fault) << c.raw;
  }
}

}  // namespace
