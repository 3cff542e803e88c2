"""Ports for the servers under test."""

import random
import socket


def free_port():
    """A port free on every interface, below the system's range of ephemeral
    ports (32768 and up on Linux), so that no outgoing connection of another
    program takes it between this choice and the server's bind."""
    for _ in range(200):
        port = random.randint(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")
