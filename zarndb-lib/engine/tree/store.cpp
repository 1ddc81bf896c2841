// Storing whole files, single chunks, and finalising chunked uploads.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/content_type.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/event_payload.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/metrics/metrics.h"

namespace zarndb::tree {

namespace {

using storage::Counter;

constexpr std::uint8_t kChunkType = storage::code_of(storage::EntryType::Chunk);
constexpr std::uint8_t kFileRecordType = storage::code_of(storage::EntryType::FileRecord);
constexpr std::string_view kStoreHistogram = "zarndb_file_store_duration_seconds";
constexpr std::string_view kOctetStream = "application/octet-stream";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

core::EngineError root_refusal() { return core::EngineError::invalid_input("Cannot store at root path"); }

// A supplied type that the content-type rule would keep must be well formed.
core::Status check_supplied_type(const std::optional<std::string>& supplied) {
  if (!supplied || supplied->empty() || *supplied == kOctetStream) return {};
  if (!is_valid_content_type(*supplied))
    return core::fail(core::EngineError::invalid_input(fmt::format("Invalid content type: {}", *supplied)));
  return {};
}

// Writes the record of a new version under its three keys, links it into its
// parent and counts it. The tree-writer mutex is held from reading the
// previous version on, so concurrent stores of one path count one new file and
// carry created_at over in a fixed order.
core::Result<FileRecord> write_file_version(DirectoryOps& ops, const RequestContext& ctx, const std::string& p,
                                            std::string ct, std::uint64_t total_size,
                                            std::vector<core::Bytes> chunk_hashes, bool sys) {
  storage::StorageEngine& engine = ops.engine();
  const std::size_t H = ops.digest_length();
  const std::uint16_t alg = ops.hash_algorithm();
  const std::uint8_t flags = sys ? storage::kFlagSystem : 0;

  TreeWriterLock lock(ops.state().writer_mutex);
  core::Bytes path_key = ZARN_TRY(file_path_key(p, alg));
  std::optional<FileRecord> previous;
  const std::optional<StoredEntry> prev = ZARN_TRY(engine.get_entry(path_key));
  if (prev) previous = ZARN_TRY(FileRecord::deserialize(prev->value, H, prev->header.entry_version));

  FileRecord record = FileRecord::make_new(p, std::move(ct), total_size, std::move(chunk_hashes), engine.clock().now_ms());
  if (previous) record.created_at = previous->created_at;
  core::Bytes bytes = ZARN_TRY(record.serialize(H));
  core::Bytes content_key = ZARN_TRY(file_content_key(bytes, alg));
  core::Bytes identity_key = ZARN_TRY(file_identity_key(p, record.content_type, record.chunk_hashes, alg));
  ZARN_TRY(engine.store_entry(kFileRecordType, content_key, bytes, flags, storage::kCompressionNone));
  ZARN_TRY(engine.store_entry(kFileRecordType, identity_key, bytes, flags, storage::kCompressionNone));
  ZARN_TRY(engine.store_entry(kFileRecordType, path_key, bytes, flags, storage::kCompressionNone));

  ZARN_TRY(ops.update_parent_directories(p, file_child_entry(record, identity_key, engine.clock().now_ms())));

  auto counters = engine.counters();
  counters->add(Counter::Writes);
  counters->add(Counter::BytesWritten, total_size);
  if (!previous) {
    counters->add(Counter::Files);
    counters->add(Counter::LogicalData, total_size);
  } else {
    counters->shift(Counter::LogicalData, previous->total_size, total_size);
  }

  EntryEvent event;
  event.path = p;
  event.entry_type = "file";
  event.content_type = record.content_type;
  event.size = record.total_size;
  event.hash = record.chunk_hashes.empty() ? std::string() : core::to_hex(record.chunk_hashes.front());
  event.created_at = static_cast<std::int64_t>(record.created_at);
  event.updated_at = static_cast<std::int64_t>(record.updated_at);
  ctx.emit("entries_created", entries_payload({event}));
  return record;
}

}  // namespace

core::Result<FileRecord> DirectoryOps::store_file(const RequestContext& ctx, std::string_view path,
                                                  core::ByteView data,
                                                  const std::optional<std::string>& content_type) {
  const auto start = std::chrono::steady_clock::now();
  const std::string p = normalize_path(path);
  auto result = with_group_commit(engine_, [&]() -> core::Result<FileRecord> {
    TransactionGuard tx(engine_);
    if (p == "/") return core::fail(root_refusal());
    ZARN_TRY(check_supplied_type(content_type));
    ZARN_TRY(check_write_path(engine_, p));

    const bool sys = is_system_path(p);
    const std::uint8_t flags = sys ? storage::kFlagSystem : 0;
    const std::uint16_t alg = hash_algorithm();
    std::string ct = resolve_content_type(data, content_type);

    auto counters = engine_.counters();
    std::vector<core::Bytes> chunks;
    chunks.reserve((data.size() + kChunkSize - 1) / kChunkSize);
    for (std::size_t at = 0; at < data.size(); at += kChunkSize) {
      core::ByteView chunk = data.subspan(at, std::min(kChunkSize, data.size() - at));
      core::Bytes key = ZARN_TRY(chunk_key(chunk, alg));
      if (engine_.has_entry(key)) {
        counters->add(Counter::DedupHits);
      } else {
        ZARN_TRY(engine_.store_entry(kChunkType, key, chunk, flags, storage::kCompressionNone));
        counters->add(Counter::Chunks);
        counters->add(Counter::ChunkData, chunk.size());
      }
      chunks.push_back(std::move(key));
    }
    return write_file_version(*this, ctx, p, std::move(ct), data.size(), std::move(chunks), sys);
  });
  metrics::histogram(kStoreHistogram).record(seconds_since(start));
  return result;
}

core::Result<core::Bytes> DirectoryOps::store_chunk(core::ByteView data) {
  core::Bytes key = ZARN_TRY(chunk_key(data, hash_algorithm()));
  auto counters = engine_.counters();
  if (engine_.has_entry(key)) {
    counters->add(Counter::DedupHits);
    return key;
  }
  ZARN_TRY(engine_.store_entry(kChunkType, key, data, 0, storage::kCompressionNone));
  counters->add(Counter::Chunks);
  counters->add(Counter::ChunkData, data.size());
  return key;
}

core::Result<FileRecord> DirectoryOps::finalize_file(const RequestContext& ctx, std::string_view path,
                                                     std::vector<core::Bytes> chunk_hashes, std::uint64_t total_size,
                                                     const std::optional<std::string>& content_type,
                                                     core::ByteView sniff) {
  const auto start = std::chrono::steady_clock::now();
  const std::string p = normalize_path(path);
  return with_group_commit(engine_, [&]() -> core::Result<FileRecord> {
    TransactionGuard tx(engine_);
    if (p == "/") return core::fail(root_refusal());
    ZARN_TRY(check_supplied_type(content_type));
    ZARN_TRY(check_write_path(engine_, p));

    // Only stored chunks may be named: any other entry under a listed key would
    // otherwise become readable as this file's content. An index lookup each,
    // no chunk data is read.
    const std::size_t H = digest_length();
    std::vector<std::string> missing;
    for (const auto& h : chunk_hashes) {
      if (h.size() != H) {
        return core::fail(core::EngineError::invalid_input(
            fmt::format("Invalid chunk hash length: {} bytes (expected {})", h.size(), H)));
      }
      auto kv = engine_.kv_get(h);
      if (!kv || kv->deleted() || kv->kind() != static_cast<std::uint8_t>(kv::KvKind::Chunk))
        missing.push_back(core::to_hex(h));
    }
    if (!missing.empty()) {
      return core::fail(core::EngineError::invalid_input(
          fmt::format("Missing {} chunk(s): {}", missing.size(), fmt::join(missing, ", "))));
    }

    std::string ct = resolve_content_type(sniff, content_type);
    const bool sys = is_system_path(p);
    // The chunks were stored before their path was known.
    if (sys) ZARN_TRY(engine_.add_entry_flags(chunk_hashes, storage::kFlagSystem));
    FileRecord record =
        ZARN_TRY(write_file_version(*this, ctx, p, std::move(ct), total_size, std::move(chunk_hashes), sys));
    metrics::histogram(kStoreHistogram).record(seconds_since(start));
    return record;
  });
}

}  // namespace zarndb::tree
