#!/bin/sh
# The /api/ relay, side by side with nginx's proxy_pass. One nginx serves a
# fixed 338-byte JSON body at 127.0.0.1:8081/api/data (the upstream) and, on
# 8080, proxies /api/ to it over kept-alive connections; the relay driver
# (bench/relay_driver.cpp: the program's relay against the upstream in
# RELAY_UPSTREAM) listens on 9999. Both are loaded with wrk at CONNS
# connections (default 50).
#
# SCHEME=https (default http) puts the upstream behind TLS 1.2 with a
# self-signed certificate for 127.0.0.1 and localhost, made for the run; the
# relay trusts it through SSL_CERT_FILE and nginx through
# proxy_ssl_trusted_certificate. Our client makes full handshakes only, so
# nginx's proxy is told not to resume sessions either: both pay a whole
# handshake for every upstream connection they open.
#
# The upstream's access log names each request's connection, so a run also
# counts the upstream connections each side opened per request it relayed.
# The relay keeps only 2 idle per upstream; at CONNS=2 the pool serves every
# request, so a run there shows the relay without the cost of its dials.
# The log also names the protocol each upstream request came in, so a run
# says whether the relay spoke HTTP/1.1 or HTTP/2 to the upstream.
# Last, the relay's peak resident memory (VmHWM) while it relays one body of
# BIG MiB (default 64) once, on a fresh process: plain, then gzip-coded (the
# upstream sends a pre-compressed file of random bytes with
# "Content-Encoding: gzip", so the coded body is as large as the decoded one
# and the relay holds both kinds of bytes).
#
# RELAY_BIN: the relay driver (default: a release build in build-release/).
repo=$(cd "$(dirname "$0")/.." && pwd)
scheme=${SCHEME:-http}
case $scheme in http | https) ;; *) echo "SCHEME is http or https, not $scheme" >&2; exit 2 ;; esac
RELAY_UPSTREAM="$scheme://127.0.0.1:8081"
. "$repo/bench/relay_lib.sh"
conns=${CONNS:-50}
big=${BIG:-64}

# 338 bytes: {"data":"xxx...x"}
body="{\"data\":\"$(printf '%0327d' 0 | tr 0 x)\"}"
mkdir -p "$work/static/api"
head -c "$(( big * 1024 * 1024 ))" /dev/urandom >"$work/static/api/big"
gzip -1 -c "$work/static/api/big" >"$work/static/api/big.gz"
upstream_log=$work/upstream.log
upstream_listen="listen 127.0.0.1:8081;"
proxy_tls=
if [ "$scheme" = https ]; then
    bench_upstream_certificate
    upstream_listen="listen 127.0.0.1:8081 ssl;
        ssl_protocols TLSv1.2;
        ssl_certificate $work/upstream.pem;
        ssl_certificate_key $work/upstream.key;"
    proxy_tls="
            proxy_ssl_protocols TLSv1.2;
            proxy_ssl_verify on;
            proxy_ssl_name localhost;
            proxy_ssl_trusted_certificate $work/upstream.pem;
            proxy_ssl_session_reuse off;"
fi
nginx_http="
    log_format conn '\$pid-\$connection \$server_protocol';
    upstream up { server 127.0.0.1:8081; keepalive 32; }
    server {
        $upstream_listen
        access_log $upstream_log conn;
        location = /api/data { default_type application/json; return 200 '$body'; }
        location /api/ { root $work/static; }
        location = /api/big.gz { root $work/static; add_header Content-Encoding gzip; }
    }
    server {
        listen 127.0.0.1:8080;
        location /api/ {
            proxy_pass $scheme://up;
            proxy_http_version 1.1;
            proxy_set_header Connection \"\";$proxy_tls
        }
    }"

# One wrk run through PORT; prints requests/s, upstream requests,
# connections and connections per request, and the protocols the upstream
# saw (comma-separated), and wrk's errors on stderr.
relay_run() {
    from=$(wc -l <"$upstream_log")
    out=$(wrk -t "$(( wrk_threads < conns ? wrk_threads : conns ))" -c "$conns" -d "${duration}s" \
        "http://127.0.0.1:$1/api/data")
    echo "$out" | grep -E 'Socket errors|Non-2xx' | sed "s/^/port $1: /" >&2 || true
    tail -n "+$(( from + 1 ))" "$upstream_log" | sort | uniq -c |
        awk -v rps="$(echo "$out" | awk '/^Requests\/sec:/ { print $2 }')" '
            { reqs += $1; opened++; if (!($3 in seen)) { seen[$3] = 1; protocols = protocols sep $3; sep = "," } }
            END { printf "%s %d %d %.4f %s\n", rps, reqs, opened, opened / reqs, protocols }'
}

bench_launch "$nginx_http" /api/data
printf '%-30s %12s %12s %8s %14s %14s\n' case relay nginx ratio 'relay conn/req' 'nginx conn/req'
# shellcheck disable=SC2046 # the words are separate values
set -- $(relay_run 9999) $(relay_run 8080)
printf '%-30s %12s %12s %8s %14s %14s\n' "GET /api/data, $scheme, $conns conns" "$1" "$6" \
    "$(awk -v a="$1" -v b="$6" 'BEGIN { printf "%.2f", a / b }')" "$4" "$9"
echo "(requests/s; upstream connections opened per upstream request: relay $3 for $2, nginx $8 for $7;" \
    "protocol to the upstream: relay $5, nginx ${10})"
bench_footer

hwm() { awk '/^VmHWM:/ { print $2 }' "/proc/$server_pid/status"; }
# peak_rss PATH WHAT: one relay of PATH on a fresh relay, so that the peak
# is this body's alone.
peak_rss() {
    bench_stop
    bench_launch "$nginx_http" /api/data
    start=$(hwm)
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:9999$1")
    peak=$(hwm)
    echo "relay of one $big MiB $2 ($got): peak RSS $(( peak / 1024 )) MiB," \
        "$(( (peak - start) / 1024 )) MiB above the start; goal under $(( 2 * big )) MiB (VmHWM)"
}
peak_rss /api/big body
peak_rss /api/big.gz "gzip-coded body, decoded"

