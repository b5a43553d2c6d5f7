#!/bin/sh
# Full TLS 1.2 handshakes per second: our upstream client
# (bench/handshake_driver.cpp) against `openssl s_time -new`, both to one
# nginx upstream set up as in relay.sh (TLS 1.2, a self-signed RSA
# certificate for localhost made for the run, trusted through
# SSL_CERT_FILE). Each handshake is a new TCP connection and a full
# handshake, no resumption. Ours verifies the chain and the name every
# time; s_time verifies nothing, so it is the floor of what a handshake
# costs a client of libcrypto. One line with one thread against one s_time,
# one with THREADS threads against as many s_time processes at once. Ours
# dials 127.0.0.1 and verifies that name, as the relay in relay.sh does.
#
# HANDSHAKE_BIN: the driver (default: a release build in build-release/).
# PROFILE=FILE: our runs are recorded with `perf record -g` into FILE (the
# last run's, on all threads).
repo=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${HANDSHAKE_BIN:-}" ] && [ "${IN_NETNS:-}" != 1 ]; then
    cmake -S "$repo" -B "$repo/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSERVER_TESTS=ON >/dev/null
    cmake --build "$repo/build-release" --target handshake_driver >/dev/null
fi
driver=${HANDSHAKE_BIN:-$repo/build-release/bin/handshake_driver}
# lib.sh builds no server when one is named; this run starts none.
SERVER_BIN=$driver
export SERVER_BIN HANDSHAKE_BIN
. "$repo/bench/lib.sh"

bench_upstream_certificate
nginx_start "
    server {
        listen 127.0.0.1:8081 ssl;
        ssl_protocols TLSv1.2;
        ssl_certificate $work/upstream.pem;
        ssl_certificate_key $work/upstream.key;
        location / { return 204; }
    }"
for _ in $(seq 100); do
    curl -sko /dev/null https://127.0.0.1:8081/ && break
    sleep 0.1
done

# Handshakes per second of N s_time processes at once, summed.
s_time_rate() {
    pids=
    for i in $(seq "$1"); do
        openssl s_time -connect 127.0.0.1:8081 -new -time "$duration" >"$work/s_time.$i" 2>&1 &
        pids="$pids $!"
    done
    # shellcheck disable=SC2086 # the words are separate ids
    wait $pids
    cat "$work"/s_time.* | awk '/real seconds/ { rate += $1 / $4 } END { printf "%.1f", rate }'
    rm -f "$work"/s_time.*
}

# Handshakes per second of our client on N threads and its CPU
# microseconds per handshake; failures on stderr.
ours_rate() {
    # shellcheck disable=SC2046 # the words are separate values
    if [ -n "${PROFILE:-}" ]; then
        set -- $(perf record -q -g -o "$PROFILE" "$driver" 127.0.0.1 8081 "$duration" "$1")
    else
        set -- $("$driver" 127.0.0.1 8081 "$duration" "$1")
    fi
    [ "$3" = 0 ] || echo "our client: $3 failed handshakes" >&2
    echo "$1 $2"
}

printf '%-22s %12s %12s %8s %16s\n' case ours s_time ratio 'our CPU us/hs'
for n in 1 "$threads"; do
    # shellcheck disable=SC2046 # the words are separate values
    set -- $(ours_rate "$n")
    theirs=$(s_time_rate "$n")
    printf '%-22s %12s %12s %8s %16s\n' "handshakes/s, $n thr" "$1" "$theirs" \
        "$(awk -v a="$1" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')" "$2"
done
echo "(full TLS 1.2 handshakes per second over new TCP connections; ${duration}s per run; nginx workers $threads;" \
    "our CPU: user and system microseconds per handshake, all threads)"
