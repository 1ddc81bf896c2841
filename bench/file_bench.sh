#!/usr/bin/env bash
# File API figures against nginx on the same machine and disk, in one run:
#  1. PUT of a 1 GiB file with curl vs nginx WebDAV PUT of the same file;
#  2. GET of that file vs nginx serving it as a static file;
#  3. 4 KiB files with wrk -t4 -c64: GET vs nginx static, and PUT (a new path per
#     request) vs nginx WebDAV PUT.
# The server is the real executable with authentication disabled.
#  4. 4 KiB PUT, a new path per request, from one client (wrk -t1 -c1) against the same.
# ZARNDB_BENCH_FILE_PARTS picks figures (default "large get4k put4k": the 1 GiB pair,
# the 4 KiB GET, the two 4 KiB PUT figures).
# Usage: bench/file_bench.sh [build dir]   (default build/release)
set -euo pipefail
BUILD=${1:-build/release}
DURATION=${ZARNDB_BENCH_HTTP_SECONDS:-10}
PARTS=${ZARNDB_BENCH_FILE_PARTS:-large get4k put4k}
part() { [[ " $PARTS " == *" $1 "* ]]; }
ZARNDB="$BUILD/zarndb-cli/zarndb"

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
command -v curl >/dev/null || need+=(curl)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

WORK=$(mktemp -d "${ZARNDB_BENCH_DIR:-/var/tmp}/zarndb-file-bench-XXXXXX")
cleanup() {
  [ -n "${NGINX_PID:-}" ] && kill "$NGINX_PID" 2>/dev/null || true
  [ -n "${SERVER_PID:-}" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/html/dav" "$WORK/logs" "$WORK/tmp"
head -c 4096 /dev/urandom >"$WORK/html/4k.bin"
part large && head -c $((1 << 30)) /dev/urandom >"$WORK/1g.bin"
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
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/tmp;
  server {
    listen 127.0.0.1:$NPORT;
    root $WORK/html;
    location /dav/ {
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 2g;
    }
  }
}
CONF
"$NGINX" -p "$WORK" -c "$WORK/nginx.conf" &
NGINX_PID=$!

"$ZARNDB" start --auth disabled --host 127.0.0.1 --port "$ZPORT" --database "$WORK/db.zarndb" \
  >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$ZPORT/system/health" && break
  sleep 0.1
done
ZBASE="http://127.0.0.1:$ZPORT"
NBASE="http://127.0.0.1:$NPORT"

put_speed() { curl -s -o /dev/null -T "$WORK/1g.bin" -w '%{speed_upload}' "$1"; }
get_speed() { curl -s -o /dev/null -w '%{speed_download}' "$1"; }
rps() { wrk -t4 -c64 -d"${DURATION}s" "$@" | awk '/Requests\/sec/ {print $2}'; }
rps1() { wrk -t1 -c1 -d"${DURATION}s" "$@" | awk '/Requests\/sec/ {print $2}'; }
ratio() {  # label, ours, anchor, unit, target
  awk -v l="$1" -v o="$2" -v a="$3" -v u="$4" -v t="$5" 'BEGIN {
    printf "%-40s zarndb %10.1f %s  nginx %10.1f %s  ratio %.3f (target >= %s)\n", l, o, u, a, u, o / a, t }'
}

if part large; then
  sync
  ours=$(put_speed "$ZBASE/files/bench/1g.bin"); sync
  anchor=$(put_speed "$NBASE/dav/1g.bin"); sync
  ratio "PUT 1 GiB (curl)" "$(awk -v v="$ours" 'BEGIN{print v/1e6}')" "$(awk -v v="$anchor" 'BEGIN{print v/1e6}')" MB/s 1.0

  ours=$(get_speed "$ZBASE/files/bench/1g.bin")
  anchor=$(get_speed "$NBASE/dav/1g.bin")
  ratio "GET 1 GiB (curl)" "$(awk -v v="$ours" 'BEGIN{print v/1e6}')" "$(awk -v v="$anchor" 'BEGIN{print v/1e6}')" MB/s 0.7
fi

if part get4k; then
  curl -s -o /dev/null -T "$WORK/html/4k.bin" "$ZBASE/files/bench/4k.bin"
  ours=$(rps "$ZBASE/files/bench/4k.bin")
  anchor=$(rps "$NBASE/4k.bin")
  ratio "GET 4 KiB (wrk -c64)" "$ours" "$anchor" req/s 0.5
fi
part put4k || exit 0

# Every request a new path, the same 4 KiB body.
cat >"$WORK/put.lua" <<'LUA'
local f = io.open(os.getenv("BENCH_BODY"), "rb")
local body = f:read("*a")
f:close()
local prefix = os.getenv("BENCH_PREFIX")
local n = 0
local id = 0
setup = function(thread) id = id + 1; thread:set("tid", id) end
request = function()
  n = n + 1
  return wrk.format("PUT", prefix .. tid .. "-" .. n, nil, body)
end
LUA
ours=$(BENCH_BODY="$WORK/html/4k.bin" BENCH_PREFIX="/files/bench/put/f" rps -s "$WORK/put.lua" "$ZBASE")
anchor=$(BENCH_BODY="$WORK/html/4k.bin" BENCH_PREFIX="/dav/put/f" rps -s "$WORK/put.lua" "$NBASE")
ratio "PUT 4 KiB, new path each (wrk -c64)" "$ours" "$anchor" req/s 1.0
ours=$(BENCH_BODY="$WORK/html/4k.bin" BENCH_PREFIX="/files/bench/put1/f" rps1 -s "$WORK/put.lua" "$ZBASE")
anchor=$(BENCH_BODY="$WORK/html/4k.bin" BENCH_PREFIX="/dav/put1/f" rps1 -s "$WORK/put.lua" "$NBASE")
ratio "PUT 4 KiB, new path each (wrk -c1)" "$ours" "$anchor" req/s report
