"""The blind test over REST against the real server and its SQLite file:
team proposals, player registration, the organiser's game controls and
verdicts, the team actions, and the answers both prefixes give."""

import re

import pytest

from bttools import ORGANISER, SECRET, Quiz, mark, names_since
from hubtools import admin_cookie

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.fixture
def quiz(make_server):
    return Quiz(make_server(env={"SECRET_KEY": SECRET}))


@pytest.fixture
def watcher(quiz, clients):
    return clients(quiz.server)


def detail(r):
    return r.status_code, r.json()["detail"]


def test_proposing_teams_trims_compares_exactly_and_counts_characters(quiz, watcher):
    since = mark(watcher)
    r = quiz.post("/api/v1/blindtest/teams", json={"name": "  Les Rouges \t"})
    assert r.json() == {"status": "ok", "message": "Équipe proposée, en attente de validation.",
                        "team": {"id": 1, "name": "Les Rouges", "status": "pending"}}
    assert names_since(watcher, since) == ["blindtest_teams_changed", "admin_teams_changed"]
    # not offered to players until approved
    assert quiz.get("/api/v1/blindtest/teams").json() == {"teams": []}

    taken = (400, "Une équipe porte déjà ce nom.")
    assert detail(quiz.post("/api/v1/blindtest/teams", json={"name": "Les Rouges"})) == taken
    quiz.admin("/teams/1/approve")
    assert detail(quiz.post("/api/blindtest/teams", json={"name": " Les Rouges"})) == taken
    assert quiz.post("/api/v1/blindtest/teams", json={"name": "les rouges"}).status_code == 200

    assert detail(quiz.post("/api/v1/blindtest/teams", json={"name": " \u00a0 "})) == (400, "Nom d'équipe invalide.")
    assert detail(quiz.post("/api/v1/blindtest/teams", json={"name": "é" * 101})) == \
        (400, "Nom d'équipe trop long (max 100 caractères).")
    assert quiz.post("/api/v1/blindtest/teams", json={"name": "é" * 100}).status_code == 200
    since = mark(watcher)
    for body in ({}, {"name": 5}, [1], None):
        r = quiz.post("/api/v1/blindtest/teams", json=body)
        assert r.status_code == 422 and isinstance(r.json()["detail"], list), body
    assert names_since(watcher, since) == []
    assert [t["name"] for t in quiz.get("/api/v1/blindtest/teams").json()["teams"]] == ["Les Rouges"]


def test_guests_may_keep_at_most_a_hundred_teams_waiting(quiz, watcher):
    with quiz.server.db() as con:
        con.executemany("INSERT INTO blindtest_teams (name, status) VALUES (?, 'pending')",
                        [(f"t{i}",) for i in range(99)])
    assert quiz.post("/api/v1/blindtest/teams", json={"name": "t99"}).status_code == 200
    since = mark(watcher)
    assert detail(quiz.post("/api/v1/blindtest/teams", json={"name": "one more"})) == \
        (400, "Trop d'équipes en attente de validation.")
    watcher.call("blindtest_propose_team", {"team_name": "one more"})
    assert watcher.received("blindtest_propose_team_response")[-1] == \
        {"status": "error", "message": "Trop d'équipes en attente"}
    assert names_since(watcher, since) == ["blindtest_propose_team_response"]
    assert quiz.rows("SELECT COUNT(*) FROM blindtest_teams") == [(100,)]
    quiz.admin("/teams/1/approve")
    assert quiz.post("/api/v1/blindtest/teams", json={"name": "one more"}).status_code == 200


def test_each_address_registers_and_proposes_at_its_own_pace(quiz, watcher):
    """Ten players at once, then one every six seconds; five team proposals
    at once over REST and the hub together, then one every twenty seconds.
    A refusal stores nothing and tells nobody."""
    team = quiz.team("Rouges")  # one proposal spent
    assert quiz.admin("/registration", {"enabled": True}).status_code == 200
    for i in range(10):
        r = quiz.post("/api/v1/blindtest/players", json={"name": f"joueur {i}", "team_id": team})
        assert r.status_code == 200, (i, r.text)
    since = mark(watcher)
    too_many = (429, "Trop d'inscriptions depuis cet appareil, réessayez plus tard.")
    assert detail(quiz.post("/api/v1/blindtest/players", json={"name": "encore", "team_id": team})) == too_many
    assert quiz.rows("SELECT COUNT(*) FROM blindtest_players") == [(10,)]
    assert names_since(watcher, since) == []

    for name in ("Bleus", "Verts"):
        assert quiz.post("/api/v1/blindtest/teams", json={"name": name}).status_code == 200
    for name in ("Jaunes", "Noirs"):
        watcher.call("blindtest_propose_team", {"team_name": name})
        assert watcher.received("blindtest_propose_team_response")[-1]["status"] == "ok"
    since = mark(watcher)
    watcher.call("blindtest_propose_team", {"team_name": "Blancs"})
    assert watcher.received("blindtest_propose_team_response")[-1] == \
        {"status": "error", "message": "Trop de propositions, réessayez plus tard"}
    assert detail(quiz.post("/api/v1/blindtest/teams", json={"name": "Blancs"})) == \
        (429, "Trop de propositions depuis cet appareil, réessayez plus tard.")
    assert names_since(watcher, since) == ["blindtest_propose_team_response"]
    assert quiz.rows("SELECT COUNT(*) FROM blindtest_teams") == [(5,)]


