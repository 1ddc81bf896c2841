#pragma once
// The node id a served database keeps at /.zarndb-system/cluster/node_id (an
// unsigned 64-bit number, little-endian).

#include <cstdint>
#include <optional>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::database {

// nullopt when no id is stored; a stored value that is not 8 bytes is
// CorruptEntry ("node_id record holds N bytes, expected 8"). Written by
// SystemStore::write_node_id.
[[nodiscard]] core::Result<std::optional<std::uint64_t>> read_node_id(tree::TreeHandle tree);

// Loads the stored node id, or draws and stores a new one. Logged either way;
// a read error leaves the store untouched. Never fails the open.
void ensure_node_id(tree::TreeHandle tree);

}  // namespace zarndb::database
