/*
 * Supplies the scope that brackets an engine write transaction, the conversion of a file record
 * into a listing entry, and the lookups of a chunk's content or length. A content read goes from
 * the verified entry through the type check and decompression to a recomputed key, which must
 * equal the one asked for. Length lookups go from cheap to costly: recent upload, stored entry,
 * full decompression. Absence is a nullopt inside a successful result; engine and decompression
 * failures travel as errors.
 */
#include "zarndb-lib/engine/tree/directory_ops.h"

#include <algorithm>
#include <utility>

#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/compress.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"

namespace zarndb::tree {

TransactionGuard::TransactionGuard(storage::StorageEngine& engine) : engine_(engine) { engine_.begin_transaction(); }

TransactionGuard::~TransactionGuard() { engine_.end_transaction(); }

std::size_t DirectoryOps::digest_length() const { return storage::hash_length(engine_.hash_algorithm()); }

std::uint16_t DirectoryOps::hash_algorithm() const { return engine_.hash_algorithm(); }

ChildEntry file_child_entry(const FileRecord& record, core::Bytes identity_key, std::uint64_t listed_at) {
  ChildEntry child;
  child.entry_type = kChildFile;
  child.hash = std::move(identity_key);
  child.total_size = record.total_size;
  child.created_at = record.created_at;
  child.updated_at = record.updated_at;
  // leaf_name returns a view into record.path, so the name is copied to outlive the record.
  child.name = std::string(leaf_name(record.path));
  child.content_type = record.content_type;
  child.listed_at = listed_at;
  child.reserved = 0;
  return child;
}

core::Result<std::optional<core::Bytes>> read_chunk_content(const storage::StorageEngine& engine, core::ByteView key,
                                                            bool include_deleted) {
  auto read = include_deleted ? engine.read_entry_verified(key) : engine.get_entry_verified(key);
  if (!read) return core::fail(std::move(read).error());
  if (!read->has_value()) return std::optional<core::Bytes>{};
  StoredEntry& entry = **read;
  // Any other entry type could be named by a client as a "chunk"; never serve it.
  if (entry.header.entry_type != storage::code_of(storage::EntryType::Chunk)) return std::optional<core::Bytes>{};

  core::Bytes content;
  if (entry.header.compression == storage::kCompressionZstd) {
    content = ZARN_TRY(zstd_decompress(entry.value));
  } else {
    content = std::move(entry.value);
  }
  // The key is computed over the decompressed bytes, so the same content answers to one key
  // whether it was stored plain or as zstd.
  core::Bytes expected = ZARN_TRY(chunk_key(content, engine.hash_algorithm()));
  // Sizes are compared first because this form of std::equal reads as many bytes from key as
  // expected holds.
  if (expected.size() != key.size() || !std::equal(expected.begin(), expected.end(), key.begin()))
    return std::optional<core::Bytes>{};
  return std::optional<core::Bytes>(std::move(content));
}

core::Result<std::optional<std::uint64_t>> chunk_content_length(const storage::StorageEngine& engine,
                                                                core::ByteView key) {
  std::optional<StoredEntry> entry = ZARN_TRY(engine.get_entry_verified(key));
  if (!entry || entry->header.entry_type != storage::code_of(storage::EntryType::Chunk))
    return std::optional<std::uint64_t>{};
  // A plain value is the content itself, so 1,000 stored bytes give length 1000.
  if (entry->header.compression != storage::kCompressionZstd) return std::optional<std::uint64_t>(entry->value.size());
  if (std::optional<std::uint64_t> stated = zstd_content_size(entry->value)) return stated;
  core::Bytes content = ZARN_TRY(zstd_decompress(entry->value));
  return std::optional<std::uint64_t>(content.size());
}

core::Result<std::optional<std::uint64_t>> chunk_content_length(TreeHandle tree, core::ByteView key) {
  const storage::StorageEngine& engine = tree.engine();
  const std::uint8_t chunk_kind = kv::kind_for_entry_type(storage::code_of(storage::EntryType::Chunk));
  if (const std::optional<kv::KvEntry> entry = engine.kv_get(key);
      entry && !entry->deleted() && entry->kind() == chunk_kind) {
    // The note counts only for the offset the live index entry has now. No note, a deleted entry
    // or another kind falls through to the full lookup, which also decides on nullopt.
    if (std::optional<std::uint64_t> noted = tree.state().recent_chunks.length_at(key, entry->offset)) return noted;
  }
  return chunk_content_length(engine, key);
}

}  // namespace zarndb::tree
