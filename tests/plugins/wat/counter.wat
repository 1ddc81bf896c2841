;; Reads what its earlier calls would have left behind (a store, a fill and
;; a copy), leaves the same again and answers the sum plus one: a fresh
;; sandbox per call always answers 1.
(module
  (memory (export "memory") 1)
  (func (export "handle") (param i32 i32) (result i64)
    (i32.store (i32.const 4)
      (i32.add (i32.const 1)
        (i32.add (i32.load (i32.const 1000))
          (i32.add (i32.load8_u (i32.const 2050)) (i32.load8_u (i32.const 3050))))))
    (i32.store (i32.const 1000) (i32.const 1))
    (memory.fill (i32.const 2000) (i32.const 1) (i32.const 100))
    (memory.copy (i32.const 3000) (i32.const 2000) (i32.const 100))
    (i64.or (i64.shl (i64.const 4) (i64.const 32)) (i64.const 4))))
