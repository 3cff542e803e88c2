"""Ombrix-Setup.exe under Wine: a silent install into a fresh Wine prefix, the
installed server started from the program folder, an update over a running
install, and the uninstaller, which keeps the data root.

OMBRIX_WINDOWS_SETUP names the installer (default build-windows/Ombrix-Setup.exe).
OMBRIX_WINDOWS_STAGE names the program folder it was made from (default: the
installer's folder when it holds ombrix-server.exe); the installed files are
then compared with it byte for byte. OMBRIX_WINDOWS_VERSION is the version it
carries (default: the project's version in CMakeLists.txt)."""

import hashlib
import os
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest
import requests

# The fresh Wine prefix of the session, the private Xvfb and its windows: the
# helpers of the Windows window tests beside this file.
from wine_gui import WINE, WINE_ENV, free_port, screen, top_windows, wait_until, wine_base, xserver  # noqa: F401
from wine_gui import _e2e as e2e  # the end-to-end fixture's prefix clones (hard links, the registry copied)

ROOT = Path(__file__).resolve().parents[2]

WINESERVER = str(Path(WINE).with_name("wineserver"))
SETUP = Path(os.environ.get("OMBRIX_WINDOWS_SETUP", ROOT / "build-windows" / "Ombrix-Setup.exe"))
_stage = os.environ.get("OMBRIX_WINDOWS_STAGE")
STAGE = Path(_stage) if _stage else (SETUP.parent if (SETUP.parent / "ombrix-server.exe").exists() else None)


def project_version():
    m = re.search(r"project\(ombrix VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())
    return m.group(1)


VERSION = os.environ.get("OMBRIX_WINDOWS_VERSION") or project_version()

UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Ombrix"
PROGRAM_WIN = r"C:\Program Files\Ombrix"
UPDATER_PARAMETERS = ["/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"]
INSTALL_DEADLINE = 120  # seconds: a silent run that waits for a click never ends
PASSWORD = "Mot2Passe!"

pytestmark = [
    pytest.mark.skipif(not Path(WINE).exists(), reason=f"no Wine at {WINE}"),
    pytest.mark.skipif(not SETUP.exists(), reason=f"no installer at {SETUP} (scripts/build-windows.sh makes it)"),
]


class Prefix:
    """One Wine prefix: a machine on which Ombrix gets installed."""

    def __init__(self, root):
        self.root = Path(root)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DATABASE_URL", "UPLOAD_FOLDER", "SYSTEM_FOLDER",
                            "OMBRIX_DATA_ROOT", "ADMIN_PASSWORD", "SECRET_KEY")}
        self.env = {**env, **WINE_ENV, "WINEPREFIX": str(self.root)}
        self.program_win = PROGRAM_WIN
        self.data = self.root / "drive_c" / "ProgramData" / "Ombrix"
        self.shortcut = self.root / "drive_c" / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Ombrix.lnk"

    @property
    def program(self):
        """The program folder, C:\\... as seen from Linux."""
        drive, rest = self.program_win.split(":\\", 1)
        assert drive == "C"
        return self.root / "drive_c" / Path(*rest.split("\\"))

    def popen(self, *args, env=None, **kw):
        return subprocess.Popen([WINE, *map(str, args)], env={**self.env, **(env or {})},
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)

    def run(self, *args, timeout, env=None):
        proc = self.popen(*args, env=env)
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            pytest.fail(f"{args} did not finish within {timeout} s (waiting for a click?)")
        return subprocess.CompletedProcess(args, proc.returncode, out, err)

    def wait_idle(self, timeout=90):
        """Waits until every process of the prefix has ended (the uninstaller
        runs from a copy of itself and its first process returns at once)."""
        try:
            subprocess.run([WINESERVER, "-w"], env=self.env, timeout=timeout, check=False)
        except subprocess.TimeoutExpired:
            pytest.fail(f"processes of the Wine prefix still running after {timeout} s")

    def install(self, *parameters):
        done = self.run(SETUP, *parameters, timeout=INSTALL_DEADLINE)
        assert done.returncode == 0, done.stderr.decode(errors="replace")

    def uninstall(self):
        done = self.run(self.program_win + r"\Uninstall.exe", "/S", timeout=INSTALL_DEADLINE)
        assert done.returncode == 0, done.stderr.decode(errors="replace")
        self.wait_idle()

    def registry(self, key):
        """The values of a registry key as {name: (type, text)}, None when absent."""
        done = self.run("reg", "query", key, timeout=60)
        if done.returncode != 0:
            return None
        values = {}
        for line in done.stdout.decode(errors="replace").splitlines():
            m = re.match(r"^\s+(\S+)\s+(REG_\w+)\s*(.*?)\s*$", line)
            if m:
                values[m.group(1)] = (m.group(2), m.group(3))
        return values


