#!/bin/sh
# What the server holds while it waits, side by side with nginx:
# - start: the time from exec until the port accepts a connection (median of
#   ROUNDS fresh starts, default 40, the two alternating) and the resident
#   memory 0.3 s later, before any request;
# - idle: the resident memory each kept-alive connection adds, over N
#   connections (default 10,000) that each made one request and then wait;
# - burst: the resident memory while BURST connections (default 9,000) each
#   have a request answered at once, and 1, 3 and 5 s after they all closed.
# Memory is VmRSS, for nginx its master and its workers summed. The idle and
# burst cases each run on fresh processes, after one request warmed them up;
# nginx is given room for them all in any one worker, which it allocates at
# start (its start is measured with the usual 4,096 per worker).
. "$(dirname "$0")/lib.sh"
rounds=${ROUNDS:-40}
conns=${N:-10000}
burst=${BURST:-9000}

printf 'a small file\n' >"$work/static/small.txt"
block="server { listen 127.0.0.1:8080; root $work/static; }"
# The nginx configuration that bench_launch writes, kept for the start rounds.
bench_launch "$block" /small.txt
bench_stop

cat >"$work/measure.py" <<'PY'
import os, signal, socket, statistics, sys, time

request = b"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"

def rss_kib(pid):
    pids = [pid]
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        pids += [int(p) for p in f.read().split()]
    total = 0
    for p in pids:
        with open(f"/proc/{p}/status") as f:
            total += next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    return total

def start_once(argv, port, env):
    log = [(os.POSIX_SPAWN_OPEN, 2, "start.log", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)]
    t0 = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=log)
    while True:
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", port))
            break
        except ConnectionRefusedError:
            s.close()
            time.sleep(0.0001)
    took = time.perf_counter() - t0
    s.close()
    time.sleep(0.3)
    rss = rss_kib(pid)
    os.kill(pid, signal.SIGTERM)
    os.waitpid(pid, 0)
    return took * 1000, rss

# start WORK SERVER ROUNDS: fresh starts of each, alternating.
def start(work, server, rounds):
    os.chdir(work)
    env = dict(os.environ, PATH=f"{work}/bin:{os.environ['PATH']}")
    peers = [("server", [server], 9999),
             ("nginx", ["/usr/sbin/nginx", "-c", f"{work}/nginx.conf", "-e", f"{work}/nginx-error.log"], 8080)]
    runs = {name: [] for name, _, _ in peers}
    for _ in range(int(rounds)):
        for name, argv, port in peers:
            runs[name].append(start_once(argv, port, env))
    for name, _, _ in peers:
        ms = statistics.median(t for t, _ in runs[name])
        rss = statistics.median(r for _, r in runs[name])
        print(f"start   {name:<7} {ms:8.2f} ms until the port accepts, {rss / 1024:6.1f} MiB resident")

def read_reply(s, peer):
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(4096)
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        sys.exit(f"{peer} answered {head[:40]!r}")
    length = next(int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:"))
    while len(body) < length:
        body += s.recv(4096)

def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=60)

# idle PEER PORT PID COUNT
def idle(peer, port, pid, count):
    port, pid, count = int(port), int(pid), int(count)
    before = rss_kib(pid)
    socks = []
    for _ in range(count):
        s = connect(port)
        s.sendall(request)
        read_reply(s, peer)
        socks.append(s)
    time.sleep(3)  # idle for real: a connection gives its input buffer back after one to two seconds
    held = rss_kib(pid)
    print(f"idle    {peer:<7} {(held - before) * 1024 / count:8.0f} bytes per connection"
          f" ({before} KiB before, {held} KiB with {count} idle)")

# burst PEER PORT PID COUNT
def burst(peer, port, pid, count):
    port, pid, count = int(port), int(pid), int(count)
    before = rss_kib(pid)
    socks = [connect(port) for _ in range(count)]
    for s in socks:
        s.sendall(request)
    for s in socks:
        read_reply(s, peer)
    peak = rss_kib(pid)
    for s in socks:
        s.close()
    closed = time.monotonic()
    after = []
    for at in (1, 3, 5):
        time.sleep(max(0, closed + at - time.monotonic()))
        after.append(rss_kib(pid))
    print(f"burst   {peer:<7} {before / 1024:6.1f} MiB before, {peak / 1024:6.1f} at the peak;"
          f" after 1 s {after[0] / 1024:6.1f}, 3 s {after[1] / 1024:6.1f}, 5 s {after[2] / 1024:6.1f}")

globals()[sys.argv[1]](*sys.argv[2:])
PY

python3 "$work/measure.py" start "$work" "$server_bin" "$rounds"

export NGINX_CONNECTIONS=$(( conns > burst ? conns : burst ))
for case in "idle $conns" "burst $burst"; do
    for peer in server nginx; do
        bench_launch "$block" /small.txt
        case $peer in
            server) set -- "$peer" 9999 "$server_pid" ;;
            nginx) set -- "$peer" 8080 "$nginx_pid" ;;
        esac
        python3 "$work/measure.py" "${case%% *}" "$@" "${case#* }"
        bench_stop
    done
done
echo "(VmRSS; server threads $threads, nginx workers $threads; load average $(cut -d' ' -f1-3 /proc/loadavg))"
