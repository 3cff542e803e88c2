"""The Windows server's windows under Wine, on a virtual X server (Xvfb) of
their own, seen and used as a person would: through the X server only.

Wine gives each top-level Win32 window an X window whose name is the
window's title and whose size is its client area (there is no window manager
to draw a frame). Clicks and keys are XTEST events, closing a window is the
window manager's WM_DELETE_WINDOW message, and what a window shows is read
off its pixels; screenshots are kept in $OMBRIX_TEST_ARTIFACTS.

Each program runs in a Wine prefix of its own, cloned from one made fresh for
the session; its data root is the prefix's C:\\ProgramData\\Ombrix.

The helpers of the Linux window tests (tests/desktop) and of the end-to-end
fixture (tests/e2e) serve here too: the Xvfb, the screen as hands and eyes,
the prefix clones."""

import os
import subprocess
import sys
import time
import types
from pathlib import Path

import pytest
from Xlib import X, XK
from Xlib.ext import xtest

ROOT = Path(__file__).resolve().parents[2]
SERVER_EXE = Path(os.environ.get("OMBRIX_WINDOWS_BIN", ROOT / "build-windows" / "ombrix-server.exe"))


def _load(name, path):
    """A helpers file by its path (both are named conftest.py)."""
    module = types.ModuleType(name)
    module.__file__ = str(path)
    sys.modules[name] = module
    exec(compile(Path(path).read_text(), str(path), "exec"), module.__dict__)
    return module


_desktop = _load("ombrix_desktop_helpers", ROOT / "tests" / "desktop" / "conftest.py")
_e2e = _load("ombrix_e2e_helpers", ROOT / "tests" / "e2e" / "conftest.py")

xserver = _desktop.xserver          # fixtures: the session's Xvfb, the screen on it
screen = _desktop.screen
Screen = _desktop.Screen
serving = _desktop.serving
taken_port = _desktop.taken_port
wait_until = _desktop.wait_until
free_port = _desktop.free_port
WINE = _e2e.WINE
WINE_ENV = _e2e.WINE_ENV


def region(x0, y0, x1, y1):
    """A rectangle of a window (right and bottom excluded), in the form
    Screen.click takes."""
    return {"at": f"{x0},{y0}", "size": f"{x1 - x0}x{y1 - y0}"}


def top_windows(screen):
    """The viewable X windows with a name: {"xid", "title", "size"}."""
    found = []

    def walk(window):
        for child in window.query_tree().children:
            try:
                if child.get_attributes().map_state == X.IsViewable:
                    name = child.get_full_property(screen.d.intern_atom("_NET_WM_NAME"), 0)
                    title = name.value.decode() if name else child.get_wm_name()
                    if title:
                        g = child.get_geometry()
                        found.append({"xid": child.id, "title": title, "size": (g.width, g.height)})
                walk(child)
            except Exception:  # a window that went away meanwhile
                continue

    walk(screen.root)
    return found


