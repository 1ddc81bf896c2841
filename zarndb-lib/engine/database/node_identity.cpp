/*
 * Reads the stored node id and, at a served start, creates one if there is none. The reader keeps
 * three outcomes apart: an error, no record, and a value. ensure_node_id relies on that split,
 * since only a clean "no record" may lead to a write.
 */
#include "zarndb-lib/engine/database/node_identity.h"

#include <string>
#include <utility>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/random.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/file_stream.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::database {

namespace {

// The server's target: these lines belong to a served database's start.
constexpr std::string_view kServerLogTarget = "zarndb::server";

}  // namespace

core::Result<std::optional<std::uint64_t>> read_node_id(tree::TreeHandle tree) {
  tree::DirectoryOps ops(tree);
  auto record = ZARN_TRY(ops.get_file_record(system::kNodeIdPath));
  if (!record) return std::optional<std::uint64_t>();
  // Streamed from the record just read, so that a chunk missing from the
  // stored file is an error and not "absent".
  tree::FileStream stream(tree.engine(), std::move(record->chunk_hashes), false);
  const core::Bytes bytes = ZARN_TRY(stream.read_to_end());
  // Checked before the load below, which reads eight bytes from the buffer.
  if (bytes.size() != system::kNodeIdSize) {
    return core::fail(core::EngineError::corrupt(
        0, "node_id record holds " + std::to_string(bytes.size()) + " bytes, expected 8"));
  }
  return std::optional<std::uint64_t>(core::load_u64le(bytes.data()));
}

void ensure_node_id(tree::TreeHandle tree) {
  auto stored = read_node_id(tree);
  // Must come before the test for absence: drawing an id here would replace a record that exists
  // but cannot be read.
  if (!stored) {
    logging::error(kServerLogTarget, "Failed to read node_id at startup: " + stored.error().message());
    return;
  }
  // The first dereference opens the Result, the second the optional; a stored id of 0 still counts
  // as present.
  if (*stored) {
    logging::debug(kServerLogTarget, "Loaded existing node_id", {logging::field("node_id", **stored)});
    return;
  }
  const std::uint64_t id = core::random_u64();
  // On failure the drawn id is dropped with this call, so it is never logged as the node's id.
  if (auto written = system::SystemStore::write_node_id(tree, events::RequestContext::system(), id); !written) {
    logging::error(kServerLogTarget, "Failed to persist node_id at startup: " + written.error().message());
    return;
  }
  logging::info(kServerLogTarget, "Generated and persisted new node_id", {logging::field("node_id", id)});
}

}  // namespace zarndb::database
