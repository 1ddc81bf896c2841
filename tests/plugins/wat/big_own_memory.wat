;; 300 pages to start with: above a 16 MiB limit.
(module
  (memory (export "memory") 300)
  (func (export "handle") (param i32 i32) (result i64) (i64.const 0)))
