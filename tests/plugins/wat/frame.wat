;; Calls zarndb_read_file with the (ptr, len) of the request's first eight
;; bytes and answers what the host wrote at offset 0. An empty request
;; answers instead, as eight bytes, what the host function gave its start
;; function, which called both host functions before any memory was set.
(module
  (import "zarndb" "zarndb_read_file" (func $read (param i32 i32) (result i64)))
  (import "zarndb" "log_message" (func $log (param i32 i32 i32 i32)))
  (memory (export "memory") 1)
  (global $start_result (mut i64) (i64.const -1))
  (func $start
    (global.set $start_result (call $read (i32.const 0) (i32.const 2)))
    (call $log (i32.const 0) (i32.const 4) (i32.const 0) (i32.const 4)))
  (start $start)
  (func (export "handle") (param $ptr i32) (param $len i32) (result i64)
    (if (i32.eqz (local.get $len))
      (then
        (i64.store (i32.const 0) (global.get $start_result))
        (return (i64.const 8))))
    (call $read (i32.load (i32.const 0)) (i32.load (i32.const 4)))))
