"""Talks HTTP over a plain socket, for requests that HTTP libraries would
normalise or refuse to send (dot segments, broken request lines)."""

import socket


def raw_request(port, data, timeout=5.0):
    """Sends bytes and returns everything the server answers until it closes
    the connection (or stops talking)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        except socket.timeout:
            pass
        return b"".join(chunks)


def status_of(answer):
    line = answer.split(b"\r\n", 1)[0]
    parts = line.split(b" ")
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


def get_status(port, path, headers=""):
    answer = raw_request(port, f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{headers}\r\n".encode())
    return status_of(answer)
