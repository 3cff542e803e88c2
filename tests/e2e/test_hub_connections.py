"""The hub's connection handlers against the real server and its SQLite
file: the organiser's client list (grouping by address, organisers left out
and never told to visitors), bans of connected and late-registered devices,
unbanning in any letter case, the admin flag from the session cookie, and
payloads that cannot be read."""

import time

import pytest

from hubtools import SECRET, HubClient, Polling, admin_cookie, sign_token


@pytest.fixture
def hub(make_server):
    return make_server(env={"SECRET_KEY": SECRET}, logs=True)


def logged(server, line, timeout=5):
    """Whether the log holds the line once its records reach the file (they
    are written every second)."""
    path = server.root / "logs" / "debug_ombrix.log"
    deadline = time.monotonic() + timeout
    while line not in path.read_text(encoding="utf-8"):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def banned_rows(server):
    with server.db() as con:
        return sorted(r[0] for r in con.execute("SELECT mac FROM banned_macs"))


def latest_list(admin):
    """The client list as it stands once the events sent before are handled."""
    mark = admin.mark()
    admin.call("admin_get_clients")
    return admin.wait_for("admin_clients_list", after=mark)


def lists_since(admin, mark, count):
    deadline = time.monotonic() + 5
    while True:
        lists = [e[1] for e in admin.events[mark:] if e[0] == "admin_clients_list"]
        if len(lists) >= count or time.monotonic() > deadline:
            return lists
        time.sleep(0.02)


def test_client_list_groups_by_address_and_never_shows_or_reaches_organisers(hub, clients):
    admin = clients(hub, cookie=admin_cookie())
    other_admin = clients(hub, cookie=admin_cookie(), transports=["polling"])
    visitor = clients(hub, transports=["websocket"])

    a1 = Polling(hub.port, source="127.0.0.2")
    sid_a1 = a1.connect()
    first = admin.wait_for("admin_clients_list", lambda a: any(c["sid"] == sid_a1 for c in a["clients"]))
    a1_since = next(c["connected_at"] for c in first["clients"] if c["sid"] == sid_a1)
    a2 = Polling(hub.port, source="127.0.0.2", headers={"Cookie": "device_id= Tablet-B "})
    sid_a2 = a2.connect()
    b = Polling(hub.port, source="127.0.0.3")
    sid_b = b.connect()
    # a later label other than "Visiteur" wins for the address
    a1.post('42["join_room",{"room":"team_blue"}]')
    a2.post('42["join_room",{"room":"display"}]')
    b.post('42["join_room",{"room":"lobby"}]')

    final = admin.wait_for("admin_clients_list", lambda a: any(c["pseudo"] == "Écran Géant" for c in a["clients"])
                           and any(c["ip"] == "127.0.0.3" for c in a["clients"]))
    final = latest_list(admin)
    by_ip = {c["ip"]: c for c in final["clients"]}
    assert [c["ip"] for c in final["clients"]] == ["127.0.0.1", "127.0.0.2", "127.0.0.3"]
    assert by_ip["127.0.0.1"] == {"sid": visitor.sid, "ip": "127.0.0.1", "mac": None, "pseudo": "Visiteur",
                                  "connected_at": by_ip["127.0.0.1"]["connected_at"]}
    assert by_ip["127.0.0.2"] == {"sid": sid_a1, "ip": "127.0.0.2", "mac": "tablet-b", "pseudo": "Écran Géant",
                                  "connected_at": a1_since}
    assert by_ip["127.0.0.3"]["sid"] == sid_b and by_ip["127.0.0.3"]["mac"] is None
    assert by_ip["127.0.0.3"]["pseudo"] == "Visiteur"
    assert sid_a2 not in [c["sid"] for c in final["clients"]]

    # every organiser connection got it; the visitor never did
    assert other_admin.wait_for("admin_clients_list", lambda a: len(a["clients"]) == 3)
    visitor.call("admin_get_clients")
    assert visitor.received("admin_clients_list") == []

    # the group's first connection leaves: the next one stands for the address
    mark = admin.mark()
    a1.post("1")
    after = admin.wait_for("admin_clients_list", lambda a: all(c["sid"] != sid_a1 for c in a["clients"]), after=mark)
    group = next(c for c in after["clients"] if c["ip"] == "127.0.0.2")
    assert group["sid"] == sid_a2 and group["pseudo"] == "Écran Géant"


def test_banning_a_connected_device_kicks_it_and_refuses_its_next_handshake(hub, clients):
    admin = clients(hub, cookie=admin_cookie())
    target = clients(hub, cookie="device_id=abc-9", transports=["websocket"])
    bystander = clients(hub, cookie="device_id=other")
    target_sid = target.sid

    admin.emit("admin_ban_mac", {"mac": "  AbC-9 "})
    assert admin.wait_for("admin_banned_macs_list") == {"macs": ["abc-9"]}
    target.wait_for("you_are_banned")
    assert target.disconnected.wait(5)
    assert banned_rows(hub) == ["abc-9"]

    mark = admin.mark()
    admin.emit("admin_ban_mac", {"mac": "ABC-9"})  # already banned: no second row
    assert admin.wait_for("admin_banned_macs_list", after=mark) == {"macs": ["abc-9"]}
    assert banned_rows(hub) == ["abc-9"]

    again = HubClient(hub, cookie="device_id=ABC-9")
    with pytest.raises(Exception):
        again.connect()
    assert again.connect_error == {"message": "Connection rejected by server"}

    assert bystander.call("join_room", {"room": "team_x"}) is None  # still served
    assert bystander.received("you_are_banned") == []
    assert logged(hub, f"👢 BAN & KICK: {target_sid}")
    assert logged(hub, "🚫 CONNEXION REJETÉE : Device Ban abc-9 (IP: 127.0.0.1)")


