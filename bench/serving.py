"""What the server-starting benchmarks share: waiting until a server they
started answers its first request."""

import time

import requests


def wait_until_serving(url, timeout=None, proc=None):
    """Returns once `url` answers a static file (the server has started);
    raises when `proc` exited or `timeout` seconds passed first."""
    deadline = None if timeout is None else time.time() + timeout
    while deadline is None or time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}")
        try:
            requests.get(url + "/static/css/main.css", timeout=0.5)
            return
        except requests.RequestException:
            time.sleep(0.05)
    raise RuntimeError("server did not start")
