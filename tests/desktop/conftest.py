"""The windows of the server and of the desktop launcher under a virtual X
server (Xvfb) on a free display of its own.

Each program under test runs with the window probe (tests/tools/gui_probe.cpp)
loaded by LD_PRELOAD: it writes the tree of its windows to a file and runs
scripts in a window's web view on request. Input and screenshots go through
the X server: clicks are XTEST events at a widget's place, closing a window is
the window manager's WM_DELETE_WINDOW message. Screenshots are kept in
build/test-artifacts/ for a person to look at."""

import contextlib
import json
import os
import re
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
from PIL import Image
from Xlib import X, display as xdisplay, protocol
from Xlib.ext import xtest

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / "build"
SERVER_BIN = Path(os.environ.get("OMBRIX_BIN", BUILD / "ombrix-server"))
DESKTOP_BIN = Path(os.environ.get("OMBRIX_DESKTOP_BIN", BUILD / "ombrix-desktop"))
PROBE_LIB = Path(os.environ.get("OMBRIX_GUI_PROBE_LIB", BUILD / "tests" / "tools" / "libombrix_gui_probe.so"))
ARTIFACTS = Path(os.environ.get("OMBRIX_TEST_ARTIFACTS", BUILD / "test-artifacts"))
SCREEN = (1600, 1000)

sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from ports import free_port  # noqa: E402


@contextlib.contextmanager
def taken_port():
    """A port another program listens on, for as long as the block runs."""
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        s.listen()
        yield s.getsockname()[1]


def wait_until(predicate, timeout=15.0, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


@pytest.fixture(scope="session")
def xserver():
    """A fresh Xvfb on the first free display number from 90."""
    for number in range(90, 190):
        if not Path(f"/tmp/.X{number}-lock").exists() and not Path(f"/tmp/.X11-unix/X{number}").exists():
            break
    proc = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp", "-noreset"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    name = f":{number}"
    wait_until(lambda: Path(f"/tmp/.X11-unix/X{number}").exists() or proc.poll() is not None, 10, "Xvfb")
    assert proc.poll() is None, "Xvfb did not start"
    yield name
    proc.terminate()
    proc.wait(10)


# ---------------------------------------------------------------- the probe's dump

WIDGET = re.compile(r'^(?P<indent> *)(?P<type>\w+)(?P<rest>.*)$')
FIELD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)')


def parse_fields(text):
    out = {}
    for key, value in FIELD.findall(text):
        if value.startswith('"'):
            value = json.loads(value)
        out[key] = value
    return out


def parse_dump(text):
    windows = []
    for line in text.splitlines():
        if line.startswith("window "):
            w = parse_fields(line[len("window "):])
            w["widgets"] = []
            windows.append(w)
            continue
        m = WIDGET.match(line)
        if m and windows:
            widget = parse_fields(m.group("rest"))
            widget["type"] = m.group("type")
            widget["depth"] = len(m.group("indent")) // 2
            windows[-1]["widgets"].append(widget)
    return windows


class Program:
    """A program under test with its probe folder."""

    def __init__(self, proc, probe, home, port):
        self.proc = proc
        self.probe = probe
        self.home = home
        self.port = port
        self._request = 0

    @property
    def root(self):
        return self.home / ".ombrix"

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def windows(self):
        try:
            return parse_dump((self.probe / "dump.txt").read_text())
        except FileNotFoundError:
            return []

    def window(self, title, timeout=20.0):
        def found():
            return next((w for w in self.windows() if w.get("title") == title), None)
        return wait_until(found, timeout, f"window {title!r}")

    def no_window(self, title, timeout=10.0):
        wait_until(lambda: all(w.get("title") != title for w in self.windows()), timeout, f"{title!r} to close")

    def run_js(self, title, code, timeout=20.0):
        self._request += 1
        n = self._request
        part = self.probe / f"req-{n}.part"
        part.write_text(json.dumps({"title": title, "code": code}))
        part.rename(self.probe / f"cmd-{n}.json")
        answer = self.probe / f"res-{n}.json"
        wait_until(answer.exists, timeout, f"script answer {n}")
        result = json.loads(answer.read_text())
        assert result["ok"], result
        return result["value"]

    def wait_exit(self, timeout=15.0):
        return self.proc.wait(timeout)


def widget(window, **match):
    """The first widget of a dumped window whose fields equal `match`."""
    for w in window["widgets"]:
        if all(w.get(k) == v for k, v in match.items()):
            return w
    raise AssertionError(f"no widget {match} in {window.get('title')!r}: {window['widgets']}")


def size_of(item):
    w, h = item["size"].split("x")
    return int(w), int(h)


