// The cluster membership routes against real servers on 127.0.0.1: the
// peer views of GET /sync/status and /sync/peers, adding and removing
// peers, the join with its limiter and audit trail, and a restarted node
// that goes on pulling.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/server/sync_node.h"
#include "tests/support/temp_dir.h"
#include "zarndb-lib/core/base64.h"
#include "zarndb-lib/engine/events/event_bus.h"
#include "zarndb-lib/engine/replication/conflict_store.h"
#include "zarndb-lib/engine/replication/peer_list.h"
#include "zarndb-lib/engine/replication/peer_registry.h"
#include "zarndb-lib/engine/replication/pulled_versions.h"
#include "zarndb-lib/engine/replication/sync_engine.h"
#include "zarndb-lib/engine/system/uuid.h"
#include "zarndb-lib/engine/tree/recursive_listing.h"

namespace zarndb::server::testing {
namespace {

using nlohmann::json;

// Runs one or more nodes side by side, each a real server with its own database file, and drives
// their membership routes over HTTP. Starting a node again under the same name after resetting it
// reopens the same file, which is how restarts are made, and the nodes of a test share one seed.
// Peers are kept both in a stored list and in a registry in memory, so many checks look at both.
// Without the sync loop, data moves only when a test triggers a pull, which lets it fix the order
// of writes, pulls and deletes.
class ClusterRoutesTest : public ::testing::Test {
 protected:
  // Without its sync loop unless `loop`: the pulls are the tests' own.
  std::unique_ptr<Node> start(const std::string& name, std::vector<replication::PeerConfigRecord> peers = {},
                              bool loop = false) {
    return std::make_unique<Node>(dir_.file(name), seed_, std::move(peers), AuthSelfStore{}, http::ServerOptions{}, 0,
                                  loop);
  }
  // The join audit records of a node, in file name order.
  static std::vector<json> audits(Node& node) {
    tree::DirectoryOps ops = node.ops();
    auto listed = tree::list_directory_recursive(ops, "/.zarndb-system/join-audit", -1, std::nullopt, std::nullopt);
    std::vector<json> out;
    // A failed listing gives an empty result and no test failure, so a test that relies on records
    // must first check that there are some.
    if (!listed) return out;
    for (const auto& item : *listed) {
      auto text = node.read(item.path);
      if (text) out.push_back(json::parse(*text));
    }
    return out;
  }

  zarndb::testing::TempDir dir_;
  core::Bytes seed_ = fresh_seed();
};

// With exceptions turned off, a body that is not JSON becomes a discarded value, and the
// comparison in the test fails instead of the parse throwing.
json body_of(const http::ClientResponse& r) { return json::parse(r.body, nullptr, false); }

TEST_F(ClusterRoutesTest, StatusAndPeerListsShowTheRegistry) {
  auto a = start("a.zarndb", {peer(42, "http://127.0.0.1:9")});
  auto status = a->request("GET", "/sync/status", "", a->root());
  ASSERT_EQ(status.status, 200) << status.body;
  const json s = body_of(status);
  EXPECT_EQ(s["node_id"], a->node_id());
  EXPECT_EQ(s["peer_count"], 1);
  // Nothing has pulled from this peer, so its times are null and its counters zero. The view is
  // compared as text and used again for the peer list, so both routes must render a peer
  // identically.
  const std::string view =
      R"({"address":"http://127.0.0.1:9","label":null,"last_sync_at":null,"node_id":42,"state":"disconnected",)"
      R"("sync_status":{"consecutive_failures":0,"last_attempt_at":null,"last_error":null,"last_success_at":null,)"
      R"("total_failures":0,"total_syncs":0}})";
  EXPECT_EQ(s["peers"][0].dump(), view);
  auto listed = a->request("GET", "/sync/peers", "", a->root());
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, R"({"items":[)" + view + "]}");

