#!/usr/bin/env bash
# Runs every benchmark binary of BUILD/bench.
set -euo pipefail
build=${1:?build dir}
shopt -s nullglob
for b in "$build"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b"
done
for s in bench/*_bench.sh; do
  echo "== $(basename "$s")"
  "$s" "$build"
done