class Screen:
    """The X server, as a user's hands and eyes."""

    def __init__(self, name):
        self.name = name
        self.d = xdisplay.Display(name)
        self.root = self.d.screen().root

    def _window(self, xid):
        return self.d.create_resource_object("window", int(xid))

    def origin(self, xid):
        pos = self._window(xid).translate_coords(self.root, 0, 0)
        return -pos.x, -pos.y

    def geometry(self, xid):
        g = self._window(xid).get_geometry()
        x, y = self.origin(xid)
        return x, y, g.width, g.height

    def normal_hints(self, xid):
        return self._window(xid).get_wm_normal_hints()

    def click(self, window, item):
        """A left click in the middle of a dumped widget, its window raised
        first (what a window manager does for a click)."""
        self._window(window["xid"]).configure(stack_mode=X.Above)
        self.d.sync()
        time.sleep(0.2)
        ox, oy = self.origin(window["xid"])
        ax, ay = (int(v) for v in item["at"].split(","))
        w, h = size_of(item)
        x, y = ox + ax + w // 2, oy + ay + h // 2
        xtest.fake_input(self.d, X.MotionNotify, x=x, y=y)
        self.d.sync()
        time.sleep(0.2)
        xtest.fake_input(self.d, X.ButtonPress, 1)
        self.d.sync()
        time.sleep(0.1)
        xtest.fake_input(self.d, X.ButtonRelease, 1)
        self.d.sync()

    def close(self, window):
        """What a window manager sends for the window's close button."""
        w = self._window(window["xid"])
        protocols = self.d.intern_atom("WM_PROTOCOLS")
        delete = self.d.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        w.send_event(event, event_mask=0)
        self.d.sync()

    def grab(self, window):
        self._window(window["xid"]).configure(stack_mode=X.Above)
        self.d.sync()
        x, y, w, h = self.geometry(window["xid"])
        raw = self.root.get_image(x, y, w, h, X.ZPixmap, 0xFFFFFFFF)
        return Image.frombytes("RGB", (w, h), raw.data, "raw", "BGRX")

    def save(self, window, name):
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        path = ARTIFACTS / name
        self.grab(window).save(path)
        return path


@pytest.fixture
def screen(xserver):
    s = Screen(xserver)
    yield s
    s.d.close()


def write_ini(home, port, logs=False, update=None):
    config = home / ".ombrix" / "config"
    config.mkdir(parents=True, exist_ok=True)
    text = f"[General]\nport = {port}\nenable_logs = {'true' if logs else 'false'}\n"
    if update is not None:
        text += "\n[Update]\n" + "".join(f"{k} = {v}\n" for k, v in update.items())
    (config / "ombrix.ini").write_text(text)


@pytest.fixture
def launch(tmp_path, xserver):
    """launch(binary, args=[], env={}, logs=False, update=None, port=None) -> Program"""
    programs = []

    def factory(binary, args=(), env=None, logs=False, update=None, port=None, write_config=True):
        n = len(programs)
        home = tmp_path / f"home{n}"
        home.mkdir()
        probe = tmp_path / f"probe{n}"
        probe.mkdir()
        port = port or free_port()
        if write_config:
            write_ini(home, port, logs, update)
        full = {k: v for k, v in os.environ.items()
                if k not in ("DATABASE_URL", "UPLOAD_FOLDER", "SYSTEM_FOLDER", "OMBRIX_DATA_ROOT", "WAYLAND_DISPLAY")}
        full.update(HOME=str(home), DISPLAY=xserver, LD_PRELOAD=str(PROBE_LIB), OMBRIX_GUI_PROBE=str(probe),
                    XDG_CONFIG_HOME=str(home / ".config"), XDG_DATA_HOME=str(home / ".local" / "share"),
                    XDG_CACHE_HOME=str(home / ".cache"), XDG_RUNTIME_DIR=str(tmp_path / f"run{n}"),
                    TMPDIR=str(tmp_path / f"tmp{n}"), NO_AT_BRIDGE="1", GDK_BACKEND="x11")
        Path(full["XDG_RUNTIME_DIR"]).mkdir(mode=0o700)
        Path(full["TMPDIR"]).mkdir()
        full.update(env or {})
        proc = subprocess.Popen([str(binary), *args], env=full, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        program = Program(proc, probe, home, port)
        program.env = full
        programs.append(program)
        return program

    yield factory
    for p in programs:
        if p.proc.poll() is None:
            p.proc.kill()
            p.proc.wait(10)


def serving(url):
    import requests
    try:
        return requests.get(url, timeout=1).status_code == 200
    except requests.RequestException:
        return False


def recorder_app(home, name, mime_types):
    """A desktop application that writes the arguments it is opened with to
    home/opened-NAME.txt, made the default for `mime_types` (the desktop's
    own association files, read by GIO and xdg-open alike)."""
    apps = home / ".local" / "share" / "applications"
    apps.mkdir(parents=True, exist_ok=True)
    record = home / f"opened-{name}.txt"
    script = home / f"{name}.sh"
    script.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{record}'\n")
    script.chmod(0o755)
    (apps / f"{name}.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=" + name + f"\nExec={script} %u\nMimeType=" + ";".join(mime_types) + ";\n")
    config = home / ".config"
    config.mkdir(parents=True, exist_ok=True)
    with open(config / "mimeapps.list", "a") as f:
        f.write("[Default Applications]\n" + "".join(f"{t}={name}.desktop\n" for t in mime_types))
    return record
