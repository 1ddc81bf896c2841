;; Grows the host's memory by the request's first i32 (pages) and answers
;; memory.grow's result as four bytes at offset 0.
(module
  (import "env" "memory" (memory 1))
  (func (export "handle") (param i32 i32) (result i64)
    (i32.store (i32.const 0) (memory.grow (i32.load (i32.const 0))))
    (i64.const 4)))
