"""Drives the built program from outside: a temporary folder with a static/
tree, a fake xdg-open on PATH, and raw sockets on port 9999.

Each test file runs in a network namespace of its own (scripts/in-netns), so
port 9999 is free for it.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

SERVER = os.environ.get("SERVER_BIN", os.path.join(os.path.dirname(__file__), "../../build/bin/server"))
PORT = 9999
DATE = re.compile(rb"Date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n")
LOG_HEADER = rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
# The relay's answer when its upstream request or body read failed.
GATEWAY = (b"HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
           b"X-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
           b"502 Bad Gateway\n")

FAKE_OPENER = """#!/bin/sh
printf '%s\\n' "$@" > "{out}.tmp" && mv "{out}.tmp" "{out}"
{ending}"""

# How xdg-open ends on a machine without a desktop: a complaint, status 3.
NO_DESKTOP = """echo "xdg-open: no method available for opening '$1'" >&2
echo "no desktop"
exit 3
"""


# A request asking to close: answered after another request on the same
# connection, it shows that the connection was kept, and its close ends the
# reading.
CLOSING_REQUEST = b"GET /api HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


def without_dates(data):
    """Replaces each Date value with D so that replies compare exactly."""
    return DATE.sub(b"Date: D\r\n", data)


class Server:
    """The program started in a folder of its own.

    files maps names under static/ to bytes or text; a name ending in "/" is
    a directory. A fake xdg-open in the folder's bin/, first on PATH, records
    its arguments in self.opened; with opener_fails it then ends as xdg-open
    does without a desktop. With opener=False bin/ has no xdg-open.
    """

    def __init__(self, files=None, opener=True, opener_fails=False, path=None, preexec=None):
        self.dir = tempfile.mkdtemp(prefix="wire-")
        self.static = os.path.join(self.dir, "static")
        os.mkdir(self.static)
        for name, content in (files or {}).items():
            self.put(name, content)
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        self.opened = os.path.join(self.dir, "opened")
        if opener:
            script = os.path.join(self.bin, "xdg-open")
            with open(script, "w") as f:
                f.write(FAKE_OPENER.format(out=self.opened, ending=NO_DESKTOP if opener_fails else ""))
            os.chmod(script, 0o755)
        self.env = dict(os.environ)
        self.env["PATH"] = path if path is not None else self.bin + ":/usr/bin:/bin"
        self.preexec = preexec
        self.program = SERVER
        self.proc = None

    def put(self, name, content):
        target = os.path.join(self.static, name)
        if name.endswith("/"):
            os.makedirs(target, exist_ok=True)
            return
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)

    def start(self, wait=True):
        self.stdout = open(os.path.join(self.dir, "stdout"), "wb+")
        self.stderr = open(os.path.join(self.dir, "stderr"), "wb+")
        self.proc = subprocess.Popen([self.program], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self.stdout, stderr=self.stderr, preexec_fn=self.preexec)
        if wait:
            self.wait_listening()
        return self

    def wait_listening(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("server exited with %d: %r" % (self.proc.returncode, self.log()))
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise AssertionError("server did not listen")

    def wait_exit(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def log(self):
        with open(os.path.join(self.dir, "stderr"), "rb") as f:
            return f.read()

    def output(self):
        with open(os.path.join(self.dir, "stdout"), "rb") as f:
            return f.read()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        if self.proc:
            self.stdout.close()
            self.stderr.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def connect(timeout=5):
    return socket.create_connection(("127.0.0.1", PORT), timeout=timeout)


def read_all(sock, quiet=1.0):
    """Reads until the peer closes (closed=True) or nothing comes for `quiet`."""
    data = b""
    sock.settimeout(quiet)
    while True:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return data, False
        except ConnectionResetError:
            return data, True
        if not chunk:
            return data, True
        data += chunk


def exchange(request, quiet=1.0, shut=False):
    """Sends the request bytes and reads the answer; gives (bytes, closed)."""
    with connect() as s:
        s.sendall(request)
        if shut:
            s.shutdown(socket.SHUT_WR)
        data, closed = read_all(s, quiet)
    return without_dates(data), closed


def get(target, headers=b"", method=b"GET", version=b"HTTP/1.1"):
    """One request on its own connection that asks to be closed: the answer
    ends when the server closes, however long a relay takes under load."""
    request = method + b" " + target + b" " + version + b"\r\nHost: x\r\nConnection: close\r\n" + headers + b"\r\n"
    data, closed = exchange(request, quiet=30)
    assert closed, "no close after " + repr(data)
    return data
