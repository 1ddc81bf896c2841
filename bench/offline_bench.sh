#!/usr/bin/env bash
# Offline command and load generator figures against Debian tools, in one run:
#  1. stress -o read -f 4kb -c 64 over 1,000 files vs wrk -t4 -c64 with a Lua
#     script on the same paths and token: requests/s and client CPU per request;
#  2. stress -o write -f 1mb -c 8: the client's peak RSS;
#  3. verify of a database of random 256 KiB files, page cache warm, vs b3sum on
#     the same file (MB/s), and verify --repair vs cp plus b3sum of the copy.
# Sizes: ZARNDB_BENCH_VERIFY_MIB (768: the database and its repaired copy stay
# under 2 GB of /tmp), ZARNDB_BENCH_STRESS_SECONDS (10), ZARNDB_BENCH_WRITE_SECONDS (3).
# Figures 1 and 3 are measured in ZARNDB_BENCH_PAIRS (3) pairs, ours and the
# anchor back to back, and printed as the mean ratio with its range: on a
# busy machine one pair says little. ZARNDB_BENCH_OFFLINE_FIGURES (123) picks
# figures, e.g. 1; ZARNDB_BENCH_STRESS_OTHER=<zarndb executable> runs an
# older client in every pair of figure 1 too, against the same server.
# Usage: bench/offline_bench.sh [build dir]   (default build/release)
set -euo pipefail
BUILD=${1:-build/release}
SECONDS_RUN=${ZARNDB_BENCH_STRESS_SECONDS:-10}
WRITE_SECONDS=${ZARNDB_BENCH_WRITE_SECONDS:-3}
VERIFY_MIB=${ZARNDB_BENCH_VERIFY_MIB:-768}
PAIRS=${ZARNDB_BENCH_PAIRS:-3}
FIGURES=${ZARNDB_BENCH_OFFLINE_FIGURES:-123}
OTHER=${ZARNDB_BENCH_STRESS_OTHER:-}
ZARNDB="$(realpath "$BUILD/zarndb-cli/zarndb")"

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v b3sum >/dev/null || need+=(b3sum)
command -v curl >/dev/null || need+=(curl)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

WORK=$(mktemp -d /tmp/zarndb-offline-bench-XXXXXX)
cleanup() {
  stop_server
  rm -rf "$WORK"
}
stop_server() {
  if [ -n "${SERVER_PID:-}" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
  fi
}
trap cleanup EXIT

# A port no socket of this machine uses, as listener or as either end (the
# load runs leave thousands of client ports behind them).
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    ss -Htan | awk -v p=":$p" '$4 ~ p"$" || $5 ~ p"$" { found = 1 } END { exit found ? 0 : 1 }' || { echo "$p"; return; }
  done
}
PORT=$(free_port)
BASE="http://127.0.0.1:$PORT"
start_server() {  # $1 = database, $2 = auth mode
  "$ZARNDB" start --auth "$2" --host 127.0.0.1 --port "$PORT" --database "$1" \
    >"$WORK/server.out" 2>"$WORK/server.err" &
  SERVER_PID=$!
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "$BASE/system/health" && return 0
    sleep 0.1
  done
  echo "server did not start" >&2
  cat "$WORK/server.err" >&2
  exit 1
}
# PUTs of the files named in $1 (one "local-file remote-path" per line), 32 at once.
upload() {
  awk -v base="$BASE" -v auth="$AUTH_HEADER" '{
    printf "url = \"%s/files%s\"\nupload-file = \"%s\"\noutput = \"/dev/null\"\n", base, $2, $1
    if (auth != "") printf "header = \"%s\"\n", auth
    print "next" }' "$1" | sed '$d' >"$WORK/upload.curl"
  curl -s -Z --parallel-max 32 -K "$WORK/upload.curl" 2>/dev/null
}
# A figure of /usr/bin/time's output file.
cpu_seconds() { awk '/^cpu/ {print $2 + $3}' "$1"; }
peak_rss_kib() { awk '/^rss/ {print $2}' "$1"; }

