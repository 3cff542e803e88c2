"""Five hundred registered players on their own hub connections buzz at the
same moment: exactly one wins, the claim and the winner go out exactly once
to everyone, and every other player is told the game is paused. The claim
names the winner to the winner's connection alone."""

import json
import subprocess
from pathlib import Path

from bttools import SECRET, Quiz

RACE = Path(__file__).resolve().parent / "js" / "buzz_race.js"
PLAYERS = 500


def test_five_hundred_simultaneous_buzzes_have_one_winner(make_server):
    quiz = Quiz(make_server(env={"SECRET_KEY": SECRET}))
    ids = quiz.seed_players(quiz.team("Tous"), [f"joueur {i}" for i in range(PLAYERS)])
    quiz.start()

    plan = {"url": quiz.server.url, "session_ids": ids}
    out = subprocess.run(["node", str(RACE), json.dumps(plan)], capture_output=True, text=True, timeout=90)
    result = json.loads(out.stdout.strip().splitlines()[-1])
    assert "error" not in result, (result, out.stderr)
    assert result["connected"] == PLAYERS
    players = result["players"]

    winners = [i for i, p in enumerate(players) if p["replies"] == ["Buzz validé !"]]
    assert len(winners) == 1
    winner = ids[winners[0]]
    losers = [p for i, p in enumerate(players) if i != winners[0]]
    assert all(p["replies"] == ["Le jeu est en pause."] for p in losers)
    # every connection saw the claim and the winner exactly once
    assert all(p["states"] == 1 and p["activated"] == 1 for p in players)
    assert players[winners[0]]["state"]["current_buzzer"] == winner
    assert all(p["state"]["current_buzzer"] == "" and p["state"]["paused"] for p in losers)
    assert quiz.rows("SELECT value FROM settings WHERE key = 'blindtest_current_buzzer'") == [(winner,)]
