"""The blind test's live events against the real server with real
Socket.IO clients: replies to the sender only, the organiser's controls
(ignored from visitors), team and player management, the buzz's replies and
the organiser's view of the late buzzes, a restart during a buzz and a
restored archive."""

import json
import time

import pytest

from archivetools import make_zip, restore
from bttools import ORGANISER, SECRET, Quiz, mark, names_since, settle
from hubtools import admin_cookie


@pytest.fixture
def quiz(make_server):
    return Quiz(make_server(env={"SECRET_KEY": SECRET}))


@pytest.fixture
def organiser(quiz, clients):
    return clients(quiz.server, cookie=admin_cookie())


@pytest.fixture
def phone(quiz, clients):
    return clients(quiz.server)


def ask(client, event, data=None):
    """Sends the event, waits for its handler to finish and returns the
    names and payloads the client received meanwhile."""
    since = mark(client)
    client.call(event, data)
    settle(client)
    return [(e[0], e[1]) for e in client.events[since:]]


def test_requests_are_answered_to_the_sender_alone(quiz, phone, clients):
    other = clients(quiz.server)
    quiz.team("Zèbres")
    quiz.team("Aigles")
    quiz.team("Attente", approve=False)
    since = mark(other)
    assert ask(phone, "blindtest_get_state") == [("blindtest_state_changed", {
        "game_active": False, "paused": False, "current_buzzer": None, "enabled": False, "display_scores": False})]
    teams = ask(phone, "blindtest_get_teams")
    assert teams == [("blindtest_teams_response", {"teams": [{"id": 2, "name": "Aigles", "status": "approved"},
                                                            {"id": 1, "name": "Zèbres", "status": "approved"}]})]
    assert ask(phone, "blindtest_get_scores")[0][0] == "blindtest_scores_update"
    assert names_since(other, since) == []


def test_proposals_over_the_hub_have_their_own_messages(quiz, phone, clients):
    other = clients(quiz.server)
    quiz.team("Rouges")
    quiz.team("Bleus", approve=False)
    replies = {
        "x" * 101: ("error", "Nom invalide"),
        "   ": ("error", "Nom invalide"),
        " Bleus ": ("error", "Déjà en attente"),
        "Rouges": ("error", "Équipe déjà existante"),
    }
    since = mark(other)
    for name, (status, message) in replies.items():
        assert ask(phone, "blindtest_propose_team", {"team_name": name}) == \
            [("blindtest_propose_team_response", {"status": status, "message": message})], name
    assert ask(phone, "blindtest_propose_team", {}) == \
        [("blindtest_propose_team_response", {"status": "error", "message": "Nom invalide"})]
    assert names_since(other, since) == []
    # malformed payloads: no reply at all
    for payload in (None, "Verts", {"team_name": 7}):
        assert ask(phone, "blindtest_propose_team", payload) == [], payload

    assert ask(phone, "blindtest_propose_team", {"team_name": "x" * 100}) == [
        ("blindtest_teams_changed", None),
        ("blindtest_propose_team_response", {"status": "ok", "message": "Proposition envoyée"})]
    assert names_since(other, since) == ["blindtest_teams_changed"]  # and no admin_teams_changed
    assert quiz.rows("SELECT status FROM blindtest_teams WHERE name = ?", "x" * 100) == [("pending",)]


def test_buzz_replies_and_the_winners_order_of_events(quiz, phone, organiser):
    [lea, tom] = quiz.players(quiz.team("Rouges"), "Léa", "Tom")
    for who in (lea, "nobody"):  # no game: not even looked up
        assert ask(phone, "blindtest_buzz", {"session_id": who}) == \
            [("blindtest_buzz_response", {"status": "error", "message": "Le jeu n'est pas lancé."})]
    for payload in ({}, {"session_id": ""}, None, [lea]):
        assert ask(phone, "blindtest_buzz", payload) == [], payload
    quiz.start()
    assert ask(phone, "blindtest_buzz", {"session_id": "nobody"}) == [("blindtest_require_registration", None)]

    got = ask(phone, "blindtest_buzz", {"session_id": lea})
    assert [e[0] for e in got] == ["blindtest_state_changed", "blindtest_buzzer_activated", "blindtest_buzz_response"]
    assert got[0][1]["current_buzzer"] == lea and got[0][1]["paused"] is True
    assert got[1][1]["player"]["name"] == "Léa"
    assert got[2][1] == {"status": "ok", "message": "Buzz validé !"}
    assert ask(phone, "blindtest_buzz", {"session_id": tom}) == \
        [("blindtest_buzz_response", {"status": "error", "message": "Le jeu est en pause."})]

    # the organiser sees who came after the winner, and how close it was
    late = organiser.wait_for("blindtest_late_buzzes", lambda r: r["buzzes"])
    assert late["winner"]["name"] == "Léa"
    assert [b["player"]["name"] for b in late["buzzes"]] == ["Tom"]
    assert 0 <= late["buzzes"][0]["delay_ms"] < 5000
    assert ask(organiser, "blindtest_get_late_buzzes")[-1][1] == late
    # visitors never receive it, nor may they ask for it
    assert "blindtest_late_buzzes" not in [e[0] for e in phone.events]
    assert ask(phone, "blindtest_get_late_buzzes") == []