def test_registration_issues_a_credential_only_while_open(quiz, watcher):
    closed = (400, "Les inscriptions sont fermées.")
    body = {"name": "Léa", "team_id": 1}
    assert detail(quiz.post("/api/v1/blindtest/players", json=body)) == closed
    assert quiz.admin("/registration", {"enabled": True}).json()["state"]["enabled"] is True

    assert quiz.team("Rouges") == 1
    since = mark(watcher)
    first = quiz.post("/api/v1/blindtest/players", json=body).json()
    assert names_since(watcher, since) == ["blindtest_players_changed"]
    assert first["status"] == "ok" and UUID4.match(first["session_id"])
    # names are not unique (a team's id may come as text), 100 characters pass
    second = quiz.post("/api/v1/blindtest/players", json={"name": "Léa", "team_id": "1"}).json()
    assert second["session_id"] != first["session_id"]
    assert quiz.post("/api/v1/blindtest/players", json={"name": "x" * 100, "team_id": 1}).status_code == 200
    assert detail(quiz.post("/api/v1/blindtest/players", json={"name": "x" * 101, "team_id": 1})) == \
        (400, "Nom trop long (max 100 caractères).")
    for bad in ({"name": "a"}, {"team_id": 1}, {"name": "a", "team_id": "un"}, {"name": "a", "team_id": 1.5}):
        assert quiz.post("/api/v1/blindtest/players", json=bad).status_code == 422, bad
    assert quiz.rows("SELECT name, team_id FROM blindtest_players ORDER BY id") == \
        [("Léa", 1), ("Léa", 1), ("x" * 100, 1)]

    quiz.start()  # starting closes registration
    assert detail(quiz.post("/api/v1/blindtest/players", json=body)) == closed


# A guest's name, a team's or a player's, follows one rule on every road:
# trimmed, and refused when blank, too long or holding a control character.
BAD_NAMES = ["", " \t\u00a0", "Léa\u0000", "\u0000", "Bip\u0007bip", "x" * 101]


def test_guest_names_follow_one_rule_for_teams_and_players(quiz, clients):
    phone = clients(quiz.server)
    team = quiz.team("Rouges")
    assert quiz.admin("/registration", {"enabled": True}).status_code == 200
    for name in BAD_NAMES:
        long = len(name) > 100
        r = quiz.post("/api/v1/blindtest/players", json={"name": name, "team_id": team})
        assert detail(r) == (400, "Nom trop long (max 100 caractères)." if long else "Nom de joueur invalide."), name
        r = quiz.post("/api/v1/blindtest/teams", json={"name": name})
        assert detail(r) == (400, "Nom d'équipe trop long (max 100 caractères)." if long else "Nom d'équipe invalide."), name
        since = phone.mark()
        phone.call("blindtest_propose_team", {"team_name": name})
        assert phone.wait_for("blindtest_propose_team_response", after=since) == \
            {"status": "error", "message": "Nom invalide"}, name
    # a player joins a team that exists; its name is kept trimmed
    for missing in (team + 1, 0, -1):
        r = quiz.post("/api/v1/blindtest/players", json={"name": "Léa", "team_id": missing})
        assert detail(r) == (400, "Équipe introuvable."), missing
    assert quiz.post("/api/v1/blindtest/players", json={"name": "  Léa  ", "team_id": team}).status_code == 200
    assert quiz.rows("SELECT name, team_id FROM blindtest_players") == [("Léa", team)]
    assert quiz.rows("SELECT name FROM blindtest_teams") == [("Rouges",)]


def test_registration_cannot_open_during_a_game_but_can_close(quiz):
    quiz.start()
    assert detail(quiz.admin("/registration", {"enabled": True})) == \
        (400, "Impossible d'ouvrir les inscriptions pendant la partie.")
    r = quiz.admin("/registration", {"enabled": False})
    assert r.status_code == 200 and r.json()["state"]["enabled"] is False
    assert quiz.admin("/registration", {"enabled": "perhaps"}).status_code == 422
    assert quiz.admin("/registration", {}).status_code == 422


