/*
 * Loads stored entries by file key, either as a whole record or as just the path, and settles two
 * more points for queries: whether a path may be shown and which bytes stand for a where value. In
 * the reads a missing entry is an empty optional while a failed lookup or decode is an error, so
 * callers test for both.
 */
#include "zarndb-lib/engine/query/record_reads.h"

#include "zarndb-lib/core/record_cursor.h"
#include "zarndb-lib/engine/indexing/value_bytes.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/paths.h"

namespace zarndb::query {

core::Result<std::optional<tree::FileRecord>> record_by_key(tree::TreeHandle tree, core::ByteView key) {
  std::optional<storage::StoredEntry> entry = ZARN_TRY(tree.engine().get_entry(key));
  if (!entry) return std::optional<tree::FileRecord>();
  tree::FileRecord record = ZARN_TRY(tree::FileRecord::deserialize(
      entry->value, tree::DirectoryOps(tree).digest_length(), entry->header.entry_version));
  return std::optional<tree::FileRecord>(std::move(record));
}

core::Result<std::optional<std::string>> path_by_key(tree::TreeHandle tree, core::ByteView key) {
  std::optional<storage::StoredEntry> entry = ZARN_TRY(tree.engine().get_entry(key));
  if (!entry) return std::optional<std::string>();
  // The record's layout starts with its path: length, then UTF-8 bytes.
  if (entry->header.entry_version != 0) {
    // The path is read by hand below, which holds for version 0 alone; any other layout must fail
    // here before its bytes are taken for a length.
    return core::fail(core::EngineError::invalid_entry_version(entry->header.entry_version));
  }
  core::RecordCursor in(entry->value);
  const std::uint16_t length = ZARN_TRY(in.u16());
  std::string path = ZARN_TRY(in.utf8(length));
  return std::optional<std::string>(std::move(path));
}

core::Result<std::optional<tree::FileRecord>> record_of(tree::TreeHandle tree, core::ByteView key, bool path_only) {
  if (!path_only) return record_by_key(tree, key);
  std::optional<std::string> path = ZARN_TRY(path_by_key(tree, key));
  if (!path) return std::optional<tree::FileRecord>();
  // Everything but the path keeps its default, so size, type and times mean nothing in a path-only
  // record.
  tree::FileRecord record;
  record.path = *std::move(path);
  return std::optional<tree::FileRecord>(std::move(record));
}

bool is_visible(const VisibilityTest& visible, std::string_view path) {
  if (tree::is_system_path(path) || tree::is_internal_path(path)) return false;
  return !visible || visible(path);
}

core::Bytes value_for(const kv::ValueConverter& converter, const WhereValue& value) {
  // Strings and booleans carry no number. A number meeting a kind outside the list also keeps its
  // bytes: 2.9 stays the eight-byte 2.
  if (!value.number) return value.bytes;
  switch (converter.tag()) {
    case kv::ConverterTag::U8:
    case kv::ConverterTag::U16:
    case kv::ConverterTag::U32:
    case kv::ConverterTag::U64:
    case kv::ConverterTag::I64:
    case kv::ConverterTag::F64:
    case kv::ConverterTag::Timestamp: return indexing::number_bytes(converter, *value.number);
    default: return value.bytes;
  }
}

}  // namespace zarndb::query
