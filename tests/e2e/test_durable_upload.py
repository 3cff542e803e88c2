"""An answered upload is on the disk: traced with strace, the server flushes
the file's data, then gives it its name and flushes the folder, then writes
the post to the database's log and flushes it, and only then sends "ok"."""

import os
import re
import shutil
import subprocess

import pytest
import requests

from test_upload import png

CALLS = "openat,fsync,fdatasync,rename,renameat,renameat2,pwrite64,write,writev,sendmsg,sendto"


def strace_works():
    if shutil.which("strace") is None:
        return False
    return subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"], capture_output=True).returncode == 0


@pytest.mark.skipif(not strace_works(), reason="strace missing or not permitted")
@pytest.mark.posix_only(reason="it reads the Linux system calls of the upload; Windows flushes with FlushFileBuffers "
                               "and renames with MoveFileExW, which Wine carries out in calls of its own")
def test_the_answer_comes_after_the_file_its_name_and_its_post_are_on_the_disk(make_server, tmp_path):
    trace = tmp_path / "trace.txt"
    # (LeakSanitizer cannot run under a tracer.)
    env = {"ASAN_OPTIONS": os.environ["ASAN_OPTIONS"] + ":detect_leaks=0"} if "ASAN_OPTIONS" in os.environ else {}
    s = make_server(env=env, wrapper=["strace", "-f", "-qq", "-yy", "-s", "64", "-e", f"trace={CALLS}", "-o", str(trace)])
    r = requests.post(s.url + "/api/v1/upload", data={"message": "durable"},
                      files={"file": ("a.png", png(4, 4, (1, 2, 3)))}, timeout=30)
    assert r.json() == {"status": "ok"}
    [stored] = [p.name for p in (s.root / "content" / "uploads").iterdir()]
    s.stop()

    # One line per finished call (a call another thread interrupted ends on
    # its "resumed" line), in the order the calls ended.
    calls, pending = [], {}
    for line in trace.read_text(errors="replace").splitlines():
        pid, _, rest = line.partition(" ")
        if rest.endswith("<unfinished ...>"):
            pending[pid] = rest[: -len("<unfinished ...>")]
        elif rest.startswith("<... "):
            calls.append(pending.pop(pid, "") + rest.split("resumed>", 1)[-1])
        else:
            calls.append(rest)

    uploads = str(s.root / "content" / "uploads")

    def first(pattern, after=-1):
        for i in range(after + 1, len(calls)):
            if re.search(pattern, calls[i]):
                return i
        raise AssertionError(f"no {pattern} after call {after}:\n" + "\n".join(calls[after + 1:after + 40]))

    received = first(r'openat\(.*/\.upload-[0-9a-f-]+\.part".*O_CREAT')
    data = first(r'f(data)?sync\(\d+<[^>]*/\.upload-[0-9a-f-]+\.part>\) = 0', received)
    named = first(r'rename(at2?)?\(.*\.upload-[0-9a-f-]+\.part".*' + re.escape(stored), data)
    folder = first(r'f(data)?sync\(\d+<' + re.escape(uploads) + r'>\) = 0', named)
    row = first(r'pwrite64\(\d+<[^>]*ombrix\.db-wal>', folder)
    committed = first(r'f(data)?sync\(\d+<[^>]*ombrix\.db-wal>\) = 0', row)
    answer = first(r'(sendmsg|sendto|write|writev)\(\d+<TCP:.*HTTP/1\.1 200', received)
    assert received < data < named < folder < row < committed < answer
    # nothing was written to the database between the file's arrival and its folder's flush
    assert not any("ombrix.db-wal" in c and c.startswith("pwrite64") for c in calls[received:folder])