@pytest.mark.parametrize("body,awarded", [
    ({"validated": True, "points": 80}, 50),
    ({"validated": True, "points": -5}, 0),
    ({"validated": True}, 1),
    ({"validated": False, "points": 10}, 0),
    ({"validated": "true", "points": "3"}, 3),
])
def test_verdicts_are_clamped_and_end_the_buzz(quiz, clients, body, awarded):
    [lea] = quiz.players(quiz.team("Rouges"), "Léa")
    quiz.start()
    phone = clients(quiz.server)
    phone.emit("blindtest_buzz", {"session_id": lea})
    phone.wait_for("blindtest_buzz_response")

    since = mark(phone)
    r = quiz.admin("/buzz/validate", body)
    assert r.json() == {"status": "ok", "state": {"enabled": False, "game_active": True, "paused": True,
                                                  "current_buzzer": "", "display_scores": False}}
    assert quiz.points() == {"Léa": awarded}
    assert names_since(phone, since) == ["blindtest_state_changed", "blindtest_scores_update"]
    # the buzz is over: a second verdict has nothing to judge and sends nothing
    since = mark(phone)
    assert detail(quiz.admin("/buzz/validate", body)) == (400, "Aucun buzz en cours.")
    assert names_since(phone, since) == []
    assert quiz.points() == {"Léa": awarded}


def test_a_verdict_needs_a_well_formed_body(quiz):
    for body in ({"points": 3}, {"validated": True, "points": 2.5}, {"validated": True, "points": None}):
        assert quiz.admin("/buzz/validate", body).status_code == 422, body
    assert detail(quiz.admin("/buzz/validate", {"validated": True})) == (400, "Aucun buzz en cours.")


def test_game_controls_answer_the_admin_state_and_resume_reopens_buzzing(quiz, watcher):
    since = mark(watcher)
    start = quiz.admin("/game/start").json()
    assert start == {"status": "ok", "state": {"enabled": False, "game_active": True, "paused": False,
                                               "current_buzzer": "", "display_scores": False}}
    shown = quiz.admin("/display-scores", {"enabled": True}).json()["state"]
    assert shown["display_scores"] is True
    assert quiz.admin("/game/resume").json()["state"]["paused"] is False
    assert quiz.admin("/game/stop").json()["state"]["game_active"] is False
    assert names_since(watcher, since) == [
        "blindtest_state_changed", "blindtest_display_scores_changed", "blindtest_state_changed",
        "blindtest_state_changed", "blindtest_state_changed"]
    assert watcher.received("blindtest_display_scores_changed") == [{"display_scores": True}]
    stored = dict(quiz.rows("SELECT key, value FROM settings WHERE key LIKE 'blindtest_%'"))
    assert stored == {"blindtest_enabled": "false", "blindtest_game_active": "false", "blindtest_paused": "false",
                      "blindtest_current_buzzer": "", "blindtest_display_scores": "true"}


def test_the_player_side_state_reads_the_stored_rows_under_both_prefixes(quiz):
    quiz.start()
    with quiz.server.db() as con:  # a row changed behind the service's back
        con.execute("UPDATE settings SET value = 'true' WHERE key = 'blindtest_paused'")
    expected = {"enabled": False, "game_active": True, "paused": True, "display_scores": False}
    assert quiz.get("/api/v1/blindtest/game/state").json() == expected
    assert quiz.get("/api/blindtest/game/state").json() == expected


def test_team_actions_check_the_team_before_the_action(quiz, watcher):
    red = quiz.team("Rouges", approve=False)
    [lea] = quiz.players(red, "Léa")
    assert detail(quiz.admin("/teams/99/reject")) == (404, "Équipe introuvable")
    assert detail(quiz.admin(f"/teams/{red}/reject")) == (400, "Action invalide")
    assert quiz.admin("/teams/abc/approve").status_code == 422

    since = mark(watcher)
    assert quiz.admin(f"/teams/{red}/approve").json() == {"status": "ok"}
    assert names_since(watcher, since) == ["admin_teams_changed", "blindtest_teams_changed"]
    assert quiz.get("/api/v1/blindtest/teams").json() == {"teams": [{"id": red, "name": "Rouges", "status": "approved"}]}

    quiz.team("Bleus")
    listed = quiz.post("/api/v1/admin/blindtest/teams", cookies=ORGANISER)  # GET only
    assert listed.status_code == 405
    all_teams = quiz.get("/api/v1/admin/blindtest/teams", cookies=ORGANISER).json()["teams"]
    assert [t["name"] for t in all_teams] == ["Bleus", "Rouges"]  # newest first

    # a team with players may be deleted here: they stay, without a team
    assert quiz.admin(f"/teams/{red}/delete").status_code == 200
    scores = quiz.get("/api/v1/blindtest/scores").json()
    assert [(p["name"], p["team_id"]) for p in scores["players"]] == [("Léa", None)]
    assert [t["name"] for t in scores["teams"]] == ["Bleus"]


def test_organiser_endpoints_refuse_everyone_else(quiz):
    for path in ("/game/start", "/game/stop", "/game/resume", "/registration", "/display-scores",
                 "/buzz/validate", "/teams/1/approve"):
        r = quiz.post("/api/v1/admin/blindtest" + path, json={"enabled": True})
        assert detail(r) == (401, "Droits administrateur requis"), path
    assert quiz.get("/api/admin/blindtest/teams").status_code == 401
    forged = {"session": admin_cookie(key="another-key").split("=", 1)[1]}
    assert quiz.post("/api/v1/admin/blindtest/game/start", cookies=forged).status_code == 401
    assert quiz.rows("SELECT * FROM settings WHERE key LIKE 'blindtest_%'") == []