@pytest.fixture
def machine(wine_base, tmp_path):
    """A machine without Ombrix: a clone of the session's fresh prefix."""
    root = tmp_path / "prefix"
    e2e.clone_wine_prefix(wine_base, root)
    yield Prefix(root)
    e2e.stop_wine_prefix(root)


def tree(folder, skip=()):
    """{relative path: SHA-256} of every file under folder."""
    out = {}
    for path in sorted(Path(folder).rglob("*")):
        rel = path.relative_to(folder).as_posix()
        if path.is_file() and not any(rel == s or rel.startswith(s + "/") for s in skip):
            out[rel] = hashlib.sha256(path.read_bytes()).hexdigest()
    return out


def shipped(stage):
    """What the installer takes from a stage: the executables, the DLLs beside
    them, app/ and licenses/; nothing else the build left there."""
    full = tree(stage)
    return {rel: digest for rel, digest in full.items()
            if rel in ("ombrix-server.exe", "ombrix-desktop.exe")
            or ("/" not in rel and rel.lower().endswith(".dll"))
            or rel.startswith(("app/", "licenses/"))}


def assert_installed(machine, organiser=()):
    """The program folder as the installer lays it out (beside the organiser's
    own files, if any), its shortcut and its Add/Remove programs entry."""
    program = machine.program
    files = tree(program, skip=organiser)
    assert "ombrix-server.exe" in files and "Uninstall.exe" in files
    assert any(p.startswith("app/templates/") and p.endswith(".html") for p in files)
    assert any(p.startswith("app/static/") for p in files)
    assert any(p.startswith("licenses/") for p in files)
    if STAGE:
        expected = shipped(STAGE)
        installed = {k: v for k, v in files.items() if k != "Uninstall.exe"}
        assert sorted(set(expected) ^ set(installed)) == []
        assert [k for k in expected if expected[k] != installed[k]] == []

    main_exe = "ombrix-desktop.exe" if "ombrix-desktop.exe" in files else "ombrix-server.exe"
    where = machine.program_win
    link = machine.shortcut.read_bytes()
    assert (where + "\\" + main_exe).encode("utf-16-le") in link

    values = machine.registry(UNINSTALL_KEY)
    assert values is not None, "no Add/Remove programs entry"
    assert {k: v[1] for k, v in values.items() if v[0] == "REG_SZ"} == {
        "DisplayName": "Ombrix",
        "DisplayVersion": VERSION,
        "Publisher": "Ombrix",
        "DisplayIcon": where + "\\" + main_exe + ",0",
        "InstallLocation": where,
        "UninstallString": f'"{where}\\Uninstall.exe"',
        "QuietUninstallString": f'"{where}\\Uninstall.exe" /S',
    }
    assert values["NoModify"] == ("REG_DWORD", "0x1") and values["NoRepair"] == ("REG_DWORD", "0x1")
    size_kib = sum((program / rel).stat().st_size for rel in files) / 1024
    estimated = int(values["EstimatedSize"][1], 16)
    assert values["EstimatedSize"][0] == "REG_DWORD" and abs(estimated - size_kib) <= 4 + size_kib / 100


def assert_uninstalled(machine, kept=()):
    """Program files, shortcut and Add/Remove entry gone; only `kept` (the
    organiser's files) left in the program folder, or no folder at all."""
    if kept:
        assert sorted(tree(machine.program)) == sorted(kept)
    else:
        assert not machine.program.exists(), sorted(tree(machine.program))
    assert not machine.shortcut.exists()
    assert machine.registry(UNINSTALL_KEY) is None


class InstalledServer:
    def __init__(self, machine, env=None):
        self.machine = machine
        self.port = free_port()
        config = machine.data / "config"
        config.mkdir(parents=True, exist_ok=True)
        (config / "ombrix.ini").write_text(f"[General]\nport = {self.port}\nenable_logs = false\n")
        self.url = f"http://127.0.0.1:{self.port}"
        self.proc = machine.popen(machine.program_win + r"\ombrix-server.exe", "--headless", env=env)
        deadline = time.time() + 60
        while True:
            if self.proc.poll() is not None:
                pytest.fail(f"installed server exited {self.proc.returncode}: "
                            f"{self.proc.communicate()[1].decode(errors='replace')}")
            try:
                requests.get(self.url + "/static/css/main.css", timeout=0.5)
                break
            except requests.RequestException:
                assert time.time() < deadline, "installed server did not start within 60 s"
                time.sleep(0.1)

    def log_in(self):
        """The guest page, then the organiser's login and console."""
        page = requests.get(self.url + "/", timeout=10)
        assert page.status_code == 200 and page.headers["content-type"].startswith("text/html")
        r = requests.post(self.url + "/login", data={"password": PASSWORD}, allow_redirects=False, timeout=10)
        assert r.status_code == 303 and r.headers["location"] == "/admin"
        token = r.cookies["session"]
        admin = requests.get(self.url + "/admin", cookies={"session": token}, allow_redirects=False, timeout=10)
        assert admin.status_code == 200 and "text/html" in admin.headers["content-type"]

    def stop(self):
        """Ctrl+C (Wine delivers SIGINT so): the server must end cleanly."""
        self.proc.send_signal(signal.SIGINT)
        try:
            _, err = self.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            pytest.fail("the installed server did not stop within 30 s of Ctrl+C")
        assert self.proc.returncode == 0, err.decode(errors="replace")


