"""The hub's transport and packet layers spoken by hand: protocol errors over
long-polling and WebSocket get the protocol's answer (an error status, an
error packet, a close) and never disturb other connections; the upgrade from
polling; cross-origin rules; heartbeats; stopping with connections open."""

import json
import socket
import threading
import time

import pytest
import requests
import websocket

from rawhttp import raw_request, status_of
from hubtools import RS, SECRET, HubClient, Polling, admin_cookie, raw_websocket, ws_close_code, ws_connect, ws_recv


@pytest.fixture
def hub(make_server):
    return make_server(env={"SECRET_KEY": SECRET})


@pytest.fixture
def bystander(hub):
    """A connection that must live through every bad request of a test."""
    c = HubClient(hub, cookie=admin_cookie(), transports=["websocket"]).connect()
    yield c
    assert c.sio.connected and not c.disconnected.is_set()
    mark = c.mark()
    c.call("admin_get_banned_macs")
    assert c.wait_for("admin_banned_macs_list", after=mark) == {"macs": []}
    c.close()


def error_of(answer):
    status, headers, body = answer
    return status, json.loads(body) if headers.get("content-type") == "application/json" else body


def messages_until_closed(ws, timeout=5):
    """The text messages a WebSocket receives until the server closes it;
    fails when it is still open after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    messages = []
    try:
        while time.monotonic() < deadline:
            ws.settimeout(max(0.1, deadline - time.monotonic()))
            opcode, data = ws.recv_data(control_frame=True)
            if opcode == websocket.ABNF.OPCODE_CLOSE:
                return messages
            if opcode == websocket.ABNF.OPCODE_TEXT:
                messages.append(data.decode())
    except websocket.WebSocketTimeoutException:
        pass
    except (websocket.WebSocketConnectionClosedException, ConnectionError, OSError):
        return messages
    raise AssertionError(f"still open, after {messages}")


# What a client may send before its CONNECT: nothing. Each is followed at once
# by a CONNECT, which must find the connection closed.
BEFORE_CONNECT = ['42["join_room",{"room":"x"}]', "41", "431[]"]


def test_requests_the_protocol_refuses(hub, bystander):
    p = Polling(hub.port)
    cases = [
        ("GET", "EIO=4&transport=polling&sid=nope", 400, {"code": 1, "message": "Session ID unknown"}),
        ("POST", "EIO=4&transport=polling&sid=nope", 400, {"code": 1, "message": "Session ID unknown"}),
        ("GET", "EIO=4&transport=carrier-pigeon", 400, {"code": 0, "message": "Transport unknown"}),
        ("GET", "EIO=4", 400, {"code": 0, "message": "Transport unknown"}),
        ("POST", "EIO=4&transport=polling", 400, {"code": 2, "message": "Bad handshake method"}),
        ("PUT", "EIO=4&transport=polling", 400, {"code": 2, "message": "Bad handshake method"}),
        ("GET", "EIO=3&transport=polling", 400, {"code": 5, "message": "Unsupported protocol version"}),
        ("GET", "transport=polling", 400, {"code": 5, "message": "Unsupported protocol version"}),
        ("GET", "EIO=4&transport=websocket", 400, {"code": 3, "message": "Bad request"}),  # no upgrade
    ]
    for method, query, status, body in cases:
        assert error_of(p.request(method, query)) == (status, body), (method, query)
    assert requests.get(hub.url + "/socket.io/elsewhere?EIO=4&transport=polling", timeout=5).status_code == 404


def test_bad_polling_traffic_ends_only_its_own_session(hub, bystander):
    unknown = {"code": 1, "message": "Session ID unknown"}
    bad = {"code": 3, "message": "Bad request"}

    # a body that is not Engine.IO packets
    for body in ["9x", "", "40" + RS, "b!!!"]:
        p = Polling(hub.port).handshake()
        status, _, _ = p.request("POST", f"EIO=4&transport=polling&sid={p.sid}", body=body.encode())
        assert status == 400, body
        assert error_of(p.get()) == (400, unknown), body

    # a body larger than maxPayload
    p = Polling(hub.port).handshake()
    assert p.open["maxPayload"] == 1000000
    assert p.post("4" + "a" * 1000000)[0] == 413
    assert error_of(p.get()) == (400, unknown)

    # one announced far larger: refused at once, without waiting for it
    p = Polling(hub.port).handshake()
    answer = raw_request(hub.port, (f"POST /socket.io/?EIO=4&transport=polling&sid={p.sid} HTTP/1.1\r\n"
                                    "Host: x\r\nContent-Length: 10000000\r\n\r\n4").encode())
    assert status_of(answer) == 413
    assert error_of(p.get()) == (400, unknown)

    # two GETs at once: the second is refused and the session ends (before
    # CONNECT, so that no event ends the first GET early)
    p = Polling(hub.port).handshake()
    first = {}
    waiting = threading.Thread(target=lambda: first.update(answer=p.get()))
    waiting.start()
    time.sleep(0.3)
    assert error_of(p.get()) == (400, bad)
    waiting.join(5)
    assert first["answer"][0] == 200 and first["answer"][2].split(RS)[-1] == "1"  # the close packet
    assert error_of(p.get()) == (400, unknown)
    assert error_of(p.post("42[\"x\"]")) == (400, unknown)

    # the client's close while a GET waits: that GET ends with a noop, and
    # the session is gone
    p = Polling(hub.port).handshake()
    first = {}
    waiting = threading.Thread(target=lambda: first.update(answer=p.get()))
    waiting.start()
    time.sleep(0.3)
    assert p.post("1")[0] == 200
    waiting.join(5)
    assert first["answer"][0] == 200 and first["answer"][2] == "6"
    assert error_of(p.get()) == (400, unknown)

    # a second POST while the first one's body is still coming: refused, and
    # the session ends with neither POST's packets taken in
    p = Polling(hub.port).handshake()
    with socket.create_connection(("127.0.0.1", hub.port), timeout=5) as slow:
        slow.sendall((f"POST /socket.io/?EIO=4&transport=polling&sid={p.sid} HTTP/1.1\r\nHost: x\r\n"
                      "Content-Type: text/plain;charset=UTF-8\r\nContent-Length: 2\r\nConnection: close\r\n\r\n4").encode())
        time.sleep(0.3)
        assert error_of(p.post("40")) == (400, bad)
        slow.sendall(b"0")
        answer = b""
        while chunk := slow.recv(65536):
            answer += chunk
    assert status_of(answer) == 400
    assert error_of(p.get()) == (400, unknown)

    # packets that do not decode, or that a client may not send, close the
    # connection: the next GET takes the close packet, or finds it gone
    for packet in ['42["x"', '42[]', "4{}", '42["connect"]', '451-["x",{"_placeholder":true,"num":0}]', "bAQID",
                   "43", '44{"message":"x"}', "2", '2["join_room"]', "1"]:
        p = Polling(hub.port).handshake()
        assert p.post("40")[0] == 200
        assert p.packets()[0].startswith("40")
        assert p.post(packet)[0] == 200, packet
        answer = p.get()
        assert answer[2].split(RS)[-1] == "1" or error_of(answer) == (400, unknown), (packet, answer)
        assert error_of(p.get()) == (400, unknown), packet

    # any packet but CONNECT first is a protocol error as well, and the
    # CONNECT that follows it finds the connection closed
    for packet in BEFORE_CONNECT:
        p = Polling(hub.port).handshake()
        assert p.post(packet, "40")[0] == 200, packet
        answer = p.get()
        assert answer[2] == "1" or error_of(answer) == (400, unknown), (packet, answer)
        assert error_of(p.get()) == (400, unknown), packet


def test_bad_websocket_traffic_closes_only_its_own_connection(hub, bystander):
    for message, binary in [("x", False), ("", False), ('42["x"', False), ('42["join_room"', False),
                            ("40/admin,", False), ('42["disconnect"]', False), (b"\x01\x02", True),
                            ("2", False)]:
        ws, _ = ws_connect(hub.port)
        if message == "40/admin,":  # another namespace: refused, the connection lives on
            ws.send(message)
            assert ws_recv(ws) == '44/admin,{"message":"Invalid namespace"}'
            ws.send('42["join_room",{"room":"x"}]')
            ws.send("41")
            ws.send("40")
            assert ws_recv(ws).startswith("40{")
            ws.close()
            continue
        if binary:
            ws.send_binary(message)
        else:
            ws.send(message)
        assert ws_close_code(ws) in (None, 1000, 1002, 1007), message

    # frames that break WebSocket itself: closed with the matching code
    def frame(first, payload, masked=True):
        key = b"\x11\x22\x33\x44"
        body = bytes(b ^ key[i % 4] for i, b in enumerate(payload)) if masked else payload
        return bytes([first, (0x80 if masked else 0) | len(payload)]) + (key if masked else b"") + body

    for raw, code in [(frame(0x81, b"42[]", masked=False), 1002),  # a client masks every frame
                      (frame(0x83, b"x"), 1002),                   # unknown opcode
                      (frame(0xC1, b"x"), 1002),                   # compressed, never agreed
                      (bytes([0x89, 0x80 | 126, 0, 126]) + b"kkkk" + b"p" * 126, 1002),  # a ping over 125 bytes
                      (frame(0x81, b"\xff\xfe"), 1007)]:         # text that is not UTF-8
        ws, _ = ws_connect(hub.port)
        ws.sock.sendall(raw)
        assert ws_close_code(ws) == code, raw[:4]
    # a client's ping is answered, its close is echoed
    ws, _ = ws_connect(hub.port)
    ws.ping("hi")
    assert ws.recv_data(control_frame=True) == (websocket.ABNF.OPCODE_PONG, b"hi")
    ws.send_close(4000)
    assert ws_close_code(ws) == 4000

    # an oversized message: closed with "message too big"
    ws, _ = ws_connect(hub.port)
    ws.send("4" + "a" * 1000000)
    assert ws_close_code(ws) == 1009
    ws, _ = ws_connect(hub.port)
    ws.send("4" + "a" * 999999)  # at the limit: accepted, then refused as a Socket.IO packet
    assert ws_close_code(ws) in (None, 1000)

    # any packet but CONNECT first closes the connection, before the CONNECT
    # that follows it
    for packet in BEFORE_CONNECT:
        ws = raw_websocket(hub.port)
        assert ws.recv().startswith("0{")
        ws.send(packet)
        ws.send("40")
        assert messages_until_closed(ws) == [], packet

    # WebSocket for a session that does not exist
    with pytest.raises(websocket.WebSocketBadStatusException) as refused:
        raw_websocket(hub.port, "EIO=4&transport=websocket&sid=nope")
    assert refused.value.status_code == 400


def test_upgrade_from_polling_by_hand(hub, bystander):
    # upgraded before CONNECT, so that no event ends the waiting GET early
    p = Polling(hub.port, headers={"Cookie": admin_cookie()}).handshake()
    assert p.open["upgrades"] == ["websocket"] and p.open["pingInterval"] == 25000
    assert p.open["pingTimeout"] == 20000
    pending = {}
    poll = threading.Thread(target=lambda: pending.update(answer=p.get()))
    poll.start()
    time.sleep(0.2)

    ws = raw_websocket(hub.port, f"EIO=4&transport=websocket&sid={p.sid}")
    ws.send("2probe")
    assert ws.recv() == "3probe"
    poll.join(5)
    assert pending["answer"][:1] == (200,) and pending["answer"][2] == "6"  # the pending GET gets a noop
    ws.send("5")
    ws.send("40")  # the handshake of the polling request: an organiser
    assert ws_recv(ws).startswith("40{")
    ws.send('42["admin_get_banned_macs"]')
    while (message := ws_recv(ws)).startswith('42["admin_clients_list"'):  # the organiser's own connect
        pass
    assert message == '42["admin_banned_macs_list",{"macs":[]}]'
    # the session now lives on the WebSocket only
    assert error_of(p.get()) == (400, {"code": 3, "message": "Bad request"})
    with pytest.raises(websocket.WebSocketBadStatusException):
        raw_websocket(hub.port, f"EIO=4&transport=websocket&sid={p.sid}")
    ws.close()

    # a probe that never completes leaves polling in charge
    q = Polling(hub.port).handshake()
    assert q.post("40")[0] == 200
    assert q.packets()[0].startswith("40")
    probe = raw_websocket(hub.port, f"EIO=4&transport=websocket&sid={q.sid}")
    probe.send("hello")
    assert ws_close_code(probe) in (None, 1000)
    assert q.post('42["join_room",{"room":"a"}]')[0] == 200
    assert q.post("1")[0] == 200


def test_cross_origin_requests_follow_the_accepted_origins(make_server):
    hub = make_server(env={"BACKEND_CORS_ORIGINS": '["http://good.example"]'})
    own = f"http://127.0.0.1:{hub.port}"
    for origin in ["http://good.example", own]:
        status, headers, body = Polling(hub.port, headers={"Origin": origin}).request("GET", "EIO=4&transport=polling")
        assert status == 200 and body.startswith("0{")
        assert headers["access-control-allow-origin"] == origin
        assert headers["access-control-allow-credentials"] == "true"
    status, headers, body = Polling(hub.port, headers={"Origin": "http://evil.example"}).request(
        "GET", "EIO=4&transport=polling")
    assert (status, json.loads(body)) == (403, {"code": 4, "message": "Forbidden"})
    assert "access-control-allow-origin" not in headers

    status, headers, _ = Polling(hub.port, headers={
        "Origin": "http://good.example", "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Headers": "content-type"}).request("OPTIONS", "EIO=4&transport=polling")
    assert status == 204
    assert headers["access-control-allow-origin"] == "http://good.example"
    assert "POST" in headers["access-control-allow-methods"]
    assert headers["access-control-allow-headers"] == "content-type"
    assert Polling(hub.port, headers={"Origin": "http://evil.example"}).request(
        "OPTIONS", "EIO=4&transport=polling")[0] == 403

    with pytest.raises(websocket.WebSocketBadStatusException) as refused:
        raw_websocket(hub.port, origin="http://evil.example")
    assert refused.value.status_code == 403
    ws, _ = ws_connect(hub.port, origin="http://good.example")
    ws.close()


def test_every_origin_is_accepted_by_default(hub):
    status, headers, _ = Polling(hub.port, headers={"Origin": "http://phone.local"}).request(
        "GET", "EIO=4&transport=polling")
    assert status == 200 and headers["access-control-allow-origin"] == "http://phone.local"
    assert headers["access-control-allow-credentials"] == "true"


class PingAnswerer:
    """A polling session that answers every ping and keeps what else it
    receives, until the session ends."""

    def __init__(self, port, connect):
        self.p = Polling(port).handshake()
        self.started = time.monotonic()
        self.pinged = []  # seconds after the handshake
        self.received = []
        self.ended_at = None
        if connect:
            assert self.p.post("40")[0] == 200
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            try:
                status, _, body = self.p.get(timeout=60)
            except OSError:  # the server has stopped
                return
            packets = body.split(RS) if status == 200 else []
            for packet in packets:
                if packet == "2":
                    self.pinged.append(time.monotonic() - self.started)
                    self.p.post("3")
            self.received += packets
            if status != 200 or "1" in packets:
                self.ended_at = time.monotonic() - self.started
                return


def test_server_pings_and_closes_a_session_whose_pong_does_not_come(hub):
    """Runs for the protocol's real ping interval and time-out (45 s), which
    is also how long a connection may go without CONNECT."""
    answering = PingAnswerer(hub.port, connect=True)
    never_connected = PingAnswerer(hub.port, connect=False)
    silent = Polling(hub.port)
    silent.connect()
    ws, _ = ws_connect(hub.port)
    ws.settimeout(60)
    started = time.monotonic()
    while (packet := ws.recv()) != "2":
        assert packet.startswith("42")  # the display clock's events meanwhile
    ws_pinged = time.monotonic() - started
    ws.send("3")
    while "2" not in silent.packets(timeout=60):  # the clock's events, then the ping, not answered
        pass
    assert 20 < ws_pinged < 30
    time.sleep(max(0.0, started + 47 - time.monotonic()))
    assert error_of(silent.get()) == (400, {"code": 1, "message": "Session ID unknown"})
    # the session that answered its ping but never sent CONNECT is closed too
    assert never_connected.ended_at is not None and never_connected.pinged and 20 < never_connected.pinged[0] < 30
    # the two that answered and connected are alive
    assert answering.ended_at is None and answering.pinged and 20 < answering.pinged[0] < 30
    assert answering.p.post('421["join_room",{"room":"r"}]')[0] == 200
    deadline = time.monotonic() + 5
    while "431[]" not in answering.received and time.monotonic() < deadline:
        time.sleep(0.05)
    assert "431[]" in answering.received
    ws.send('421["join_room",{"room":"r"}]')
    while (packet := ws.recv()) != "431[]":
        assert packet.startswith("42")


def test_stopping_with_connections_open(hub):
    HubClient(hub, transports=["websocket"]).connect()
    HubClient(hub, transports=["polling"]).connect()
    p = Polling(hub.port).handshake()
    ended = threading.Event()

    def wait_for_packets():
        try:
            p.get()
        except OSError:  # the connection ends with the server
            pass
        ended.set()

    threading.Thread(target=wait_for_packets).start()
    time.sleep(0.2)
    assert hub.stop() == 0
    assert ended.wait(5)


def test_stopping_while_requests_wait_on_every_network_thread(make_server):
    """Long-polling GETs each waiting on a session homed on another network
    thread, and a download stalled by a client that does not read, when the
    server stops: it ends cleanly (the sanitizer runs check what it touched)."""
    server = make_server(env={"SECRET_KEY": SECRET, "OMBRIX_IO_THREADS": "4"})
    uploads = server.root / "content" / "uploads"
    uploads.mkdir(parents=True, exist_ok=True)
    (uploads / "big.bin").write_bytes(b"\0" * (64 << 20))
    # Connections go to the network threads in turn: five handshakes home
    # their sessions on every thread, and each GET that follows lands on the
    # thread after its session's home.
    sessions = [Polling(server.port).handshake() for _ in range(5)]
    ended = []

    def wait_for_packets(p):
        try:
            p.get()
        except OSError:  # the connection ends with the server
            pass
        ended.append(p)

    waiting = [threading.Thread(target=wait_for_packets, args=(p,)) for p in sessions]
    for t in waiting:
        t.start()
    stalled = socket.create_connection(("127.0.0.1", server.port))
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.sendall(b"GET /uploads/big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    time.sleep(0.3)
    assert server.stop() == 0
    for t in waiting:
        t.join(5)
    assert len(ended) == len(sessions)
    stalled.close()