def press(screen, window, keysym):
    """A key pressed and released with the pointer over `window`, raised
    first: without a window manager to give the focus, the keyboard goes to
    the window under the pointer."""
    screen.d.create_resource_object("window", window["xid"]).configure(stack_mode=X.Above)
    screen.d.sync()
    x, y, w, h = screen.geometry(window["xid"])
    xtest.fake_input(screen.d, X.MotionNotify, x=x + w // 2, y=y + h // 2)
    screen.d.sync()
    time.sleep(0.2)
    code = screen.d.keysym_to_keycode(XK.string_to_keysym(keysym))
    xtest.fake_input(screen.d, X.KeyPress, code)
    screen.d.sync()
    time.sleep(0.05)
    xtest.fake_input(screen.d, X.KeyRelease, code)
    screen.d.sync()


def save_box(screen, box, name, timeout=10.0):
    """A message box's screenshot, once it shows its text (dark pixels right
    of the icon, above the button) and the same picture twice."""
    w, h = box["size"]
    last = [None]

    def drawn():
        image = screen.grab(box)
        same = last[0] is not None and image.tobytes() == last[0].tobytes()
        last[0] = image
        if same and ink_box(image, lambda p: sum(p) < 150, (60, 0, w, max(h - 40, 1))):
            return True
        time.sleep(0.2)
        return False
    wait_until(drawn, timeout, f"the text of {box['title']!r}")
    return screen.save(box, name)


def ink_box(image, predicate, box=None):
    """The smallest box (left, top, right, bottom; right and bottom excluded)
    of the pixels of `image` (within `box`) for which `predicate` of (r, g, b)
    holds, or None."""
    left, top, right, bottom = box or (0, 0, *image.size)
    data = image.load()
    xs, ys = [], []
    for y in range(top, bottom):
        for x in range(left, right):
            if predicate(data[x, y]):
                xs.append(x)
                ys.append(y)
    if not xs:
        return None
    return min(xs), min(ys), max(xs) + 1, max(ys) + 1


class WineProgram(_desktop.Program):
    """A Windows program running under Wine in a prefix of its own; its
    windows are the X server's."""

    def __init__(self, proc, prefix, port, screen, output):
        super().__init__(proc, None, prefix, port)
        self.prefix = prefix
        self.screen = screen
        self.output = output  # the file of its standard output and error

    def output_tail(self, lines=30):
        return "\n".join(self.output.read_text(errors="replace").splitlines()[-lines:])

    @property
    def root(self):
        return self.prefix / "drive_c" / "ProgramData" / "Ombrix"

    def windows(self):
        return top_windows(self.screen)

    def window(self, title, timeout=40.0):
        def found():
            if self.proc.poll() is not None:
                raise AssertionError(f"the program ended with {self.proc.returncode} before {title!r} showed:\n"
                                     + self.output_tail())
            return next((w for w in self.windows() if w["title"] == title), None)
        return wait_until(found, timeout, f"window {title!r}")

    def wait_exit(self, timeout=20.0):
        return self.proc.wait(timeout)


@pytest.fixture(scope="session")
def wine_base(tmp_path_factory):
    """A Wine prefix made fresh for the session, the template of the others."""
    prefix = tmp_path_factory.mktemp("wine") / "base"
    env = {**os.environ, **WINE_ENV, "WINEPREFIX": str(prefix)}
    env.pop("DISPLAY", None)
    subprocess.run([WINE, "wineboot", "-i"], env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run([str(Path(WINE).with_name("wineserver")), "-w"], env=env, check=False)
    yield prefix


# Win32 programs that write what the shell opens with them, one line each, in
# C:\opened-url.txt (web addresses) and C:\opened-log.txt (.log files): the
# prefix's own associations, in place of Wine's, which would open the
# address in a browser of the host.
RECORDERS = r"""Windows Registry Editor Version 5.00

[HKEY_CLASSES_ROOT\http\shell\open\command]
@="C:\\windows\\system32\\cmd.exe /c echo %1>>C:\\opened-url.txt"

[HKEY_CLASSES_ROOT\.log]
@="ombrix.test.log"

[HKEY_CLASSES_ROOT\ombrix.test.log\shell\open\command]
@="C:\\windows\\system32\\cmd.exe /c echo %1>>C:\\opened-log.txt"
"""


@pytest.fixture
def launch(tmp_path, xserver, wine_base, screen):
    """launch(env={}, logs=False, port=None, recorders=False) -> WineProgram:
    the server's executable with a display, ombrix.ini written first."""
    programs = []

    def factory(env=None, logs=False, port=None, recorders=False):
        n = len(programs)
        prefix = tmp_path / f"prefix{n}"
        _e2e.clone_wine_prefix(wine_base, prefix)
        port = port or free_port()
        config = prefix / "drive_c" / "ProgramData" / "Ombrix" / "config"
        config.mkdir(parents=True, exist_ok=True)
        (config / "ombrix.ini").write_text(f"[General]\nport = {port}\nenable_logs = {'true' if logs else 'false'}\n")
        full = {k: v for k, v in os.environ.items()
                if k not in ("DATABASE_URL", "UPLOAD_FOLDER", "SYSTEM_FOLDER", "OMBRIX_DATA_ROOT", "WAYLAND_DISPLAY")}
        full.update(WINE_ENV, WINEPREFIX=str(prefix), DISPLAY=xserver)
        if recorders:
            reg = tmp_path / f"recorders{n}.reg"
            reg.write_text(RECORDERS)
            subprocess.run([WINE, "reg", "import", str(reg)], env=full, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        full.update(env or {})
        work = tmp_path / f"work{n}"  # the working folder: no .env in it
        work.mkdir()
        output = tmp_path / f"output{n}.txt"
        with open(output, "wb") as out:
            proc = subprocess.Popen([WINE, str(SERVER_EXE)], env=full, cwd=work, stdout=out, stderr=subprocess.STDOUT)
        program = WineProgram(proc, prefix, port, screen, output)
        programs.append(program)
        return program

    yield factory
    for p in programs:
        if p.proc.poll() is None:
            p.proc.kill()
            p.proc.wait(10)
        _e2e.stop_wine_prefix(p.prefix)
