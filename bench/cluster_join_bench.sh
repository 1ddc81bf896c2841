#!/usr/bin/env bash
# An empty node's `start --join` and its first pull of a whole tree, against
# `rsync -a` of the same files between two directories. Prints both times and
# their ratio (rsync / join; the target is at least 0.25).
# Usage: bench/cluster_join_bench.sh [build dir]   (default build/release)
#   ZARNDB_BENCH_TREE_MB  size of the tree (default 1024), in 4 MiB files
#   ZARNDB_BENCH_DIR      where the databases and copies go (default /var/tmp)
set -euo pipefail
BUILD=${1:-build/release}
MB=${ZARNDB_BENCH_TREE_MB:-1024}
ZARNDB="$(cd "$BUILD" && pwd)/zarndb-cli/zarndb"
command -v rsync >/dev/null && command -v curl >/dev/null && command -v jq >/dev/null || {
  echo "needs rsync, curl and jq (scripts/install-deps.sh)" >&2
  exit 1
}

WORK=$(mktemp -d "${ZARNDB_BENCH_DIR:-/var/tmp}/zarndb-bench-join-XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
now() { date +%s.%N; }

# Starts a node; sets PORT_OF_LAST and appends its pid.
start_node() {
  local name=$1
  shift
  (cd "$WORK" && exec "$ZARNDB" start --auth self --host 127.0.0.1 --port 0 --database "$name.zarndb" "$@" \
    >"$WORK/$name.out" 2>"$WORK/$name.err") &
  PIDS+=($!)
  for _ in $(seq 1 600); do
    if grep -q "Listening on" "$WORK/$name.out" 2>/dev/null; then break; fi
    sleep 0.1
  done
  PORT_OF_LAST=$(grep -o "Listening on http://127.0.0.1:[0-9]*" "$WORK/$name.out" | grep -o "[0-9]*$")
}
root_key() { grep -A1 "ROOT API KEY" "$WORK/$1.out" | tail -1 | tr -d ' '; }
token_of() {
  curl -s -X POST -H 'content-type: application/json' -d "{\"api_key\":\"$2\"}" "http://127.0.0.1:$1/auth/token" |
    jq -r .token
}

start_node a
PA=$PORT_OF_LAST
KEY_A=$(root_key a)
TOKEN_A=$(token_of "$PA" "$KEY_A")
mkdir -p "$WORK/src/tree" "$WORK/dst"
files=$((MB / 4))
for i in $(seq 1 "$files"); do
  head -c $((4 << 20)) /dev/urandom >"$WORK/src/tree/f$i.bin"
  curl -s -o /dev/null -X PUT -H "authorization: Bearer $TOKEN_A" --data-binary @"$WORK/src/tree/f$i.bin" \
    "http://127.0.0.1:$PA/files/tree/d$((i % 16))/f$i.bin"
done
sync

t0=$(now)
rsync -a "$WORK/src/" "$WORK/dst/"
sync
t1=$(now)
rm -rf "$WORK/dst"

t2=$(now)
start_node b --join "http://127.0.0.1:$PA" --join-token "$KEY_A" --advertise-url http://127.0.0.1:9
PB=$PORT_OF_LAST
TOKEN_B=$(token_of "$PB" "$(root_key b)")
result=$(curl -s -X POST -H "authorization: Bearer $TOKEN_B" "http://127.0.0.1:$PB/sync/trigger?force_activate=true")
t3=$(now)
[ "$(echo "$result" | jq -r '.results[0].ok')" = "true" ] || {
  echo "the first pull failed: $result" >&2
  exit 1
}

awk -v mb="$MB" -v files="$files" -v t0="$t0" -v t1="$t1" -v t2="$t2" -v t3="$t3" 'BEGIN {
  printf "tree: %d MiB in %d files\n", mb, files
  printf "rsync -a:             %8.2f s\n", t1 - t0
  printf "start --join + pull:  %8.2f s\n", t3 - t2
  printf "ratio rsync/join:     %8.3f (target >= 0.25)\n", (t1 - t0) / (t3 - t2)
}'
