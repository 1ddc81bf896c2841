#!/bin/sh
# The 1 GiB chunked upload (bench/upload_bench, figure 2) at 1, 4, 8 and 16
# clients, text and random bytes, each figure in a process of its own (a fresh
# database, removed when it ends). Given a second binary (a build of another
# revision), each figure runs on it right before this one, so both columns of
# a row are measured back to back on the same machine state.
#   bench/upload_scaling.sh build/rel/bench/upload_bench [old/upload_bench]
# ZARNDB_BENCH_UPLOAD_MB (default 256) sizes the file, CLIENTS the counts.
set -eu
ours=$1
base=${2:-}
export ZARNDB_BENCH_UPLOAD_MB=${ZARNDB_BENCH_UPLOAD_MB:-256}
ratio() {  # binary kind clients -> "ratio (chunks s)"
  out=$(ZARNDB_BENCH_UPLOAD_PARTS=$2 ZARNDB_BENCH_UPLOAD_CLIENTS=$3 "$1")
  r=$(printf '%s\n' "$out" | sed -n 's/.* ratio \([0-9.]*\) .*/\1/p')
  c=$(printf '%s\n' "$out" | sed -n 's/.*(chunks \([0-9.]*\) s.*/\1/p')
  printf '%s (%ss)' "$r" "$c"
}
echo "ratio to PUT /files of the same $ZARNDB_BENCH_UPLOAD_MB MiB (seconds of the chunk requests alone)"
if [ -n "$base" ]; then
  echo "| clients | text before | text after | random before | random after |"
  echo "|---|---|---|---|---|"
else
  echo "| clients | text | random |"
  echo "|---|---|---|"
fi
for n in ${CLIENTS:-1 4 8 16}; do
  row="| $n |"
  for kind in text random; do
    [ -n "$base" ] && row="$row $(ratio "$base" $kind $n) |"
    row="$row $(ratio "$ours" $kind $n) |"
  done
  echo "$row"
done
