"""The guests' hearts through the live hub, with real Socket.IO clients: a
device past its allowance has the rest dropped while another device's still
count; a banned device's never reach the display; nothing counts for a post
off the playlist, from an unregistered connection or while reactions are
switched off; the organiser reads the counts."""

import time

import pytest

from dbtools import add_post, set_setting
from hubtools import SECRET, admin_cookie


@pytest.fixture
def hub(make_server):
    return make_server(env={"SECRET_KEY": SECRET, "SETTINGS_CACHE_TTL_SECONDS": "-1"})


def guest(clients, hub, device):
    c = clients(hub, transports=["websocket"])
    c.call("register_device", {"device_id": device})
    return c


def display(clients, hub):
    c = clients(hub, transports=["websocket"])
    c.call("join_room", {"room": "display"})
    return c


def hearts(client, settle=0.6):
    """Hearts per post in every display_reaction received, once the quiet
    interval after the last reaction has passed."""
    time.sleep(settle)
    counts = {}
    for record in client.received("display_reaction"):
        for r in record["reactions"]:
            counts[r["post_id"]] = counts.get(r["post_id"], 0) + r["count"]
    return counts


def test_a_flooding_device_is_cut_at_its_allowance_and_others_still_count(hub, clients):
    first, second = add_post(hub, "approved"), add_post(hub, "approved")
    screen = display(clients, hub)
    flood, calm = guest(clients, hub, "flood-device"), guest(clients, hub, "calm-device")
    for _ in range(40):
        flood.emit("post_reaction", {"post_id": first})
    calm.call("post_reaction", {"post_id": second})
    counts = hearts(screen)
    # the allowance: 5 at once, then 3 a second (the flood takes well under a second)
    assert 5 <= counts.get(first, 0) <= 7, counts
    assert counts.get(second) == 1
    # each sender is told of its own counted hearts alone, with the post's total, and nothing of the rest
    assert flood.received("display_reaction") == []
    assert [r["total"] for r in flood.received("reaction_counted")] == list(range(1, counts[first] + 1))
    assert calm.received("reaction_counted") == [{"post_id": second, "total": 1}]
    assert screen.received("reaction_counted") == []

    # a second connection of the same device shares its allowance
    again = guest(clients, hub, "flood-device")
    again.call("post_reaction", {"post_id": first})
    assert hearts(screen).get(first, 0) <= 7


def test_a_banned_devices_hearts_never_reach_the_display(hub, clients):
    post = add_post(hub, "approved")
    screen = display(clients, hub)
    other = guest(clients, hub, "other-device")
    banned = guest(clients, hub, "banned-device")
    con = hub.db()
    con.execute("INSERT INTO banned_macs (mac, banned_at) VALUES ('banned-device', 1.0)")
    con.commit()
    con.close()
    for _ in range(3):
        banned.call("post_reaction", {"post_id": post})
    other.call("post_reaction", {"post_id": post})
    assert hearts(screen) == {post: 1}


@pytest.mark.parametrize("case", ["pending post", "rejected post", "unknown post", "not a number",
                                  "no device", "switched off"])
def test_hearts_that_do_not_count(hub, clients, case):
    playlist_post = add_post(hub, "approved")
    target = {"pending post": add_post(hub, "pending"), "rejected post": add_post(hub, "rejected"),
              "unknown post": 9999}.get(case, playlist_post)
    screen = display(clients, hub)
    sender = clients(hub, transports=["websocket"]) if case == "no device" else guest(clients, hub, "dev-" + case[:2])
    if case == "switched off":
        set_setting(hub, "reactions_enabled", "false")
    payload = {"post_id": str(target)} if case == "not a number" else {"post_id": target}
    sender.call("post_reaction", payload)
    assert hearts(screen) == {}
    assert not sender.disconnected.is_set()


def test_the_organiser_reads_the_counts_and_receives_them_live(hub, clients):
    post = add_post(hub, "approved")
    organiser = clients(hub, cookie=admin_cookie(), transports=["websocket"])
    visitor = clients(hub, transports=["websocket"])
    g = guest(clients, hub, "fan")
    for _ in range(2):
        g.call("post_reaction", {"post_id": post})
    record = organiser.wait_for("display_reaction")
    assert record["reactions"][0]["post_id"] == post
    hearts(organiser)
    answer = hub.get("/api/v1/admin/reactions", headers={"Cookie": admin_cookie()})
    assert answer.status_code == 200 and answer.json() == {"reactions": [{"post_id": post, "total": 2}]}
    # guests are not told
    assert visitor.received("display_reaction") == []
    assert hub.get("/api/v1/admin/reactions").status_code == 401
