"""The application updater against signed manifests made here: keys and
signatures from OpenSSL's command line, the signed message computed by this
Python independently of the server's code, everything served on loopback."""

import base64
import hashlib
import json
import os
import stat
import subprocess
import tempfile
import threading
from pathlib import Path

import pytest

from target import program_command, program_env

ROOT = Path(__file__).resolve().parents[2]
PROBE = Path(os.environ.get("OMBRIX_UPDATER_PROBE", ROOT / "build" / "tests" / "tools" / "ombrix_updater_probe"))

INVALID = "Signature du manifest invalide."


def canonical(manifest):
    """The signed message: the manifest without its signature, keys sorted, no blanks."""
    rest = {k: v for k, v in manifest.items() if k != "signature"}
    return json.dumps(rest, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


class Key:
    def __init__(self, folder):
        self.pem = folder / "key.pem"
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(self.pem)], check=True,
                       capture_output=True)
        der = subprocess.run(["openssl", "pkey", "-in", str(self.pem), "-pubout", "-outform", "DER"], check=True,
                             capture_output=True).stdout
        self.public_b64 = base64.b64encode(der[-32:]).decode()  # the raw key ends the SubjectPublicKeyInfo
        self.folder = folder

    def sign(self, message):
        msg, sig = self.folder / "msg.bin", self.folder / "sig.bin"
        msg.write_bytes(message)
        subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", str(self.pem), "-rawin", "-in", str(msg),
                        "-out", str(sig)], check=True, capture_output=True)
        return base64.b64encode(sig.read_bytes()).decode()


@pytest.fixture
def key(tmp_path):
    folder = tmp_path / "key1"
    folder.mkdir()
    return Key(folder)


@pytest.fixture
def other_key(tmp_path):
    folder = tmp_path / "key2"
    folder.mkdir()
    return Key(folder)


