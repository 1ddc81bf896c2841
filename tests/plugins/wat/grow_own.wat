;; The same with its own memory, which has no maximum of its own.
(module
  (memory (export "memory") 1)
  (func (export "handle") (param i32 i32) (result i64)
    (i32.store (i32.const 0) (memory.grow (i32.load (i32.const 0))))
    (i64.const 4)))
