"""Direct writes to the server's real SQLite file, for arranging a test."""


def set_setting(server, key, value):
    con = server.db()
    con.execute("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                (key, value))
    con.commit()
    con.close()


def add_post(server, status, order=0, filetype="image", pseudo="p", message="m", filename="f.jpg"):
    con = server.db()
    cur = con.execute(
        "INSERT INTO posts (pseudo, message, filename, filetype, status, display_order, duration, timestamp, ip, mac)"
        " VALUES (?, ?, ?, ?, ?, ?, 0.0, 1.0, '1.2.3.4', NULL)", (pseudo, message, filename, filetype, status, order))
    con.commit()
    con.close()
    return cur.lastrowid