  auto empty = start("b.zarndb");
  // With no peers the member must be an empty array, not null or missing.
  EXPECT_EQ(body_of(empty->request("GET", "/sync/status", "", empty->root()))["peers"], json::array());
  EXPECT_EQ(empty->request("GET", "/sync/peers", "", empty->root()).body, R"({"items":[]})");
}

TEST_F(ClusterRoutesTest, AddingAPeerStoresItDisconnectedAndKeepsOnlyStringPaths) {
  auto a = start("a.zarndb");
  // The number 3 among the paths is dropped and its neighbours are kept, so the stored list
  // becomes /a and /b; a wrong element does not refuse the request.
  auto added = a->request("POST", "/sync/peers", R"({"address":"http://127.0.0.1:9","sync_paths":["/a",3,"/b"]})",
                          a->root());
  ASSERT_EQ(added.status, 201) << added.body;
  const json reply = body_of(added);
  const std::uint64_t id = reply["node_id"].get<std::uint64_t>();
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, a->node_id());
  EXPECT_EQ(added.body, json({{"address", "http://127.0.0.1:9"}, {"label", nullptr}, {"node_id", id},
                              {"state", "disconnected"}})
                            .dump());
  // A sync_paths that is not an array counts as not given, so the stored value is absent rather
  // than a list with one path. Adding the same address again creates a second record with its own
  // id, unlike a repeated join, which replaces the stored one.
  auto again = a->request("POST", "/sync/peers", R"({"address":"http://127.0.0.1:9","sync_paths":"/a","label":"x"})",
                          a->root());
  ASSERT_EQ(again.status, 201);
  const std::uint64_t second = body_of(again)["node_id"].get<std::uint64_t>();
  EXPECT_NE(second, id);

  const auto stored = a->stored_peers();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].node_id, id);
  EXPECT_EQ(stored[0].sync_paths, (std::optional<std::vector<std::string>>({"/a", "/b"})));
  EXPECT_EQ(stored[1].node_id, second);
  EXPECT_FALSE(stored[1].sync_paths.has_value());
  EXPECT_EQ(stored[1].label, std::optional<std::string>("x"));
  // The registry must know both peers as well, and adding them must not make them look connected.
  for (std::uint64_t n : {id, second}) {
    auto p = a->state().peer_manager->get_peer(n);
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(std::holds_alternative<replication::Disconnected>(p->state));
  }
}

TEST_F(ClusterRoutesTest, PeerWritesRefuseBadInputAndNonRootCallers) {
  auto a = start("a.zarndb", {peer(42, "http://127.0.0.1:9")});
  // A valid token whose user is a fresh random id, so the 403 replies below come from not being
  // root and not from a bad token.
  const std::string user = "Bearer " + a->token(system::Uuid::new_v4().to_string());
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    bool root;
    int status;
    std::string error;
  };
  const std::string bad_address =
      "Missing required field 'address' in request body. Provide {\"address\": \"<host:port>\"}";
  // A body that is an array gets the same answer as one with a missing or non-string address. One
  // host name merely starts like a loopback address, so a prefix test would wrongly let it
  // through. 18446744073709551616 is two to the power of 64, one more than a 64-bit id can hold,
  // and must be refused rather than wrap to 0. The id 7 is well formed but unknown, hence 404.
  const Case cases[] = {
      {"POST", "/sync/peers", R"({"label":"x"})", true, 400, bad_address},
      {"POST", "/sync/peers", R"({"address":7})", true, 400, bad_address},
      {"POST", "/sync/peers", R"(["http://127.0.0.1:9"])", true, 400, bad_address},
      {"POST", "/sync/peers", R"({"address":"http://192.0.2.1"})", true, 400,
       "Refused address 'http://192.0.2.1': plain http is used only with loopback peers; use https or set "
       "ZARNDB_SYNC_ALLOW_HTTP"},
      {"POST", "/sync/peers", R"({"address":"http://127.evil.example"})", true, 400,
       "Refused address 'http://127.evil.example': plain http is used only with loopback peers; use https or set "
       "ZARNDB_SYNC_ALLOW_HTTP"},
      {"DELETE", "/sync/peers/-1", "", true, 400, "Invalid node_id '-1': must be a numeric value"},
      {"DELETE", "/sync/peers/abc", "", true, 400, "Invalid node_id 'abc': must be a numeric value"},
      {"DELETE", "/sync/peers/18446744073709551616", "", true, 400,
       "Invalid node_id '18446744073709551616': must be a numeric value"},
      {"DELETE", "/sync/peers/7", "", true, 404, "Peer not found: 7"},
      {"POST", "/sync/peers", R"({"address":"http://127.0.0.1:9"})", false, 403,
       "root access required. This endpoint is restricted to the root user"},
      {"DELETE", "/sync/peers/42", "", false, 403,
       "root access required. This endpoint is restricted to the root user"},
      {"GET", "/sync/status", "", false, 403, "root access required. This endpoint is restricted to the root user"},
      {"GET", "/sync/peers", "", false, 403, "root access required. This endpoint is restricted to the root user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    auto r = a->request(c.method, c.target, c.body, c.root ? a->root() : user);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The whole body is compared, so a member besides the error text would fail the test too.
    EXPECT_EQ(body_of(r), json({{"error", c.error}}));
  }
  // Nothing of that changed the list or the registry.
  ASSERT_EQ(a->stored_peers().size(), 1u);
  EXPECT_EQ(a->state().peer_manager->all_peers().size(), 1u);

  // A leading plus is accepted, and the reply gives the plain number 42.
  auto removed = a->request("DELETE", "/sync/peers/+42", "", a->root());
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, R"({"node_id":42,"removed":true})");
  EXPECT_TRUE(a->stored_peers().empty());
  EXPECT_FALSE(a->state().peer_manager->get_peer(42).has_value());
}

