"""Clients that hold the server's resources without using them (thousands of
idle connections, a byte a second, sessions that never read) must never stop
it from answering everyone else. The time-outs here are generous: they say
"answered", not "fast" (speed is measured by the benchmarks)."""

import json
import resource
import socket
import threading
import time

import pytest
import requests

from hubtools import HubClient, Polling

IDLE = 3000


@pytest.fixture
def default_limits_server(make_server):
    """The server started with the descriptor limit most systems give a
    process (a soft limit of 1024), its hard limit left as it is."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < IDLE + 1000:
        pytest.skip(f"a hard descriptor limit of {hard} is too low for {IDLE} connections")
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, soft), hard))
    try:
        s = make_server(start=False)
        s.start(wait=False)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # this test's own clients need many too
    s.wait_ready()
    return s


def answers(s):
    """Others are served: a page, a display endpoint and a hub connection
    that gets the display clock."""
    assert s.get("/").status_code == 200
    assert requests.get(s.url + "/api/v1/display/current", timeout=10).status_code == 200
    hub = HubClient(s, transports=["websocket"]).connect()
    try:
        got = threading.Event()
        hub.sio.on("display_tick", lambda *_: got.set())
        assert got.wait(10), "no display tick"
    finally:
        hub.close()


@pytest.mark.posix_only(reason="Windows has no descriptor limit to raise; under Wine the sockets are the Linux "
                               "process's descriptors, under a limit that a Windows program cannot change")
def test_thousands_of_idle_connections_leave_room_for_others(default_limits_server):
    s = default_limits_server
    idle = []
    try:
        for _ in range(IDLE):
            idle.append(socket.create_connection(("127.0.0.1", s.port), timeout=10))
        time.sleep(0.5)  # all accepted by now
        answers(s)
        assert s.proc.poll() is None
    finally:
        for c in idle:
            c.close()
    answers(s)


def slow_sender(port, head, body_length=None, stop=None, period=1.0):
    """Sends a request head (and then a body) one byte a second until told
    to stop."""
    def run():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                data = head if body_length is None else head + b"x" * body_length
                for byte in data:
                    if stop.is_set():
                        return
                    c.sendall(bytes([byte]))
                    stop.wait(period)
        except OSError:
            pass  # the server closed it: also fine
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def never_reading_websocket(port):
    """A WebSocket session whose client never reads, with a small receive
    buffer so that the server's queue for it fills."""
    c = socket.socket()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    c.connect(("127.0.0.1", port))
    c.sendall(b"GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
              b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              b"Sec-WebSocket-Version: 13\r\n\r\n")
    # 40 (CONNECT) and join the display room, masked client frames
    for text in (b"40", b'42["join_room",{"room":"display"}]'):
        c.sendall(bytes([0x81, 0x80 | len(text)]) + b"\0\0\0\0" + text)
    return c


def never_reading_poll(port):
    """A polling session that asks for its packets and never reads them."""
    p = Polling(port)
    p.connect()
    c = socket.socket()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    c.connect(("127.0.0.1", port))
    c.sendall(f"GET /socket.io/?EIO=4&transport=polling&sid={p.sid} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    return c


def test_slow_senders_and_clients_that_never_read_leave_others_served(make_server):
    s = make_server()
    con = s.db()
    con.execute("INSERT INTO settings VALUES ('moderation_mode', 'auto')")
    con.execute("INSERT INTO settings VALUES ('moderation_auto_approve_safe', 'true')")
    con.commit()
    con.close()
    stop = threading.Event()
    held = []
    try:
        for i in range(20):
            slow_sender(s.port, b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 100, stop=stop)
            slow_sender(s.port, b"POST /api/v1/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data;"
                        b" boundary=b\r\nContent-Length: 1000000\r\n\r\n--b\r\nContent-Disposition: form-data;"
                        b' name="file"; filename="a.jpg"\r\n\r\n', body_length=1000, stop=stop, period=0.01)
        held += [never_reading_websocket(s.port) for _ in range(30)]
        held += [never_reading_poll(s.port) for _ in range(30)]
        # a playlist that grows by long texts: each change goes to every
        # connection, the never-reading ones included
        for i in range(60):
            r = s.post("/api/v1/upload", data={"pseudo": f"p{i}", "message": "texte " * 300})
            assert r.json() == {"status": "ok"}
        time.sleep(2)  # a few clock ticks for everyone
        answers(s)
        ws = HubClient(s, transports=["polling"]).connect()
        ws.close()
        assert s.proc.poll() is None
    finally:
        stop.set()
        for c in held:
            c.close()
    answers(s)