# --- 1 and 2: the load generator against wrk.
if [[ $FIGURES == *1* || $FIGURES == *2* ]]; then
start_server "$WORK/stress.zarndb" self
KEY=$(awk '/ROOT API KEY/ {getline; print $1; exit}' "$WORK/server.out")
[ -n "$KEY" ] || { echo "no root API key printed" >&2; cat "$WORK/server.out" >&2; exit 1; }
TOKEN=$(curl -s -H 'content-type: application/json' -d "{\"api_key\":\"$KEY\"}" "$BASE/auth/token" |
  sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$TOKEN" ] || { echo "token exchange failed" >&2; exit 1; }
AUTH_HEADER="Authorization: Bearer $TOKEN"
mkdir -p "$WORK/small"
: >"$WORK/small.list"
for i in $(seq 1 1000); do
  head -c 4096 /dev/urandom >"$WORK/small/$i"
  echo "$WORK/small/$i /stress-test/file-$i" >>"$WORK/small.list"
done
upload "$WORK/small.list"
rm -rf "$WORK/small"

{
  echo 'local paths = {}'
  for i in $(seq 1 1000); do echo "paths[$i] = \"/files/stress-test/file-$i\""; done
  echo "wrk.headers[\"Authorization\"] = \"Bearer $TOKEN\""
  echo 'request = function() return wrk.format("GET", paths[math.random(1, #paths)]) end'
} >"$WORK/read.lua"
if [[ $FIGURES == *1* ]]; then
: >"$WORK/read.pairs"
: >"$WORK/other.pairs"
# stress req/s, ops, errors, CPU s of a client's run
stress_pair() {  # $1 = executable
  /usr/bin/time -f 'cpu %U %S' -o "$WORK/stress.time" \
    "$1" stress -t "$BASE" -a "$KEY" -o read -f 4kb -c 64 -d "${SECONDS_RUN}s" >"$WORK/stress.out" 2>&1
  grep -q 'Discovered 1000 existing files' "$WORK/stress.out" || { cat "$WORK/stress.out" >&2; exit 1; }
  echo "$(awk '/Read Throughput:/ {print $3}' "$WORK/stress.out") $(awk '/Total Operations:/ {print $3}' "$WORK/stress.out") \
$(awk '/Errors:/ {print $2}' "$WORK/stress.out") $(cpu_seconds "$WORK/stress.time")"
}
for _ in $(seq 1 "$PAIRS"); do
  ours=$(stress_pair "$ZARNDB")
  [ -z "$OTHER" ] || other=$(stress_pair "$OTHER")
  /usr/bin/time -f 'cpu %U %S' -o "$WORK/wrk.time" \
    wrk -t4 -c64 -d"${SECONDS_RUN}s" -s "$WORK/read.lua" "$BASE" >"$WORK/wrk.out" 2>&1
  if grep -q 'Non-2xx' "$WORK/wrk.out"; then grep 'Non-2xx' "$WORK/wrk.out" >&2; fi
  # wrk req/s, ops, CPU s
  anchor="$(awk '/Requests\/sec/ {print $2}' "$WORK/wrk.out") $(awk '/requests in/ {print $1}' "$WORK/wrk.out") \
$(cpu_seconds "$WORK/wrk.time")"
  echo "$ours $anchor" >>"$WORK/read.pairs"
  [ -z "$OTHER" ] || echo "$other $anchor" >>"$WORK/other.pairs"
done
read_figures() {  # $1 = pairs file, $2 = label
  awk -v label="$2" '{ r = $1 / $5; c = ($4 / $2) / ($7 / $6); s += $1; w += $5; e += $3; rs += r; cs += c; n++
       if (n == 1 || r < rmin) rmin = r; if (n == 1 || r > rmax) rmax = r
       if (n == 1 || c < cmin) cmin = c; if (n == 1 || c > cmax) cmax = c
       a += $4 * 1e6 / $2; b += $7 * 1e6 / $6 }
  END {
  printf "%-50s stress %9.0f req/s  wrk %9.0f req/s  ratio %.3f (%.3f-%.3f, %d pairs; target >= 0.9; stress errors %d)\n",
    "read 4 KiB, 64 connections, 1,000 files" label, s / n, w / n, rs / n, rmin, rmax, n, e
  printf "%-50s stress %9.1f us     wrk %9.1f us     ratio %.2f (%.2f-%.2f; target <= 2)\n",
    "client CPU per read request" label, a / n, b / n, cs / n, cmin, cmax }' "$1"
}
read_figures "$WORK/read.pairs" ""
[ -z "$OTHER" ] || read_figures "$WORK/other.pairs" " (other client)"
fi

