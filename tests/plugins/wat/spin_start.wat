(module
  (memory (export "memory") 1)
  (func $start (loop $l (br $l)))
  (start $start)
  (func (export "handle") (param i32 i32) (result i64) (i64.const 0)))
