#!/usr/bin/env bash
# Portal figures against nginx-light on the same machine, in one run:
#  1. wrk -c64 on /zarn/elements.js, 200 and 304 replies, vs nginx serving the
#     same bytes with its own ETag;
#  2. the browser figures of bench/portal_browser_bench.mjs (first row of a
#     10,000-entry folder, scrolling to its end, the Upload button);
#  3. those of bench/portal_pages_bench.mjs (10,000 users and keys listed, a
#     search keystroke, the dashboard's heap).
# Usage: bench/portal_bench.sh [build dir] [pages]   (default build/release;
# "pages" runs part 3 only)
# Needs scripts/install-deps.sh (wrk, nginx-light, chromium, playwright-core).
set -euo pipefail
BUILD=${1:-build/release}
PART=${2:-all}
DURATION=${ZARNDB_BENCH_HTTP_SECONDS:-10}
ZARNDB="$(cd "$BUILD" && pwd)/zarndb-cli/zarndb"
HERE=$(cd "$(dirname "$0")" && pwd)
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

WORK=$(mktemp -d "${ZARNDB_BENCH_DIR:-/tmp}/zarndb-portal-bench-XXXXXX")
cleanup() {
  [ -n "${NGINX_PID:-}" ] && kill "$NGINX_PID" 2>/dev/null || true
  [ -n "${SERVER_PID:-}" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/html/zarn" "$WORK/logs" "$WORK/tmp"
NPORT=$(awk 'BEGIN { srand(); print 20000 + int(rand() * 15000) }')
ZPORT=$((NPORT + 1))
cat >"$WORK/nginx.conf" <<CONF
user root;
worker_processes 4;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/tmp;
  types { application/javascript js; text/html html; }
  server {
    listen 127.0.0.1:$NPORT;
    root $WORK/html;
    etag on;
    add_header Cache-Control "no-cache, must-revalidate";
  }
}
CONF

"$ZARNDB" start --auth disabled --host 127.0.0.1 --port "$ZPORT" --database "$WORK/db.zarndb" \
  >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$ZPORT/system/health" && break
  sleep 0.1
done
ZBASE="http://127.0.0.1:$ZPORT"
NBASE="http://127.0.0.1:$NPORT"
curl -s "$ZBASE/zarn/elements.js" >"$WORK/html/zarn/elements.js"
"$NGINX" -p "$WORK" -c "$WORK/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "$NBASE/zarn/elements.js" && break
  sleep 0.1
done

if [ "$PART" != pages ]; then
rps() { wrk -t2 -c64 -d"${DURATION}s" "$@" | awk '/Requests\/sec/ {print $2}'; }
ratio() {  # label, ours, anchor, unit, target
  awk -v l="$1" -v o="$2" -v a="$3" -v u="$4" -v t="$5" 'BEGIN {
    printf "%-44s zarndb %10.1f %s  nginx %10.1f %s  ratio %.3f (target %s)\n", l, o, u, a, u, o / a, t }'
}
etag() { curl -s -D - -o /dev/null "$1" | awk 'tolower($1) == "etag:" { sub(/\r$/, "", $2); print $2 }'; }

ours=$(rps "$ZBASE/zarn/elements.js")
anchor=$(rps "$NBASE/zarn/elements.js")
ratio "GET /zarn/elements.js 200 (wrk -c64)" "$ours" "$anchor" req/s ">= 0.5"
ZTAG=$(etag "$ZBASE/zarn/elements.js")
NTAG=$(etag "$NBASE/zarn/elements.js")
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $ZTAG" "$ZBASE/zarn/elements.js")" = 304 ]
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $NTAG" "$NBASE/zarn/elements.js")" = 304 ]
ours=$(rps -H "If-None-Match: $ZTAG" "$ZBASE/zarn/elements.js")
anchor=$(rps -H "If-None-Match: $NTAG" "$NBASE/zarn/elements.js")
ratio "GET /zarn/elements.js 304 (wrk -c64)" "$ours" "$anchor" req/s ">= 0.5"

# The browser figures start their own server; nginx serves their static page.
ZARNDB_EXE="$ZARNDB" ZARNDB_BENCH_NGINX_ROOT="$WORK/html" ZARNDB_BENCH_NGINX="$NBASE" \
  ZARNDB_BENCH_DIR="$WORK" node "$HERE/portal_browser_bench.mjs"
fi
ZARNDB_EXE="$ZARNDB" ZARNDB_BENCH_NGINX_ROOT="$WORK/html" ZARNDB_BENCH_NGINX="$NBASE" \
  node "$HERE/portal_pages_bench.mjs"
