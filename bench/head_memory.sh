#!/bin/sh
# Memory held for large request heads, side by side with nginx. N connections
# (default 100) each send one head of about 1 MiB and never read the reply.
# The resident memory (VmRSS; for nginx the master and its workers summed) is
# taken before, while every head lacks only its final empty line, and after
# it came and the reply waits unread, with the connections still open.
#
# Two shapes of head of the same size: "empty" is FIELDS empty fields "a:"
# (default 346,000), "long" is 999 fields "a: xxx..." of about 1 KiB each.
# Field lines end in a bare LF, which both accept: so 346,000 fields fit in
# the 1 MiB a head may have here (with CRLF only about 262,000 would, and a
# longer head is answered 431). nginx is given large_client_header_buffers of
# 4 x 1 MiB, which takes a 1 MiB head, but it refuses a head of more than
# 1,000 field lines (400, "too many header lines") whatever its buffers, so
# it is measured with the long shape only.
. "$(dirname "$0")/lib.sh"
conns=${N:-100}
fields=${FIELDS:-346000}

# A head of either shape: field lines and the length of each value.
empty="$fields 0"
long="999 $(( fields * 3 / 999 - 4 ))"
printf '%-7s %-6s %12s %12s %12s %14s %14s\n' peer head before holding after \
    'holding/conn' 'after/conn'
# Each run on fresh processes: memory a run freed but kept would hide the
# next run's.
for run in "server 9999 empty $empty" "server 9999 long $long" "nginx 8080 long $long"; do
    bench_launch "large_client_header_buffers 4 1m;
        server { listen 127.0.0.1:8080; root $work/static; }" /missing
    case $run in
        server*) pids=$server_pid ;;
        nginx*) pids="$nginx_pid $(cat "/proc/$nginx_pid/task/$nginx_pid/children")" ;;
    esac
    # shellcheck disable=SC2086 # the words are separate arguments
    set -- $run $pids
    python3 - "$conns" "$@" <<'PY'
import socket, sys, time

conns, peer, port, shape = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
lines, value = int(sys.argv[5]), int(sys.argv[6])
pids = sys.argv[7:]

def rss_kib():
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            total += next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    return total

def queued():
    # Bytes the server has not read yet plus bytes our side has not sent.
    total = 0
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(name) as f:
            for row in f.readlines()[1:]:
                cols = row.split()
                local, remote, state = int(cols[1].split(":")[1], 16), int(cols[2].split(":")[1], 16), cols[3]
                tx, rx = (int(x, 16) for x in cols[4].split(":"))
                if local == port and state != "0A":
                    total += rx
                elif remote == port:
                    total += tx
    return total

def settle():
    deadline = time.monotonic() + 60
    while queued():
        if time.monotonic() > deadline:
            sys.exit(f"{peer} stopped reading the heads")
        time.sleep(0.1)
    time.sleep(1)  # the last bytes read are parsed and answered
    return rss_kib()

before = rss_kib()
socks = [socket.create_connection(("127.0.0.1", port), timeout=60) for _ in range(conns)]
field = b"a:" + (b" " + b"x" * value if value else b"") + b"\n"
head = b"GET /missing HTTP/1.1\r\nHost: x\r\n" + field * lines
for s in socks:
    s.sendall(head)
holding = settle()
for s in socks:
    s.sendall(b"\r\n")
after = settle()
print(f"{peer:<7} {shape:<6} {before:9} KiB {holding:9} KiB {after:9} KiB"
      f" {(holding - before) / conns:10.0f} KiB {(after - before) / conns:10.0f} KiB")
# Only now a look at the replies: a head refused would measure nothing.
for s in socks:
    reply = s.recv(64, socket.MSG_PEEK)
    if not reply.startswith(b"HTTP/1.1 404"):
        sys.exit(f"{peer} answered {reply[:40]!r}")
    s.close()
PY
    bench_stop
done
echo "(VmRSS; $conns connections, heads of $(( fields * 3 / 1024 )) KiB; server threads $threads, nginx workers $threads)"
