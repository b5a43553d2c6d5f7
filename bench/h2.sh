#!/bin/sh
# The /api/ relay to an upstream that speaks HTTP/2 over TLS. One nginx is
# the upstream at https://127.0.0.1:8081 (http2, TLS 1.2, a certificate made
# for the run): /api/data is a fixed 338-byte JSON body, /api/big64 a body
# of 64 KiB and /api/slow the JSON body sent at SLOW_RATE bytes a second
# (default 100, so about 3 s). The same nginx proxies /api/ on 8080 to it
# with proxy_pass https:// over kept-alive connections (keepalive 32), and
# the relay driver (bench/relay_driver.cpp) listens on 9999.
#
#   a. h2load, 1 connection and 100 streams at once, straight to the
#      upstream: what one HTTP/2 connection carries at most here;
#   b. the relay at CONNS browser connections (default 50, wrk) on /api/data;
#   c. nginx's proxy the same way, its workers as many as the relay's threads;
#   d. /api/big64 through each, in MB/s;
#   e. the relay's resident memory with IN_FLIGHT relays (default 1000)
#      waiting on /api/slow at once, and the upstream connections it holds
#      open meanwhile.
#
# Whatever the client speaks to the upstream, the table is the same: over
# HTTP/1.1 (e) shows one upstream connection per relay in flight.
# RELAY_BIN: the relay driver (default: a release build in build-release/).
repo=$(cd "$(dirname "$0")/.." && pwd)
RELAY_UPSTREAM="https://127.0.0.1:8081"
. "$repo/bench/relay_lib.sh"
conns=${CONNS:-50}
in_flight=${IN_FLIGHT:-1000}
slow_rate=${SLOW_RATE:-100}

# 338 bytes: {"data":"xxx...x"}
body="{\"data\":\"$(printf '%0327d' 0 | tr 0 x)\"}"
mkdir -p "$work/static/api"
head -c 65536 /dev/urandom >"$work/static/api/big64"
bench_upstream_certificate
nginx_http="
    upstream up { server 127.0.0.1:8081; keepalive 32; }
    server {
        listen 127.0.0.1:8081 ssl http2;
        ssl_protocols TLSv1.2;
        ssl_certificate $work/upstream.pem;
        ssl_certificate_key $work/upstream.key;
        http2_max_concurrent_streams $(( in_flight + 100 ));
        location = /api/data { default_type application/json; return 200 '$body'; }
        location = /api/slow {
            default_type application/json;
            limit_rate $slow_rate;
            limit_rate_after 0;
            return 200 '$body';
        }
        location /api/ { root $work/static; }
    }
    server {
        listen 127.0.0.1:8080;
        location /api/ {
            proxy_pass https://up;
            proxy_http_version 1.1;
            proxy_set_header Connection \"\";
            proxy_ssl_protocols TLSv1.2;
            proxy_ssl_verify on;
            proxy_ssl_name localhost;
            proxy_ssl_trusted_certificate $work/upstream.pem;
            proxy_ssl_session_reuse off;
        }
    }"

# wrk's figures for PORT PATH at CONNS connections: requests/s and MB/s.
wrk_figures() {
    wrk -t "$(( wrk_threads < conns ? wrk_threads : conns ))" -c "$conns" -d "${duration}s" \
        "http://127.0.0.1:$1$2" | awk '
        /^Requests\/sec:/ { rps = $2 }
        /^Transfer\/sec:/ { v = $2; if (v ~ /GB$/) mb = v * 1024; else if (v ~ /KB$/) mb = v / 1024; else mb = v + 0 }
        END { printf "%s %.1f\n", rps, mb }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
row() { printf '%-34s %12s %12s %8s\n' "$@"; }

bench_launch "$nginx_http" /api/data
single=$(h2load -c 1 -m 100 -D "$duration" "https://127.0.0.1:8081/api/data" 2>/dev/null |
    awk '/^finished in/ { gsub(",", ""); print $4 }')
echo "a. one HTTP/2 connection, 100 streams, straight to the upstream: $single requests/s"
row case relay nginx ratio
# shellcheck disable=SC2046 # the words are separate values
set -- $(wrk_figures 9999 /api/data) $(wrk_figures 8080 /api/data)
row "b/c. GET /api/data, $conns conns (req/s)" "$1" "$3" "$(ratio "$1" "$3")"
echo "    relay at $(ratio "$1" "$single") of what one HTTP/2 connection carries straight"
# shellcheck disable=SC2046
set -- $(wrk_figures 9999 /api/big64) $(wrk_figures 8080 /api/big64)
row "d. GET /api/big64, $conns conns (MB/s)" "$2" "$4" "$(ratio "$2" "$4")"
bench_footer

# A fresh relay, so that its memory is this load's alone.
bench_stop
bench_launch "$nginx_http" /api/data
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status"; }
before=$(rss)
wait_time=$(( 338 / slow_rate + 10 ))
wrk -t "$wrk_threads" -c "$in_flight" -d "${wait_time}s" --timeout "${wait_time}s" \
    "http://127.0.0.1:9999/api/slow" >"$work/slow.txt" 2>&1 &
slow=$!
# Halfway through the first answers every relay is waiting on the upstream.
sleep $(( 338 / slow_rate / 2 + 1 ))
during=$(rss)
upstream_conns=$(ss -Htn state established "( dport = :8081 )" | wc -l)
wait "$slow" || true
echo "e. $in_flight relays in flight on /api/slow: relay RSS $(( during / 1024 )) MiB," \
    "$(( (during - before) / 1024 )) MiB above idle; upstream connections open: $upstream_conns"
