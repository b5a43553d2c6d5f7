"""Connection handling of the built program: raw error replies, framing, pipelining."""

import unittest

from wire import CLOSING_REQUEST, Server, exchange

TEXT = b"Content-Type: text/plain; charset=utf-8\r\n"
HTML = b"Content-Type: text/html; charset=utf-8\r\n"
NOTE = b'<a href="/api/">Moved Permanently</a>.\n\n'


def raw400(reason=b""):
    status = b"400 Bad Request" + (b": " + reason if reason else b"")
    return b"HTTP/1.1 " + status + b"\r\n" + TEXT + b"Connection: close\r\n\r\n" + status


def api_redirect(version=b"HTTP/1.1", extra=b""):
    return (version + b" 301 Moved Permanently\r\nLocation: /api/\r\nDate: D\r\nContent-Length: 40\r\n" + HTML +
            extra + b"\r\n" + NOTE)


CLOSING_REPLY = api_redirect(extra=b"Connection: close\r\n")


class Connection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A listing long enough to leave the 2,048-byte reply buffer: chunked.
        cls.names = ["file-%03d.txt" % i for i in range(80)]
        cls.server = Server({"list/" + n: "x" for n in cls.names}).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__()

    def test_raw_error_replies(self):
        cases = [
            (b"GET /api HTTP/1.1\r\n\r\n", raw400(b"missing required Host header")),
            (b"GET /api HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", raw400(b"too many Host headers")),
            (b"GET /api HTTP/2.0\r\nHost: a\r\n\r\n", raw400(b"unsupported protocol version")),
            (b"GET /api HTTP/1.1\r\nHost: a\r\nX: \x7f\r\n\r\n", raw400(b"invalid header value")),
            (b"GET /api HTTP/1.1 extra\r\nHost: a\r\n\r\n", raw400()),
            (b"GET /api HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", raw400()),
        ]
        for request, reply in cases:
            self.assertEqual(exchange(request, shut=True), (reply, True), request)

    def test_too_long_head_gets_431(self):
        reply, closed = exchange(b"GET /api HTTP/1.1\r\nHost: a\r\nX: " + b"a" * 1052672 + b"\r\n\r\n", quiet=10)
        self.assertEqual(reply, b"HTTP/1.1 431 Request Header Fields Too Large\r\n" + TEXT +
                         b"Connection: close\r\n\r\n431 Request Header Fields Too Large")
        self.assertTrue(closed)

    def test_pipelined_requests_are_answered_in_order(self):
        reply, closed = exchange(b"GET /api HTTP/1.1\r\nHost: a\r\n\r\n" * 2 + CLOSING_REQUEST)
        self.assertEqual(reply, api_redirect() * 2 + CLOSING_REPLY)
        self.assertTrue(closed)

    def test_http_1_0_closes_unless_kept_alive(self):
        self.assertEqual(exchange(b"GET /api HTTP/1.0\r\n\r\n"), (api_redirect(b"HTTP/1.0"), True))
        self.assertEqual(exchange(b"GET /api HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + CLOSING_REQUEST),
                         (api_redirect(b"HTTP/1.0", b"Connection: keep-alive\r\n") + CLOSING_REPLY, True))

    def test_long_listing_is_chunked_and_the_connection_kept(self):
        data, closed = exchange(b"GET /list/ HTTP/1.1\r\nHost: a\r\n\r\n" + CLOSING_REQUEST)
        head, body = data.split(b"\r\n\r\n", 1)
        self.assertTrue(closed)
        self.assertEqual(head, b"HTTP/1.1 200 OK\r\n" + HTML +
                         b"Last-Modified: " + head.split(b"Last-Modified: ")[1].split(b"\r\n")[0] +
                         b"\r\nDate: D\r\nTransfer-Encoding: chunked")
        listing = b"<pre>\n" + b"".join(b'<a href="%s">%s</a>\n' % (n.encode(), n.encode()) for n in self.names) + \
            b"</pre>\n"
        decoded = b""
        while True:
            size, body = body.split(b"\r\n", 1)
            size = int(size, 16)
            if size == 0:
                self.assertEqual(body, b"\r\n" + CLOSING_REPLY)
                break
            decoded += body[:size]
            self.assertEqual(body[size:size + 2], b"\r\n")
            body = body[size + 2:]
        self.assertEqual(decoded, listing)

    def test_unread_request_body_is_dropped(self):
        reply, closed = exchange(b"POST /api HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" + b"b" * 1000 +
                                 CLOSING_REQUEST)
        post = b"HTTP/1.1 301 Moved Permanently\r\nLocation: /api/\r\nDate: D\r\nContent-Length: 0\r\n" + TEXT + b"\r\n"
        self.assertEqual(reply, post + CLOSING_REPLY)
        self.assertTrue(closed)


if __name__ == "__main__":
    unittest.main()
