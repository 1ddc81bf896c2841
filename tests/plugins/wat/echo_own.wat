;; Answers its request from its own 17-page memory.
(module
  (memory (export "memory") 17)
  (func (export "handle") (param $ptr i32) (param $len i32) (result i64)
    (i64.extend_i32_u (local.get $len))))
