"""Arranging a blind test against the real server: the organiser's REST
calls, teams and players, and a quiet point to wait for on a hub client."""

import uuid

import requests

from hubtools import SECRET, admin_cookie

ORGANISER = {"session": admin_cookie().split("=", 1)[1]}


class Quiz:
    def __init__(self, server):
        self.server = server
        self.http = requests.Session()

    def get(self, path, **kw):
        return self.http.get(self.server.url + path, timeout=10, **kw)

    def post(self, path, **kw):
        return self.http.post(self.server.url + path, timeout=10, **kw)

    def admin(self, path, body=None):
        r = self.post("/api/v1/admin/blindtest" + path, json=body, cookies=ORGANISER)
        return r

    def team(self, name, approve=True):
        team = self.post("/api/v1/blindtest/teams", json={"name": name}).json()["team"]
        if approve:
            assert self.admin(f"/teams/{team['id']}/approve").status_code == 200
        return team["id"]

    def players(self, team_id, *names):
        """Registers the players (registration is opened for it, then left
        open) and returns their session ids."""
        assert self.admin("/registration", {"enabled": True}).status_code == 200
        ids = []
        for name in names:
            r = self.post("/api/v1/blindtest/players", json={"name": name, "team_id": team_id})
            assert r.status_code == 200, r.text
            ids.append(r.json()["session_id"])
        return ids

    def seed_players(self, team_id, names):
        """Players written straight into the server's SQLite file, for a
        crowd larger than one address may register; returns their session
        ids."""
        ids = [str(uuid.uuid4()) for _ in names]
        with self.server.db() as con:
            con.executemany("INSERT INTO blindtest_players (name, session_id, points, team_id) VALUES (?, ?, 0, ?)",
                            [(name, sid, team_id) for name, sid in zip(names, ids)])
        return ids

    def start(self):
        assert self.admin("/game/start").status_code == 200

    def rows(self, sql, *params):
        with self.server.db() as con:
            return con.execute(sql, params).fetchall()

    def points(self):
        return dict(self.rows("SELECT name, points FROM blindtest_players"))


def settle(client):
    """Returns once every event sent to this client before now has arrived
    (the acknowledgement of a no-op comes after them)."""
    client.call("join_room", 0)


def mark(client):
    """The client's position once what was sent to it before has arrived."""
    settle(client)
    return client.mark()


def names_since(client, mark):
    settle(client)
    return [e[0] for e in client.events[mark:]]


__all__ = ["Quiz", "ORGANISER", "SECRET", "settle", "mark", "names_since"]
