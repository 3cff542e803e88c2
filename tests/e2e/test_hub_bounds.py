"""What one client may cost the live hub, against the real server: a flood
of events waits in the flooder's own socket while everyone else is served;
a display joining its room again and again forces no further ticks; connect
bursts are coalesced into a few client lists that carry the latest state;
pings never pile up pongs in the server's memory."""

import json
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests
from websocket import ABNF

from dbtools import set_setting
from hubtools import SECRET, HubClient, Polling, admin_cookie, raw_websocket, ws_connect


@pytest.fixture
def hub(make_server):
    return make_server(env={"SECRET_KEY": SECRET})


def frames(messages, opcode=ABNF.OPCODE_TEXT):
    """Client frames (masked) for the messages, as one blob to send at once."""
    return b"".join(ABNF.create_frame(m, opcode).format() for m in messages)


def send_in_background(sock, blob):
    def run():
        try:
            sock.sendall(blob)
        except OSError:  # closed by the test
            pass
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def received_so_far(ws):
    """What the server has sent to a WebSocket that the test does not read
    otherwise, without waiting for more."""
    ws.sock.setblocking(False)
    data = b""
    try:
        while chunk := ws.sock.recv(1 << 20):
            data += chunk
    except BlockingIOError:
        pass
    finally:
        ws.sock.setblocking(True)
    return data


