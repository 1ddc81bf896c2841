;; Logs (level_ptr, level_len, msg_ptr, msg_len) from the request's first
;; sixteen bytes.
(module
  (import "zarndb" "log_message" (func $log (param i32 i32 i32 i32)))
  (memory (export "memory") 1)
  (func (export "handle") (param i32 i32) (result i64)
    (call $log (i32.load (i32.const 0)) (i32.load (i32.const 4)) (i32.load (i32.const 8)) (i32.load (i32.const 12)))
    (i64.const 0)))
