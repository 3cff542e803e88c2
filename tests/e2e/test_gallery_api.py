"""What the guests' gallery and the pages showing many posts fetch, over real
HTTP: the gallery lists what the playlist shows (approved posts and the one
forced on screen), newest first, with public members only, paged by id;
thumbnails are small JPEGs answered with validators, for known files and
offered widths only. A server whose new settings are untouched sends the
display exactly the settings it always did."""

import io

import pytest
from PIL import Image

from dbtools import add_post, set_setting


def uploads(server):
    folder = server.root / "content" / "uploads"
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def jpeg(width, height):
    out = io.BytesIO()
    Image.new("RGB", (width, height), (40, 90, 200)).save(out, "JPEG", quality=90)
    return out.getvalue()


def test_the_gallery_lists_the_playlist_newest_first_with_public_members_only(server):
    ids = {status: add_post(server, status, pseudo=status, message="m " + status)
           for status in ("approved", "pending", "rejected", "active")}
    newest = add_post(server, "approved", pseudo="last", filetype="text", filename="none")
    body = server.get("/api/v1/gallery").json()
    assert [p["id"] for p in body["posts"]] == [newest, ids["active"], ids["approved"]]
    assert body["more"] is False
    assert set(body["posts"][0]) == {"id", "pseudo", "message", "filename", "filetype", "timestamp"}

    first = server.get("/api/v1/gallery", params={"limit": 1}).json()
    assert [p["id"] for p in first["posts"]] == [newest] and first["more"] is True
    rest = server.get("/api/v1/gallery", params={"limit": 5, "before": newest}).json()
    assert [p["id"] for p in rest["posts"]] == [ids["active"], ids["approved"]] and rest["more"] is False


@pytest.mark.parametrize("query", [{"limit": 0}, {"limit": 101}, {"limit": "x"}, {"before": 0}, {"before": "1e3"}])
def test_gallery_paging_out_of_bounds_is_refused(server, query):
    answer = server.get("/api/v1/gallery", params=query)
    assert answer.status_code == 422
    assert answer.json()["detail"][0]["loc"][0] == "query"


def test_a_thumbnail_is_a_small_jpeg_fetched_once_then_checked(server):
    (uploads(server) / "big.jpg").write_bytes(jpeg(4000, 3000))
    answer = server.get("/api/v1/thumbnails/240/big.jpg")
    assert answer.status_code == 200 and answer.headers["Content-Type"] == "image/jpeg"
    assert Image.open(io.BytesIO(answer.content)).size == (240, 180)
    assert "max-age" in answer.headers["Cache-Control"]
    etag = answer.headers["ETag"]
    again = server.get("/api/v1/thumbnails/240/big.jpg", headers={"If-None-Match": etag})
    assert again.status_code == 304 and again.content == b""
    since = server.get("/api/v1/thumbnails/240/big.jpg", headers={"If-Modified-Since": answer.headers["Last-Modified"]})
    assert since.status_code == 304
    # kept in the system folder's cache, which may be deleted at any time
    cache = server.root / "content" / "system" / ".thumbnails"
    assert any(cache.iterdir())
    for f in cache.iterdir():
        f.unlink()
    assert server.get("/api/v1/thumbnails/240/big.jpg").status_code == 200


def test_the_screen_copy_bounds_the_longest_side_or_is_the_file_itself(server):
    (uploads(server) / "huge.jpg").write_bytes(jpeg(7200, 5000))
    (uploads(server) / "small.jpg").write_bytes(jpeg(1600, 1200))
    answer = server.get("/api/v1/thumbnails/2560/huge.jpg")
    assert answer.status_code == 200 and answer.headers["Content-Type"] == "image/jpeg"
    assert Image.open(io.BytesIO(answer.content)).size == (2560, 1778)
    assert (server.root / "content" / "system" / ".thumbnails" / "huge.jpg.2560.jpg").is_file()
    small = server.get("/api/v1/thumbnails/2560/small.jpg")
    assert small.status_code == 200 and small.content == (uploads(server) / "small.jpg").read_bytes()
    refused = server.get("/api/v1/thumbnails/2000/huge.jpg")
    assert refused.status_code == 422 and "2560" in refused.json()["detail"][0]["msg"]


@pytest.mark.parametrize("path,status", [
    ("/api/v1/thumbnails/300/big.jpg", 422),
    ("/api/v1/thumbnails/abc/big.jpg", 422),
    ("/api/v1/thumbnails/240/missing.jpg", 404),
    ("/api/v1/thumbnails/240/..%2Fombrix.db", 404),
    ("/api/v1/thumbnails/240/.upload-1.part", 404),
])
def test_thumbnails_of_other_widths_or_files_are_refused(server, path, status):
    (uploads(server) / "big.jpg").write_bytes(jpeg(800, 600))
    (uploads(server) / ".upload-1.part").write_bytes(jpeg(800, 600))
    assert server.get(path).status_code == status


def test_a_video_that_cannot_be_read_gets_a_neutral_tile(server):
    (uploads(server) / "clip.mp4").write_bytes(b"\x00\x00\x00\x18ftypmp42" + b"\x00" * 4000)
    answer = server.get("/api/v1/thumbnails/480/clip.mp4")
    assert answer.status_code == 200 and answer.headers["Content-Type"] == "image/jpeg"
    assert Image.open(io.BytesIO(answer.content)).size[0] == 480


def test_untouched_new_settings_change_nothing_the_display_receives(server):
    settings = server.get("/api/v1/display/current").json()["settings"]
    for key in ("display_layout", "display_pan_zoom", "display_portrait_blur", "display_text_cards", "reactions_enabled"):
        assert key not in settings
    set_setting(server, "display_layout", "mosaic")
    assert server.get("/api/v1/display/current").json()["settings"]["display_layout"] == "mosaic"
