"""What the hostile guest and a careless (or hostile) organiser send in the
template, archive and picture attacks of hostile_guest.py: a web-interface
package whose guest page loops millions of times, ZIP archives whose members
expand a thousandfold (and the same with a header that understates the
expanded size), and a tiny PNG that decodes to 300 MB.

Every payload is built here, in memory or streamed, from zeros: nothing is
downloaded or read from elsewhere."""

import io
import json
import struct
import zipfile
import zlib

CHUNK = 1 << 20


def loop_page(outer=3000, inner=3000):
    """A guest page that runs outer × inner loop steps for every guest who
    opens the site. The engine has no range(), but iterating over a string
    gives one step a character."""
    return ('{%- set outer = "' + "x" * outer + '" -%}{%- set inner = "' + "y" * inner + '" -%}\n'
            "<!doctype html><title>loop</title>\n"
            "{%- for a in outer %}{% for b in inner %}{% if a == b %}!{% endif %}{% endfor %}{% endfor %}\n")


def loop_interface():
    """The installed-interface files around that page: (path under ui/, text)."""
    return [("ui_manifest.json", json.dumps({"ui_version": "loop"})),
            ("templates/client.html", loop_page()),
            ("static/css/loop.css", "body{}")]


def loop_package():
    """The looping interface as a web-interface package (layout 1: ui/ with
    its manifest, templates and static)."""
    return small_zip([("ui/" + name, text) for name, text in loop_interface()])


def small_zip(members):
    """members: list of (name, bytes or str), each deflated."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in members:
            zf.writestr(name, data)
    return buf.getvalue()


def zero_bomb(members, bomb_name, bomb_bytes, claimed_bytes=None):
    """A ZIP holding `members` (name, bytes or str) and one member of
    `bomb_bytes` zeros, deflated (about 1 KB a MiB), written in 1 MiB chunks
    so that the bench never holds it expanded. With `claimed_bytes`, the
    bomb's local and central headers state that expanded size instead of the
    true one (its CRC stays the true data's): a reader that trusts the header
    for its buffer or its disk check is misled."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as zf:
        for name, data in members:
            zf.writestr(name, data)
        zeros = bytes(CHUNK)
        with zf.open(bomb_name, "w") as out:
            left = bomb_bytes
            while left > 0:
                out.write(zeros[:min(CHUNK, left)])
                left -= CHUNK
    data = bytearray(buf.getvalue())
    if claimed_bytes is not None:
        state_expanded_size(data, bomb_name, claimed_bytes)
    return bytes(data)


def state_expanded_size(data, name, size):
    """Rewrites the uncompressed-size field of member `name` in both of its
    headers (local: offset 22; central: offset 24), in place."""
    encoded = name.encode()
    end = data.rfind(b"PK\x05\x06")
    count, _, directory = struct.unpack_from("<HII", data, end + 10)
    at = directory
    for _ in range(count):
        assert data[at:at + 4] == b"PK\x01\x02"
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, at + 28)
        if bytes(data[at + 46:at + 46 + name_len]) == encoded:
            local = struct.unpack_from("<I", data, at + 42)[0]
            assert data[local:local + 4] == b"PK\x03\x04"
            struct.pack_into("<I", data, at + 24, size)
            struct.pack_into("<I", data, local + 22, size)
            return
        at += 46 + name_len + extra_len + comment_len
    raise KeyError(name)


def ui_bomb(claimed_bytes=None, expanded=1 << 30):
    """A valid web-interface package (about 1 MB) whose static folder holds
    one file of `expanded` zeros (1 GiB)."""
    return zero_bomb([("ui/ui_manifest.json", json.dumps({"ui_version": "bomb"})),
                      ("ui/templates/client.html", "<p>bomb</p>")],
                     "ui/static/img/zeros.bin", expanded, claimed_bytes)


def restore_bomb(claimed_bytes=None, expanded=512 << 20):
    """A playlist-only restore archive (about 510 KB) with one post whose
    medium is `expanded` zeros (512 MiB)."""
    post = {"id": 1, "pseudo": "bombe", "message": "", "filename": "zeros.mp4", "filetype": "video",
            "status": "pending", "display_order": 0, "duration": 1.0, "timestamp": 1.0, "ip": "127.0.0.1",
            "mac": None}
    return zero_bomb([("playlist_manifest.json", json.dumps([post]))], "media/zeros.mp4", expanded, claimed_bytes)


def empty_restore():
    """The playlist-only archive that empties the playlist and the uploads
    folder again after the bombs."""
    return small_zip([("playlist_manifest.json", "[]")])


def black_png(width=10000, height=10000):
    """An 8-bit RGB PNG of black pixels: about 0.3 MB on the wire for
    10,000 × 10,000, 300 MB once decoded."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff)
    deflate = zlib.compressobj(9)
    row = bytes(1 + 3 * width)  # filter byte 0, then the row's pixels
    rows_a_chunk = max(1, CHUNK // len(row))
    idat = []
    for first in range(0, height, rows_a_chunk):
        idat.append(deflate.compress(row * min(rows_a_chunk, height - first)))
    idat.append(deflate.flush())
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", b"".join(idat)) + chunk(b"IEND", b""))
