;; Answers the first eight request bytes as its packed (offset, length).
(module
  (import "env" "memory" (memory 1))
  (func (export "handle") (param $ptr i32) (param $len i32) (result i64)
    (i64.load (i32.const 0))))
