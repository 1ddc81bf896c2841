;; Spends about 4,000,000 units of fuel, then answers {"first":"burnt"}: more
;; than a parser's budget, well within an invocation's.
(module
  (memory (export "memory") 1)
  (data (i32.const 1024) "{\"first\":\"burnt\"}")
  (func (export "handle") (param i32 i32) (result i64)
    (local $i i32)
    (loop $l
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (i32.const 500000))))
    (i64.const 4398046511121)))
