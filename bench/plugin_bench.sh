#!/usr/bin/env bash
# Built-in jq plugin figures against the real server (authentication disabled), in one run:
#  1. POST /plugins/jq/invoke with "." on a 1 KiB file vs GET /files of that file
#     (the server's CPU time per request under wrk -t4 -c64, that run's throughput,
#     and wrk -t1 -c1 time per request);
#  2. ".a[]" on a 100 KiB file, time per call (one connection) vs Debian jq's time
#     per document in one run over 100 copies;
#  3. the largest such file ".a[]" handles within one call's fuel.
# The parser plugin's figure is bench/plugin_parser_bench.
# Usage: bench/plugin_bench.sh [build dir]   (default build/release)
set -euo pipefail
BUILD=${1:-build/release}
DURATION=${ZARNDB_BENCH_HTTP_SECONDS:-10}
ZARNDB="$BUILD/zarndb-cli/zarndb"

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v jq >/dev/null || need+=(jq)
command -v curl >/dev/null || need+=(curl)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

WORK=$(mktemp -d /tmp/zarndb-plugin-bench-XXXXXX)
cleanup() {
  [ -n "${SERVER_PID:-}" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

PORT=$(awk 'BEGIN { srand(); print 20000 + int(rand() * 30000) }')
"$ZARNDB" start --auth disabled --host 127.0.0.1 --port "$PORT" --database "$WORK/db.zarndb" \
  >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!
BASE="http://127.0.0.1:$PORT"
for _ in $(seq 1 100); do
  curl -s -o /dev/null "$BASE/system/health" && break
  sleep 0.1
done

# A JSON document {"a": [small objects]} of at least $1 bytes.
make_doc() {
  python3 - "$1" <<'PY'
import sys
n = int(sys.argv[1])
parts, size, i = [], 7, 0
while size < n:
    item = '{"id":%d,"name":"item-%d","score":%d.5,"tags":["x","y"],"ok":true}' % (i, i, i % 97)
    parts.append(item)
    size += len(item) + 1
    i += 1
sys.stdout.write('{"a":[' + ",".join(parts) + ']}')
PY
}
put() { curl -s -o /dev/null -w '%{http_code}' -X PUT -H 'content-type: application/json' --data-binary @"$2" "$BASE/files$1"; }
# wrk's Lua script posting one body to the invoke route.
post_script() {
  printf 'wrk.method = "POST"\nwrk.body = [[%s]]\nwrk.headers["Content-Type"] = "application/json"\n' "$1" >"$2"
}
rps() { wrk "$@" | awk '/Requests\/sec/ {print $2}'; }
# The server's CPU time (user + system, in clock ticks) so far.
server_ticks() { awk '{print $14 + $15}' "/proc/$SERVER_PID/stat"; }
# A wrk run: "requests/s server-CPU-microseconds-per-request".
rps_and_cpu() {
  local before after out
  before=$(server_ticks)
  out=$(wrk "$@")
  after=$(server_ticks)
  awk -v b="$before" -v a="$after" -v hz="$(getconf CLK_TCK)" '/requests in/ {n = $1} /Requests\/sec/ {r = $2}
    END { printf "%s %.1f\n", r, (a - b) * 1e6 / hz / n }' <<<"$out"
}

# 1 KiB: an object of string members, exactly 1,024 bytes.
python3 - >"$WORK/1k.json" <<'PY'
import json
d = {}
i = 0
while len(json.dumps(d, separators=(",", ":"))) < 1024 - 20:
    d["k%03d" % i] = "v" * 8
    i += 1
s = json.dumps(d, separators=(",", ":"))
d["pad"] = "p" * (1024 - len(s) - 9)
print(json.dumps(d, separators=(",", ":")), end="")
PY
case "$(put /bench/1k.json "$WORK/1k.json")" in 200 | 201) ;; *) echo "PUT of the 1 KiB file failed" >&2; exit 1 ;; esac
post_script '{"file":"/bench/1k.json","expr":"."}' "$WORK/dot.lua"
check=$(curl -s -X POST --data-binary '{"file":"/bench/1k.json","expr":"."}' "$BASE/plugins/jq/invoke" | head -c 40)
case "$check" in '{"outputs":[{'*) ;; *) echo "jq invoke failed: $check" >&2; exit 1 ;; esac

