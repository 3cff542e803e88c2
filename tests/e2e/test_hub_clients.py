"""The live hub with stock clients against the real server: the npm
socket.io-client (long-polling with upgrade, and WebSocket only) and Debian's
python-socketio client (polling, WebSocket, polling with upgrade): connect,
emit, receive, rooms, server-side disconnect, and the refusal of a banned
device at the handshake."""

import pytest
import socketio

from hubtools import SECRET, HubClient, admin_cookie, finish_js, run_js, start_js

REFUSED = "Connection rejected by server"


@pytest.fixture
def hub(make_server):
    return make_server(env={"SECRET_KEY": SECRET})


def listed(admin, predicate):
    return admin.wait_for("admin_clients_list", lambda a: any(predicate(c) for c in a["clients"]))


@pytest.mark.parametrize("transports", [["polling", "websocket"], ["websocket"]], ids=["polling+upgrade", "websocket"])
def test_npm_client_joins_is_listed_kicked_and_then_refused(hub, clients, transports):
    admin = clients(hub, cookie=admin_cookie())
    visitor = start_js(hub, transports, [
        {"ack": "join_room", "data": {"room": "team_red"}},
        {"ready": True},
        {"wait": "you_are_banned"},
        {"waitDisconnect": True},
    ], cookie="device_id=Phone-1")

    listed(admin, lambda c: c["mac"] == "phone-1" and c["pseudo"] == "Équipe team_red")
    admin.emit("admin_ban_mac", {"mac": "PHONE-1"})
    assert admin.wait_for("admin_banned_macs_list") == {"macs": ["phone-1"]}

    result = finish_js(visitor)
    assert result["error"] is None, result
    assert result["connected"] and result["transport"] == "websocket"
    assert result["upgraded"] == ("polling" in transports)
    assert [e[0] for e in result["events"]] == ["you_are_banned"]
    assert result["disconnectReason"] == "io server disconnect"

    again = run_js(hub, transports, [], cookie="device_id=phone-1")
    assert not again["connected"] and again["connectError"] == REFUSED


@pytest.mark.parametrize("transports", [["polling", "websocket"], ["websocket"]], ids=["polling+upgrade", "websocket"])
def test_npm_client_as_organiser_receives_payloads(hub, transports):
    result = run_js(hub, transports, [
        {"ack": "admin_get_banned_macs"},
        {"wait": "admin_banned_macs_list"},
        {"emit": "admin_get_clients"},
        {"wait": "admin_clients_list"},
    ], cookie=admin_cookie())
    assert result["error"] is None, result
    assert ["admin_banned_macs_list", {"macs": []}] in result["events"]
    assert ["admin_clients_list", {"clients": []}] in result["events"]


@pytest.mark.parametrize("transports,final", [(["polling"], "polling"), (["websocket"], "websocket"),
                                              (None, "websocket")], ids=["polling", "websocket", "polling+upgrade"])
def test_python_client_joins_is_listed_kicked_and_then_refused(hub, clients, transports, final):
    admin = clients(hub, cookie=admin_cookie(), transports=transports)
    visitor = clients(hub, cookie="device_id=py-1", transports=transports)
    assert visitor.sio.transport() == final and admin.sio.transport() == final

    visitor.call("join_room", {"room": "display"})
    listed(admin, lambda c: c["sid"] == visitor.sid and c["pseudo"] == "Écran Géant" and c["mac"] == "py-1")

    admin.emit("admin_ban_mac", {"mac": "py-1"})
    visitor.wait_for("you_are_banned")
    assert visitor.disconnected.wait(5)
    assert admin.wait_for("admin_banned_macs_list") == {"macs": ["py-1"]}
    listed_after = admin.wait_for("admin_clients_list", lambda a: all(c["sid"] != visitor.sid for c in a["clients"]))
    assert listed_after == {"clients": []}

    refused = HubClient(hub, cookie="device_id=py-1", transports=transports)
    with pytest.raises(socketio.exceptions.ConnectionError):
        refused.connect()
    assert refused.connect_error == {"message": REFUSED}
