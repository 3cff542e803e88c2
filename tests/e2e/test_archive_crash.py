"""A restore killed at random moments: after the restart the database and the
two folders always hold one whole event, the old one or the new one."""

import json
import random
import signal
import threading
import time

import requests

from archivetools import execute, files_in, make_zip, organiser, restore, rows, system, uploads

MEDIA = 400


def new_event_archive():
    playlist, members = [], []
    for i in range(MEDIA):
        name = f"new-{i:04d}.jpg"
        playlist.append({"id": 1000 + i, "pseudo": f"n{i}", "message": "m", "filename": name, "filetype": "image",
                         "status": "approved", "display_order": i, "duration": 0.0, "timestamp": float(i),
                         "ip": "1.1.1.1", "mac": None})
        members.append((f"media/{name}", random.Random(i).randbytes(24 * 1024)))
    docs = [("playlist_manifest.json", json.dumps(playlist)),
            ("settings_manifest.json", json.dumps([{"key": "client_title", "value": "Nouveau"}])),
            ("system/client_logo.png", b"new logo")]
    return make_zip(docs + members)


def arrange_old_event(server):
    statements = []
    for i in range(20):
        statements.append(("INSERT INTO posts (id, pseudo, message, filename, filetype, status, display_order,"
                           " duration, timestamp, ip) VALUES (?, 'o', 'm', ?, 'image', 'approved', 0, 0.0, 1.0, 'x')",
                           (i + 1, f"old-{i}.jpg")))
        (uploads(server) / f"old-{i}.jpg").write_bytes(b"old %d" % i)
    statements.append(("INSERT INTO settings VALUES ('client_title', 'Ancien')", ()))
    execute(server, *statements)
    (system(server) / "client_logo.png").write_bytes(b"old logo")
    (system(server) / "old.txt").write_bytes(b"old system")


def snapshot(server):
    return ([p["id"] for p in rows(server, "posts")], rows(server, "settings"), files_in(uploads(server)),
            files_in(system(server)))


def test_a_restore_killed_anywhere_leaves_one_whole_event(make_server):
    archive = new_event_archive()
    # The two events as a completed restore and an untouched server show them.
    reference = organiser(make_server)
    arrange_old_event(reference)
    old = snapshot(reference)
    started = time.monotonic()
    assert restore(reference, archive).status_code == 200
    duration = time.monotonic() - started
    new = snapshot(reference)
    reference.stop()
    assert len(new[2]) == MEDIA and old != new

    rng = random.Random(13)
    outcomes = []
    for round_ in range(12):
        s = organiser(make_server)
        arrange_old_event(s)
        thread = threading.Thread(target=lambda: _quiet_restore(s, archive))
        thread.start()
        time.sleep(rng.uniform(0, duration * 1.3))
        s.proc.send_signal(signal.SIGKILL)
        s.proc.wait()
        thread.join()
        s.start()  # the start-up settles the interrupted restore
        state = snapshot(s)
        assert state in (old, new), f"round {round_}: a mixed event"
        assert not any(p.name.startswith(".restore") for p in uploads(s).iterdir())
        outcomes.append(state == new)
        s.stop()
    print("rounds that ended with the new event:", sum(outcomes), "of", len(outcomes))


def _quiet_restore(server, archive):
    try:
        restore(server, archive, timeout=30)
    except requests.RequestException:
        pass
