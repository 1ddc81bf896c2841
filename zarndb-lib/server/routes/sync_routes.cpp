/*
 * Answers the two pull requests of the sync protocol and the manual start of a sync round. Both
 * data handlers take the same path: read the JSON body and bound its list, identify the caller,
 * build a per-path read predicate from the token's claims, then hand a self-contained job to the
 * pool, where the engine's reply becomes the HTTP response. A malformed or oversized body is
 * therefore refused before the token is looked at. The trigger instead works on the peer manager
 * and the sync engine from its own coroutine.
 */
#include "zarndb-lib/server/routes/sync_routes.h"

#include <nlohmann/json.hpp>

#include "zarndb-lib/auth/access_decisions.h"
#include "zarndb-lib/auth/jwt.h"
#include "zarndb-lib/auth/provider.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/replication/peer_registry.h"
#include "zarndb-lib/engine/replication/sync_engine.h"
#include "zarndb-lib/engine/system/uuid.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/request_body.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"
#include "zarndb-lib/server/routes/pool_reply.h"

namespace zarndb::server::routes {

namespace {

using nlohmann::json;
using replication::SyncCaller;
using replication::SyncCallerKind;

constexpr std::string_view kClusterLogTarget = "zarndb::server::cluster_routes";

struct SyncDiffRequest {
  std::optional<std::string> since_root_hash;
  std::optional<std::string> current_root_hash;
  std::optional<std::vector<std::string>> paths;
  std::optional<std::uint64_t> node_id;
  std::optional<std::uint64_t> virtual_time;
};

std::vector<JsonMember<SyncDiffRequest>> diff_members() {
  using D = SyncDiffRequest;
  return {json_member::optional("since_root_hash", &D::since_root_hash),
          json_member::optional("current_root_hash", &D::current_root_hash),
          json_member::optional("paths", &D::paths), json_member::optional("node_id", &D::node_id),
          json_member::optional("virtual_time", &D::virtual_time)};
}

struct SyncChunksRequest {
  std::vector<std::string> hashes;
};

std::vector<JsonMember<SyncChunksRequest>> chunks_members() {
  return {json_member::required("hashes", &SyncChunksRequest::hashes)};
}

// The engine has already chosen the status and written the JSON text, so error replies pass
// through here unchanged too.
http::Response reply_of(replication::SyncReply reply) { return http::Response::json(reply.status, std::move(reply.body)); }

// A long reply handed out in pieces of one buffer size: copying the whole
// text into a fresh buffer first (whose pages the kernel zeroes one by one)
// cost the peer more than encoding it.
class TextPieces final : public http::BodyProducer {
 public:
  // 1 MiB (1,048,576 bytes), both the size of a piece and the limit up to which chunks_reply_of
  // sends a reply whole.
  static constexpr std::size_t kPiece = std::size_t(1) << 20;
  explicit TextPieces(std::string text) : text_(std::move(text)) {}

