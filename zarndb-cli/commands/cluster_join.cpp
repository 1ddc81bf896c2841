/*
 * Admits this node to a cluster through one of its members and stores what the member answers.
 * join_cluster settles the advertised address, checks that the member may be contacted, obtains a
 * bearer token, posts the join and checks the whole reply. The database is opened only after that,
 * so a refused or malformed join does not create one. Each failure comes back as text, and later
 * steps are skipped.
 */
#include "zarndb-cli/commands/cluster_join.h"

#include <cstdio>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zarndb-lib/auth/api_key.h"
#include "zarndb-lib/core/base64.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/replication/peer_list.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/http/client.h"
#include "zarndb-lib/http/reason_phrase.h"

namespace zarndb::cli {

namespace {

using nlohmann::json;

// The key every node signs tokens with is an Ed25519 seed.
constexpr std::size_t kSigningKeyBytes = 32;
constexpr std::string_view kJoinLabel = "Join target";

// Flushes standard output first so that the warning appears after whatever was printed before it.
void warn_line(const std::string& text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// An error here means that sending failed. The HTTP status is left to the caller.
std::expected<http::ClientResponse, std::string> post_json(const JoinSettings& s, const std::string& url,
                                                           const json& body, std::optional<std::string> bearer) {
  http::ClientRequest r;
  r.method = "POST";
  r.url = url;
  r.headers.emplace_back("content-type", "application/json");
  if (bearer) r.headers.emplace_back("authorization", "Bearer " + *bearer);
  r.body = body.dump();
  r.connect_timeout = s.connect_timeout;
  r.timeout = s.request_timeout;
  // The request carries a credential, so it goes straight to the member and not through a proxy.
  r.use_proxy = false;
  return http::send(r);
}

std::string status_text(int status) {
  const std::string_view reason = http::reason_phrase(status);
  return std::to_string(status) + " " + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

// A token without the API key prefix is taken as a bearer token and returned unchanged, with no
// request made. An API key is exchanged at /auth/token first. The status of that reply is not
// examined; an error reply is recognized by its lack of a token string.
std::expected<std::string, std::string> bearer_token(const JoinSettings& s, const std::string& member) {
  if (!s.join_token.starts_with(auth::kApiKeyPrefix)) return s.join_token;
  auto sent = post_json(s, member + "/auth/token", json{{"api_key", s.join_token}}, std::nullopt);
  if (!sent) return std::unexpected("token exchange request failed: " + sent.error());
  // The last argument turns off exceptions: a body that is not JSON gives a discarded value,
  // tested next.
  json reply = json::parse(sent->body, nullptr, false);
  if (reply.is_discarded()) return std::unexpected("token exchange response parse failed: body is not JSON");
  // The object test comes first because indexing another kind of JSON value by name would throw.
  if (!reply.is_object() || !reply.contains("token") || !reply["token"].is_string()) {
    return std::unexpected("token exchange did not return a token: " + reply.dump());
  }
  return reply["token"].get<std::string>();
}

}  // namespace

std::expected<void, std::string> join_cluster(const JoinSettings& s) {
  std::string node_url;
  if (s.advertise_url) {
    node_url = replication::without_trailing_slashes(*s.advertise_url);
  } else {
    const std::string port = std::to_string(s.port);
    warn_line("Warning: --advertise-url not set; advertising http://localhost:" + port +
              " to the join target. The peer will be unable to reach this node from a different host. Pass "
              "--advertise-url https://your-host:" + port + " on a multi-host cluster.");
    node_url = "http://localhost:" + port;
  }
  const std::string member = replication::without_trailing_slashes(s.join);
  // The join sends a root credential: not in the clear off this host.
  if (auto refused = replication::plain_http_refusal(member, s.allow_plain_http)) {
    return std::unexpected("refusing to send the join token to " + member + ": " + *refused);
  }

  auto token = bearer_token(s, member);
  if (!token) return std::unexpected(token.error());
  auto sent = post_json(s, member + "/sync/join", json{{"node_url", node_url}}, *token);
  if (!sent) return std::unexpected("HTTP request failed: " + sent.error());
  // Only 200 to 299 counts as admitted; any other status is reported along with the body.
  if (sent->status < 200 || sent->status > 299) {
    return std::unexpected("status " + status_text(sent->status) + ": " + sent->body);
  }
  json reply = json::parse(sent->body, nullptr, false);
  if (reply.is_discarded()) return std::unexpected("response parse failed: body is not JSON");
  if (!reply.is_object() || !reply.contains("signing_key") || !reply["signing_key"].is_string()) {
    return std::unexpected("response missing 'signing_key'");
  }
  auto key = core::base64_decode_padded(reply["signing_key"].get<std::string>());
  // Decoding proves only that the text is base64; the length is checked separately further down.
  if (!key) return std::unexpected("invalid base64 signing key: " + key.error());
  // Only a non-negative integer within 64 bits reads as unsigned (not -1, 1.5 or "7").
  if (!reply.contains("responding_node_id") || !reply["responding_node_id"].is_number_unsigned()) {
    return std::unexpected("response missing 'responding_node_id'");
  }
  const std::uint64_t responding = reply["responding_node_id"].get<std::uint64_t>();
  // A node cannot start with a key of another length: refuse before storing it.
  if (key->size() != kSigningKeyBytes) {
    return std::unexpected("signing key is " + std::to_string(key->size()) + " bytes, expected " +
                           std::to_string(kSigningKeyBytes));
  }

  // By now the reply has passed every check, so what is left to fail is opening and storing.
  auto opened = database::Database::open_or_create(s.database);
  if (!opened) return std::unexpected("failed to open engine for join: " + opened.error().message());
  std::shared_ptr<database::Database> db = std::move(*opened);
  // An unreadable peer list fails the join before anything is written.
  if (auto readable = replication::load_peer_records(db->tree()); !readable) {
    return std::unexpected("failed to store peer config: " + readable.error().message());
  }
  // The key is written before the peer list, so a failure here leaves the list as it was.
  if (auto stored = system::SystemStore::write_config_value(db->tree(), events::RequestContext::system(),
                                                            system::kJwtSigningKeyName, *key);
      !stored) {
    return std::unexpected("failed to store signing key: " + stored.error().message());
  }
  auto saved = replication::update_peer_list(db->tree(), [&](std::vector<replication::PeerConfigRecord>& peers) {
    // Dropping records with the same address first means that repeating a join replaces the entry,
    // with the current node id, instead of adding a second. Addresses are compared as text, in the
    // form the setting gave.
    std::erase_if(peers, [&](const replication::PeerConfigRecord& p) { return p.address == s.join; });
    replication::PeerConfigRecord record;
    record.node_id = responding;
    record.address = s.join;
    record.label = std::string(kJoinLabel);
    peers.push_back(std::move(record));
  });
  if (!saved) return std::unexpected("failed to store peer config: " + saved.error().message());
  return {};  // the database closes here
}

}  // namespace zarndb::cli
