#!/usr/bin/env bash
# Runs every libFuzzer target under BUILD/tests/fuzz for SECONDS each, in parallel.
set -euo pipefail
build=${1:?build dir}
seconds=${2:-60}
shopt -s nullglob
fuzzers=("$build"/tests/fuzz/fuzz_*)
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "fuzz: no targets built"
  exit 0
fi
mkdir -p "$build/fuzz-artifacts"
pids=()
for f in "${fuzzers[@]}"; do
  name=$(basename "$f")
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  # A read-only seed corpus, when the build made one for the target.
  seeds=()
  if [ -d "$build/fuzz-seeds/$name" ]; then
    seeds=("$build/fuzz-seeds/$name")
  fi
  # -timeout: one input taking longer than 10 s is a finding (matching must stay bounded).
  "$f" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$name-" \
    "$corpus" "${seeds[@]}" >"$build/$name.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz: $(basename "${fuzzers[$i]}") passed ($seconds s, $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/$(basename "${fuzzers[$i]}").log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz: $(basename "${fuzzers[$i]}") FAILED; log follows"
    tail -50 "$build/$(basename "${fuzzers[$i]}").log"
    status=1
  fi
done
exit $status
