"""The display's HTTP endpoints against the real server: snapshot, join
address and QR code (read back with a real QR decoder)."""

import io
import html
import shutil
import struct
import subprocess
import zlib

import pytest
from dbtools import add_post, set_setting


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])






@pytest.fixture
def display(make_server):
    # settings read live (the endpoints share the slideshow's cache)
    return make_server(env={"SETTINGS_CACHE_TTL_SECONDS": "-1"})


def test_snapshot_under_both_prefixes(display):
    b = add_post(display, "approved", order=2)
    a = add_post(display, "active", order=1, filetype="video")
    add_post(display, "pending")
    add_post(display, "rejected")
    snap = display.get("/api/v1/display/current").json()
    assert snap["mode"] == "logo"  # slideshow_enabled absent
    assert [p["id"] for p in snap["playlist"]] == [a, b]
    assert list(snap["playlist"][0]) == ["id", "pseudo", "message", "filename", "filetype", "status",
                                         "display_order", "duration", "timestamp", "ip", "mac"]
    assert isinstance(snap["server_ts"], float)
    set_setting(display, "slideshow_enabled", "true")
    other = display.get("/api/display/current").json()
    assert other["mode"] == "slideshow" and other["settings"] == {"slideshow_enabled": "true"}
    assert other["playlist"] == snap["playlist"]


def test_info_keeps_a_host_name_and_its_port(display):
    info = display.get("/api/v1/display/info", headers={"Host": f"fete.local:{display.port}"}).json()
    assert info["client_url"] == f"http://fete.local:{display.port}/"
    assert info == {"client_url": info["client_url"], "qr_url": info["client_url"], "qr_enabled": True,
                    "join_label": "Ombrix", "join_qr_mode": "ip", "join_custom_url": ""}
    loop = display.get("/api/display/info").json()
    assert not loop["client_url"].startswith("http://127.0.0.1")


@pytest.mark.parametrize("title,label,shown", [
    (None, None, "Ombrix"),                  # nothing set: the project's name
    ("Mariage de Léa", None, "Mariage de Léa"),  # the event's title, once set
    ("Mariage de Léa", "  ", "Mariage de Léa"),  # a blank label counts as none
    ("Mariage de Léa", " Scannez-moi ", "Scannez-moi"),
])
def test_the_join_label_is_the_events_title_unless_one_is_set(display, title, label, shown):
    if title is not None:
        set_setting(display, "client_title", title)
    if label is not None:
        set_setting(display, "join_label", label)
    assert display.get("/api/v1/display/info").json()["join_label"] == shown
    # the big screen's corner and the table cards say the same
    assert f'data-join-label="{shown}"' in html.unescape(display.get("/display").text)


@pytest.mark.skipif(shutil.which("zbarimg") is None, reason="zbar-tools missing")
def test_qr_code_reads_back_as_the_join_address(display):
    set_setting(display, "join_qr_mode", "custom")
    set_setting(display, "join_custom_url", "mariage.lan/invites")
    r = display.get("/api/v1/display/qr.png")
    assert r.status_code == 200 and r.headers["content-type"] == "image/png"
    width, height = png_size(r.content)
    assert width == height and width % 10 == 0
    modules = width // 10 - 4
    assert modules == 29  # 27 bytes: one more than version 2 holds at level M, so version 3
    decoded = subprocess.run(["zbarimg", "--raw", "-q", "-"], input=r.content, capture_output=True, timeout=20)
    assert decoded.stdout.decode().strip() == "http://mariage.lan/invites/"


@pytest.mark.parametrize("stored", ["false", "", "no"])
def test_qr_code_switched_off_is_404_with_an_empty_body(display, stored):
    set_setting(display, "display_qr_enabled", stored)
    r = display.get("/api/v1/display/qr.png")
    assert r.status_code == 404 and r.content == b""
    assert display.get("/api/v1/display/info").json()["qr_enabled"] is False
