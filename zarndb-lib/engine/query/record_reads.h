#pragma once
// Reads the query code shares: a file's record by its file key, the
// visibility rule every road applies, where values for a converter.
#include <optional>
#include <string>
#include <string_view>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/kv/value_converter.h"
#include "zarndb-lib/engine/query/query.h"
#include "zarndb-lib/engine/tree/file_record.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::query {

// The record stored under a file key; nullopt when the key has no live entry.
[[nodiscard]] core::Result<std::optional<tree::FileRecord>> record_by_key(tree::TreeHandle tree, core::ByteView key);

// The light read of a record: whether a live one is stored under the key,
// and its path; nullopt when the key has no live entry. The rest of the
// record is not decoded.
[[nodiscard]] core::Result<std::optional<std::string>> path_by_key(tree::TreeHandle tree, core::ByteView key);

// The whole record, or one holding only its path (read as path_by_key does).
[[nodiscard]] core::Result<std::optional<tree::FileRecord>> record_of(tree::TreeHandle tree, core::ByteView key,
                                                                      bool path_only);

// System and internal paths are out for everyone, then the caller's test.
bool is_visible(const VisibilityTest& visible, std::string_view path);

// A where value as the converter's lookups expect it: a JSON number
// re-encoded for numeric and timestamp kinds, else the value's own bytes.
core::Bytes value_for(const kv::ValueConverter& converter, const WhereValue& value);

}  // namespace zarndb::query
