;; Loops of known cost for the fuel tests. Every instruction costs one unit
;; (end and else none), bulk writes one more per 64 bytes.
(module
  (import "host" "tick" (func $tick))
  (memory 1)
  (global $iterations (export "iterations") (mut i32) (i32.const 0))
  ;; 1 + 8n
  (func (export "count") (param $n i32)
    (local $i i32)
    (loop $l
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n)))))
  ;; 1 + 8n, then unreachable (1)
  (func (export "count_then_trap") (param $n i32)
    (local $i i32)
    (loop $l
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    unreachable)
  ;; 1 + 9n; the k-th tick runs once 9k - 7 units are spent
  (func (export "ticks") (param $n i32)
    (local $i i32)
    (loop $l
      (call $tick)
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n)))))
  ;; endless; each round 9 units plus the fill's bytes
  (func (export "fill") (param $bytes i32)
    (loop $l
      (global.set $iterations (i32.add (global.get $iterations) (i32.const 1)))
      (memory.fill (i32.const 0) (i32.const 7) (local.get $bytes))
      (br $l)))
  (func (export "spin") (loop $l (br $l)))
  ;; endless: a loop behind a block's exit that is never taken
  (func (export "spin_behind_exit")
    (block $out
      (br_if $out (i32.const 0))
      (loop $l (br $l))))
  ;; 6 + 9n: the test at the top, the body ending in its branch back
  (func (export "count_top_tested") (param $n i32)
    (local $i i32)
    (block $done
      (loop $l
        (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $l))))
  ;; 5 when n is 0 (the block ends in its return), else 4
  (func (export "early_return") (param $n i32) (result i32)
    (block $b
      (br_if $b (local.get $n))
      (return (i32.const 7)))
    (i32.const 9))
  (func $recurse (export "recurse") (call $recurse))
)