TEST_F(ClusterRoutesTest, AnUnreadableStoredListFailsEveryWriteAndWritesNothing) {
  auto a = start("a.zarndb", {peer(42, "http://127.0.0.1:9")});
  const std::string broken = R"({"$v":0,"peers":[{"node_id":5}]})";  // a member without an address
  // The list is damaged after the node has started, so the registry already holds peer 42 while
  // the stored list can no longer be parsed.
  ASSERT_TRUE(system::SystemStore::write_raw(a->db().tree(), events::RequestContext::system(), system::kPeersPath,
                                             core::as_bytes(broken), "application/json"));
  auto added = a->request("POST", "/sync/peers", R"({"address":"http://127.0.0.1:9"})", a->root());
  EXPECT_EQ(added.status, 500) << added.body;
  auto removed = a->request("DELETE", "/sync/peers/42", "", a->root());
  EXPECT_EQ(removed.status, 500) << removed.body;
  EXPECT_TRUE(body_of(removed)["error"].get<std::string>().starts_with("Failed to persist peer removal: "));
  // A join also has to rewrite the list. It must fail like the other two writes, and must not
  // report success for a peer that a restart would forget.
  auto joined = a->request("POST", "/sync/join", R"({"node_url":"http://127.0.0.1:9"})", a->root());
  EXPECT_EQ(joined.status, 500) << joined.body;
  // The stored bytes are as they were; the registry keeps the peer and gained none.
  EXPECT_EQ(a->read(std::string(system::kPeersPath)).value_or("").find(R"("node_id":5)") != std::string::npos, true);
  // One peer, still 42, shows that the registry is left alone when the list cannot be saved:
  // registering first would leave more than one entry, and removing first would leave none.
  const auto peers = a->state().peer_manager->all_peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].node_id, 42u);
}

