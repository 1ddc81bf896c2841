#pragma once
// The value bytes an index holds for a field value, shared by the pipeline
// (document values, virtual fields) and by the query side (where values).
// Numbers are encoded for the field's converter: the integer kinds in their
// own width, saturated and truncated towards zero; f64 as the double's bits;
// timestamp as signed milliseconds; every other kind in the plain 64-bit form.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <variant>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/kv/value_converter.h"

namespace zarndb::indexing {

// A number as read: non-negative integer, negative integer, or a double.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

core::Bytes number_bytes(const kv::ValueConverter& converter, Number number);
// null: empty; booleans: one byte; numbers: number_bytes; strings: UTF-8;
// arrays and objects: compact JSON with keys in byte order.
core::Bytes json_value_bytes(const kv::ValueConverter& converter, const nlohmann::json& value);

}  // namespace zarndb::indexing
