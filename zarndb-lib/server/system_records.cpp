/*
 * Loads whole files from the tree and derives the peer count and mode from one of them. Everything
 * rests on read_system_file, whose three outcomes (bytes, nullopt, error) stay distinct up to
 * read_peer_count, which turns nullopt into 0. Only node_mode drops errors.
 */
#include "zarndb-lib/server/system_records.h"

#include <string>

#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/file_stream.h"

namespace zarndb::server {

core::Result<std::optional<core::Bytes>> read_system_file(tree::TreeHandle tree, std::string_view path) {
  tree::DirectoryOps ops(tree);
  auto record = ZARN_TRY(ops.get_file_record(path));
  if (!record) return std::optional<core::Bytes>();
  // Streams from the record we just read, so that a chunk missing from a
  // stored file is an error and not "absent".
  tree::FileStream stream(tree.engine(), std::move(record->chunk_hashes), false);
  core::Bytes bytes = ZARN_TRY(stream.read_to_end());
  return std::optional<core::Bytes>(std::move(bytes));
}

core::Result<std::optional<core::Bytes>> read_config_value(tree::TreeHandle tree, std::string_view name) {
  return read_system_file(tree, std::string(kSystemConfigDir) + std::string(name));
}

core::Result<std::size_t> read_peer_count(tree::TreeHandle tree) {
  auto bytes = ZARN_TRY(read_system_file(tree, kPeerListPath));
  if (!bytes) return std::size_t{0};
  // With exceptions off, bad JSON, an empty file included, yields a discarded value instead of a
  // throw.
  auto doc = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (doc.is_discarded()) {
    return core::fail(core::EngineError::json_parse("Failed to deserialize PeerConfigList: not valid JSON"));
  }
  // The order matters: on a non-object, doc["peers"] would throw.
  if (!doc.is_object() || !doc.contains("peers") || !doc["peers"].is_array()) {
    return core::fail(
        core::EngineError::json_parse("Failed to deserialize PeerConfigList: missing field `peers`"));
  }
  // Elements are counted without looking inside them, so {"peers":[{},{}]} gives 2.
  return doc["peers"].size();
}

std::string_view node_mode(tree::TreeHandle tree) {
  auto peers = read_peer_count(tree);
  // The error test must precede the dereference.
  return peers && *peers > 0 ? "cluster" : "standalone";
}

}  // namespace zarndb::server
