#pragma once
// The cluster membership routes, root only: POST /sync/join (a node asks to
// be admitted and receives the cluster's signing key), GET /sync/status, GET
// and POST /sync/peers, DELETE /sync/peers/{node_id}. The read routes show
// the running registry; the write routes change it and the stored peer list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::replication {
struct PeerConnection;
class PeerManager;
}

namespace zarndb::server::routes {

http::Task<http::Response> join_handler(AppState state, http::Request& request);
http::Task<http::Response> sync_status_handler(AppState state, http::Request& request);
http::Task<http::Response> list_peers_handler(AppState state, http::Request& request);
http::Task<http::Response> add_peer_handler(AppState state, http::Request& request);
http::Task<http::Response> remove_peer_handler(AppState state, http::Request& request);

// Digits with one optional leading '+', within 64 bits.
std::optional<std::uint64_t> parse_node_id_segment(std::string_view segment);
// One registry entry as the read routes show it, keys sorted (compact JSON).
std::string peer_view_json(const replication::PeerConnection& peer, const replication::PeerManager& registry);

}  // namespace zarndb::server::routes
