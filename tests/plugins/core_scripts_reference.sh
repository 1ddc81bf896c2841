#!/usr/bin/env bash
# The reference interpreter over the same converted core test scripts.
set -euo pipefail
dir=${1:?converted scripts}
interp=${2:?spectest-interp}
cd "$dir"
failed=0
for json in *.json; do
  if ! "$interp" "$json" >/dev/null 2>&1; then
    echo "reference failed: $json"
    failed=1
  fi
done
exit $failed