def test_registering_a_banned_id_after_connect_kicks_after_a_pause(hub, clients):
    admin = clients(hub, cookie=admin_cookie())
    admin.call("admin_ban_mac", {"mac": "late-1"})
    visitor = clients(hub)  # no cookie at the handshake
    sid = visitor.sid
    listed = admin.wait_for("admin_clients_list", lambda a: any(c["sid"] == sid for c in a["clients"]))
    assert next(c for c in listed["clients"] if c["sid"] == sid)["mac"] is None

    mark = admin.mark()
    visitor.emit("register_device", {"device_id": " LATE-1 "})
    visitor.wait_for("you_are_banned")
    banned_at = visitor.events[-1][2]
    assert visitor.disconnected.wait(5)
    assert visitor.disconnected_at - banned_at >= 0.05  # the pause lets the event reach the page
    # the kick comes before the registration's own list: every list sent
    # afterwards (the disconnect's and the registration's, coalesced) leaves it out
    time.sleep(0.6)  # past the lists' interval
    lists = lists_since(admin, mark, 1)
    assert lists and all(all(c["sid"] != sid for c in a["clients"]) for a in lists)
    assert logged(hub, f"⛔ KICK: Bannissement actif pour late-1 (SID: {sid})")


def test_unban_finds_the_row_exactly_then_lower_then_upper_case(hub, clients):
    with hub.db() as con:
        con.executemany("INSERT INTO banned_macs (mac, banned_at) VALUES (?, 0)",
                        [("abc",), ("XYZ",), ("MiXeD",), ("keep",)])
    admin = clients(hub, cookie=admin_cookie())
    cases = [
        ("ABC", ["MiXeD", "XYZ", "keep"]),       # its lower-case form
        (" xyz ", ["MiXeD", "keep"]),            # trimmed, then its upper-case form
        ("mixed", ["MiXeD", "keep"]),            # none of the three forms
        ("MiXeD", ["keep"]),                     # exact
    ]
    for mac, remaining in cases:
        mark = admin.mark()
        admin.emit("admin_unban_mac", {"mac": mac})
        reply = admin.wait_for("admin_banned_macs_list", after=mark)
        assert sorted(reply["macs"]) == remaining, mac
        assert banned_rows(hub) == remaining, mac

    mark = admin.mark()
    admin.call("admin_unban_mac", {"mac": "   "})  # empty once trimmed: nothing, no reply
    assert admin.mark() == mark
    assert banned_rows(hub) == ["keep"]


@pytest.mark.parametrize("cookie", [
    "session=" + sign_token({"admin": True}, key="another-key"),
    "session=" + sign_token({"admin": True}, signed_at=time.time() - 604801),
    "session=" + sign_token({"admin": False}),
    "session=" + sign_token({"admin": "true"}),
    "session=" + sign_token(["admin"]),
    "session=" + sign_token({"admin": True})[:-2],
    "session=",
    "theme=dark",
], ids=["other-key", "expired", "not-admin", "text-true", "not-object", "truncated", "empty", "absent"])
def test_connections_without_a_valid_organiser_cookie_are_visitors(hub, clients, cookie):
    visitor = clients(hub, cookie=cookie + "; device_id=v1")
    for event, payload in [("admin_get_clients", None), ("admin_get_banned_macs", None),
                           ("admin_ban_mac", {"mac": "victim"}), ("admin_unban_mac", {"mac": "victim"})]:
        visitor.call(event, payload)
    assert visitor.events == []
    assert banned_rows(hub) == []
    admin = clients(hub, cookie="theme=dark; " + admin_cookie() + "; x=1")
    admin.call("admin_get_banned_macs")
    assert admin.wait_for("admin_banned_macs_list") == {"macs": []}
    listed = admin.wait_for("admin_clients_list")
    assert [c["mac"] for c in listed["clients"]] == ["v1"]


def test_payloads_that_cannot_be_read_change_nothing(hub, clients):
    admin = clients(hub, cookie=admin_cookie())
    visitor = clients(hub)
    sid = visitor.sid
    for payload in ["abc", 5, None, ["device_id", "x"], {"device_id": 7}, {"device_id": ""}]:
        visitor.call("register_device", payload)
    for payload in ["display", 5, [], {}, {"room": ""}, {"room": 3}, None]:
        visitor.call("join_room", payload)
    mark = admin.mark()
    for payload in ["abc", 5, None, [], {"mac": None}, {"mac": "  "}]:
        admin.call("admin_ban_mac", payload)
        admin.call("admin_unban_mac", payload)
    assert banned_rows(hub) == []
    assert admin.received("admin_banned_macs_list") == []
    assert admin.mark() == mark

    listed = latest_list(admin)
    assert [(c["sid"], c["mac"], c["pseudo"]) for c in listed["clients"]] == [(sid, None, "Visiteur")]
    visitor.call("join_room", {"room": "team_z"})  # the connection still works
    listed = latest_list(admin)
    assert [c["pseudo"] for c in listed["clients"]] == ["Équipe team_z"]
