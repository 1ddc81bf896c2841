/*
 * Builds the event that describes a file, tests whether one path lies below another, and stores
 * the tombstone of a deleted path. A caller stores the tombstone alongside marking the path key
 * deleted and unlinking the name, neither of which happens here. Paths are expected in normalised
 * form.
 */
#pragma once
// Small pieces shared by the tree's mutating operations (mutate.cpp,
// symlinks.cpp, restore_copy.cpp). Internal to the tree library.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/storage/deletion_record.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/event_payload.h"
#include "zarndb-lib/engine/tree/file_record.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/engine/tree/system_flags.h"

namespace zarndb::tree::mutation {

inline EntryEvent file_event(const std::string& path, const FileRecord& record) {
  EntryEvent e;
  e.path = path;
  e.entry_type = "file";
  e.content_type = record.content_type;
  e.size = record.total_size;
  // Carries the first chunk's hash alone, and stays empty for a file without chunks.
  e.hash = record.chunk_hashes.empty() ? std::string() : core::to_hex(record.chunk_hashes.front());
  e.created_at = static_cast<std::int64_t>(record.created_at);
  e.updated_at = static_cast<std::int64_t>(record.updated_at);
  return e;
}

// Strictly below `ancestor` (both normalised).
inline bool is_below(std::string_view path, std::string_view ancestor) {
  if (ancestor == "/") return path.size() > 1;
  // The slash test keeps /ab from passing as below /a, where the character at index 2 is "b".
  return path.size() > ancestor.size() && path.starts_with(ancestor) && path[ancestor.size()] == '/';
}

// Writes the tombstone of `path` (normalised) as of now.
inline core::Status store_deletion_record(storage::StorageEngine& engine, const std::string& path) {
  storage::DeletionRecord record = storage::DeletionRecord::make_new(path, std::nullopt, engine.clock().now_ms());
  // The deletion time is part of the key, so deleting the same path at 100 and again at 300 gives
  // two tombstones.
  core::Bytes key = ZARN_TRY(deletion_key(path, record.deleted_at, engine.hash_algorithm()));
  core::Bytes value = ZARN_TRY(record.serialize());
  ZARN_TRY(engine.store_entry(storage::code_of(storage::EntryType::DeletionRecord), key, value,
                              entry_flags_for(path), 0));
  return {};
}

}  // namespace zarndb::tree::mutation