read -r get_rps get_cpu <<<"$(rps_and_cpu -t4 -c64 -d"${DURATION}s" "$BASE/files/bench/1k.json")"
read -r jq_rps jq_cpu <<<"$(rps_and_cpu -t4 -c64 -d"${DURATION}s" -s "$WORK/dot.lua" "$BASE/plugins/jq/invoke")"
get_one=$(rps -t1 -c1 -d"${DURATION}s" "$BASE/files/bench/1k.json")
jq_one=$(rps -t1 -c1 -d"${DURATION}s" -s "$WORK/dot.lua" "$BASE/plugins/jq/invoke")
awk -v j="$jq_cpu" -v g="$get_cpu" 'BEGIN { printf "%-52s jq %9.1f us     GET %9.1f us     ratio %.2f (target <= 5)\n", "jq \".\" on 1 KiB vs GET, server CPU per request", j, g, j / g }'
awk -v j="$jq_rps" -v g="$get_rps" 'BEGIN { printf "%-52s jq %9.0f req/s  GET %9.0f req/s  time ratio %.2f (target <= 5)\n", "jq \".\" on 1 KiB vs GET, -t4 -c64", j, g, g / j }'
awk -v j="$jq_one" -v g="$get_one" 'BEGIN { printf "%-52s jq %9.1f us     GET %9.1f us     time ratio %.2f (target <= 5)\n", "jq \".\" on 1 KiB vs GET, one connection", 1e6 / j, 1e6 / g, g / j }'

# 2. ".a[]" on 100 KiB; when that does not fit the fuel, on 40 KiB (said so).
iterate_size() {
  make_doc "$1" >"$WORK/iter.json"
  put /bench/iter.json "$WORK/iter.json" >/dev/null
  curl -s -o "$WORK/iter.out" -w '%{http_code}' -X POST --data-binary '{"file":"/bench/iter.json","expr":".a[]"}' \
    "$BASE/plugins/jq/invoke"
}
size=102400
code=$(iterate_size "$size")
if [ "$code" != 200 ]; then
  echo "\".a[]\" on 100 KiB answered $code: $(head -c 200 "$WORK/iter.out")"
  size=40960
  code=$(iterate_size "$size")
  [ "$code" = 200 ] || { echo ".a[] on 40 KiB answered $code" >&2; exit 1; }
fi
post_script '{"file":"/bench/iter.json","expr":".a[]"}' "$WORK/iter.lua"
iter_one=$(rps -t1 -c1 -d"${DURATION}s" -s "$WORK/iter.lua" "$BASE/plugins/jq/invoke")
mkdir -p "$WORK/copies"
for i in $(seq 1 100); do cp "$WORK/iter.json" "$WORK/copies/$i.json"; done
t0=$(date +%s.%N)
jq -c '.a[]' "$WORK"/copies/*.json >/dev/null
t1=$(date +%s.%N)
awk -v r="$iter_one" -v a="$t0" -v b="$t1" -v kib=$((size / 1024)) 'BEGIN { ours = 1e6 / r; theirs = (b - a) * 1e6 / 100;
  printf "%-52s ours %9.0f us     jq %9.0f us     ratio %.2f (target <= 5)\n", sprintf("jq \".a[]\" on %d KiB vs Debian jq per document", kib), ours, theirs, ours / theirs }'

# 3. The largest document ".a[]" handles within the fuel: doubling, then halving the gap to 2%.
fits() {
  make_doc "$1" >"$WORK/probe.json"
  put /bench/probe.json "$WORK/probe.json" >/dev/null
  local code
  code=$(curl -s -o "$WORK/probe.out" -w '%{http_code}' -X POST \
    --data-binary '{"file":"/bench/probe.json","expr":".a[]"}' "$BASE/plugins/jq/invoke")
  [ "$code" = 200 ] && return 0
  LAST_REFUSAL=$(head -c 200 "$WORK/probe.out")
  return 1
}
lo=10240
hi=20480
while fits "$hi"; do lo=$hi; hi=$((hi * 2)); done
while [ $((hi - lo)) -gt $((lo / 50)) ]; do
  mid=$(((lo + hi) / 2))
  if fits "$mid"; then lo=$mid; else hi=$mid; fi
done
printf '%-52s %d bytes fit, %d do not (%s)\n' "largest \".a[]\" document within the fuel" "$lo" "$hi" "$LAST_REFUSAL"
