"""Where the suite's programs run: natively, or (OMBRIX_TARGET=wine) the
Windows build under Wine, each server in a Wine prefix of its own cloned
from one made fresh for the run. Shared by the fixtures and the tests that
run a program of the build themselves."""

import os
import shutil
import subprocess
from pathlib import Path

ON_WINE = os.environ.get("OMBRIX_TARGET", "native") == "wine"
WINE = os.environ.get("OMBRIX_WINE", "/usr/lib/wine/wine64")
WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}


def data_root(home):
    """The data root of a server whose HOME (under Wine: its prefix) is `home`."""
    if ON_WINE:
        return Path(home) / "drive_c" / "ProgramData" / "Ombrix"
    return Path(home) / ".ombrix"


def clone_wine_prefix(template, into):
    """A Wine prefix of its own for one server: the fresh template's files hard
    linked (Wine never writes them in place), its registry copied for real."""
    into = Path(into)
    if (into / "system.reg").exists():
        return
    into.mkdir(parents=True, exist_ok=True)
    subprocess.run(["cp", "-al", f"{template}/.", str(into)], check=True)
    for reg in into.glob("*.reg"):
        data = reg.read_bytes()
        reg.unlink()
        reg.write_bytes(data)


def warm_wine_prefix(prefix):
    """Starts the prefix's wineserver and Wine's own service processes before
    a program of ours, with no standard streams: started by our program
    instead, they would hold its output pipes open for two seconds after it
    ends. The wineserver stays 30 s after the last program."""
    env = {**os.environ, **WINE_ENV, "WINEPREFIX": str(prefix)}
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "env": env}
    subprocess.run([str(Path(WINE).with_name("wineserver")), "-p30"], check=False, **quiet)
    subprocess.run([WINE, "cmd", "/c", "exit"], check=False, **quiet)


def stop_wine_prefix(prefix):
    subprocess.run([str(Path(WINE).with_name("wineserver")), "-k"], env={**os.environ, **WINE_ENV, "WINEPREFIX": str(prefix)},
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


_wine_template = None
wine_prefixes = set()  # every server's, stopped at the end of the run


def wine_template():
    """A Wine prefix made fresh for the run, once, on first use."""
    global _wine_template
    if _wine_template is None:
        import tempfile
        prefix = Path(tempfile.mkdtemp(prefix="ombrix-wine-")) / "template"
        env = {**os.environ, **WINE_ENV, "WINEPREFIX": str(prefix)}
        subprocess.run([WINE, "wineboot", "-i"], env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([str(Path(WINE).with_name("wineserver")), "-w"], env=env, check=False)
        _wine_template = prefix
    return _wine_template


def end_wine_prefixes():
    """At the end of the run: every prefix's wineserver stopped, the prefixes removed."""
    if _wine_template is not None:
        for prefix in wine_prefixes | {_wine_template.parent / "tools"}:
            stop_wine_prefix(prefix)
        shutil.rmtree(_wine_template.parent, ignore_errors=True)


def program_command(binary):
    """The command that runs one of the build's programs here (under Wine: wine64 first)."""
    return [WINE, str(binary)] if ON_WINE else [str(binary)]


def program_env():
    """The environment for a program of the build that is not a server (under
    Wine: a prefix of the run's own for such programs)."""
    if not ON_WINE:
        return dict(os.environ)
    prefix = wine_template().parent / "tools"
    if not (prefix / "system.reg").exists():
        clone_wine_prefix(wine_template(), prefix)
    warm_wine_prefix(prefix)
    return {**os.environ, **WINE_ENV, "WINEPREFIX": str(prefix)}
