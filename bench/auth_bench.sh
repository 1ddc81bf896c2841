#!/usr/bin/env bash
# Authentication figures against the real server, in one run:
#  1. wrk -t4 -c64 GET of a 4 KiB file with a bearer token, as a ratio to the
#     same GETs with authentication disabled (same database, restarted);
#  2. p99 latency of GET /system/health while 100 token exchanges run at once,
#     as a ratio to its idle p99.
# Usage: bench/auth_bench.sh [build dir]   (default build/release)
set -euo pipefail
BUILD=${1:-build/release}
DURATION=${ZARNDB_BENCH_HTTP_SECONDS:-10}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v curl >/dev/null || need+=(curl)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

WORK=$(mktemp -d /tmp/zarndb-auth-bench-XXXXXX)
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "${SERVER_PID:-}" ] && kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The server reads stdin until it closes; the coprocess pipe keeps it open.
start_server() {  # $1 = auth mode, then the key file and count (self only)
  coproc SRV { "$BUILD/bench/auth_bench_server" "$1" "$WORK/db.zarndb" "${@:2}" 2>"$WORK/server-$1.err"; }
  SERVER_PID=$SRV_PID
  read -r _ PORT <&"${SRV[0]}"
  BASE="http://127.0.0.1:$PORT"
}
stop_server() { eval "exec ${SRV[1]}>&-"; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=""; }

rps() { wrk -t4 -c64 -d"${DURATION}s" "$@" | awk '/Requests\/sec/ {print $2}'; }
# p99 of health in milliseconds (wrk --latency prints "99%  1.23ms").
p99() {
  wrk -t2 -c8 -d"$1s" --latency "$BASE/system/health" | awk '$1 == "99%" {
    v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
    if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; print v }'
}
exchange() { curl -s -H 'content-type: application/json' -d "{\"api_key\":\"$1\"}" "$BASE/auth/token"; }

start_server self "$WORK/keys" 101
mapfile -t KEYS <"$WORK/keys"
TOKEN=$(exchange "${KEYS[0]}" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$TOKEN" ] || { echo "token exchange failed" >&2; cat "$WORK/server-self.err" >&2; exit 1; }
head -c 4096 /dev/urandom >"$WORK/4k.bin"
curl -s -o /dev/null -X PUT -H "Authorization: Bearer $TOKEN" --data-binary @"$WORK/4k.bin" "$BASE/files/bench/4k.bin"

authed=$(rps -H "Authorization: Bearer $TOKEN" "$BASE/files/bench/4k.bin")

idle=$(p99 5)
# One curl process runs the 100 exchanges at once (100 processes starting at
# once would measure the process spawns, not the server).
for i in $(seq 1 100); do
  printf 'url = "%s/auth/token"\nheader = "content-type: application/json"\ndata = "{\\"api_key\\":\\"%s\\"}"\noutput = "/dev/null"\nnext\n' "$BASE" "${KEYS[$i]}"
done | sed '$d' >"$WORK/exchanges.curl"
curl -s -Z --parallel-immediate --parallel-max 100 -K "$WORK/exchanges.curl" >/dev/null 2>&1 &
EXCHANGES=$!
busy=$(p99 1)
wait "$EXCHANGES"
stop_server

start_server disabled
open=$(rps "$BASE/files/bench/4k.bin")
stop_server

awk -v o="$authed" -v a="$open" 'BEGIN { printf "%-52s auth %10.0f req/s  open %10.0f req/s  ratio %.3f (target >= 0.8)\n", "GET 4 KiB file, bearer token vs auth disabled", o, a, o / a }'
awk -v b="$busy" -v i="$idle" 'BEGIN { printf "%-52s busy %8.2f ms  idle %8.2f ms  ratio %.2f (target <= 2)\n", "health p99 during 100 token exchanges vs idle", b, i, b / i }'
