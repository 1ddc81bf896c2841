;; Answers its request: it lies at offset 0 of the host's memory.
(module
  (import "env" "memory" (memory 1))
  (func (export "handle") (param $ptr i32) (param $len i32) (result i64)
    (i64.extend_i32_u (local.get $len))))