def test_session_checks(quiz, phone):
    [lea] = quiz.players(quiz.team("Rouges"), "Léa")
    assert ask(phone, "blindtest_check_session", {"session_id": lea}) == []
    assert ask(phone, "blindtest_check_session", {"session_id": "gone"}) == [("blindtest_require_registration", None)]
    assert ask(phone, "blindtest_check_session", {}) == []


def test_a_ban_reaches_the_player_whatever_its_connection_announces(quiz, organiser, clients):
    team = quiz.team("Rouges")
    assert quiz.admin("/registration", {"enabled": True}).status_code == 200
    registered = quiz.post("/api/v1/blindtest/players", json={"name": "Léa", "team_id": team},
                           cookies={"device_id": " Phone-7 "})
    [other] = quiz.players(team, "Tom")  # from no device: nothing to ban
    lea = registered.json()["session_id"]
    quiz.start()
    organiser.call("admin_ban_mac", {"mac": "phone-7"})

    # a new connection without the cookie, which never registers its device
    for event in ("blindtest_buzz", "blindtest_check_session"):
        stranger = clients(quiz.server)
        stranger.emit(event, {"session_id": lea})
        stranger.wait_for("you_are_banned")
        assert stranger.disconnected.wait(5), event
        assert "blindtest_buzz_response" not in [e[0] for e in stranger.events]
    assert ask(organiser, "blindtest_get_state")[-1][1]["current_buzzer"] is None

    # the other player still buzzes, from any connection
    got = ask(clients(quiz.server), "blindtest_buzz", {"session_id": other})
    assert got[-1] == ("blindtest_buzz_response", {"status": "ok", "message": "Buzz validé !"})


@pytest.mark.parametrize("payload,awarded", [
    ({"validated": True, "points": 120}, 120),
    ({"validated": False, "points": 5}, 0),
    ({"validated": 1, "points": "7"}, 7),
    ({"validated": "oui", "points": 2.9}, 2),
    ({"points": 4}, 0),
])
def test_console_verdicts(quiz, phone, organiser, payload, awarded):
    [lea] = quiz.players(quiz.team("Rouges"), "Léa")
    quiz.start()
    ask(phone, "blindtest_buzz", {"session_id": lea})
    got = ask(organiser, "blindtest_validate", payload)
    assert [e[0] for e in got] == ["blindtest_state_changed", "blindtest_scores_update"]
    assert got[0][1]["paused"] is True and got[0][1]["current_buzzer"] is None
    assert quiz.points() == {"Léa": awarded}
    # nothing pending: silent
    assert ask(organiser, "blindtest_validate", payload) == []


def test_a_verdict_with_unreadable_points_changes_nothing(quiz, phone, organiser):
    [lea] = quiz.players(quiz.team("Rouges"), "Léa")
    quiz.start()
    ask(phone, "blindtest_buzz", {"session_id": lea})
    for payload in ({"validated": True, "points": "abc"}, {"validated": True, "points": [1]}, "3", None):
        assert ask(organiser, "blindtest_validate", payload) == [], payload
    assert quiz.rows("SELECT value FROM settings WHERE key = 'blindtest_current_buzzer'") == [(lea,)]


def test_registration_and_score_display_switches(quiz, organiser):
    def state(got):
        return [p for n, p in got if n == "blindtest_state_changed"][-1]

    quiz.start()
    assert ask(organiser, "blindtest_enable_registration") == []  # during a game: nothing at all
    assert state(ask(organiser, "blindtest_disable_registration"))["enabled"] is False
    assert ask(organiser, "blindtest_stop_game")[0][1]["game_active"] is False
    assert state(ask(organiser, "blindtest_enable_registration"))["enabled"] is True

    toggles = [(None, True), (None, False), ({"enabled": True}, True), (False, False), ({"enabled": 0}, False),
               ({"other": 1}, True)]
    for payload, wanted in toggles:
        got = ask(organiser, "blindtest_toggle_display_scores", payload)
        assert got[0] == ("blindtest_display_scores_changed", {"display_scores": wanted}), payload
        assert state(got)["display_scores"] is wanted
    assert quiz.rows("SELECT value FROM settings WHERE key = 'blindtest_display_scores'") == [("true",)]


