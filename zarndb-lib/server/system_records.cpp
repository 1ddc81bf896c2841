#include "zarndb-lib/server/system_records.h"

#include <string>

#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/file_stream.h"

namespace zarndb::server {

core::Result<std::optional<core::Bytes>> read_system_file(storage::StorageEngine& engine, std::string_view path) {
  tree::DirectoryOps ops(engine);
  auto record = ZARN_TRY(ops.get_file_record(path));
  if (!record) return std::optional<core::Bytes>();
  // Streams from the record we just read, so that a chunk missing from a
  // stored file is an error and not "absent".
  tree::FileStream stream(engine, std::move(record->chunk_hashes), false);
  core::Bytes bytes = ZARN_TRY(stream.read_to_end());
  return std::optional<core::Bytes>(std::move(bytes));
}

core::Result<std::optional<core::Bytes>> read_config_value(storage::StorageEngine& engine, std::string_view name) {
  return read_system_file(engine, std::string(kSystemConfigDir) + std::string(name));
}

core::Result<std::optional<std::uint64_t>> read_node_id(storage::StorageEngine& engine) {
  auto bytes = ZARN_TRY(read_system_file(engine, kNodeIdPath));
  if (!bytes) return std::optional<std::uint64_t>();
  if (bytes->size() != kNodeIdSize) {
    return core::fail(core::EngineError::corrupt(
        0, "node_id record holds " + std::to_string(bytes->size()) + " bytes, expected 8"));
  }
  return std::optional<std::uint64_t>(core::load_u64le(bytes->data()));
}

core::Status write_node_id(storage::StorageEngine& engine, const events::RequestContext& ctx,
                           std::uint64_t node_id) {
  core::Bytes bytes(kNodeIdSize);
  core::store_u64le(bytes.data(), node_id);
  tree::DirectoryOps ops(engine);
  ZARN_TRY(ops.store_file(ctx, kNodeIdPath, bytes, std::string("application/octet-stream")));
  return {};
}

core::Result<std::size_t> read_peer_count(storage::StorageEngine& engine) {
  auto bytes = ZARN_TRY(read_system_file(engine, kPeerListPath));
  if (!bytes) return std::size_t{0};
  auto doc = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (doc.is_discarded()) {
    return core::fail(core::EngineError::json_parse("Failed to deserialize PeerConfigList: not valid JSON"));
  }
  if (!doc.is_object() || !doc.contains("peers") || !doc["peers"].is_array()) {
    return core::fail(
        core::EngineError::json_parse("Failed to deserialize PeerConfigList: missing field `peers`"));
  }
  return doc["peers"].size();
}

std::string_view node_mode(storage::StorageEngine& engine) {
  auto peers = read_peer_count(engine);
  return peers && *peers > 0 ? "cluster" : "standalone";
}

}  // namespace zarndb::server
