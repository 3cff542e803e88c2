"""Clients of the live hub for the end-to-end tests: Debian's python-socketio
client, the npm socket.io-client (tests/e2e/js/client.js), and raw Engine.IO
over long-polling and WebSocket for the protocol's edge cases."""

import base64
import hashlib
import hmac
import http.client
import json
import struct
import subprocess
import threading
import time
from pathlib import Path

import socketio
import websocket

JS_CLIENT = Path(__file__).resolve().parent / "js" / "client.js"
SECRET = "known-test-key"
RS = "\x1e"
# The display clock sends these to every connection, whatever a test does;
# the clients here leave them out.
CLOCK_EVENTS = ("display_tick", "display_playlist")


def is_clock_packet(packet):
    return any(packet.startswith(f'42["{name}"') for name in CLOCK_EVENTS)


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def sign_token(data, key=SECRET, signed_at=None):
    """The admin token as the server signs it: base64url(json) "."
    base64url(8-byte big-endian signing time) "." base64url(HMAC-SHA256)."""
    signed_at = int(time.time() if signed_at is None else signed_at)
    body = b64url(json.dumps(data, separators=(",", ":")).encode()) + "." + b64url(struct.pack(">q", signed_at))
    signature = hmac.new(key.encode(), body.encode(), hashlib.sha256).digest()
    return body + "." + b64url(signature)


def admin_cookie(**kw):
    return "session=" + sign_token({"admin": True}, **kw)


class HubClient:
    """python-socketio client that records every event it receives."""

    def __init__(self, server, cookie=None, transports=None):
        self.server = server
        self.cookie = cookie
        self.transports = transports
        self.events = []
        self.disconnected = threading.Event()
        self.disconnected_at = None
        self.connect_error = None
        self._cond = threading.Condition()
        self.sio = socketio.Client(reconnection=False)
        self.sio.on("*", self._record)
        self.sio.on("disconnect", self._on_disconnect)
        self.sio.on("connect_error", self._on_connect_error)

    def _record(self, name, *args):
        if name in CLOCK_EVENTS:
            return
        with self._cond:
            self.events.append((name, args[0] if args else None, time.monotonic()))
            self._cond.notify_all()

    def _on_disconnect(self):
        self.disconnected_at = time.monotonic()
        self.disconnected.set()
        with self._cond:
            self._cond.notify_all()

    def _on_connect_error(self, data):
        self.connect_error = data

    def connect(self):
        headers = {"Cookie": self.cookie} if self.cookie else {}
        self.sio.connect(self.server.url, headers=headers, transports=self.transports, wait_timeout=5)
        return self

    @property
    def sid(self):
        return self.sio.get_sid()

    def emit(self, name, data=None):
        if data is None:
            self.sio.emit(name)
        else:
            self.sio.emit(name, data)

    def call(self, name, data=None):
        """Emits and waits for the acknowledgement, which the server sends once
        the handler has finished."""
        return self.sio.call(name, data, timeout=5) if data is not None else self.sio.call(name, timeout=5)

    def received(self, name):
        with self._cond:
            return [arg for n, arg, _ in self.events if n == name]

    def wait_for(self, name, predicate=lambda arg: True, timeout=5, after=0):
        """The first event of that name (from index `after` on) whose argument
        satisfies the predicate."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for n, arg, _ in self.events[after:]:
                    if n == name and predicate(arg):
                        return arg
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {name} event; got {[e[0] for e in self.events]}")
                self._cond.wait(left)

    def mark(self):
        with self._cond:
            return len(self.events)

    def close(self):
        try:
            self.sio.disconnect()
        except Exception:
            pass


def run_js(server, transports, steps, cookie=None, timeout=None):
    plan = {"url": server.url, "transports": transports, "steps": steps}
    if cookie:
        plan["cookie"] = cookie
    if timeout:
        plan["timeout"] = timeout
    out = subprocess.run(["node", str(JS_CLIENT), json.dumps(plan)], capture_output=True, text=True, timeout=60)
    lines = [line for line in out.stdout.splitlines() if line.startswith("{")]
    assert lines, out.stderr
    return without_clock(json.loads(lines[-1]))


def without_clock(result):
    result["events"] = [e for e in result["events"] if e[0] not in CLOCK_EVENTS]
    return result


def start_js(server, transports, steps, cookie=None):
    """The npm client in the background; returns the process once it printed
    READY (put {"ready": true} among its steps)."""
    plan = {"url": server.url, "transports": transports, "steps": steps}
    if cookie:
        plan["cookie"] = cookie
    proc = subprocess.Popen(["node", str(JS_CLIENT), json.dumps(plan)], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    assert line.strip() == "READY", line
    return proc


def finish_js(proc):
    out, _ = proc.communicate(timeout=60)
    return without_clock(json.loads([line for line in out.splitlines() if line.startswith("{")][-1]))


class Polling:
    """Engine.IO over HTTP long-polling, spoken by hand, from a chosen local
    address."""

    def __init__(self, port, source="127.0.0.1", headers=None):
        self.port = port
        self.source = source
        self.headers = headers or {}
        self.sid = None

    def request(self, method, query, body=None, headers=None, timeout=10):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout, source_address=(self.source, 0))
        try:
            h = dict(self.headers)
            h.update(headers or {})
            conn.request(method, "/socket.io/?" + query, body=body, headers=h)
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read().decode("utf-8", "replace")
        finally:
            conn.close()

    def handshake(self):
        status, _, body = self.request("GET", "EIO=4&transport=polling")
        assert status == 200 and body.startswith("0"), (status, body)
        self.open = json.loads(body[1:])
        self.sid = self.open["sid"]
        return self

    def post(self, *packets):
        return self.request("POST", f"EIO=4&transport=polling&sid={self.sid}", body=RS.join(packets).encode(),
                            headers={"Content-Type": "text/plain;charset=UTF-8"})

    def get(self, timeout=10):
        return self.request("GET", f"EIO=4&transport=polling&sid={self.sid}", timeout=timeout)

    def packets(self, timeout=10):
        status, _, body = self.get(timeout)
        assert status == 200, (status, body)
        return body.split(RS)

    def connect(self):
        """Handshake and Socket.IO CONNECT; returns the socket id."""
        self.handshake()
        assert self.post("40")[0] == 200
        for p in self.packets():
            if p.startswith("40"):
                return json.loads(p[2:])["sid"]
        raise AssertionError("no CONNECT answer")


def raw_websocket(port, query="EIO=4&transport=websocket", headers=None, origin=None):
    options = {"origin": origin} if origin else {}
    return websocket.create_connection(f"ws://127.0.0.1:{port}/socket.io/?{query}", timeout=5,
                                       header=headers or [], **options)


def ws_connect(port, headers=None, origin=None):
    """A direct WebSocket session after Socket.IO CONNECT: (ws, open data)."""
    ws = raw_websocket(port, headers=headers, origin=origin)
    first = ws.recv()
    assert first.startswith("0"), first
    ws.send("40")
    answer = ws.recv()
    assert answer.startswith("40"), answer
    return ws, json.loads(first[1:])


def ws_recv(ws):
    """The next message that is not one of the display clock's."""
    while is_clock_packet(message := ws.recv()):
        pass
    return message


def ws_close_code(ws):
    """Reads until the server closes the WebSocket; its close code, or None
    when the connection just ended."""
    try:
        while True:
            opcode, data = ws.recv_data(control_frame=True)
            if opcode == websocket.ABNF.OPCODE_CLOSE:
                return struct.unpack(">H", data[:2])[0] if len(data) >= 2 else None
    except (websocket.WebSocketConnectionClosedException, ConnectionError, OSError):
        return None