def test_team_management(quiz, organiser, phone):
    red = quiz.team("Rouges")
    quiz.players(red, "Léa")
    blue = quiz.team("Bleus", approve=False)

    assert ask(organiser, "blindtest_get_all_teams") == [("blindtest_all_teams_response", {"teams": [
        {"id": red, "name": "Rouges", "status": "approved"}, {"id": blue, "name": "Bleus", "status": "pending"}]})]
    since = mark(phone)
    assert ask(organiser, "blindtest_delete_team", {"team_id": red}) == \
        [("admin_error", {"message": "Impossible: équipe non vide"})]
    assert names_since(phone, since) == []
    assert ask(organiser, "blindtest_create_team", {"name": " Rouges "}) == [
        ("admin_error", {"message": "Equipe existante"}), ("blindtest_teams_changed", None)]
    assert ask(organiser, "blindtest_create_team", {"name": "Verts"}) == [
        ("blindtest_create_team_success", {"status": "ok"}), ("blindtest_teams_changed", None)]
    assert ask(organiser, "blindtest_update_team", {"team_id": blue, "name": "Verts"}) == [
        ("admin_error", {"message": "Nom déjà pris"}), ("blindtest_teams_changed", None)]
    assert ask(organiser, "blindtest_update_team", {"team_id": blue, "name": "Jaunes"}) == [
        ("blindtest_update_team_success", {"status": "ok"}), ("blindtest_teams_changed", None)]
    assert ask(organiser, "blindtest_update_team", {"team_id": 99, "name": "Rien"}) == [("blindtest_teams_changed", None)]
    assert ask(organiser, "blindtest_team_action", {"team_id": 99, "action": "approve"}) == []
    assert ask(organiser, "blindtest_team_action", {"team_id": blue, "action": "approve"}) == \
        [("blindtest_teams_changed", None)]
    # any action but approve deletes, players or not
    assert ask(organiser, "blindtest_team_action", {"team_id": red, "action": "reject"}) == \
        [("blindtest_teams_changed", None)]
    assert quiz.rows("SELECT name, status FROM blindtest_teams ORDER BY id") == [("Jaunes", "approved"),
                                                                               ("Verts", "approved")]
    assert quiz.rows("SELECT team_id FROM blindtest_players") == [(None,)]
    assert ask(organiser, "blindtest_delete_team", {"team_id": blue}) == [
        ("blindtest_delete_team_success", {"status": "ok"}), ("blindtest_teams_changed", None)]


def test_players_cannot_be_deleted_during_a_game_and_a_reset_ends_it(quiz, organiser, phone):
    [lea, tom] = quiz.players(quiz.team("Rouges"), "Léa", "Tom")
    quiz.start()
    ask(phone, "blindtest_buzz", {"session_id": lea})
    ask(organiser, "blindtest_validate", {"validated": True, "points": 4})
    tom_id = quiz.rows("SELECT id FROM blindtest_players WHERE name = 'Tom'")[0][0]
    assert ask(organiser, "blindtest_delete_player", {"player_id": tom_id}) == \
        [("admin_error", {"message": "Impossible pendant le jeu"})]

    time.sleep(1.1)  # a quiet interval since the verdict's scores: the reset's go out at once, first
    since = mark(phone)
    got = ask(organiser, "blindtest_reset_scores")
    assert [n for n, _ in got] == ["blindtest_scores_update", "blindtest_state_changed"]
    assert all(p["points"] == 0 for p in got[0][1]["players"])
    assert got[1][1]["game_active"] is False and got[1][1]["paused"] is False
    assert names_since(phone, since) == ["blindtest_scores_update", "blindtest_state_changed"]
    assert quiz.points() == {"Léa": 0, "Tom": 0}

    since = mark(organiser)
    got = ask(organiser, "blindtest_delete_player", {"player_id": tom_id})
    assert [n for n, _ in got][:2] == ["blindtest_delete_player_success", "blindtest_players_changed"]
    # the reset's scores went out just before: these come at the end of the interval
    scores = organiser.wait_for("blindtest_scores_update", after=since)
    assert [p["name"] for p in scores["players"]] == ["Léa"]
    since = mark(organiser)
    assert [n for n, _ in ask(organiser, "blindtest_delete_player", {"player_id": tom_id})][:1] == \
        ["blindtest_players_changed"]
    organiser.wait_for("blindtest_scores_update", after=since)


