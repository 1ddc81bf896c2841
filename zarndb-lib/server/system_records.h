#pragma once
// The few system-store records the server core reads and writes at start and
// in the health check, as plain files of the tree. The accounts issue moves
// them into the system store proper (versioned records, caches).

#include <cstdint>
#include <optional>
#include <string_view>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/events/request_context.h"

namespace zarndb::storage {
class StorageEngine;
}

namespace zarndb::server {

inline constexpr std::string_view kSystemConfigDir = "/.zarndb-system/config/";
inline constexpr std::string_view kNodeIdPath = "/.zarndb-system/cluster/node_id";
inline constexpr std::string_view kPeerListPath = "/.zarndb-system/cluster/peers";
inline constexpr std::size_t kNodeIdSize = 8;  // unsigned 64-bit, little-endian

// The content of a stored file; nullopt when no file is stored there.
[[nodiscard]] core::Result<std::optional<core::Bytes>> read_system_file(storage::StorageEngine& engine,
                                                                        std::string_view path);

// The raw bytes of /.zarndb-system/config/{name}; nullopt when absent.
[[nodiscard]] core::Result<std::optional<core::Bytes>> read_config_value(storage::StorageEngine& engine,
                                                                         std::string_view name);

// nullopt when no id is stored; a stored value that is not 8 bytes is
// CorruptEntry.
[[nodiscard]] core::Result<std::optional<std::uint64_t>> read_node_id(storage::StorageEngine& engine);
[[nodiscard]] core::Status write_node_id(storage::StorageEngine& engine, const events::RequestContext& ctx,
                                         std::uint64_t node_id);

// Peers in the stored peer list (an object whose "peers" is an array); 0 when
// none is stored; an error when it cannot be read or decoded.
[[nodiscard]] core::Result<std::size_t> read_peer_count(storage::StorageEngine& engine);

// "cluster" when the stored peer list holds a peer, else "standalone" (also
// when it cannot be read).
std::string_view node_mode(storage::StorageEngine& engine);

}  // namespace zarndb::server
