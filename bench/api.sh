#!/bin/sh
# The route table's own answer, side by side with nginx: GET /api is a 301
# to /api/ with a 40-byte note; nginx answers the same with "return 301".
. "$(dirname "$0")/lib.sh"

bench_start 'server { listen 127.0.0.1:8080; location = /api { return 301 /api/; } }' /api
bench_run "GET /api, 100 conns" 100 /api
bench_footer
