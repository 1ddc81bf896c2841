#pragma once
// Changes of the stored peer list. Every writer of the list (the join and
// peer routes, the start-up join and --peers) goes through update_peer_list,
// which holds one process-wide lock from the read to the write, so two
// concurrent changes never lose one another. A stored list that cannot be
// read fails the change and nothing is written.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/replication/peer_records.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::replication {

// Called with the stored records (empty when no list is stored yet); changes
// them in place. The list is written back as the user "system" without
// events, also when the change left it as it was.
using PeerListChange = std::function<void(std::vector<PeerConfigRecord>&)>;
[[nodiscard]] core::Status update_peer_list(tree::TreeHandle tree, const PeerListChange& change);

// A random non-zero id that is neither `local_node_id` nor the id of any of `existing`.
std::uint64_t generate_peer_node_id(const std::vector<PeerConfigRecord>& existing,
                                    std::optional<std::uint64_t> local_node_id);

// `url` without its trailing slashes (none, one or several).
std::string without_trailing_slashes(std::string_view url);

// The URL of a request to a peer: its stored address, kept as given (a
// trailing slash included), joined to `path` ("/sync/diff") without doubling
// the slash, which the peer would answer with 404.
std::string peer_request_url(std::string_view address, std::string_view path);

// Whether this node may talk plain http to `address`: https always; http only
// to a loopback host unless `allow_plain_http`. nullopt when it may, else why not.
std::optional<std::string> plain_http_refusal(std::string_view address, bool allow_plain_http);

}  // namespace zarndb::replication
