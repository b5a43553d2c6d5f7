"""The relay of the built program when its upstream request fails: the
failure's line in the log, a 502 for the browser, and a server that goes on.

The wire tests run in a network namespace of their own, where the upstream
host cannot be reached; which resolver failure that gives depends on the
machine, so only the line's fixed start is checked."""

import re
import time
import unittest

from wire import GATEWAY, LOG_HEADER, Server, exchange


class RelayFailure(unittest.TestCase):
    def test_failed_upstream_request_is_logged_and_answered_502(self):
        with Server({"index.html": "home"}) as server:
            for method in [b"GET", b"POST"]:
                with self.subTest(method=method):
                    reply, _ = exchange(method + b" /api/users?id=7 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                                        b"Connection: close\r\n\r\n", quiet=30)
                    self.assertEqual(reply, GATEWAY)
            # The server goes on serving.
            reply, _ = exchange(b"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(reply.startswith(b"HTTP/1.1 301 "), reply)
            self.assertIsNone(server.proc.poll())
            deadline = time.monotonic() + 5
            while server.log().count(b"Get https://") < 2 and time.monotonic() < deadline:
                time.sleep(0.05)
            lines = re.findall(LOG_HEADER + rb"(Get .*)\n", server.log())
            self.assertEqual(len(lines), 2, server.log())
            for line in lines:
                self.assertRegex(line, rb"^Get https://[^/]+/api/users\?id=7: dial tcp: ")


if __name__ == "__main__":
    unittest.main()
