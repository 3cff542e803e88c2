"""A plain-HTTP site on loopback serving what a test puts on it (manifests,
UI packages, installers), so that nothing leaves the machine. It records the
requests it gets, and a route can be held back until the test releases it."""

import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class _Route:
    def __init__(self, body, status, headers, gate, stall):
        self.body = body
        self.status = status
        self.headers = headers
        self.gate = gate
        self.stall = stall


class LocalSite:
    def __init__(self):
        self.routes = {}
        self.requests = []  # (path, headers) in arrival order
        self._arrived = threading.Condition()
        site = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                with site._arrived:
                    site.requests.append((self.path, dict(self.headers)))
                    site._arrived.notify_all()
                route = site.routes.get(self.path)
                if route is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if route.gate is not None:
                    route.gate.wait(60)
                self.send_response(route.status)
                for k, v in route.headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(route.body)))
                self.end_headers()
                if route.stall:
                    # half the body, then silence until the client gives up
                    self.wfile.write(route.body[: len(route.body) // 2])
                    self.wfile.flush()
                    route.stall.wait(60)
                    return
                self.wfile.write(route.body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def put(self, path, body, status=200, headers=None, gate=None, stall=None):
        """Serves body at path. gate: a threading.Event the answer waits for;
        stall: an Event; half the body is sent, then nothing until it is set."""
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.routes[path] = _Route(body, status, headers or {}, gate, stall)
        return self.url(path)

    def redirect(self, path, to_path, status=302):
        return self.put(path, b"", status=status, headers={"Location": self.url(to_path)})

    def requested(self, path):
        return [h for p, h in self.requests if p == path]

    def wait_for_request(self, path, timeout=15):
        with self._arrived:
            return self._arrived.wait_for(lambda: self.requested(path), timeout)

    def close(self):
        for route in self.routes.values():
            for event in (route.gate, route.stall):
                if event is not None:
                    event.set()
        self.server.shutdown()
        self.server.server_close()