TEST_F(ClusterRoutesTest, AJoinAdmitsTheCallerAndHandsOutTheSigningKey) {
  auto a = start("a.zarndb", {peer(42, "http://127.0.0.1:9")});
  auto joined = a->request("POST", "/sync/join", R"({"node_url":"http://127.0.0.1:7001","label":"b"})", a->root());
  ASSERT_EQ(joined.status, 200) << joined.body;
  const json reply = body_of(joined);
  const std::uint64_t id = reply["new_peer_node_id"].get<std::uint64_t>();
  // Keys in byte order, the 32-byte key as 44 Base64 characters.
  const std::string key = reply["signing_key"].get<std::string>();
  EXPECT_EQ(joined.body, json({{"new_peer_node_id", id}, {"responding_node_id", a->node_id()},
                               {"signing_key", key}}).dump());
  EXPECT_EQ(key.size(), 44u);
  // 32 bytes are ten groups of three with two left over: forty characters, then three more and a
  // single padding sign.
  EXPECT_TRUE(key.ends_with("=") && !key.ends_with("=="));
  // Decoded, the key is the very seed that the node was started with.
  EXPECT_EQ(core::base64_decode_padded(key).value(), seed_);
  auto registered = a->state().peer_manager->get_peer(id);
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->address, "http://127.0.0.1:7001");
  EXPECT_EQ(registered->label, std::optional<std::string>("b"));

  // Joining again from the same URL: a new id, which replaces the stored one.
  auto again = a->request("POST", "/sync/join", R"({"node_url":"http://127.0.0.1:7001"})", a->root());
  ASSERT_EQ(again.status, 200);
  const std::uint64_t id2 = body_of(again)["new_peer_node_id"].get<std::uint64_t>();
  EXPECT_NE(id2, id);
  const auto stored = a->stored_peers();
  // The peer that was there before is kept, and of the two joins only the later id remains,
  // because both came from the same address.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].node_id, 42u);
  EXPECT_EQ(stored[1].node_id, id2);
  EXPECT_EQ(stored[1].address, "http://127.0.0.1:7001");
  // The registry still counts three: the original peer, the first join's id and the second's.
  // Replacing the stored record does not take the earlier id out of memory.
  EXPECT_EQ(a->state().peer_manager->all_peers().size(), 3u);

  // (Two attempts within one millisecond share a file; the later one stays.)
  const auto records = audits(*a);
  // The number of records is not fixed, since the two joins may share a file. The last one in name
  // order must describe the second join in either case.
  ASSERT_FALSE(records.empty());
  for (const json& r : records) {
    EXPECT_EQ(r["remote_ip"], "127.0.0.1");
    EXPECT_EQ(r["node_url"], "http://127.0.0.1:7001");
  }
  EXPECT_EQ(records.back()["result"], "admitted: peer_node_id=" + std::to_string(id2));
}

TEST_F(ClusterRoutesTest, PeerAddressesKeepTheirTrailingSlashesAndArePulledAllTheSame) {
  auto a = start("a.zarndb");
  a->write("/docs/x.txt", "x");
  auto b = start("b.zarndb");
  // The same node under two spellings. The address must be stored and returned exactly as given,
  // so the extra slashes have to be dealt with when the pull builds its URL.
  const std::vector<std::string> given = {a->url() + "/", a->url() + "//"};
  for (const std::string& address : given) {
    auto added = b->request("POST", "/sync/peers", json({{"address", address}}).dump(), b->root());
    ASSERT_EQ(added.status, 201) << added.body;
    EXPECT_EQ(body_of(added)["address"], address);
  }
  std::vector<std::string> stored;
  for (const auto& p : b->stored_peers()) stored.push_back(p.address);
  EXPECT_EQ(stored, given);
  // Both pulls ask a's "/sync/diff", not "//sync/diff" (a 404).
  const json pulled = b->trigger();
  ASSERT_EQ(pulled["results"].size(), 2u) << pulled.dump();
  for (const json& result : pulled["results"]) EXPECT_EQ(result["ok"], true) << pulled.dump();
  // Each spelling is a peer of its own, so a single trigger makes at least two diff calls to the
  // same node.
  EXPECT_GE(a->counts().diff_calls.load(), 2);
  EXPECT_EQ(b->read("/docs/x.txt"), std::optional<std::string>("x"));

  // A joining node's URL with and without its slash: two addresses, two records.
  for (const std::string& url : {b->url() + "/", b->url()}) {
    auto joined = a->request("POST", "/sync/join", json({{"node_url", url}}).dump(), a->root());
    ASSERT_EQ(joined.status, 200) << joined.body;
  }
  stored.clear();
  for (const auto& p : a->stored_peers()) stored.push_back(p.address);
  EXPECT_EQ(stored, (std::vector<std::string>{b->url() + "/", b->url()}));
}

TEST_F(ClusterRoutesTest, TheSixthJoinInAMinuteIsRateLimitedByTheConnectionsAddress) {
  auto a = start("a.zarndb");
  // A missing node_url counts, and is audited.
  auto missing = a->request("POST", "/sync/join", R"({"node_url":5})", a->root());
  ASSERT_EQ(missing.status, 400);
  EXPECT_EQ(body_of(missing)["error"],
            "Missing required field 'node_url' in request body. Provide the URL where the joining node can be "
            "reached.");
  // A plain-http address off this host is refused (and counted).
  auto remote = a->request("POST", "/sync/join", R"({"node_url":"http://192.0.2.1:6830"})", a->root());
  EXPECT_EQ(remote.status, 400) << remote.body;
  // Refused before the limiter: non-root and sync-scoped callers leave no trace.
  auto user = a->request("POST", "/sync/join", R"({"node_url":"http://127.0.0.1:1"})",
                         "Bearer " + a->token(system::Uuid::new_v4().to_string()));
  EXPECT_EQ(user.status, 403);
  // This token is refused for its scope and gets a message of its own, different from the one for
  // callers who are not root.
  auto peer_token = a->request("POST", "/sync/join", R"({"node_url":"http://127.0.0.1:1"})",
                               "Bearer " + a->token(std::string(kNil), "sync"));
  EXPECT_EQ(peer_token.status, 403);
  EXPECT_EQ(body_of(peer_token)["error"], "Token scope 'sync' cannot access this endpoint");
  // The missing and the remote address were attempts one and two, and the two 403 replies did not
  // count. These three are the third to the fifth, so the next one is the sixth and goes over the
  // limit.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a->request("POST", "/sync/join", R"({"node_url":""})", a->root()).status, 200);
  }
  // A forwarded-for header names another address; the limiter does not believe it.
  auto limited = a->request("POST", "/sync/join", R"({"node_url":"http://127.0.0.1:1"})", a->root(),
                            {{"x-forwarded-for", "203.0.113.7"}});
  ASSERT_EQ(limited.status, 429) << limited.body;
  EXPECT_EQ(limited.header("retry-after"), std::optional<std::string_view>("60"));
  EXPECT_EQ(limited.body, R"({"error":"rate limit exceeded: per-minute limit exceeded"})");

  const auto records = audits(*a);
  int missing_audits = 0, limited_audits = 0;
  for (const json& r : records) {
    EXPECT_EQ(r["remote_ip"], "127.0.0.1");
    if (r["result"] == "rejected: missing node_url") {
      ++missing_audits;
      EXPECT_EQ(r["node_url"], "<missing>");
    }
    // The request did carry a node_url, but the record says "<unknown>": the limiter answers
    // before the body is looked at.
    if (r["result"] == "rate_limited: per-minute limit exceeded") {
      ++limited_audits;
      EXPECT_EQ(r["node_url"], "<unknown>");
    }
  }
  // Exactly one record of each kind: the attempt without a URL and the limited one are both
  // written down, once.
  EXPECT_EQ(missing_audits, 1);
  EXPECT_EQ(limited_audits, 1);
}

TEST_F(ClusterRoutesTest, ARestartedNodeGoesOnPullingWithoutATrigger) {
  auto a = start("a.zarndb");
  a->write("/docs/first.txt", "one");
  auto b = start("b.zarndb", {peer(7, a->url())});
  // This pull stores b's cursor on a. The restarted node needs it to start out as active.
  ASSERT_EQ(b->trigger()["results"][0]["ok"], true);
  ASSERT_EQ(b->read("/docs/first.txt"), std::optional<std::string>("one"));
  // b is shut down before the second write, so that file can reach it only after the restart.
  b.reset();
  a->write("/docs/second.txt", "two");

  // The third argument turns the sync loop on, so no trigger is needed from here on.
  b = start("b.zarndb", {peer(7, a->url())}, true);
  // Active again from its stored cursor; the loop's first tick pulls at once.
  auto listed = body_of(b->request("GET", "/sync/peers", "", b->root()));
  EXPECT_EQ(listed["items"][0]["state"], "active");
  // Subscribing before the first look at the file means that an event arriving between the look
  // and the wait is not missed. The wait ends on an event or after 100 ms, so 200 rounds give up
  // after about 20 seconds at most.
  auto sub = b->state().event_bus->subscribe();
  for (int i = 0; i < 200 && !b->read("/docs/second.txt"); ++i) (void)sub->recv_wait(std::chrono::milliseconds(100));
  EXPECT_EQ(b->read("/docs/second.txt"), std::optional<std::string>("two"));
}

// A file one peer's pull wrote is no local write when another peer's version
// replaces it, across a restart too: the conflict record keeps naming the
// node's own write, and resolving it brings that write back. Nor is it one
// when the same peer changes it later, though the other peer pulled first
// after the restart.
TEST_F(ClusterRoutesTest, AVersionPulledFromOnePeerIsNoLocalWriteForTheNext) {
  auto x = start("x.zarndb");
  auto y = start("y.zarndb");
  const std::vector<replication::PeerConfigRecord> peers{peer(51, x->url()), peer(52, y->url())};
  auto n = start("n.zarndb", peers);
  ASSERT_EQ(n->trigger()["peers_synced"], 2);  // both cursors stand before the writes
  x->write("/p.txt", "from x");
  x->write("/q.txt", "x only");
  y->write("/p.txt", "from y");
  n->write("/p.txt", "mine");

  // x's version replaces the node's own "mine", which is a real conflict: it is counted, and
  // "mine" is kept as the losing version.
  auto from_x = n->state().sync_engine->sync_peer_blocking(51);
  ASSERT_TRUE(from_x) << from_x.error();
  EXPECT_EQ(from_x->conflicts_detected, 1u);
  ASSERT_EQ(n->read("/p.txt"), std::optional<std::string>("from x"));
  // The restart clears what the node held in memory, so knowing that "from x" was pulled must come
  // from what it has stored.
  n.reset();
  n = start("n.zarndb", peers);

  auto from_y = n->state().sync_engine->sync_peer_blocking(52);
  ASSERT_TRUE(from_y) << from_y.error();
  // No conflict this time, because "from y" replaces a pulled version and not a local write. If it
  // counted as one, "from x" would take the place of "mine" as the loser, and resolving to the
  // loser would bring back the wrong text.
  EXPECT_EQ(from_y->conflicts_detected, 0u);
  EXPECT_EQ(n->read("/p.txt"), std::optional<std::string>("from y"));
  ASSERT_TRUE(replication::resolve_conflict(n->db().tree(), events::RequestContext::system(), "/p.txt", "loser"));
  EXPECT_EQ(n->read("/p.txt"), std::optional<std::string>("mine"));

  // This file came from x before the restart, and y has been pulled since. The note about it must
  // have outlived y's pull, or x's later edit would look like a conflict with a local write.
  x->write("/q.txt", "x again");
  auto edit = n->state().sync_engine->sync_peer_blocking(51);
  ASSERT_TRUE(edit) << edit.error();
  EXPECT_EQ(edit->conflicts_detected, 0u);
  EXPECT_EQ(n->read("/q.txt"), std::optional<std::string>("x again"));
  // Once both cursors postdate the notes (each peer pulled after them) they
  // are gone from the stored set, and the node's own write stands.
  for (std::uint64_t id : {52u, 51u}) {
    // Both peers are pulled once more with nothing new to apply; the pulls only move the cursors
    // past the notes.
    auto again = n->state().sync_engine->sync_peer_blocking(id);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->operations_applied, 0u);
  }
  // An empty object is stored, so the notes are removed once no pull can need them and do not pile
  // up.
  EXPECT_EQ(n->read(replication::pulled_versions_path()), std::optional<std::string>("{}"));
  EXPECT_EQ(n->read("/p.txt"), std::optional<std::string>("mine"));
}

