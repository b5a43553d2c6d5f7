"""Start-up lines, the browser launch, the listener's failures and the exit statuses."""

import os
import re
import resource
import signal
import socket
import time
import unittest

from wire import CLOSING_REQUEST, LOG_HEADER, Server, connect, exchange

FIRST = "打开浏览器".encode()
SECOND = "启动web服务器".encode()


def children(pid):
    """The state letters of the processes whose parent is `pid`."""
    states = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == pid:
            states.append(fields[0])
    return states


def wait_for(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


class StartUp(unittest.TestCase):
    def test_logs_two_lines_and_opens_the_browser(self):
        with Server() as s:
            log = s.log()
            self.assertRegex(log, b"^" + LOG_HEADER + FIRST + b"\n" + LOG_HEADER + SECOND + b"\n$")
            first, second = log.splitlines(keepends=True)
            self.assertEqual((len(first), len(second)), (36, 39))
            self.assertTrue(wait_for(lambda: os.path.exists(s.opened)))
            with open(s.opened, "rb") as f:
                self.assertEqual(f.read(), b"http://127.0.0.1:9999\n")
            self.assertEqual(s.output(), b"")

    def test_the_opener_child_is_reaped(self):
        with Server() as s:
            self.assertTrue(wait_for(lambda: os.path.exists(s.opened)))
            # Not just no zombie, which a child still running would also give.
            self.assertTrue(wait_for(lambda: not children(s.proc.pid)), children(s.proc.pid))

    def test_missing_opener_ends_with_status_1(self):
        s = Server(opener=False)
        s.env["PATH"] = s.bin
        s.start(wait=False)
        self.assertEqual(s.wait_exit(), 1)
        self.assertRegex(s.log(), b"^" + LOG_HEADER + FIRST + b"\n" + LOG_HEADER +
                         re.escape(b'exec: "xdg-open": executable file not found in $PATH') + b"\n$")
        s.__exit__()

    def test_port_taken_ends_with_status_1(self):
        holder = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("::", 9999))
        holder.listen()
        try:
            s = Server()
            s.start(wait=False)
            self.assertEqual(s.wait_exit(), 1)
            self.assertRegex(s.log(), b"^" + LOG_HEADER + FIRST + b"\n" + LOG_HEADER + SECOND + b"\n" +
                             LOG_HEADER + re.escape(b"ListenAndServe:  listen tcp :9999: bind: address already in use")
                             + b"\n$")
            s.__exit__()
        finally:
            holder.close()

    def test_interrupt_and_quit_end_with_status_2_and_no_line(self):
        for sig in (signal.SIGINT, signal.SIGQUIT):
            with Server() as s:
                with connect() as c:
                    c.sendall(b"GET / HT")  # a request in flight
                    s.proc.send_signal(sig)
                    self.assertEqual(s.wait_exit(), 2)
                self.assertEqual(len(s.log().splitlines()), 2, s.log())

    def test_opener_failing_without_a_desktop_leaves_the_server_running(self):
        with Server(opener_fails=True) as s:
            self.assertTrue(wait_for(lambda: os.path.exists(s.opened)))
            with open(s.opened, "rb") as f:
                self.assertEqual(f.read(), b"http://127.0.0.1:9999\n")
            # The opener has ended with its failure before the server is judged.
            self.assertTrue(wait_for(lambda: set(children(s.proc.pid)) <= {"Z"}), children(s.proc.pid))
            reply, closed = exchange(CLOSING_REQUEST)
            self.assertTrue(reply.startswith(b"HTTP/1.1 301 Moved Permanently\r\n"), reply)
            self.assertTrue(closed)
            self.assertIsNone(s.proc.poll())
            # The opener's complaints went to /dev/null, not to the program's outputs.
            self.assertEqual(len(s.log().splitlines()), 2, s.log())
            self.assertEqual(s.output(), b"")


def accept_delays(log):
    """The back-off waits the log announces, in milliseconds."""
    delays = []
    for line in log.splitlines():
        if b"; retrying in " in line:
            text = line.rsplit(b" ", 1)[1].decode()
            delays.append(int(text[:-2]) if text.endswith("ms") else int(text[:-1]) * 1000)
    return delays


class AcceptBackOff(unittest.TestCase):
    LIMIT = 256

    def exhaust_descriptors(self):
        """Connections enough to leave the server without descriptors."""
        return [socket.create_connection(("127.0.0.1", 9999)) for _ in range(self.LIMIT + 50)]

    def assert_back_off_rule(self, delays):
        """Each wait doubles the one before up to 1 s, or starts again at 5 ms
        after an accept succeeded in between."""
        previous = 0
        for i, delay in enumerate(delays):
            self.assertIn(delay, (5, min(previous * 2, 1000)), "wait %d of %r" % (i, delays))
            previous = delay

    def test_running_out_of_descriptors_backs_off_and_recovers(self):
        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.LIMIT, self.LIMIT))

        with Server(preexec=few_descriptors) as s:
            clients = self.exhaust_descriptors()
            self.assertTrue(wait_for(lambda: s.log().count(b"retrying in 1s") >= 2, timeout=30), s.log())
            for c in clients:
                c.close()
            # Once descriptors are free again, connections are served (after
            # the back-off sleep and the queued connections before this one).
            reply, _ = exchange(b"GET /api HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", quiet=15)
            self.assertTrue(reply.startswith(b"HTTP/1.1 301"), reply)
            # That accept succeeded, so the next failure waits the shortest time again.
            before = len(accept_delays(s.log()))
            clients = self.exhaust_descriptors()
            self.assertTrue(wait_for(lambda: len(accept_delays(s.log())) > before, timeout=30), s.log())
            for c in clients:
                c.close()
            delays = accept_delays(s.log())
            self.assertEqual(delays[before], 5)
            self.assert_back_off_rule(delays)
            first = s.log().splitlines()[2]
            self.assertRegex(first, b"^" + LOG_HEADER + re.escape(
                b"http: Accept error: accept tcp [::]:9999: accept: too many open files; retrying in 5ms") + b"$")


if __name__ == "__main__":
    unittest.main()
