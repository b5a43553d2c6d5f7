"""The relay of the built program to its upstream host over HTTPS, end to
end: nginx serves the upstream's name on loopback with a certificate of a
test authority, which the program trusts through SSL_CERT_FILE. The program
finds the name in a hosts file of its own, bind-mounted over /etc/hosts in a
mount namespace of its own (unshare -m makes its mounts private), so the
machine's /etc/hosts is never touched. A test that wants a small memory
limit gives the program a cgroup limit file of its own the same way: a
tmpfs over /sys/fs/cgroup in that namespace, holding only memory.max.

The upstream host is the build's UPSTREAM_HOST; a build with another one
names it to this test in the variable of the same name."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from wire import GATEWAY, LOG_HEADER, Server, exchange, get

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tls"))
from scripted_tls_server import make_pki

UPSTREAM = os.environ.get("UPSTREAM_HOST", "api.example.com")

NGINX = """user root;
daemon off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 16; }}
http {{
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  log_format peer '$ssl_protocol|$host|$request';
  access_log {d}/access.log peer;
  default_type text/plain;
  gzip on;
  gzip_types text/plain;
  gzip_min_length 0;
  server {{
    listen 127.0.0.1:443 {listen};
    ssl_certificate {d}/leaf.pem;
    ssl_certificate_key {d}/leaf.key;
    location /api/ {{ return 200 "relayed $request_uri"; }}
    location /api/endless {{
      proxy_pass http://127.0.0.1:{endless};
      proxy_buffering off;
    }}
  }}
}}
"""

# Runs the program with the hosts file given first, in a mount namespace,
# after the commands in {more}.
PRIVATE_HOSTS = """#!/bin/sh
exec unshare -m sh -c 'mount --bind "$0" /etc/hosts && {more}exec "$1"' {hosts} {program}
"""
CGROUP_LIMIT = "mount -t tmpfs none /sys/fs/cgroup && echo {limit} > /sys/fs/cgroup/memory.max && "


def serve_endless(listener):
    """Answers each connection with a body that never ends, until the peer goes."""
    block = b"e" * 65536
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            try:
                conn.recv(65536)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
                while True:
                    conn.sendall(block)
            except OSError:
                pass


class UpstreamNginx(unittest.TestCase):
    """nginx as the upstream host, listening with LISTEN's options."""

    LISTEN = "ssl"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wire-tls-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        make_pki(self.dir, UPSTREAM)
        endless = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(endless.close)
        threading.Thread(target=serve_endless, args=(endless,), daemon=True).start()
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write(NGINX.format(d=self.dir, endless=endless.getsockname()[1], listen=self.LISTEN))
        self.nginx = subprocess.Popen(["/usr/sbin/nginx", "-c", os.path.join(self.dir, "nginx.conf")])
        self.addCleanup(self.nginx.wait)
        self.addCleanup(self.nginx.terminate)
        self.wait_for_nginx()

    def wait_for_nginx(self):
        for _ in range(500):
            self.assertIsNone(self.nginx.poll(), "nginx ended")
            try:
                socket.create_connection(("127.0.0.1", 443), timeout=1).close()
                return
            except OSError:
                time.sleep(0.01)
        self.fail("nginx never listened")

    def program(self, server, memory_limit=None):
        """The program as `server` starts it: behind the private hosts file,
        and with a cgroup memory limit of `memory_limit` bytes if given."""
        hosts = os.path.join(self.dir, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 %s\n" % UPSTREAM)
        wrapper = os.path.join(self.dir, "with-hosts")
        more = CGROUP_LIMIT.format(limit=memory_limit) if memory_limit else ""
        with open(wrapper, "w") as f:
            f.write(PRIVATE_HOSTS.format(hosts=hosts, program=server.program, more=more))
        os.chmod(wrapper, 0o755)
        return wrapper

    def logged(self):
        """nginx's access log line, waited for: nginx writes it after its answer."""
        path = os.path.join(self.dir, "access.log")
        for _ in range(500):
            if os.path.exists(path) and os.path.getsize(path) > 0:
                break
            time.sleep(0.01)
        with open(path) as f:
            return f.read().strip()

    def relayed(self, target):
        """The program's reply to a GET of `target`, relayed over TLS."""
        server = Server()
        server.program = self.program(server)
        server.env["SSL_CERT_FILE"] = os.path.join(self.dir, "ca.pem")
        with server:
            reply = get(target)
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply + server.log())
        return reply


class RelayOverTls(UpstreamNginx):
    def test_relays_the_upstream_body(self):
        reply = self.relayed(b"/api/users?id=7")
        # nginx sent it gzip-encoded; the relay passes the decoded body.
        self.assertTrue(reply.endswith(b"\r\n\r\nrelayed /api/users?id=7"), reply)
        self.assertEqual(self.logged(), "TLSv1.2|%s|GET /api/users?id=7 HTTP/1.1" % UPSTREAM)

    def test_a_body_past_the_memory_budget_fails_alone(self):
        # A cgroup limit of 16 MiB leaves relay bodies a budget of 4 MiB.
        server = Server()
        server.program = self.program(server, memory_limit=16 << 20)
        server.env["SSL_CERT_FILE"] = os.path.join(self.dir, "ca.pem")
        with server:
            reply, _ = exchange(b"GET /api/endless HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", quiet=60)
            self.assertEqual(reply, GATEWAY)
            self.assertRegex(server.log(), LOG_HEADER + rb"http: response body buffer has grown too large\n$")
            # The server goes on, and relays the next request.
            reply = get(b"/api/users?id=7")
            self.assertTrue(reply.endswith(b"\r\n\r\nrelayed /api/users?id=7"), reply + server.log())
            self.assertIsNone(server.proc.poll())


class RelayOverHttp2(UpstreamNginx):
    LISTEN = "ssl http2"

    # The body dropped at the budget cancels its stream; the connection
    # carries the next request.
    test_a_body_past_the_memory_budget_fails_alone = RelayOverTls.test_a_body_past_the_memory_budget_fails_alone

    def test_relays_over_http2(self):
        reply = self.relayed(b"/api/users?id=8")
        self.assertTrue(reply.endswith(b"\r\n\r\nrelayed /api/users?id=8"), reply)
        self.assertEqual(self.logged(), "TLSv1.2|%s|GET /api/users?id=8 HTTP/2.0" % UPSTREAM)


if __name__ == "__main__":
    unittest.main()