ORGANISER_EVENTS = [
    ("blindtest_enable_registration", None), ("blindtest_start_game", None), ("blindtest_stop_game", None),
    ("blindtest_resume_game", None), ("blindtest_validate", {"validated": True, "points": 9}),
    ("blindtest_reset_scores", None), ("blindtest_toggle_display_scores", True),
    ("blindtest_get_all_teams", None), ("blindtest_team_action", {"team_id": 1, "action": "delete"}),
    ("blindtest_create_team", {"name": "Intrus"}), ("blindtest_update_team", {"team_id": 1, "name": "Intrus"}),
    ("blindtest_delete_team", {"team_id": 2}), ("blindtest_delete_player", {"player_id": 1}),
    ("blindtest_get_late_buzzes", None), ("blindtest_disable_registration", None),
]


@pytest.mark.parametrize("cookie", [None, admin_cookie(key="not-the-key")], ids=["visitor", "forged"])
def test_organiser_events_from_other_connections_change_nothing(quiz, clients, cookie):
    red = quiz.team("Rouges")
    quiz.team("Vide")
    [lea] = quiz.players(red, "Léa")
    quiz.start()
    visitor = clients(quiz.server, cookie=cookie)
    ask(visitor, "blindtest_buzz", {"session_id": lea})
    before = quiz.rows("SELECT * FROM settings ORDER BY key"), quiz.rows("SELECT * FROM blindtest_teams"), \
        quiz.rows("SELECT * FROM blindtest_players")
    watcher = clients(quiz.server)
    since = mark(watcher)
    for event, payload in ORGANISER_EVENTS:
        assert ask(visitor, event, payload) == [], event
    assert names_since(watcher, since) == []
    after = quiz.rows("SELECT * FROM settings ORDER BY key"), quiz.rows("SELECT * FROM blindtest_teams"), \
        quiz.rows("SELECT * FROM blindtest_players")
    assert after == before


def test_each_connection_has_a_budget_of_player_side_events(quiz, phone, clients):
    started = time.monotonic()
    for _ in range(40):
        phone.emit("blindtest_get_state")
    settle(phone)
    elapsed = time.monotonic() - started
    answered = len(phone.received("blindtest_state_changed"))
    # a burst of 10, then 5 a second for as long as the sending took
    assert 10 <= answered <= 11 + 5 * elapsed and answered < 40, (answered, elapsed)
    # other connections are not affected, and the budget refills
    assert ask(clients(quiz.server), "blindtest_get_state")[0][0] == "blindtest_state_changed"
    time.sleep(0.5)
    assert ask(phone, "blindtest_get_state")[0][0] == "blindtest_state_changed"


def test_a_restart_during_a_buzz_keeps_it_pending(make_server, clients):
    quiz = Quiz(make_server(env={"SECRET_KEY": SECRET}))
    [lea, tom] = quiz.players(quiz.team("Rouges"), "Léa", "Tom")
    quiz.start()
    phone = clients(quiz.server)
    ask(phone, "blindtest_buzz", {"session_id": lea})
    phone.close()
    quiz.server.stop()
    quiz.server.start()

    phone = clients(quiz.server)
    held = {"game_active": True, "paused": True, "current_buzzer": "", "enabled": False, "display_scores": False}
    assert ask(phone, "blindtest_get_state") == [("blindtest_state_changed", held)]
    # once the phone shows it is Léa's, it is told the buzz is its own
    assert ask(phone, "blindtest_check_session", {"session_id": lea}) == []
    assert ask(phone, "blindtest_get_state") == [("blindtest_state_changed", dict(held, current_buzzer=lea))]
    assert ask(phone, "blindtest_buzz", {"session_id": tom})[0][1]["message"] == "Le jeu est en pause."
    r = quiz.admin("/buzz/validate", {"validated": True, "points": 3})
    assert r.status_code == 200 and quiz.points() == {"Léa": 3, "Tom": 0}


def test_a_restored_archive_brings_its_game_back(quiz, phone):
    """The restore reloads the game from the restored settings and tells
    every page."""
    quiz.server.cookies = ORGANISER
    [lea] = quiz.players(quiz.team("Rouges"), "Léa")
    players = [{"id": 1, "name": "Léa", "session_id": lea, "points": 2, "team_id": 1}]
    settings = [{"key": "blindtest_game_active", "value": "true"}, {"key": "blindtest_paused", "value": "true"},
                {"key": "blindtest_current_buzzer", "value": lea}]
    since = mark(phone)
    r = restore(quiz.server, make_zip([("backup_meta.json", '{"schema_version": 2}'), ("playlist_manifest.json", "[]"),
                                       ("settings_manifest.json", json.dumps(settings)),
                                       ("blindtest_players.json", json.dumps(players))]))
    assert r.status_code == 200, r.text
    expected = {"game_active": True, "paused": True, "current_buzzer": "", "enabled": False, "display_scores": False}
    assert phone.wait_for("blindtest_state_changed", after=since) == expected
    assert quiz.admin("/buzz/validate", {"validated": True, "points": 3}).status_code == 200
    assert quiz.points() == {"Léa": 5}
