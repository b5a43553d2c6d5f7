#!/bin/sh
# Static files, side by side with nginx (sendfile on): a 1 KiB file at 100
# connections, a 1 MiB file at 100 connections (the ratio is also the
# throughput ratio), and the 1 KiB file at 1,000 connections with each
# side's 99th percentile latency.
. "$(dirname "$0")/lib.sh"

head -c 1024 /dev/urandom >"$work/static/1k.bin"
head -c 1048576 /dev/urandom >"$work/static/1m.bin"
bench_start "sendfile on; server { listen 127.0.0.1:8080; root $work/static; }" /1k.bin
bench_run "1 KiB, 100 conns" 100 /1k.bin
bench_run "1 MiB, 100 conns" 100 /1m.bin
bench_run_p99 "1 KiB, 1000 conns" 1000 /1k.bin
bench_footer
