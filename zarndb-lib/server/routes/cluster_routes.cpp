/*
 * Lets root callers see, add, admit and remove the peers of this node. A peer lives in two places,
 * the stored peer list and the in-memory registry, and the handlers keep both in step: adding
 * registers the peer while the stored list is being updated, removing clears the stored list
 * first. Handlers check the caller and the request up front, then hand work that touches storage
 * to the pool. Listing the peers needs the registry alone and is answered directly.
 */
#include "zarndb-lib/server/routes/cluster_routes.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "zarndb-lib/core/base64.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/replication/join_admission.h"
#include "zarndb-lib/engine/replication/peer_list.h"
#include "zarndb-lib/engine/replication/peer_registry.h"
#include "zarndb-lib/engine/replication/sync_engine.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"
#include "zarndb-lib/server/routes/pool_reply.h"

namespace zarndb::server::routes {

namespace {

using nlohmann::json;
using replication::PeerConfigRecord;

constexpr std::string_view kClusterLogTarget = "zarndb::server::cluster_routes";

// Text that is not valid UTF-8, for instance in a stored label or an error message, becomes
// replacement characters; the default handler would throw.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// An absent value turns into null, so the members of a reply stay the same whether or not they are
// set.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt(const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); }

json status_json(const replication::PeerSyncStatus& s) {
  json out = json::object();
  out["consecutive_failures"] = s.consecutive_failures;
  out["last_attempt_at"] = opt(s.last_attempt_at);
  out["last_error"] = opt(s.last_error);
  out["last_success_at"] = opt(s.last_success_at);
  out["total_failures"] = s.total_failures;
  out["total_syncs"] = s.total_syncs;
  return out;
}

json view_of(const replication::PeerConnection& peer, const replication::PeerManager& registry) {
  json out = json::object();
  out["address"] = peer.address;
  out["label"] = opt(peer.label);
  out["last_sync_at"] = opt(peer.last_sync_at);
  out["node_id"] = peer.node_id;
  out["state"] = std::string(replication::peer_state_view_name(peer.state));
  // Looked up separately by node id; a peer with no status shows null in place of the object.
  const auto status = registry.get_sync_status(peer.node_id);
  out["sync_status"] = status ? status_json(*status) : json(nullptr);
  return out;
}

json all_views(const replication::PeerManager& registry) {
  // Starts as an array, so a registry with no peers gives [] and not null.
  json items = json::array();
  for (const auto& peer : registry.all_peers()) items.push_back(view_of(peer, registry));
  return items;
}

// The body as a generic value: the reader's own refusals first.
http::Task<std::expected<json, http::Response>> read_generic_body(http::Request& request) {
  auto text = co_await read_json_body_text(request);
  if (!text) co_return std::unexpected(std::move(text).error());
  if (auto refused = check_json_value_text(*text)) co_return std::unexpected(std::move(*refused));
  // Parses without exceptions: text that fails would give a discarded value, which is not an
  // object, so string_member would find nothing in it.
  co_return json::parse(*text, nullptr, false);
}

// A body that is no object, a missing member and a member of another type all give the same empty
// result. So {"label": 5} acts as no label, and a required member of the wrong type is reported as
// missing.
std::optional<std::string> string_member(const json& body, const char* name) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Without a sync engine there are no options to ask, and plain HTTP counts as not allowed.
bool plain_http_allowed(const AppState& state) {
  return state.sync_engine && state.sync_engine->options().allow_plain_http;
}

// Merges a failed read and a missing id into one empty result. admit reads the id itself because
// it answers those two cases differently.
std::optional<std::uint64_t> local_node_id(const AppState& state) {
  auto id = system::SystemStore::read_node_id(state.database->tree());
  return id ? *id : std::nullopt;
}

std::string client_ip_of(const http::Request& request) {
  // Callers without a known address share this one text, and so share one key in the join limiter.
  return request.remote_address.empty() ? std::string("unknown") : request.remote_address;
}

// The admission after the limiter and the body checks.
http::Response admit(const AppState& state, const std::string& client_ip, const std::string& node_url,
                     const std::optional<std::string>& label) {
  // The signing key and the local id are both read before anything is changed, so a failure on
  // either leaves the peer list and the registry as they were.
  tree::TreeHandle tree = state.database->tree();
  auto key = system::SystemStore::read_config_value(tree, system::kJwtSigningKeyName);
  if (!key) {
    logging::error(kClusterLogTarget, "/sync/join: failed to read signing key: " + key.error().message());
    return error_reply(500, "Failed to read signing key");
  }
  // The read went well but the store holds no key. The new member is sent this key, so there is
  // nothing to admit it with.
  if (!*key) {
    logging::error(kClusterLogTarget, "/sync/join: no JWT signing key in system store");
    return error_reply(500, "Server has no JWT signing key; cannot admit new members.");
  }
  auto local = system::SystemStore::read_node_id(tree);
  if (!local) {
    logging::error(kClusterLogTarget, "/sync/join: failed to read node_id: " + local.error().message());
    return error_reply(500, "Failed to read local node_id");
  }
  if (!*local) {
    logging::error(kClusterLogTarget, "/sync/join: node_id missing \u2014 startup should have generated it");
    return error_reply(500, "Local node_id not initialized; server misconfigured");
  }
  std::uint64_t new_id = 0;
  // Tells the two failures of update_peer_list apart. It is set inside the callback, so if it is
  // still false the callback did not get that far and the stored list could not be read; if true,
  // saving failed.
  bool registered = false;
  auto saved = replication::update_peer_list(tree, [&](std::vector<PeerConfigRecord>& peers) {
    // Generated inside the update, from the very list that is about to be saved and the local id.
    new_id = replication::generate_peer_node_id(peers, **local);
    PeerConfigRecord record;
    record.node_id = new_id;
    record.address = node_url;
    record.label = label;
    // Has to come before the record is moved into the list, since it copies the fields from it.
    state.peer_manager->add_peer({record.node_id, record.address, record.label});
    registered = true;
    // A node that joins again replaces its stored record: an entry with id 7 for the same address
    // goes and one with the new id takes its place. Addresses are compared as exact text. Erasing
    // after the id is generated keeps the old id in view of the generator.
    std::erase_if(peers, [&](const PeerConfigRecord& p) { return p.address == node_url; });
    peers.push_back(std::move(record));
  });
  if (!saved) {
    if (!registered) {
      logging::error(kClusterLogTarget, "/sync/join: failed to read stored peers: " + saved.error().message());
      return error_reply(500, "Failed to read stored peers: " + saved.error().message());
    }
    logging::error(kClusterLogTarget, "/sync/join: failed to persist peer config: " + saved.error().message());
    return error_reply(500, "Failed to persist peer: " + saved.error().message());
  }
  // Written only once the list is saved, so an "admitted" line stands for a stored peer.
  replication::write_join_audit(tree, client_ip, node_url, "admitted: peer_node_id=" + std::to_string(new_id),
                                core::now_ms());
  json reply = json::object();
  reply["new_peer_node_id"] = new_id;
  reply["responding_node_id"] = **local;
  // Key bytes need not be valid UTF-8, so they travel as base64 in the JSON string. The caller has
  // passed the root check and the limiter by now.
  reply["signing_key"] = core::base64_encode(**key);
  return http::Response::json(200, dump(reply));
}

}  // namespace

// Reads a whole decimal number that fits 64 bits, with at most one leading plus sign, which
// from_chars does not accept itself. "+42" gives 42; "", "+", "++4" and "-1" give nothing.
std::optional<std::uint64_t> parse_node_id_segment(std::string_view segment) {
  std::string_view digits = segment;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Both tests are needed: "42x" parses as 42 without an error but stops before the x, while
  // 18446744073709551616 is one too large and sets the error code.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Gives one peer in the same form as an item of the peer list, as finished text.
std::string peer_view_json(const replication::PeerConnection& peer, const replication::PeerManager& registry) {
  return dump(view_of(peer, registry));
}

// The order of checks decides the answer: a bad body is refused first, then a caller that is not
// root, then a node without sync set up. The limiter and the node_url checks follow on the pool.
http::Task<http::Response> join_handler(AppState state, http::Request& request) {
  auto body = co_await read_generic_body(request);
  if (!body) co_return std::move(body).error();
  if (auto refused = require_root(caller(request))) co_return std::move(*refused);
  // Both are used through their pointers in the job below, so it must not start without them.
  if (!state.peer_manager || !state.join_limiter) co_return error_reply(503, "Sync engine not configured on this node");
  // The job takes its own copies of the address and the body and does not touch the request from
  // the pool thread.
  auto work = [state, client_ip = client_ip_of(request), body = std::move(*body)]() -> http::Response {
    // Comes before node_url is looked at, so malformed joins go through the limiter too. That is
    // why the audit line below has only a placeholder for the URL.
    if (auto limited = state.join_limiter->check(client_ip)) {
      logging::warn(kClusterLogTarget, "/sync/join rate-limited",
                    {logging::field("caller_ip", client_ip), logging::field("reason", limited->reason)});
      replication::write_join_audit(state.database->tree(), client_ip, "<unknown>",
                                    "rate_limited: " + limited->reason, core::now_ms());
      http::Response reply = http::Response::json(429, dump(json{{"error", "rate limit exceeded: " + limited->reason}}));
      // Carries the limiter's waiting time in seconds, as the HTTP header expects.
      reply.headers.set("retry-after", std::to_string(limited->retry_after_secs));
      return reply;
    }
    const std::optional<std::string> node_url = string_member(body, "node_url");
    if (!node_url) {
      replication::write_join_audit(state.database->tree(), client_ip, "<missing>", "rejected: missing node_url",
                                    core::now_ms());
      return error_reply(400,
                         "Missing required field 'node_url' in request body. Provide the URL where the joining node "
                         "can be reached.");
    }
    // This node will pull from there with its peer tokens.
    if (auto refused = replication::plain_http_refusal(*node_url, plain_http_allowed(state))) {
      return error_reply(400, "Refused node_url '" + *node_url + "': " + *refused);
    }
    return admit(state, client_ip, *node_url, string_member(body, "label"));
  };
  co_return co_await reply_from_pool(std::move(work), "Cluster join");
}

http::Task<http::Response> sync_status_handler(AppState state, http::Request& request) {
  if (auto refused = require_root(caller(request))) co_return std::move(*refused);
  auto work = [state]() -> http::Response {
    json reply = json::object();
    // An id that is missing or cannot be read shows as null; the status reply is still sent.
    reply["node_id"] = opt(local_node_id(state));
    json peers = state.peer_manager ? all_views(*state.peer_manager) : json::array();
    // Counted before the move on the next line, which leaves peers empty.
    reply["peer_count"] = peers.size();
    reply["peers"] = std::move(peers);
    return http::Response::json(200, dump(reply));
  };
  co_return co_await reply_from_pool(std::move(work), "Sync status");
}

http::Task<http::Response> list_peers_handler(AppState state, http::Request& request) {
  if (auto refused = require_root(caller(request))) co_return std::move(*refused);
  json reply = json::object();
  // A node without a registry lists no peers and still answers 200, whereas adding a peer there
  // gives 503.
  reply["items"] = state.peer_manager ? all_views(*state.peer_manager) : json::array();
  co_return http::Response::json(200, dump(reply));
}

http::Task<http::Response> add_peer_handler(AppState state, http::Request& request) {
  auto body = co_await read_generic_body(request);
  if (!body) co_return std::move(body).error();
  if (auto refused = require_root(caller(request))) co_return std::move(*refused);
  if (!state.peer_manager) co_return error_reply(503, "Sync engine not configured on this node");
  const std::optional<std::string> address = string_member(*body, "address");
  if (!address) {
    co_return error_reply(400, "Missing required field 'address' in request body. Provide {\"address\": \"<host:port>\"}");
  }
  if (auto refused = replication::plain_http_refusal(*address, plain_http_allowed(state))) {
    co_return error_reply(400, "Refused address '" + *address + "': " + *refused);
  }
  // The node id stays unset here; it is generated in the job, against the stored list.
  PeerConfigRecord record;
  record.address = *address;
  record.label = string_member(*body, "label");
  if (body->is_object()) {
    if (auto it = body->find("sync_paths"); it != body->end() && it->is_array()) {
      std::vector<std::string> paths;
      for (const json& p : *it) {
        // Entries that are not strings are dropped silently: ["/a", 5] becomes ["/a"].
        if (p.is_string()) paths.push_back(p.get<std::string>());
      }
      // An array with no usable entry still sets an empty list, which differs from leaving
      // sync_paths unset when the member is absent or no array.
      record.sync_paths = std::move(paths);
    }
  }
  // Mutable because the callback writes the new node id into the captured record.
  auto work = [state, record = std::move(record)]() mutable -> http::Response {
    // May be empty, and the peer is added all the same; a join is refused in that case.
    const std::optional<std::uint64_t> local = local_node_id(state);
    bool registered = false;
    auto saved = replication::update_peer_list(state.database->tree(), [&](std::vector<PeerConfigRecord>& peers) {
      record.node_id = replication::generate_peer_node_id(peers, local);
      state.peer_manager->add_peer({record.node_id, record.address, record.label});
      registered = true;
      // Copied and not moved, as the reply below still reads the record.
      peers.push_back(record);
    });
    if (!saved) {
      // As in admit, a flag that is still false means the stored list could not be read, and true
      // means it could not be saved.
      if (!registered) {
        logging::error(kClusterLogTarget, "Failed to read stored peers: " + saved.error().message());
        return error_reply(500, "Failed to read stored peers: " + saved.error().message());
      }
      logging::error(kClusterLogTarget, "Failed to persist peer config: " + saved.error().message());
      return error_reply(500, "Failed to persist peer: " + saved.error().message());
    }
    json reply = json::object();
    reply["address"] = record.address;
    reply["label"] = opt(record.label);
    reply["node_id"] = record.node_id;
    // A fixed text for a peer just added, not read back from the registry.
    reply["state"] = "disconnected";
    return http::Response::json(201, dump(reply));
  };
  co_return co_await reply_from_pool(std::move(work), "Add peer");
}

http::Task<http::Response> remove_peer_handler(AppState state, http::Request& request) {
  if (auto refused = require_root(caller(request))) co_return std::move(*refused);
  const std::string segment(request.param("node_id").value_or(""));
  const std::optional<std::uint64_t> id = parse_node_id_segment(segment);
  if (!id) co_return error_reply(400, "Invalid node_id '" + segment + "': must be a numeric value");
  // The registry decides whether the peer exists, so an unknown id ends here without a write to
  // the stored list.
  if (!state.peer_manager || !state.peer_manager->get_peer(*id)) {
    co_return error_reply(404, "Peer not found: " + std::to_string(*id));
  }
  auto work = [state, id = *id]() -> http::Response {
    // The registry entry goes only once the stored list no longer holds it.
    auto saved = replication::update_peer_list(state.database->tree(), [id](std::vector<PeerConfigRecord>& peers) {
      std::erase_if(peers, [id](const PeerConfigRecord& p) { return p.node_id == id; });
    });
    // Returning here leaves the peer in the registry, so the same removal can be sent again.
    if (!saved) {
      logging::error(kClusterLogTarget, "Failed to persist peer removal: " + saved.error().message());
      return error_reply(500, "Failed to persist peer removal: " + saved.error().message());
    }
    // Another request may have removed the peer since the check before the job; the later one then
    // gets 404.
    if (!state.peer_manager->remove_peer(id)) return error_reply(404, "Peer not found: " + std::to_string(id));
    json reply = json::object();
    reply["node_id"] = id;
    reply["removed"] = true;
    return http::Response::json(200, dump(reply));
  };
  co_return co_await reply_from_pool(std::move(work), "Remove peer");
}

}  // namespace zarndb::server::routes
