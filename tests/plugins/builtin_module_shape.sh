#!/bin/sh
# The built-in modules as seen from outside: one import (their host
# function), the five exports, and their own memory without a maximum.
# Usage: builtin_module_shape.sh <wasm-objdump> <module.wasm> <host function>
set -eu
module=$2
dump=$("$1" -x "$module")
fail() { echo "$module: $1" >&2; echo "$dump" >&2; exit 1; }
imports=$(echo "$dump" | sed -n 's/^Import\[\([0-9]*\)\]:$/\1/p')
[ "$imports" = 1 ] || fail "expected one import, found ${imports:-none}"
echo "$dump" | grep -q "<- zarndb.$3\$" || fail "the import is not zarndb.$3"
exports=$(echo "$dump" | sed -n 's/^Export\[\([0-9]*\)\]:$/\1/p')
[ "$exports" = 5 ] || fail "expected five exports, found ${exports:-none}"
for name in memory alloc handle __data_end __heap_base; do
  echo "$dump" | grep -q -- "-> \"$name\"" || fail "no export $name"
done
echo "$dump" | grep -q "^ - memory\[0\] pages: initial=[0-9]*\$" || fail "memory has a maximum or is missing"
echo "$dump" | grep -q "^Memory\[1\]:" || fail "the module defines no memory of its own"
