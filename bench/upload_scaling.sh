#!/bin/sh
# The 1 GiB chunked upload (bench/upload_bench, figure 2) at 1, 4, 8 and 16
# clients, text and random bytes, each side of each figure in a process of its
# own (a fresh database, removed when it ends). Given a second binary (a build
# of another revision), each figure runs on it right before this one, so both
# columns of a row are measured back to back on the same machine state.
#   bench/upload_scaling.sh build/rel/bench/upload_bench [old/upload_bench]
# ZARNDB_BENCH_UPLOAD_MB (default 256) sizes the file, CLIENTS the counts;
# with REPEAT=n each cell is the median of n runs (the two builds taking turns
# at going first, and so do the PUT and the chunked upload within a figure).
set -eu
ours=$1
base=${2:-}
export ZARNDB_BENCH_UPLOAD_MB=${ZARNDB_BENCH_UPLOAD_MB:-256}
repeat=${REPEAT:-1}
run() {  # binary kind clients first-side -> "ratio chunk-seconds"
  out=$(ZARNDB_BENCH_UPLOAD_PARTS=$2 ZARNDB_BENCH_UPLOAD_CLIENTS=$3 ZARNDB_BENCH_UPLOAD_FIRST=$4 "$1")
  r=$(printf '%s\n' "$out" | sed -n 's/.* ratio \([0-9.]*\) .*/\1/p')
  c=$(printf '%s\n' "$out" | sed -n 's/.*(chunks \([0-9.]*\) s.*/\1/p')
  echo "$r $c"
}
median() {  # "ratio seconds" lines -> "ratio (seconds s)" of the median ratio
  sort -n | awk '{ l[NR] = $0 } END { split(l[int((NR + 1) / 2)], m, " "); printf "%s (%ss)", m[1], m[2] }'
}
echo "ratio to PUT /files of the same $ZARNDB_BENCH_UPLOAD_MB MiB (seconds of the chunk requests alone), median of $repeat"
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
    old="" new=""
    i=0
    while [ $i -lt "$repeat" ]; do
      # Each build goes first every other time: a run leaves the disk busy
      # writing back for a moment, which slows whatever runs next.
      first=put
      [ $(((i / 2) % 2)) -eq 1 ] && first=chunks
      if [ $((i % 2)) -eq 1 ]; then new="$new$(run "$ours" $kind $n $first)
"; fi
      [ -n "$base" ] && old="$old$(run "$base" $kind $n $first)
"
      if [ $((i % 2)) -eq 0 ]; then new="$new$(run "$ours" $kind $n $first)
"; fi
      i=$((i + 1))
    done
    [ -n "$base" ] && row="$row $(printf '%s' "$old" | median) |"
    row="$row $(printf '%s' "$new" | median) |"
  done
  echo "$row"
done