if [[ $FIGURES == *2* ]]; then
/usr/bin/time -f 'rss %M' -o "$WORK/write.time" \
  "$ZARNDB" stress -t "$BASE" -a "$KEY" -o write -f 1mb -c 8 -d "${WRITE_SECONDS}s" >"$WORK/write.out" 2>&1
writes=$(awk '/Write Operations:/ {print $3}' "$WORK/write.out")
awk -v r="$(peak_rss_kib "$WORK/write.time")" -v n="$writes" 'BEGIN {
  printf "%-50s %9.1f MiB peak RSS over %d writes (target <= 64 MiB)\n", "stress -o write -f 1mb -c 8", r / 1024, n }'
fi
stop_server
rm -rf "$WORK"/stress.zarndb*
fi

# --- 3: verify against b3sum.
if [[ $FIGURES == *3* ]]; then
DB="$WORK/verify.zarndb"
AUTH_HEADER=""
PORT=$(free_port)  # the last one's connections may still hold it
BASE="http://127.0.0.1:$PORT"
start_server "$DB" disabled
mkdir -p "$WORK/big"
files=$((VERIFY_MIB * 4))
n=0
while [ "$n" -lt "$files" ]; do
  : >"$WORK/big.list"
  for i in $(seq 1 128); do
    n=$((n + 1))
    [ "$n" -le "$files" ] || break
    head -c 262144 /dev/urandom >"$WORK/big/$i"
    echo "$WORK/big/$i /data/d$((n % 64))/f$n" >>"$WORK/big.list"
  done
  upload "$WORK/big.list"
done
rm -rf "$WORK/big"
stop_server
size=$(stat -c %s "$DB")
cat "$DB" >/dev/null
timed() {  # seconds of the command
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >"$WORK/timed.out" 2>&1 || { echo "failed: $*" >&2; tail -20 "$WORK/timed.out" >&2; exit 1; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}
: >"$WORK/verify.pairs"
for _ in $(seq 1 "$PAIRS"); do
  verify_s=$(timed "$ZARNDB" verify --database "$DB")
  grep -q 'Status: OK' "$WORK/timed.out" || { cat "$WORK/timed.out" >&2; exit 1; }
  b3_s=$(timed b3sum "$DB")
  echo "$verify_s $b3_s" >>"$WORK/verify.pairs"
done
b3one_s=$(timed b3sum --num-threads 1 "$DB")
awk -v s="$size" -v one="$b3one_s" '{ r = $2 / $1; v += $1; b += $2; rs += r; n++
       if (n == 1 || r < rmin) rmin = r; if (n == 1 || r > rmax) rmax = r }
  END { mv = s / (v / n) / 1e6; mb = s / (b / n) / 1e6
  printf "%-50s verify %9.0f MB/s   b3sum %9.0f MB/s   ratio %.3f (%.3f-%.3f, %d pairs; target >= 0.5, goal 0.8)\n",
    sprintf("verify of %.0f MiB, warm cache", s / 1048576), mv, mb, rs / n, rmin, rmax, n
  printf "%-50s verify %9.0f MB/s   b3sum %9.0f MB/s   ratio %.3f (for reference)\n",
    "  the same against b3sum --num-threads 1", mv, s / one / 1e6, (s / (v / n)) / (s / one) }' "$WORK/verify.pairs"

repair_s=$(timed "$ZARNDB" verify --repair --database "$DB")
rm -f "$DB.repaired"
cat "$DB" >/dev/null
cp_s=$(timed cp "$DB" "$WORK/copy.zarndb")
b3c_s=$(timed b3sum "$WORK/copy.zarndb")
rm -f "$WORK/copy.zarndb"
awk -v r="$repair_s" -v c="$cp_s" -v b="$b3c_s" 'BEGIN {
  printf "%-50s repair %9.2f s      cp+b3sum %6.2f s   ratio %.2f (target <= 1.5)\n", "verify --repair vs cp plus b3sum", r, c + b, r / (c + b) }'
fi