def rss_kib(server):
    for line in open(f"/proc/{server.proc.pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


class TickCounter:
    """A WebSocket session that counts the display_tick events it receives
    and keeps the last one."""

    def __init__(self, port):
        self.ws, _ = ws_connect(port)
        self.ticks = []
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        self.ws.settimeout(0.2)
        while not self._stop:
            try:
                message = self.ws.recv()
            except Exception:
                continue
            if message.startswith('42["display_tick"'):
                self.ticks.append((time.monotonic(), json.loads(message[2:])[1]))
            elif message == "2":
                self.ws.send("3")

    def since(self, t):
        return [tick for at, tick in self.ticks if at >= t]

    def wait_for(self, predicate, after, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for at, tick in list(self.ticks):
                if at >= after and predicate(tick):
                    return at
            time.sleep(0.01)
        raise AssertionError("no such display_tick")

    def close(self):
        self._stop = True
        self._thread.join(2)
        self.ws.close()


def test_a_join_flood_waits_in_the_flooders_socket_while_others_are_served(hub):
    flooder, _ = ws_connect(hub.port)
    # 60,000 joins of distinct rooms, the last one asking for an acknowledgement
    joins = [f'42["join_room",{{"room":"room-{i:06d}-{"x" * 40}"}}]' for i in range(60000)]
    joins.append('421["join_room",{"room":"last"}]')
    sender = send_in_background(flooder.sock, frames(joins))
    time.sleep(0.5)  # the flood is under way

    bystander = HubClient(hub, transports=["websocket"]).connect()
    started = time.monotonic()
    assert bystander.call("join_room", {"room": "lobby"}) is None
    assert requests.get(hub.url + "/api/v1/display/current", timeout=10).status_code == 200
    served_in = time.monotonic() - started
    # served before the flood was: its last join is still unanswered
    assert b"431[]" not in received_so_far(flooder)
    assert served_in < 5
    bystander.close()
    flooder.sock.shutdown(socket.SHUT_RDWR)
    flooder.close()
    sender.join(5)


JOIN_DISPLAY = '42["join_room",{"room":"display"}]'


def test_a_display_that_keeps_joining_costs_the_others_no_ticks(hub):
    bystander = TickCounter(hub.port)
    display, _ = ws_connect(hub.port)
    newcomer, _ = ws_connect(hub.port)
    try:
        time.sleep(1.2)  # the clock's first ticks are behind
        # a forced tick bypasses the clock's caches: the first join's tick
        # already carries a title written just before it
        set_setting(hub, "client_title", "Avant")
        t0 = time.monotonic()
        display.send(JOIN_DISPLAY)
        bystander.wait_for(lambda t: t["settings"]["client_title"] == "Avant", after=t0, timeout=1)

        # the same connection joins again and again for 3 s (150 joins at
        # once, within its burst, then 50 a second): the others receive the
        # clock's own tick each second and nothing more
        t1 = time.monotonic()
        display.sock.sendall(frames([JOIN_DISPLAY] * 150))
        while time.monotonic() < t1 + 3:
            display.sock.sendall(frames([JOIN_DISPLAY] * 5))
            time.sleep(0.1)
        window = time.monotonic() - t1
        assert len(bystander.since(t1)) <= window + 2

        # a display that joins for the first time still gets its forced tick,
        # with the latest state
        set_setting(hub, "client_title", "Après")
        t2 = time.monotonic()
        newcomer.send(JOIN_DISPLAY)
        bystander.wait_for(lambda t: t["settings"]["client_title"] == "Après", after=t2, timeout=1)
    finally:
        bystander.close()
        display.close()
        newcomer.close()


def test_the_organiser_gets_the_whole_list_after_a_connect_burst_in_few_messages(hub, clients):
    admin = clients(hub, cookie=admin_cookie())
    time.sleep(0.3)
    mark = admin.mark()
    sources = [f"127.0.{1 + i // 200}.{1 + i % 200}" for i in range(300)]
    started = time.monotonic()
    with ThreadPoolExecutor(24) as pool:
        sids = list(pool.map(lambda source: Polling(hub.port, source=source).connect(), sources))
    burst = time.monotonic() - started
    final = admin.wait_for("admin_clients_list", lambda a: len(a["clients"]) == 300, after=mark, timeout=2)
    assert sorted(c["sid"] for c in final["clients"]) == sorted(sids)
    assert sorted(c["ip"] for c in final["clients"]) == sorted(sources)
    # at most one list per 250 ms, where one per connect used to go out
    lists = [e for e in admin.events[mark:] if e[0] == "admin_clients_list"]
    assert len(lists) <= (burst + 1) * 4 + 2 < 300


def test_pings_never_pile_up_pongs_in_the_server(hub):
    idle = rss_kib(hub)
    ws = raw_websocket(hub.port)
    assert ws.recv().startswith("0")
    # 500,000 WebSocket pings (about 65 MB), and nothing read meanwhile
    pings = frames([b"p" * 125], ABNF.OPCODE_PING) * 500000
    sender = send_in_background(ws.sock, pings)
    time.sleep(1.5)
    grown = rss_kib(hub) - idle
    assert grown < 16 * 1024, f"{grown} KiB"
    # others are still served
    assert requests.get(hub.url + "/api/v1/display/current", timeout=10).status_code == 200
    ws.sock.shutdown(socket.SHUT_RDWR)
    ws.close()
    sender.join(5)



def test_the_playlist_reaches_the_display_pages_and_the_organiser_never_every_phone(hub):
    """The whole playlist goes out at each change; the big screen and the
    console draw it, so only they receive it (a phone gets the clock)."""
    import socketio

    got = {"phone": [], "display": [], "organiser": []}
    ticks = {"phone": 0}
    clients = []
    try:
        for who, cookie in (("phone", None), ("display", None), ("organiser", admin_cookie())):
            sio = socketio.Client(reconnection=False)
            sio.on("display_playlist", lambda data, who=who: got[who].append(data))
            if who == "phone":
                sio.on("display_tick", lambda data: ticks.__setitem__("phone", ticks["phone"] + 1))
            sio.connect(hub.url, headers={"Cookie": cookie} if cookie else {}, wait_timeout=5)
            clients.append(sio)
        clients[1].emit("join_room", {"room": "display"})
        set_setting(hub, "client_title", "Nouvelle soirée")

        def seen(who):
            return any(p["settings"].get("client_title") == "Nouvelle soirée" for p in got[who])

        deadline = time.monotonic() + 15
        while not (seen("display") and seen("organiser")) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert seen("display") and seen("organiser")
        time.sleep(1.5)  # past the next ticks
        assert got["phone"] == [] and ticks["phone"] > 0
    finally:
        for sio in clients:
            sio.disconnect()
