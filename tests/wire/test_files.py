"""The static file service over the wire: redirects, listings, failure
classes, conditional and range requests, HEAD, large bodies, and curl
resuming a download."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from wire import SERVER, Server, get, connect, read_all, without_dates

FIXTURE_TIME = 1700000000
FIXTURE_DATE = b"Tue, 14 Nov 2023 22:13:20 GMT"
OTHER_DATE = b"Tue, 14 Nov 2023 22:13:19 GMT"
CONTENT = bytes(ord("a") + i % 26 for i in range(100))
BIG = os.urandom(3 * 1024 * 1024 + 17)
PAGE = b"<!doctype html><title>home</title>"
TEXT = b"text/plain; charset=utf-8"

FILES = {
    "index.html": PAGE,
    "a.txt": CONTENT,
    "empty.txt": b"",
    "big.bin": BIG,
    "docs/index.html": b"<h1>docs</h1>",
    "list/A.txt": b"",
    "list/b.txt": b"",
    "list/x&y": b"",
    "list/a:b": b"",
    "list/c d/": None,
    "secret.txt": b"secret",
}


def parse(reply):
    """(status, {name: first value}, body) of one reply."""
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(b": ")
        fields.setdefault(name.decode(), value)
    return int(lines[0].split()[1]), fields, body


def make_server():
    server = Server({name: content for name, content in FILES.items() if content is not None})
    for name, content in FILES.items():
        if content is None:
            server.put(name, b"")
    for dirpath, dirnames, filenames in os.walk(server.static):
        for name in dirnames + filenames:
            os.utime(os.path.join(dirpath, name), (FIXTURE_TIME, FIXTURE_TIME))
    os.chmod(os.path.join(server.static, "secret.txt"), 0)
    os.symlink("loop", os.path.join(server.static, "loop"))
    return server


def run_unprivileged(server):
    """Makes the server start as nobody: it gets a copy of the program in
    its own folder, since the checkout may lie where nobody may enter."""
    def drop():
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
    for dirpath, _, _ in os.walk(server.dir):
        os.chmod(dirpath, 0o755)
    server.program = os.path.join(server.bin, "server")
    shutil.copyfile(SERVER, server.program)
    os.chmod(server.program, 0o755)
    server.preexec = drop


class FileServiceWire(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = make_server()
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def test_root_serves_its_index_page(self):
        status, fields, body = parse(get(b"/"))
        self.assertEqual(status, 200)
        self.assertEqual(fields["Content-Type"], b"text/html; charset=utf-8")
        self.assertEqual(fields["Accept-Ranges"], b"bytes")
        self.assertEqual(fields["Content-Length"], str(len(PAGE)).encode())
        self.assertEqual(fields["Last-Modified"], FIXTURE_DATE)
        self.assertEqual(body, PAGE)

    def test_redirects(self):
        cases = [
            (b"/index.html", b"./"),
            (b"/nowhere/index.html", b"./"),
            (b"/docs/index.html?v=2", b"./?v=2"),
            (b"/docs", b"docs/"),
            (b"/docs?a=1", b"docs/?a=1"),
            (b"/a.txt/", b"../a.txt"),
        ]
        for target, location in cases:
            with self.subTest(target=target):
                self.assertEqual(
                    get(target),
                    b"HTTP/1.1 301 Moved Permanently\r\nLocation: " + location +
                    b"\r\nDate: D\r\nContent-Length: 0\r\nContent-Type: text/plain; charset=utf-8"
                    b"\r\nConnection: close\r\n\r\n")

    def test_directory_index_and_listing(self):
        self.assertEqual(parse(get(b"/docs/"))[2], b"<h1>docs</h1>")
        status, fields, body = parse(get(b"/list/"))
        self.assertEqual(status, 200)
        self.assertEqual(fields["Content-Type"], b"text/html; charset=utf-8")
        self.assertEqual(fields["Last-Modified"], FIXTURE_DATE)
        self.assertEqual(body,
                         b"<pre>\n"
                         b'<a href="A.txt">A.txt</a>\n'
                         b'<a href="./a:b">a:b</a>\n'
                         b'<a href="b.txt">b.txt</a>\n'
                         b'<a href="c%20d/">c d/</a>\n'
                         b'<a href="x&y">x&amp;y</a>\n'
                         b"</pre>\n")

    def test_failure_classes(self):
        cases = [
            (b"/missing", b"404 Not Found", b"404 page not found\n"),
            (b"/a.txt/b", b"404 Not Found", b"404 page not found\n"),
            (b"/a%5Cb", b"500 Internal Server Error", b"500 Internal Server Error\n"),
            (b"/a.txt%00.html", b"500 Internal Server Error", b"500 Internal Server Error\n"),
            (b"/loop", b"500 Internal Server Error", b"500 Internal Server Error\n"),
        ]
        for target, status, text in cases:
            with self.subTest(target=target):
                self.assertEqual(
                    get(target),
                    b"HTTP/1.1 " + status + b"\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    b"X-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: " +
                    str(len(text)).encode() + b"\r\nConnection: close\r\n\r\n" + text)

    def test_if_modified_since(self):
        self.assertEqual(
            get(b"/a.txt", b"If-Modified-Since: " + FIXTURE_DATE + b"\r\n"),
            b"HTTP/1.1 304 Not Modified\r\nLast-Modified: " + FIXTURE_DATE +
            b"\r\nDate: D\r\nConnection: close\r\n\r\n")
        status, _, body = parse(get(b"/a.txt", b"If-Modified-Since: " + FIXTURE_DATE + b"\r\n",
                                    method=b"POST"))
        self.assertEqual((status, body), (200, CONTENT))
        self.assertEqual(parse(get(b"/a.txt", b"If-Modified-Since: " + OTHER_DATE + b"\r\n"))[0], 200)

    def test_if_none_match_star(self):
        for method, status in [(b"GET", 304), (b"HEAD", 304), (b"POST", 412)]:
            with self.subTest(method=method):
                got, fields, body = parse(get(b"/a.txt", b"If-None-Match: *\r\n", method=method))
                self.assertEqual(got, status)
                self.assertEqual(fields["Last-Modified"], FIXTURE_DATE)
                self.assertEqual(body, b"")

    def test_range_table(self):
        cases = [
            (b"bytes=0-0", 206, b"bytes 0-0/100", CONTENT[0:1]),
            (b"bytes=-5", 206, b"bytes 95-99/100", CONTENT[95:]),
            (b"bytes=90-", 206, b"bytes 90-99/100", CONTENT[90:]),
            (b"bytes=50-500", 206, b"bytes 50-99/100", CONTENT[50:]),
            (b"bytes=100-,0-9", 206, b"bytes 0-9/100", CONTENT[:10]),
            (b"bytes=0-99,0-99", 200, None, CONTENT),
            (b"bytes=100-", 416, b"bytes */100", b"invalid range: failed to overlap\n"),
            (b"bytes=-0", 416, b"bytes */100", b"invalid range: failed to overlap\n"),
            (b"bytes=5-3", 416, None, b"invalid range\n"),
            (b"items=0-1", 416, None, b"invalid range\n"),
            (b"bytes=a-b", 416, None, b"invalid range\n"),
        ]
        for value, status, content_range, body in cases:
            with self.subTest(range=value):
                got, fields, got_body = parse(get(b"/a.txt", b"Range: " + value + b"\r\n"))
                self.assertEqual(got, status)
                self.assertEqual(fields.get("Content-Range"), content_range)
                self.assertEqual(got_body, body)
                self.assertEqual(fields["Content-Length"], str(len(body)).encode())
                self.assertEqual(fields.get("Accept-Ranges"), None if status == 416 else b"bytes")
                self.assertEqual(fields["Content-Type"], TEXT)

    def test_multipart(self):
        status, fields, body = parse(get(b"/a.txt", b"Range: bytes=0-9,20-29\r\n"))
        self.assertEqual(status, 206)
        match = re.fullmatch(rb"multipart/byteranges; boundary=([0-9a-f]{60})", fields["Content-Type"])
        self.assertIsNotNone(match, fields["Content-Type"])
        b = match.group(1)
        expected = (b"--" + b + b"\r\nContent-Range: bytes 0-9/100\r\nContent-Type: " + TEXT +
                    b"\r\n\r\n" + CONTENT[0:10] +
                    b"\r\n--" + b + b"\r\nContent-Range: bytes 20-29/100\r\nContent-Type: " + TEXT +
                    b"\r\n\r\n" + CONTENT[20:30] + b"\r\n--" + b + b"--\r\n")
        self.assertEqual(body, expected)
        self.assertEqual(fields["Content-Length"], str(len(expected)).encode())

    def test_if_range(self):
        rng = b"Range: bytes=0-9\r\n"
        self.assertEqual(parse(get(b"/a.txt", rng + b"If-Range: " + FIXTURE_DATE + b"\r\n"))[0], 206)
        for value in [OTHER_DATE, b'"tag"']:
            with self.subTest(value=value):
                status, _, body = parse(get(b"/a.txt", rng + b"If-Range: " + value + b"\r\n"))
                self.assertEqual((status, body), (200, CONTENT))
        head = parse(get(b"/a.txt", rng + b"If-Range: " + OTHER_DATE + b"\r\n", method=b"HEAD"))
        self.assertEqual(head[0], 206)

    def test_head_is_get_without_body(self):
        for rng in [b"", b"Range: bytes=0-9\r\n"]:
            with self.subTest(range=rng):
                whole = get(b"/a.txt", rng)
                head = get(b"/a.txt", rng, method=b"HEAD")
                self.assertEqual(head, whole.partition(b"\r\n\r\n")[0] + b"\r\n\r\n")

    def test_large_body_and_range_on_kept_connection(self):
        # Two requests on one connection: the whole file, then a range of it.
        request = (b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                   b"GET /big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=1000000-1999999\r\n"
                   b"Connection: close\r\n\r\n")
        with connect() as s:
            s.sendall(request)
            data, closed = read_all(s, quiet=5)
        self.assertTrue(closed)
        status, fields, rest = parse(data)
        self.assertEqual((status, fields["Content-Length"]), (200, str(len(BIG)).encode()))
        self.assertEqual(rest[:len(BIG)], BIG)
        status, fields, body = parse(rest[len(BIG):])
        self.assertEqual((status, fields["Content-Range"]), (206, b"bytes 1000000-1999999/%d" % len(BIG)))
        self.assertEqual(body, BIG[1000000:2000000])

    def test_curl_resumes_a_download(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "big.bin")
            with open(out, "wb") as f:
                f.write(BIG[:123457])
            subprocess.run(["curl", "-sSf", "-C", "-", "-o", out, "http://127.0.0.1:9999/big.bin"],
                           check=True, timeout=60)
            with open(out, "rb") as f:
                self.assertEqual(f.read(), BIG)

    def test_no_file_left_open(self):
        for target in [b"/", b"/a.txt", b"/docs/", b"/docs", b"/list/", b"/a.txt/", b"/missing"]:
            for headers in [b"", b"Range: bytes=1-2,4-5\r\n", b"Range: x\r\n", b"If-None-Match: *\r\n"]:
                get(target, headers)
        fd_dir = "/proc/%d/fd" % self.server.proc.pid
        held = [os.readlink(os.path.join(fd_dir, fd)) for fd in os.listdir(fd_dir)]
        self.assertEqual([path for path in held if path.startswith(self.server.static)], [])

    def test_small_file_changed_on_disk_is_served_fresh(self):
        # Same size and modification time, new bytes: each reply has the
        # bytes on disk at its request, and the type detected from them. The
        # sizes lie at, and just past, the size read in one read.
        path = os.path.join(self.server.static, "fresh")
        for size in [1, 1024, 4096, 4097]:
            for content, kind in [(b"x" * size, TEXT), (b"\0" + b"y" * (size - 1), b"application/octet-stream")]:
                with self.subTest(size=size, kind=kind):
                    with open(path, "wb") as f:
                        f.write(content)
                    os.utime(path, ns=(FIXTURE_TIME * 10**9, FIXTURE_TIME * 10**9))
                    self.assertEqual(without_dates(get(b"/fresh")),
                                     b"HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: %d\r\n"
                                     b"Content-Type: %s\r\nLast-Modified: %s\r\nDate: D\r\nConnection: close\r\n\r\n"
                                     % (size, kind, FIXTURE_DATE) + content)
        os.remove(path)


class AccessDeniedWire(unittest.TestCase):
    def test_unreadable_file_is_forbidden(self):
        server = make_server()
        if os.geteuid() == 0:
            run_unprivileged(server)
        with server:
            status, _, body = parse(get(b"/secret.txt"))
            self.assertEqual((status, body), (403, b"403 Forbidden\n"))
            self.assertEqual(parse(get(b"/a.txt"))[2], CONTENT)


if __name__ == "__main__":
    unittest.main()