def probe(*args):
    out = subprocess.run(program_command(PROBE) + [*map(str, args)], env=program_env(), capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr.decode()
    return json.loads(out.stdout)


def verify(url, public_b64, timeout=5):
    return probe("verify", url, public_b64, timeout)


MANIFEST = {
    "version": "10.1.0",
    "setup_url": "https://updates.example/Ombrix-Setup-10.1.0.exe",
    "sha256": "AB" * 32,
    "notes": "Corrections « écran » / ligne\nsuivante",
    "build": 2.5,
    "channels": {"stable": True, "beta": None, "list": [1, 1e16, 0.00001]},
}


def signed(key, manifest=MANIFEST):
    return dict(manifest, signature=key.sign(canonical(manifest)))


def test_manifests_served_in_another_form_verify(local_site, key):
    m = signed(key)
    forms = {
        "/compact.json": json.dumps(m, separators=(",", ":"), ensure_ascii=False),
        "/reordered.json": json.dumps(dict(reversed(list(m.items()))), ensure_ascii=True),
        "/indented.json": json.dumps(m, indent=4, ensure_ascii=False),
        # the same numbers spelled differently: 2.50, 10000000000000000.0, 1.0E-5
        "/spelled.json": json.dumps(m, indent=1, ensure_ascii=False)
        .replace('"build": 2.5', '"build": 2.50').replace("1e+16", "10000000000000000.0").replace("1e-05", "1.0E-5"),
        # a repeated key: the last value counts
        "/repeated.json": '{"version": "0.0.1", ' + json.dumps(m, ensure_ascii=False)[1:],
    }
    assert "2.50" in forms["/spelled.json"] and "1.0E-5" in forms["/spelled.json"]
    for path, text in forms.items():
        answer = verify(local_site.put(path, text), key.public_b64)
        assert answer == {"ok": True, "version": "10.1.0", "setup_url": MANIFEST["setup_url"],
                          "sha256": "ab" * 32, "notes": MANIFEST["notes"]}, path
    # blanks around the values and the signature are ignored when taken
    padded = dict(m, signature="  " + m["signature"] + "\n")
    assert verify(local_site.put("/padded.json", json.dumps(padded)), key.public_b64)["ok"]


@pytest.mark.parametrize("change", [
    {"notes": "autre chose"},
    {"version": "10.1.1"},
    {"sha256": "cd" * 32},
    {"extra": 1},
    {"build": 2.51},
    {"channels": {"stable": False, "beta": None, "list": [1, 1e16, 0.00001]}},
])
def test_any_changed_member_fails(local_site, key, change):
    m = dict(signed(key), **change)
    assert verify(local_site.put("/m.json", json.dumps(m)), key.public_b64) == {"ok": False, "error": INVALID}


def test_keys_and_signatures_that_do_not_fit(local_site, key, other_key):
    m = signed(key)
    url = local_site.put("/m.json", json.dumps(m))
    assert verify(url, other_key.public_b64) == {"ok": False, "error": INVALID}

    # no key configured: a good manifest still fails, at the key
    empty = verify(url, "")
    assert not empty["ok"] and empty["error"] != INVALID and "Clé publique" in empty["error"]
    # a key that is not 32 bytes, or not strict Base64
    for bad in (base64.b64encode(b"k" * 31).decode(), key.public_b64 + "\n", key.public_b64.rstrip("=")):
        answer = verify(url, bad)
        assert not answer["ok"] and "Clé publique" in answer["error"], bad

    # a line break inside the signature: strict Base64 refuses it
    broken = dict(m, signature=m["signature"][:40] + "\n" + m["signature"][40:])
    answer = verify(local_site.put("/broken.json", json.dumps(broken)), key.public_b64)
    assert not answer["ok"] and answer["error"].startswith("Signature : Base64 invalide")
    # a signature of the wrong length is a bad signature
    short = dict(m, signature=base64.b64encode(b"s" * 63).decode())
    assert verify(local_site.put("/short.json", json.dumps(short)), key.public_b64)["error"] == INVALID


@pytest.mark.parametrize("manifest,error", [
    ({"setup_url": "u", "sha256": "h"}, "Manifest sans signature (signature manquante)."),
    ({"signature": "", "version": "1", "setup_url": "u", "sha256": "h"}, "Manifest sans signature (signature manquante)."),
    ({"signature": "AAAA", "version": "1", "setup_url": "u"}, "Manifest invalide (champs requis manquants)."),
    ({"signature": "AAAA", "version": " ", "setup_url": "u", "sha256": "h"}, "Manifest invalide (champs requis manquants)."),
])
def test_required_members(local_site, key, manifest, error):
    assert verify(local_site.put("/m.json", json.dumps(manifest)), key.public_b64) == {"ok": False, "error": error}


def test_network_failures_carry_the_client_text(local_site, key):
    for path, body, status in (("/missing.json", None, None), ("/error.json", "{}", 500), ("/list.json", "[1]", 200),
                               ("/text.json", "pas du JSON", 200)):
        url = local_site.url(path) if body is None else local_site.put(path, body, status=status)
        answer = verify(url, key.public_b64)
        assert not answer["ok"] and answer["error"], path
    assert "404" in verify(local_site.url("/missing.json"), key.public_b64)["error"]
    assert verify("http://127.0.0.1:9/m.json", key.public_b64)["ok"] is False
    assert verify("file:///etc/hostname", key.public_b64)["ok"] is False  # http and https only


def test_user_agent_redirects_and_time_out(local_site, key):
    local_site.put("/real.json", json.dumps(signed(key)))
    url = local_site.redirect("/moved.json", "/real.json")
    assert verify(url, key.public_b64)["ok"]
    assert [h["User-Agent"] for h in local_site.requested("/real.json")] == ["Ombrix-Updater/1.0"]

    never = threading.Event()
    stalled = local_site.put("/stalled.json", json.dumps(signed(key)), stall=never)
    answer = verify(stalled, key.public_b64, timeout=1)
    assert not answer["ok"] and answer["error"]


@pytest.mark.parametrize("document", [
    {"a": 1, "B": 2, "é": 3, "\uffff": 4, "😀": 5, "z": {"y": [3, 2, {"b": None, "a": True}]}},
    {"n": [0.1, 2.5, 1e16, 1e-5, 0.0001, 1e22, 123456789.123, -0.0, 5e-324, 1.7976931348623157e308,
           123456789012345678901234567890, -9223372036854775808, 18446744073709551616]},
    {"s": "\"\\/\b\f\n\r\t\u0000\u001f\u007f\u2028 é € 😀"},
    {"signature": "x", "nested": {"signature": "kept"}},
])
def test_canonical_bytes_match_an_independent_computation(tmp_path, document):
    source = tmp_path / "doc.json"
    source.write_text(json.dumps(document, indent=2, ensure_ascii=True))
    out = subprocess.run(program_command(PROBE) + ["canonical", str(source)], env=program_env(), capture_output=True, check=True).stdout
    assert out == canonical(document)

    # repeated keys: Python keeps the last one too
    source.write_text('{"k": 1, "j": [1], "k": {"b": 2, "a": 1, "b": 3}}')
    out = subprocess.run(program_command(PROBE) + ["canonical", str(source)], env=program_env(), capture_output=True, check=True).stdout
    assert out == canonical(json.loads(source.read_text())) == b'{"j":[1],"k":{"a":1,"b":3}}'


@pytest.mark.posix_only(reason="the folder's privacy is its access list on Windows, and its path a Windows path")
def test_download_checks_the_digest_in_a_private_folder(local_site):
    installer = os.urandom(3 * 1048576 + 123)  # more than one 1 MiB piece
    digest = hashlib.sha256(installer).hexdigest()
    url = local_site.put("/Ombrix-Setup.exe", installer)

    answer = probe("download", url, "  " + digest.upper() + " ")
    assert answer["ok"], answer
    path = Path(answer["path"])
    second = Path(probe("download", url, digest)["path"])
    for p in (path, second):
        assert p.name == "Ombrix-Setup.exe" and p.parent.name.startswith("ombrix_update_")
        assert Path(tempfile.gettempdir()).resolve() == p.parent.parent.resolve()
        assert stat.S_IMODE(p.parent.stat().st_mode) == 0o700
        assert p.read_bytes() == installer
    assert second.parent != path.parent, "each download gets its own folder"
    assert local_site.requested("/Ombrix-Setup.exe")[0]["User-Agent"] == "Ombrix-Updater/1.0"
    for p in (path, second):
        p.unlink()
        p.parent.rmdir()

    wrong = "0" * 64
    before = set(Path(tempfile.gettempdir()).glob("ombrix_update_*"))
    answer = probe("download", url, wrong)
    assert answer == {"ok": False, "error": f"SHA-256 mismatch: attendu {wrong}, obtenu {digest}"}
    assert set(Path(tempfile.gettempdir()).glob("ombrix_update_*")) == before, "a refused installer stays on disk"

    count = len(local_site.requested("/Ombrix-Setup.exe"))
    assert probe("download", url, digest[:63]) == {"ok": False, "error": "SHA-256 attendu invalide."}
    assert len(local_site.requested("/Ombrix-Setup.exe")) == count, "downloaded despite a bad digest"
    assert not probe("download", local_site.url("/nothing.exe"), digest)["ok"]
