;; Answers how many bytes past the request are not zero, and the first byte
;; of a host answer; then leaves writes behind for the next call: stores at
;; the top and the bottom of the memory, a fill, and that host answer at 0.
(module
  (import "zarndb" "zarndb_read_file" (func $read (param i32 i32) (result i64)))
  (memory (export "memory") 2)
  (func (export "handle") (param $ptr i32) (param $len i32) (result i64)
    (local $i i32) (local $n i32)
    (local.set $i (local.get $len))
    (block $done
      (loop $scan
        (br_if $done (i32.ge_u (local.get $i) (i32.const 131072)))
        (if (i32.load8_u (local.get $i))
          (then (local.set $n (i32.add (local.get $n) (i32.const 1)))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $scan)))
    (i64.store (i32.const 131064) (i64.const -1))
    (i64.store (i32.const 65000) (i64.const -1))
    (memory.fill (i32.const 70000) (i32.const 0xff) (i32.const 1000))
    ;; Unreadable arguments: the host writes its error object at 0.
    (drop (call $read (i32.const 0) (i32.const 0)))
    (i32.store (i32.const 131056) (local.get $n))
    (i32.store (i32.const 131060) (i32.load8_u (i32.const 0)))
    (i64.const 0x0001fff000000008)))
