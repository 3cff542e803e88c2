"""Who sees a player's session id (its buzzer credential) and what the
scores cost, against the real server with real Socket.IO clients: the
organiser sees every record as it is; a phone sees its own id only, in the
state record while it holds the buzz; every other connection and the public
REST answers see "" in its place. The scores to everyone go at most once
per interval."""

import json
import time

import pytest

from bttools import SECRET, Quiz, mark, settle
from hubtools import admin_cookie

SCORES_INTERVAL = 1.0


@pytest.fixture
def quiz(make_server):
    return Quiz(make_server(env={"SECRET_KEY": SECRET}))


def ask(client, event, data=None):
    since = mark(client)
    client.call(event, data)
    settle(client)
    return [(e[0], e[1]) for e in client.events[since:]]


def seen_text(client):
    """Everything a connection was sent, as one text."""
    settle(client)
    return json.dumps([e[:2] for e in client.events], ensure_ascii=False)


def test_a_visitor_never_receives_another_players_session_id(quiz, clients):
    red = quiz.team("Rouges")
    [lea, tom] = quiz.players(red, "Léa", "Tom")
    organiser = clients(quiz.server, cookie=admin_cookie())
    display = clients(quiz.server)
    lea_phone = clients(quiz.server)
    tom_phone = clients(quiz.server)
    assert ask(lea_phone, "blindtest_check_session", {"session_id": lea}) == []
    assert ask(tom_phone, "blindtest_check_session", {"session_id": tom}) == []
    everyone = (organiser, display, lea_phone, tom_phone)

    # a whole round, and every request a page makes
    quiz.start()
    got = ask(lea_phone, "blindtest_buzz", {"session_id": lea})
    assert [n for n, _ in got] == ["blindtest_state_changed", "blindtest_buzzer_activated", "blindtest_buzz_response"]
    assert got[0][1]["current_buzzer"] == lea  # its own buzz, named to it
    assert got[1][1]["player"]["session_id"] == ""
    assert display.wait_for("blindtest_state_changed", lambda st: st["paused"])["current_buzzer"] == ""
    assert display.wait_for("blindtest_buzzer_activated")["player"] == {
        "id": 1, "name": "Léa", "session_id": "", "points": 0, "team_id": red}
    assert organiser.wait_for("blindtest_buzzer_activated")["player"]["session_id"] == lea
    ask(tom_phone, "blindtest_buzz", {"session_id": tom})
    for c in everyone:
        state = ask(c, "blindtest_get_state")[0][1]
        assert state["current_buzzer"] == (lea if c in (organiser, lea_phone) else ""), state
        scores = ask(c, "blindtest_get_scores")[0][1]
        assert {p["session_id"] for p in scores["players"]} == ({lea, tom} if c is organiser else {""})
    ask(organiser, "blindtest_validate", {"validated": True, "points": 3})
    ask(organiser, "blindtest_get_late_buzzes")
    ask(organiser, "blindtest_resume_game")
    ask(tom_phone, "blindtest_buzz", {"session_id": tom})
    ask(organiser, "blindtest_validate", {"validated": False})
    time.sleep(SCORES_INTERVAL + 0.2)  # the folded scores have gone out
    ask(organiser, "blindtest_stop_game")
    ask(organiser, "blindtest_delete_player", {"player_id": 2})

    # what each one was sent, and what anyone may read over REST
    assert lea in seen_text(organiser) and tom in seen_text(organiser)
    assert lea not in seen_text(display) and tom not in seen_text(display)
    assert tom not in seen_text(lea_phone)
    assert lea not in seen_text(tom_phone)
    for path in ("/api/v1/blindtest/scores", "/api/blindtest/scores", "/api/v1/blindtest/teams",
                 "/api/v1/blindtest/game/state"):
        r = quiz.get(path)
        assert r.status_code == 200 and lea not in r.text and tom not in r.text, path
    assert quiz.get("/api/v1/blindtest/scores").json()["players"] == [
        {"id": 1, "name": "Léa", "session_id": "", "points": 3, "team_id": red}]


def test_an_empty_session_id_buzzes_nobody(quiz, clients):
    [lea] = quiz.players(quiz.team("Rouges"), "Léa")
    quiz.start()
    thief = clients(quiz.server)
    shown = ask(thief, "blindtest_get_scores")[0][1]["players"][0]["session_id"]
    assert shown == ""
    for payload in ({"session_id": shown}, {"session_id": ""}, {"session_id": None}):
        assert ask(thief, "blindtest_buzz", payload) == [], payload
        assert ask(thief, "blindtest_check_session", payload) == [], payload
    assert ask(thief, "blindtest_get_state")[0][1]["current_buzzer"] is None
    assert quiz.rows("SELECT value FROM settings WHERE key = 'blindtest_current_buzzer'") == [("",)]
    # the game is still open to the real player
    phone = clients(quiz.server)
    assert ask(phone, "blindtest_buzz", {"session_id": lea})[-1][1]["message"] == "Buzz validé !"


def test_a_burst_of_verdicts_sends_one_scores_record_per_interval(quiz, clients):
    [lea] = quiz.players(quiz.team("Rouges"), "Léa")
    organiser = clients(quiz.server, cookie=admin_cookie())
    phone = clients(quiz.server)
    watcher = clients(quiz.server)
    quiz.start()
    since = mark(watcher)
    started = time.monotonic()
    for verdict in range(5):
        ask(phone, "blindtest_buzz", {"session_id": lea})
        got = ask(organiser, "blindtest_validate", {"validated": True, "points": 1})
        # the first after a quiet interval goes out at once
        assert ("blindtest_scores_update" in [n for n, _ in got]) == (verdict == 0)
        ask(organiser, "blindtest_resume_game")
    burst = time.monotonic() - started
    time.sleep(SCORES_INTERVAL + 0.3)
    settle(watcher)
    records = [(e[1], e[2]) for e in watcher.events[since:] if e[0] == "blindtest_scores_update"]
    points = [r["players"][0]["points"] for r, _ in records]
    assert points[0] == 1 and points[-1] == 5, points  # the last one carries the final scores
    assert len(records) <= 2 + int(burst / SCORES_INTERVAL), (points, burst)
    gaps = [b - a for (_, a), (_, b) in zip(records, records[1:])]
    assert all(g > SCORES_INTERVAL * 0.8 for g in gaps), gaps
    assert quiz.points() == {"Léa": 5}
