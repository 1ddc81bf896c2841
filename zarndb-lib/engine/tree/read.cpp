// Reading files by path.

#include <chrono>
#include <string>
#include <utility>

#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/metrics/metrics.h"

namespace zarndb::tree {

// Finds a file by the path key of its normalized path, decodes the record stored there and serves
// it as a stream over its chunk hashes, as the whole content, or as the bare record. read_file
// goes through open_file_stream, so it shares that lookup, its counters and its errors. An absent
// path is a not-found error for these two, while get_file_record reports it as success with an
// empty optional.
core::Result<FileStream> DirectoryOps::open_file_stream(std::string_view path) const {
  const auto start = std::chrono::steady_clock::now();
  const std::string p = normalize_path(path);
  core::Bytes key = ZARN_TRY(file_path_key(p, hash_algorithm()));
  std::optional<StoredEntry> entry = ZARN_TRY(engine_.get_entry_verified(key));
  if (!entry) return core::fail(core::EngineError::not_found(p));
  FileRecord record = ZARN_TRY(FileRecord::deserialize(entry->value, digest_length(), entry->header.entry_version));

  auto counters = engine_.counters();
  counters->add(storage::Counter::Reads);
  // The record's full size is counted at open, so a caller that stops early still counts in full;
  // the duration below covers lookup and decoding, not reading the stream.
  counters->add(storage::Counter::BytesRead, record.total_size);
  metrics::histogram("zarndb_file_read_duration_seconds")
      .record(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return FileStream(engine_, std::move(record.chunk_hashes), false);
}

core::Result<core::Bytes> DirectoryOps::read_file(std::string_view path) const {
  FileStream stream = ZARN_TRY(open_file_stream(path));
  return stream.read_to_end();
}

core::Result<std::optional<FileRecord>> DirectoryOps::get_file_record(std::string_view path) const {
  core::Bytes key = ZARN_TRY(file_path_key(normalize_path(path), hash_algorithm()));
  // Verified: a record is served as headers, so a damaged one must not pass.
  std::optional<StoredEntry> entry = ZARN_TRY(engine_.get_entry_verified(key));
  if (!entry) return std::optional<FileRecord>{};
  FileRecord record = ZARN_TRY(FileRecord::deserialize(entry->value, digest_length(), entry->header.entry_version));
  return std::optional<FileRecord>(std::move(record));
}

}  // namespace zarndb::tree
