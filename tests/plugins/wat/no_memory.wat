;; Neither imports nor exports a memory: the request stays in the host's.
(module
  (func (export "handle") (param $ptr i32) (param $len i32) (result i64)
    (i64.extend_i32_u (local.get $len))))