@pytest.mark.parametrize("parameters", [["/S"], UPDATER_PARAMETERS], ids=["nsis-silent", "updater"])
def test_silent_install_lays_out_the_program_without_a_window(machine, parameters):
    machine.install(*parameters)
    assert_installed(machine)
    assert not machine.data.exists()  # the server makes the data root at its first start


def test_installed_server_serves_and_stops_and_uninstalling_keeps_the_data_root(machine):
    machine.install("/S")
    assert_installed(machine)

    server = InstalledServer(machine, env={"ADMIN_PASSWORD": PASSWORD})
    server.log_in()
    server.stop()
    data = tree(machine.data)
    assert "ombrix.db" in data and "config/ombrix.ini" in data

    machine.uninstall()
    assert_uninstalled(machine)
    assert tree(machine.data) == data


def test_update_waits_for_the_running_server_then_replaces_the_program_and_keeps_every_file_of_the_organiser(machine):
    machine.install("/S")
    installed = tree(machine.program)
    # The organiser's own files beside the executable: the .env that holds the
    # password, and what an older version kept there.
    organiser = {".env": f"ADMIN_PASSWORD={PASSWORD}\n", "content/uploads/older.txt": "older layout\n"}
    for rel, text in organiser.items():
        (machine.program / rel).parent.mkdir(parents=True, exist_ok=True)
        (machine.program / rel).write_text(text)

    server = InstalledServer(machine)
    server.log_in()  # with the password of the .env beside the installed executable
    # What the new version no longer ships, and a damaged file.
    (machine.program / "app" / "static" / "retired.js").write_text("old")
    (machine.program / "libretired-1.dll").write_bytes(b"MZ")
    some_template = next(p for p in sorted(installed) if p.startswith("app/templates/"))
    (machine.program / some_template).write_text("damaged")

    update = machine.popen(SETUP, *UPDATER_PARAMETERS)
    try:
        time.sleep(3)
        assert update.poll() is None, "the installer did not wait for the running server"
        assert (machine.program / "app" / "static" / "retired.js").exists()  # nothing touched yet
        assert (machine.program / some_template).read_text() == "damaged"
        server.stop()
        data = tree(machine.data)
        _, err = update.communicate(timeout=INSTALL_DEADLINE)
    finally:
        if update.poll() is None:
            update.kill()
            update.communicate()
    assert update.returncode == 0, err.decode(errors="replace")

    assert tree(machine.program, skip=organiser) == installed
    assert {rel: (machine.program / rel).read_text() for rel in organiser} == organiser
    assert_installed(machine, organiser)
    assert tree(machine.data) == data

    machine.uninstall()
    assert_uninstalled(machine, kept=organiser)
    assert tree(machine.data) == data


def test_an_update_goes_into_the_folder_the_organiser_chose(machine):
    machine.program_win = r"C:\Evenements\Ombrix"
    machine.install("/S", "/D=" + machine.program_win)
    installed = tree(machine.program)
    (machine.program / "app" / "static" / "retired.js").write_text("old")
    machine.install(*UPDATER_PARAMETERS)
    assert tree(machine.program) == installed
    assert_installed(machine)
    default = Prefix(machine.root)
    assert not default.program.exists()
    machine.uninstall()
    assert_uninstalled(machine)


def test_without_parameters_the_installer_opens_its_pages_and_installs_nothing(machine, xserver, screen):
    """The desktop launcher starts it so when the organiser wants to see it."""
    setup = machine.popen(SETUP, env={"DISPLAY": xserver})
    try:
        title = f"Installation de Ombrix {VERSION}"

        def shown():
            assert setup.poll() is None, f"the installer ended ({setup.returncode}) without showing its pages"
            return any(w["title"] == title for w in top_windows(screen))
        wait_until(shown, 60, f"window {title!r}")
        assert not machine.program.exists() and machine.registry(UNINSTALL_KEY) is None
    finally:
        if setup.poll() is None:
            setup.kill()
            setup.communicate()
        e2e.stop_wine_prefix(machine.root)