TEST_F(ClusterRoutesTest, AFileDeletedHereIsNotBroughtBackByAPeersOlderCopy) {
  auto a = start("a.zarndb");
  auto b = start("b.zarndb", {peer(1, a->url())});
  a->write("/docs/keep.txt", "k");
  // b's address is known only after b has started, so a gets its peer afterwards, in the stored
  // list and in the registry by hand, because a is already running.
  ASSERT_TRUE(replication::update_peer_list(a->db().tree(), [&](std::vector<replication::PeerConfigRecord>& peers) {
    peers.push_back(peer(2, b->url()));
  }));
  a->state().peer_manager->add_peer({2, b->url(), std::nullopt});
  // A's cursor on B predates B's copy of the file.
  ASSERT_EQ(a->trigger()["results"][0]["ok"], true);
  a->write("/docs/gone.txt", "g");
  // b now holds a copy that a's cursor on b does not cover yet, so a's next pull will see it as
  // new.
  ASSERT_EQ(b->trigger()["results"][0]["ok"], true);
  ASSERT_EQ(b->read("/docs/gone.txt"), std::optional<std::string>("g"));
  ASSERT_TRUE(a->ops().delete_file(events::RequestContext::system(), "/docs/gone.txt"));
  // B's changes since A's cursor list the file as added; A keeps it deleted, and B follows.
  ASSERT_EQ(a->trigger()["results"][0]["ok"], true);
  EXPECT_FALSE(a->read("/docs/gone.txt").has_value());
  ASSERT_EQ(b->trigger()["results"][0]["ok"], true);
  EXPECT_FALSE(b->read("/docs/gone.txt").has_value());
  // The untouched file is still there, so the deletion affected only its own path.
  EXPECT_EQ(a->read("/docs/keep.txt"), std::optional<std::string>("k"));
}

}  // namespace
}  // namespace zarndb::server::testing
