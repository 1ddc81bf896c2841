#!/usr/bin/env bash
# fdatasync calls per acknowledged 4 KiB PUT (a new path per request) with one
# client and with 64, counted by strace on the real server: group commit
# shares one flush pair among the writers waiting at the same time.
# Usage: bench/put_sync_bench.sh [build dir]   (default build/release)
set -euo pipefail
BUILD=${1:-build/release}
DURATION=${ZARNDB_BENCH_HTTP_SECONDS:-5}
ZARNDB="$BUILD/zarndb-cli/zarndb"
command -v wrk >/dev/null && command -v strace >/dev/null || {
  echo "needs wrk and strace" >&2
  exit 1
}

WORK=$(mktemp -d "${ZARNDB_BENCH_DIR:-/var/tmp}/zarndb-bench-sync-XXXXXX")
cleanup() {
  [ -n "${SERVER_PID:-}" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

head -c 4096 /dev/urandom >"$WORK/4k.bin"
PORT=$(awk 'BEGIN { srand(); print 20000 + int(rand() * 15000) }')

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

# One server per figure, started under strace (a seccomp filter stops only the
# counted calls, so the server runs at nearly its own speed); the count
# includes the few syncs of creating the database.
for clients in 1 64; do
  threads=$((clients < 4 ? clients : 4))
  rm -rf "$WORK"/db.zarndb*
  strace -f --seccomp-bpf -c -e trace=fdatasync,fsync -o "$WORK/strace.$clients" \
    "$ZARNDB" start --auth disabled --host 127.0.0.1 --port "$PORT" --database "$WORK/db.zarndb" \
    >"$WORK/server.out" 2>"$WORK/server.err" &
  SERVER_PID=$!
  for _ in $(seq 1 300); do
    curl -s -o /dev/null "http://127.0.0.1:$PORT/system/health" && break
    sleep 0.1
  done
  requests=$(BENCH_BODY="$WORK/4k.bin" BENCH_PREFIX="/files/bench/c$clients/f" \
    wrk -t"$threads" -c"$clients" -d"${DURATION}s" -s "$WORK/put.lua" "http://127.0.0.1:$PORT" |
    awk '/requests in/ {print $1}')
  # The server stops cleanly on SIGINT; strace writes its count as it ends.
  kill -INT "$(pgrep -P "$SERVER_PID" | head -1)"
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""
  syncs=$(awk '$NF == "fdatasync" || $NF == "fsync" {s += $4} END {print s + 0}' "$WORK/strace.$clients")
  awk -v c="$clients" -v r="$requests" -v s="$syncs" 'BEGIN {
    printf "4 KiB PUT, %2d client(s): %7d requests, %7d syncs, %.3f syncs per PUT\n", c, r, s, s / r }'
done
