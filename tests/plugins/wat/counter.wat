;; Counts its calls in its own memory and answers the count (four bytes):
;; a fresh sandbox per call always answers 1.
(module
  (memory (export "memory") 1)
  (func (export "handle") (param i32 i32) (result i64)
    (i32.store (i32.const 1000) (i32.add (i32.load (i32.const 1000)) (i32.const 1)))
    (i64.or (i64.shl (i64.const 1000) (i64.const 32)) (i64.const 4))))
