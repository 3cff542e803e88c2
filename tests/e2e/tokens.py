"""Admin tokens made the way the server makes them, for tests that need an
organiser's cookie or a forged one: base64url(json) "." base64url(signing
time, 8 bytes big-endian) "." base64url(HMAC-SHA256 of the first two parts)."""

import base64
import hashlib
import hmac
import json
import struct
import time


def _b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def sign(payload, key, signed_at=None):
    body = _b64(json.dumps(payload, separators=(",", ":")).encode()) + "." + \
        _b64(struct.pack(">q", int(signed_at if signed_at is not None else time.time())))
    mac = hmac.new(key.encode(), body.encode(), hashlib.sha256).digest()
    return body + "." + _b64(mac)


def admin_cookie(key, signed_at=None):
    return {"session": sign({"admin": True}, key, signed_at)}
