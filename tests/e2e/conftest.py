"""Fixtures that run the real server: its own binary, a fresh HOME (so a fresh
data root under ~/.ombrix), a free loopback port written into ombrix.ini, and
the real SQLite file.

One switch runs the same suite against the Windows build under Wine:
OMBRIX_TARGET=wine with OMBRIX_BIN naming ombrix-server.exe (its DLLs and app/
beside it). Each server then gets a Wine prefix of its own (cloned from one
made fresh for the run), the command `wine64 ombrix-server.exe`, and the data
root Windows gives it, the prefix's drive_c/ProgramData/Ombrix. Tests that
cannot apply on Windows are marked `posix_only` with their reason."""

import os
import shutil
import signal
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest
import requests

ROOT = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("OMBRIX_BIN", ROOT / "build" / "ombrix-server"))


def pytest_configure(config):
    config.addinivalue_line("markers", "posix_only(reason): cannot apply to the Windows build under Wine")


def pytest_collection_modifyitems(config, items):
    if not ON_WINE:
        return
    for item in items:
        mark = item.get_closest_marker("posix_only")
        if mark:
            reason = mark.kwargs.get("reason") or (mark.args[0] if mark.args else "POSIX only")
            item.add_marker(pytest.mark.skip(reason=f"not on Windows: {reason}"))


from ports import free_port  # noqa: E402  (tests/e2e is on the import path)
from target import (ON_WINE, WINE, WINE_ENV, clone_wine_prefix, data_root, end_wine_prefixes,  # noqa: E402,F401
                    program_command, program_env, stop_wine_prefix, warm_wine_prefix, wine_prefixes, wine_template)


class Server:
    def __init__(self, home, port, binary, env, wrapper=()):
        self.home = Path(home)
        self.port = port
        self.binary = Path(binary)
        if ON_WINE:  # HOME is the server's own Wine prefix
            clone_wine_prefix(wine_template(), self.home)
            wine_prefixes.add(self.home)
            env = {**env, **WINE_ENV, "WINEPREFIX": str(self.home)}
        self.env = env
        self.wrapper = list(wrapper)  # a command that runs the server (a tracer)
        self.proc = None
        self.stdout = b""
        self.stderr = b""

    @property
    def root(self):
        return data_root(self.home)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def db(self):
        return sqlite3.connect(self.root / "ombrix.db")

    def command(self):
        return self.wrapper + program_command(self.binary) + ["--headless"]

    def start(self, wait=True):
        if ON_WINE:
            warm_wine_prefix(self.home)
        self.proc = subprocess.Popen(self.command(), env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=30 if ON_WINE else 15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                self.stdout, self.stderr = self.proc.communicate()
                raise RuntimeError(f"server exited {self.proc.returncode}: {self.stderr.decode(errors='replace')}")
            try:
                # answered only once the server has started (tables made, clock running)
                requests.get(self.url + "/static/css/main.css", timeout=0.5)
                return
            except requests.RequestException:
                time.sleep(0.02)
        raise RuntimeError("server did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            children = Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children")
            if self.wrapper and children.exists():  # the server runs under it: it is the one to stop
                for pid in children.read_text().split():
                    os.kill(int(pid), signal.SIGTERM)
            else:
                # Wine turns SIGINT into the console's Ctrl+C; SIGTERM would end it at once
                self.proc.send_signal(signal.SIGINT if ON_WINE else signal.SIGTERM)
            try:
                self.stdout, self.stderr = self.proc.communicate(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.stdout, self.stderr = self.proc.communicate()
        return self.proc.returncode if self.proc else None

    def get(self, path, **kw):
        return requests.get(self.url + path, timeout=10, **kw)

    def post(self, path, **kw):
        return requests.post(self.url + path, timeout=10, **kw)


def pytest_sessionfinish(session, exitstatus):
    end_wine_prefixes()


def write_ini(home, port, logs=False):
    config = data_root(home) / "config"
    config.mkdir(parents=True, exist_ok=True)
    (config / "ombrix.ini").write_text(
        f"[General]\nport = {port}\nenable_logs = {'true' if logs else 'false'}\n")


@pytest.fixture
def make_server(tmp_path):
    """make_server(env={...}, logs=False, binary=None, start=True, wrapper=()) -> Server"""
    servers = []

    def factory(env=None, logs=False, binary=None, start=True, home=None, port=None, wrapper=()):
        home = Path(home or tmp_path / f"home{len(servers)}")
        home.mkdir(parents=True, exist_ok=True)
        if ON_WINE:
            clone_wine_prefix(wine_template(), home)
        port = port or free_port()
        write_ini(home, port, logs)
        full_env = {k: v for k, v in os.environ.items()
                    if k not in ("DATABASE_URL", "UPLOAD_FOLDER", "SYSTEM_FOLDER", "OMBRIX_DATA_ROOT")}
        full_env["HOME"] = str(home)
        full_env.update(env or {})
        server = Server(home, port, binary or BINARY, full_env, wrapper)
        servers.append(server)
        if start:
            server.start()
        return server

    yield factory
    for s in servers:
        s.stop()
    if ON_WINE:
        for prefix in {s.home for s in servers}:
            stop_wine_prefix(prefix)


@pytest.fixture
def server(make_server):
    return make_server()


@pytest.fixture
def installed_copy(tmp_path):
    """A copy of the executable in a folder of its own (with the web interface
    beside it), for tests that put a .env or legacy data next to it."""
    folder = tmp_path / "install"
    folder.mkdir()
    shutil.copy2(BINARY, folder / BINARY.name)
    if ON_WINE:  # the program as installed: its DLLs too
        for dll in BINARY.parent.glob("*.dll"):
            shutil.copy2(dll, folder / dll.name)
    shutil.copytree(BINARY.parent / "app", folder / "app", symlinks=True)
    return folder / BINARY.name


@pytest.fixture
def clients():
    """clients(server, **options) -> a connected python-socketio HubClient,
    closed after the test."""
    from hubtools import HubClient
    made = []

    def factory(server, **kw):
        c = HubClient(server, **kw).connect()
        made.append(c)
        return c

    yield factory
    for c in made:
        c.close()


@pytest.fixture
def local_site():
    """A plain-HTTP site on loopback serving what the test puts on it."""
    from localsite import LocalSite
    site = LocalSite()
    yield site
    site.close()
