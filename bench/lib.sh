# Shared by the benchmarks: the server and nginx side by side in one network
# namespace, measured with wrk. A benchmark sources this file, calls
# bench_start with its nginx "server { ... }" block, then calls bench_run.
#
# Environment: SERVER_BIN (default: a release build in build-release/),
# DURATION (seconds per run, default 10), WRK_THREADS (default half the
# cores), THREADS (server threads and nginx workers, default all cores),
# NGINX_CONNECTIONS (connections per nginx worker, default 4096).
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
# Own network namespace, so port 9999 is ours whatever else runs.
if [ "${IN_NETNS:-}" != 1 ]; then exec "$repo/scripts/in-netns" sh "$0" "$@"; fi

duration=${DURATION:-10}
threads=${THREADS:-$(nproc)}
wrk_threads=${WRK_THREADS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
server_bin=${SERVER_BIN:-$repo/build-release/bin/server}
if [ -z "${SERVER_BIN:-}" ]; then
    cmake -S "$repo" -B "$repo/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSERVER_TESTS=OFF >/dev/null
    cmake --build "$repo/build-release" --target program >/dev/null
fi

work=$(mktemp -d)
server_pid=
nginx_pid=
# Stops both, so that bench_launch can start them afresh.
bench_stop() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    server_pid=
    nginx_pid=
}
cleanup() {
    bench_stop
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/static" "$work/bin"
chmod 755 "$work"  # nginx workers run unprivileged
# No browser is opened during a benchmark.
printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
ulimit -n "$(ulimit -Hn)"

# nginx_start NGINX_HTTP_BLOCK: nginx with the benchmarks' settings around
# the block, in the background.
nginx_start() {
    cat >"$work/nginx.conf" <<CONF
worker_processes $threads;
worker_rlimit_nofile 65536;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections ${NGINX_CONNECTIONS:-4096}; }
http {
    access_log off;
    keepalive_requests 100000000;
    keepalive_timeout 300s;
    default_type application/octet-stream;
    $1
}
CONF
    nginx -c "$work/nginx.conf" -e "$work/nginx-error.log" &
    nginx_pid=$!
}

# bench_launch NGINX_HTTP_BLOCK PROBE_PATH: starts both; nginx listens on 8080.
bench_launch() {
    (cd "$work" && PATH="$work/bin:$PATH" exec "$server_bin" 2>"$work/server.log") &
    server_pid=$!
    nginx_start "$1"
    wait_port 9999 "$2"
    wait_port 8080 "$2"
}

# bench_start: bench_launch, then the heading of the bench_run lines.
bench_start() {
    bench_launch "$@"
    printf '%-22s %14s %14s %8s\n' case server nginx ratio
}

wait_port() {
    for _ in $(seq 100); do
        curl -so /dev/null "http://127.0.0.1:$1$2" && return 0
        sleep 0.1
    done
    echo "nothing answers on port $1" >&2
    exit 1
}

# A self-signed certificate for 127.0.0.1 and localhost, made for the run,
# in $work/upstream.pem and .key; the relay trusts it through SSL_CERT_FILE.
bench_upstream_certificate() {
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
        -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
        -keyout "$work/upstream.key" -out "$work/upstream.pem" 2>/dev/null
    export SSL_CERT_FILE="$work/upstream.pem"
}

# Requests per second of one wrk run: PORT CONNECTIONS PATH.
rps() {
    wrk -t "$wrk_threads" -c "$2" -d "${duration}s" "http://127.0.0.1:$1$3" |
        awk '/^Requests\/sec:/ { print $2 }'
}

# bench_run NAME CONNECTIONS PATH: one line, the server against nginx.
bench_run() {
    ours=$(rps 9999 "$2" "$3")
    theirs=$(rps 8080 "$2" "$3")
    printf '%-22s %14s %14s %8s\n' "$1" "$ours" "$theirs" \
        "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')"
}

# bench_run_p99 NAME CONNECTIONS PATH: bench_run's line, then each side's
# 99th percentile latency from the same runs.
bench_run_p99() {
    ours=$(wrk_latency 9999 "$2" "$3")
    theirs=$(wrk_latency 8080 "$2" "$3")
    set -- "$1" "${ours% *}" "${theirs% *}" "${ours#* }" "${theirs#* }"
    printf '%-22s %14s %14s %8s\n' "$1" "$2" "$3" "$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.2f", a / b }')"
    printf '%-22s %14s %14s\n' "  p99 latency" "$4" "$5"
}

# "REQUESTS_PER_SECOND P99" of one wrk run: PORT CONNECTIONS PATH.
wrk_latency() {
    wrk --latency -t "$wrk_threads" -c "$2" -d "${duration}s" "http://127.0.0.1:$1$3" |
        awk '/^Requests\/sec:/ { rps = $2 } /^ +99%/ { p99 = $2 } END { print rps, p99 }'
}

bench_footer() {
    echo "(requests/s; server threads $threads, nginx workers $threads, wrk threads $wrk_threads, ${duration}s per run)"
}
