"""The route table on the wire: redirects, subtree matching, "*" and CONNECT."""

import unittest

from wire import CLOSING_REQUEST, Server, exchange, get

TEXT = b"Content-Type: text/plain; charset=utf-8\r\n"
HTML = b"Content-Type: text/html; charset=utf-8\r\n"
CLOSE = b"Connection: close\r\n"


def moved(location, note=None):
    """The 301 of the route table for a GET (with its note) or another method."""
    head = b"HTTP/1.1 301 Moved Permanently\r\nLocation: " + location + b"\r\nDate: D\r\n"
    if note is None:
        return head
    body = b'<a href="' + note + b'">Moved Permanently</a>.\n\n'
    return head + b"Content-Length: %d\r\n" % len(body) + HTML + CLOSE + b"\r\n" + body


class Routes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server({"x": "file x", "b": "file b", "API/items": "upper", "apix": "apix"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__()

    def test_api_redirects_to_its_subtree(self):
        self.assertEqual(get(b"/api"), moved(b"/api/", b"/api/"))
        self.assertEqual(get(b"/api?x=1"), moved(b"/api/", b"/api/"))
        self.assertEqual(get(b"/api", method=b"HEAD"), moved(b"/api/") + TEXT + CLOSE + b"\r\n")
        self.assertEqual(get(b"/api", method=b"POST"), moved(b"/api/") + b"Content-Length: 0\r\n" + TEXT + CLOSE + b"\r\n")

    def test_subtree_matching(self):
        relayed = b"HTTP/1.1 502 Bad Gateway\r\n"
        for target in (b"/api/", b"/api/items?id=2", b"/api%2Fitems"):
            self.assertTrue(get(target).startswith(relayed), target)
        self.assertTrue(get(b"/API/items").endswith(b"\r\n\r\nupper"))
        self.assertTrue(get(b"/apix").endswith(b"\r\n\r\napix"))
        self.assertTrue(get(b"/x", method=b"OPTIONS").endswith(b"\r\n\r\nfile x"))

    def test_unclean_paths_redirect_to_the_clean_path(self):
        cases = [
            (b"/api/../x?q=1", b"/x?q=1"),
            (b"//api//items", b"/api/items"),
            (b"/a/../b?", b"/b?"),
            (b"/api/%2e%2e/x", b"/x"),
            (b"/a/./b/", b"/a/b/"),
            (b"http://127.0.0.1:9999/a/../b", b"http://127.0.0.1:9999/b"),
            (b"/a%20b/../c%20d", b"/c%20d"),
        ]
        for target, location in cases:
            self.assertEqual(get(target), moved(location, location), target)

    def test_non_ascii_location_is_escaped_but_the_note_is_not(self):
        self.assertEqual(get(b"/a/../b?q=\xc3\xa4"), moved(b"/b?q=%c3%a4", b"/b?q=\xc3\xa4"))

    def test_connect_is_never_cleaned(self):
        self.assertEqual(get(b"127.0.0.1:9999", method=b"CONNECT"),
                         moved(b"/") + b"Content-Length: 0\r\n" + TEXT + CLOSE + b"\r\n")
        # The unclean path reaches the file service, which cleans it itself.
        self.assertTrue(get(b"/a/../b", method=b"CONNECT").endswith(b"\r\n\r\nfile b"))

    def test_star(self):
        bad = b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n" + TEXT + b"\r\n"
        self.assertEqual(exchange(b"GET * HTTP/1.1\r\nHost: x\r\n\r\n")[0], bad)
        self.assertEqual(exchange(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")[0], bad)
        self.assertEqual(exchange(b"GET * HTTP/1.0\r\n\r\n")[0],
                         b"HTTP/1.0 400 Bad Request\r\nDate: D\r\nContent-Length: 0\r\n" + TEXT + b"\r\n")
        self.assertEqual(exchange(b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n" + CLOSING_REQUEST),
                         (b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n" + TEXT + b"\r\n" +
                          moved(b"/api/", b"/api/"), True))


if __name__ == "__main__":
    unittest.main()
