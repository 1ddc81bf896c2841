#pragma once
// The few system-store records the health check and the CORS rules read, as
// plain files of the tree: a chunk missing from a stored file is an error
// here, not absence.

#include <cstdint>
#include <optional>
#include <string_view>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::server {

inline constexpr std::string_view kSystemConfigDir = "/.zarndb-system/config/";
inline constexpr std::string_view kPeerListPath = "/.zarndb-system/cluster/peers";

// The content of a stored file; nullopt when no file is stored there.
[[nodiscard]] core::Result<std::optional<core::Bytes>> read_system_file(tree::TreeHandle tree,
                                                                        std::string_view path);

// The raw bytes of /.zarndb-system/config/{name}; nullopt when absent.
[[nodiscard]] core::Result<std::optional<core::Bytes>> read_config_value(tree::TreeHandle tree,
                                                                         std::string_view name);

// Peers in the stored peer list (an object whose "peers" is an array); 0 when
// none is stored; an error when it cannot be read or decoded.
[[nodiscard]] core::Result<std::size_t> read_peer_count(tree::TreeHandle tree);

// "cluster" when the stored peer list holds a peer, else "standalone" (also
// when it cannot be read).
std::string_view node_mode(tree::TreeHandle tree);

}  // namespace zarndb::server
