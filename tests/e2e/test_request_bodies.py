"""Request bodies against the real server: each route reads only what it
needs, refusals come before the body, the memory that bodies hold at once is
bounded, and broken or abandoned bodies are told apart from server faults."""

import os
import socket
import threading
import time

import pytest
import requests
from rawhttp import raw_request, status_of

BOUNDARY = "b0undary"


def multipart_head(port, path, length, extra=""):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\nContent-Length: {length}\r\n{extra}\r\n").encode()


def file_part_head(name="file", filename="a.png"):
    return (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"{name}\"; filename=\"{filename}\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode()


def answer_to_head(port, head, timeout=3.0):
    """Sends a request head alone (its body never follows) and returns the
    answer, which must come without the body."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(head)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except socket.timeout:
            pass
        return data


def rss_kib(server):
    with open(f"/proc/{server.proc.pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS"))


def log_of(server):
    path = server.root / "logs" / "debug_ombrix.log"
    return path.read_text(encoding="utf-8") if path.exists() else ""


@pytest.mark.parametrize("path,length,status,detail", [
    ("/login", 1 << 20, 413, '{"detail":"Request Entity Too Large"}'),      # a login needs a few KiB
    ("/api/v1/nothing-here", 1 << 20, 404, '{"detail":"Not Found"}'),       # an unknown route needs none
    ("/api/v1/admin/logos?type=client", 100 << 20, 401, None),              # the guard before the body
    ("/api/v1/upload", 1 << 30, 400, '"Fichier trop volumineux (max 500 MB)"'),  # more than a form may hold
])
def test_refusals_come_before_the_body(server, path, length, status, detail):
    answer = answer_to_head(server.port, multipart_head(server.port, path, length))
    assert status_of(answer) == status
    if detail:
        assert detail.encode() in answer
    assert list((server.root / "content" / "uploads").iterdir()) == []


def test_a_small_unwanted_body_is_skipped_and_the_connection_kept(server):
    with requests.Session() as s:
        assert s.post(server.url + "/api/v1/nothing-here", data=b"x" * 1000, timeout=5).status_code == 404
        assert s.post(server.url + "/static/css/main.css", data=b"y" * 10, timeout=5).status_code == 405
        assert s.get(server.url + "/api/v1/display/current", timeout=5).status_code == 200


def test_memory_of_bodies_held_at_once_is_bounded(server):
    idle = rss_kib(server)
    # Sixty clients post 16 MiB logins: each is refused at once, none read.
    def big_login(results):
        try:
            r = requests.post(server.url + "/login", data={"password": "x" * (16 << 20)}, timeout=20)
            results.append(r.status_code)
        except requests.RequestException:
            results.append("cut")
    results = []
    threads = [threading.Thread(target=big_login, args=(results,)) for _ in range(60)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert set(results) <= {413, "cut"} and results.count(413) >= 50
    # Seventy guests each hold a 1 MiB message open: the budget of all bodies
    # (64 MiB) refuses those beyond it with 503 instead of growing.
    field = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\n").encode() + b"m" * (1 << 20)
    sockets, refused = [], 0
    try:
        for _ in range(70):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=5)
            s.sendall(multipart_head(server.port, "/api/v1/upload", len(field) + 1000) + field)
            sockets.append(s)
        time.sleep(0.5)
        peak = rss_kib(server)
        for s in sockets:
            s.setblocking(False)
            try:
                refused += status_of(s.recv(65536)) == 503
            except BlockingIOError:
                pass
    finally:
        for s in sockets:
            s.close()
    assert refused >= 1
    if "ASAN_OPTIONS" not in os.environ:  # its shadow and quarantine are memory of their own
        assert peak - idle < 100 * 1024, f"{(peak - idle) // 1024} MiB over idle"
    assert server.get("/api/v1/display/current").status_code == 200


def test_a_malformed_chunked_upload_is_a_bad_request(make_server):
    s = make_server(logs=True)
    body = f"--{BOUNDARY}\r\n".encode()
    answer = raw_request(s.port, (f"POST /api/v1/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                  f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n\r\n").encode()
                         + b"%x\r\n" % len(body) + body + b"\r\nzz\r\n")
    assert status_of(answer) == 400 and b'{"detail":"Bad Request"}' in answer
    assert s.post("/api/v1/upload", data={"message": "still fine"}).json() == {"status": "ok"}
    log = log_of(s)
    assert "WARNING - Corps de requête mal formé, POST /api/v1/upload" in log
    assert "Erreur inattendue" not in log


def test_a_guest_who_drops_mid_upload_is_closed_quietly(make_server):
    s = make_server(logs=True)
    part = file_part_head()
    with socket.create_connection(("127.0.0.1", s.port), timeout=5) as c:
        c.sendall(multipart_head(s.port, "/api/v1/upload", len(part) + (1 << 20) + 100) + part + b"\x01" * 300000)
        time.sleep(0.2)
    deadline = time.time() + 5
    while "Connexion interrompue" not in log_of(s) and time.time() < deadline:
        time.sleep(0.05)
    log = log_of(s)
    assert "INFO - Connexion interrompue pendant l'envoi de POST /api/v1/upload (127.0.0.1)" in log
    assert "Erreur inattendue" not in log and " - ERROR - " not in log
    assert list((s.root / "content" / "uploads").iterdir()) == []
    assert s.post("/api/v1/upload", data={"message": "after"}).json() == {"status": "ok"}


def test_form_routes_without_a_body(server):
    assert (server.post("/api/v1/upload").status_code, server.post("/api/v1/upload").json()) == (400, {"status": "empty"})
    r = server.post("/api/v1/upload", headers={"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"})
    assert r.status_code == 400 and r.json()["detail"].startswith("Formulaire invalide : ")
