#!/usr/bin/env bash
# HTTP serving figures against nginx on the same machine, in one run:
#  1. wrk -t4 -c64 on GET /system/health vs nginx serving a static 4 KiB file;
#  2. one 1 GiB response (256 KiB pieces) vs nginx serving a 1 GiB file (curl).
# Usage: bench/http_bench.sh [build dir]   (default build/release)
set -euo pipefail
BUILD=${1:-build/release}
DURATION=${ZARNDB_BENCH_HTTP_SECONDS:-10}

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

WORK=$(mktemp -d /tmp/zarndb-http-bench-XXXXXX)
cleanup() {
  [ -n "${NGINX_PID:-}" ] && kill "$NGINX_PID" 2>/dev/null || true
  [ -n "${SERVER_PID:-}" ] && kill "$SERVER_PID" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/html" "$WORK/logs"
head -c 4096 /dev/urandom > "$WORK/html/4k.bin"
head -c $((1 << 30)) /dev/zero > "$WORK/html/1g.bin"
NPORT=$(awk 'BEGIN { srand(); print 20000 + int(rand() * 30000) }')
cat > "$WORK/nginx.conf" <<CONF
user root;
worker_processes 4;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NPORT;
    root $WORK/html;
  }
}
CONF
"$NGINX" -p "$WORK" -c "$WORK/nginx.conf" &
NGINX_PID=$!

# The server reads stdin until it closes; fd 3 keeps it open.
coproc SRV { "$BUILD/bench/http_bench_server" 4 2>"$WORK/server.log"; }
SERVER_PID=$SRV_PID
read -r _ ZPORT <&"${SRV[0]}"
sleep 0.5

rps() { wrk -t4 -c64 -d"${DURATION}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
speed() { curl -s -o /dev/null -w '%{speed_download}' "$1"; }

ours=$(rps "http://127.0.0.1:$ZPORT/system/health")
anchor=$(rps "http://127.0.0.1:$NPORT/4k.bin")
awk -v o="$ours" -v a="$anchor" 'BEGIN { printf "%-44s zarndb %12.0f req/s  nginx %12.0f req/s  ratio %.3f (target >= 0.8)\n", "GET /system/health vs static 4 KiB", o, a, o / a }'

ours=$(speed "http://127.0.0.1:$ZPORT/bench/stream")
anchor=$(speed "http://127.0.0.1:$NPORT/1g.bin")
awk -v o="$ours" -v a="$anchor" 'BEGIN { printf "%-44s zarndb %12.1f MB/s   nginx %12.1f MB/s   ratio %.3f (target >= 0.8)\n", "1 GiB response in 256 KiB pieces vs file", o / 1e6, a / 1e6, o / a }'