  // Each call copies out the next slice, and an empty optional marks the end. A text of 2.5 MiB
  // gives pieces of 1, 1 and 0.5 MiB, then the end. The text itself stays in memory as long as the
  // producer lives.
  http::Task<std::expected<std::optional<core::Bytes>, std::string>> next() override {
    // Equality is enough: n is capped by what is left, so at_ cannot pass the end. An empty text
    // ends on the first call.
    if (at_ == text_.size()) co_return std::optional<core::Bytes>();
    const std::size_t n = std::min(kPiece, text_.size() - at_);
    core::Bytes piece(text_.begin() + static_cast<std::ptrdiff_t>(at_),
                      text_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    co_return std::optional<core::Bytes>(std::move(piece));
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

// Only a successful reply above one piece is streamed: 1,048,576 bytes still go out whole, while
// one byte more makes two pieces, the second a single byte long.
http::Response chunks_reply_of(replication::SyncReply reply) {
  if (reply.status != 200 || reply.body.size() <= TextPieces::kPiece) return reply_of(std::move(reply));
  // Taken before the body is moved: argument evaluation order is unspecified, so reading the size
  // inside the call below could see an emptied string.
  const std::uint64_t length = reply.body.size();
  return http::Response::stream(200, std::make_shared<TextPieces>(std::move(reply.body)), "application/json", length);
}

// Accepts tab and 0x20 to 0x7E, so control characters, DEL and all non-ASCII bytes fail. An empty
// value passes here; the length test in identify refuses it.
bool printable_header(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Three outcomes: without claims (authentication off) the predicate is left empty; a subject that
// is no UUID gets one that denies every path; otherwise each path is put to check_permission.
replication::ReadPermitted readable_from(const AppState& state, const std::optional<auth::TokenClaims>& claims) {
  if (!claims) return {};
  auto user = system::Uuid::parse(claims->sub);
  if (!user) return [](std::string_view) { return false; };
  // State and user are captured by value because the predicate outlives this call and runs inside
  // the pool job.
  return [state, user = *user](std::string_view path) {
    // A permission check that fails with an error counts as a denial, so the path is treated as
    // unreadable rather than failing the request.
    auto granted = check_permission(state, user, path, Op::Read);
    return granted && *granted;
  };
}

// Returns the caller together with its claims, since the engine needs the first and readable_from
// the second. The claims are empty only when authentication is off; in that case the header is not
// read, so even a malformed one does no harm to the request.
std::expected<std::pair<SyncCaller, std::optional<auth::TokenClaims>>, http::Response> identify(
    const AppState& state, const http::Request& request) {
  if (!state.auth_provider || !state.auth_provider->is_enabled()) {
    return std::pair{SyncCaller{SyncCallerKind::Peer, {}}, std::optional<auth::TokenClaims>{}};
  }
  auto header = request.headers.get("authorization");
  if (!header) {
    return std::unexpected(error_reply(401, "Authentication required. Provide a Bearer token via the Authorization header"));
  }
  // Seven is the length of "Bearer " with its space, and the match is case-sensitive: "bearer abc"
  // is refused. A header of exactly those seven characters passes and leaves an empty token for
  // verify_token to judge.
  if (!printable_header(*header) || header->size() < 7 || !header->starts_with("Bearer ")) {
    return std::unexpected(error_reply(401, "Invalid authorization header: expected 'Bearer <token>' format"));
  }
  if (!state.jwt_manager) return std::unexpected(error_reply(401, "Invalid or expired JWT. Re-authenticate via POST /auth/token"));
  auto claims = state.jwt_manager->verify_token(header->substr(7));
  if (!claims) return std::unexpected(error_reply(401, "Invalid or expired JWT. Re-authenticate via POST /auth/token"));
  auto sub = system::Uuid::parse(claims->sub);
  if (!sub) return std::unexpected(error_reply(401, "Invalid user ID in token: 'sub' claim is not a valid UUID"));
  // The nil subject returns here, before any API key lookup and with empty rules. Only a scope
  // equal to kSyncScope makes a peer; a missing or different scope makes root.
  if (sub->is_nil()) {
    const bool peer = claims->scope && *claims->scope == auth::kSyncScope;
    return std::pair{SyncCaller{peer ? SyncCallerKind::Peer : SyncCallerKind::Root, {}},
                     std::optional<auth::TokenClaims>(*claims)};
  }
  SyncCaller user{SyncCallerKind::User, {}};
  // A token without a key id skips the lookup and leaves the user's rules empty.
  if (claims->key_id) {
    const auth::KeyLookup key = auth::look_up_key(state.auth_provider.get(), state.api_key_cache.get(), *claims);
    switch (key.outcome) {
      case auth::KeyLookup::Outcome::NotFound:
        return std::unexpected(error_reply(401, "API key not found: the key referenced in the token no longer exists"));
      // A storage failure says nothing about the key itself, hence 500, while the missing, revoked
      // and expired keys are 401 and call for new credentials.
      case auth::KeyLookup::Outcome::Failed:
        return std::unexpected(error_reply(500, "Failed to look up API key: could not read from storage. If this "
                                                "persists, check GET /system/health for system status"));
      case auth::KeyLookup::Outcome::Revoked:
        return std::unexpected(error_reply(401, "API key has been revoked. Create a new key via POST /auth/api-keys"));
      case auth::KeyLookup::Outcome::Expired:
        return std::unexpected(error_reply(401, "API key expired. Create a new key via POST /auth/api-keys"));
      case auth::KeyLookup::Outcome::NoKey:
      case auth::KeyLookup::Outcome::Usable: user.rules = key.record.rules; break;
    }
  }
  return std::pair{std::move(user), std::optional<auth::TokenClaims>(*claims)};
}

}  // namespace

// Same decision as the handlers use, with the claims dropped; code that also needs the per-path
// predicate has to start from identify.
std::expected<SyncCaller, http::Response> sync_auth(const AppState& state, const http::Request& request) {
  auto found = identify(state, request);
  if (!found) return std::unexpected(std::move(found).error());
  return std::move(found->first);
}

http::Task<http::Response> sync_diff_handler(AppState state, http::Request& request) {
  auto body = co_await read_json_body<SyncDiffRequest>(request, "SyncDiffRequest", diff_members());
  if (!body) co_return std::move(body).error();
  // A list of exactly kMaxPathFilters entries still passes, and an absent list is not counted.
  if (body->paths && body->paths->size() > replication::kMaxPathFilters) {
    co_return error_reply(400, "Too many path filters (max 100). Reduce the number of entries in the 'paths' array");
  }
  auto found = identify(state, request);
  if (!found) co_return std::move(found).error();
  replication::SyncDiffQuery query{body->since_root_hash, body->paths, body->node_id};
  // The job owns all it uses, the copied state included, so it borrows nothing from the request.
  // Moving found->first beside reading found->second is fine because they are separate members of
  // the pair.
  auto job = [state, caller = std::move(found->first), readable = readable_from(state, found->second),
              query = std::move(query)]() {
    return reply_of(replication::sync_diff(*state.database, caller, query, readable,
                                           replication::pin_roots_in(*state.database)));
  };
  co_return co_await reply_from_pool(std::move(job), "Sync diff");
}

http::Task<http::Response> sync_chunks_handler(AppState state, http::Request& request) {
  auto body = co_await read_json_body<SyncChunksRequest>(request, "SyncChunksRequest", chunks_members());
  if (!body) co_return std::move(body).error();
  if (body->hashes.size() > replication::kMaxChunkHashes) {
    co_return error_reply(400, "Too many chunk hashes (max 10000). Split the request into multiple batches");
  }
  auto found = identify(state, request);
  if (!found) co_return std::move(found).error();
  // Zero in the state means no limit was configured, and the engine's default takes its place.
  const std::uint64_t limit = state.sync_chunks_limit != 0 ? state.sync_chunks_limit : replication::kChunksReplyLimit;
  auto job = [state, caller = std::move(found->first), readable = readable_from(state, found->second),
              hashes = std::move(body->hashes), limit]() {
    return chunks_reply_of(replication::sync_chunks(*state.database, caller, hashes, readable, limit));
  };
  co_return co_await reply_from_pool(std::move(job), "Sync chunks");
}

// Refusals come in a fixed order: bad query, unreadable body, caller not root, then 503 without an
// engine or peer manager. No peer is touched until all four have passed.
http::Task<http::Response> trigger_sync_handler(AppState state, http::Request& request) {
  auto query = read_query(request, {"force_activate"});
  if (!query) co_return std::move(query).error();
  bool force = false;
  if (const std::string* text = query->get("force_activate")) {
    // A value that does not parse is refused instead of being read as false, so a typo cannot
    // quietly turn the override off.
    auto parsed = parse_query_bool(*text);
    if (!parsed) co_return query_error_response(parsed.error());
    force = *parsed;
  }
  if (auto refused = co_await discard_body(request)) co_return std::move(*refused);
  if (auto refused = require_root(caller(request))) co_return std::move(*refused);
  if (!state.sync_engine || !state.peer_manager) {
    co_return error_reply(503, "Sync engine not configured on this node");
  }

  // Made arrays explicitly: a default json value is null, and with no peers to list the reply
  // would show null instead of [].
  json forced = json::array();
  json skipped = json::array();
  for (const replication::PeerConnection& peer : state.peer_manager->all_peers()) {
    // Active peers need no decision and appear in neither list.
    if (replication::is_active(peer.state)) continue;
    if (force) {
      // Done before sync_all_peers is called below, so the round starts with the peer's new state.
      state.peer_manager->activate_peer(peer.node_id);
      forced.push_back(peer.node_id);
      logging::warn(kClusterLogTarget, "Force-activating peer before clock-sync honeymoon completed (operator override)",
                    {logging::field("node_id", std::to_string(peer.node_id))});
    } else {
      std::string state_text = replication::peer_state_debug(peer.state);
      // The cast to unsigned char is needed because tolower is undefined for negative values,
      // which a plain char may hold.
      for (char& c : state_text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      json entry = json::object();
      entry["node_id"] = peer.node_id;
      entry["reason"] = "honeymoon not complete; pass ?force_activate=true to override";
      entry["state"] = std::move(state_text);
      skipped.push_back(std::move(entry));
    }
  }
  std::shared_ptr<replication::SyncEngine> engine = state.sync_engine;
  auto task = engine->sync_all_peers();
  const replication::PeerOutcomes outcomes = co_await std::move(task);
  std::uint64_t synced = 0;
  // Five outcomes of which three hold a value give peers_synced 3 and peers_failed 2. Skipped
  // peers are counted apart, from the list built above.
  for (const auto& [id, outcome] : outcomes) synced += outcome.has_value() ? 1 : 0;
  json reply = json::object();
  reply["forced_active"] = std::move(forced);
  reply["peers_failed"] = outcomes.size() - synced;
  reply["peers_skipped"] = skipped.size();
  reply["peers_synced"] = synced;
  // Parsed back from text so the results are nested as JSON and not as one escaped string.
  reply["results"] = json::parse(replication::sync_result_to_json(outcomes));
  reply["skipped"] = std::move(skipped);
  // The status is 200 even when every peer failed; the counts and results tell. Invalid UTF-8 is
  // replaced, where the default handler would throw.
  co_return http::Response::json(200, reply.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace zarndb::server::routes
