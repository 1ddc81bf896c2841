// The sync routes against real servers on 127.0.0.1: who may call the data
// routes, how their bodies are refused, the trigger's reply, and pulls
// between two nodes (and from a fake peer that answers badly).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "tests/http/test_server.h"
#include "tests/server/sync_node.h"
#include "tests/support/temp_dir.h"
#include "zarndb-lib/auth/jwt.h"
#include "zarndb-lib/auth/provider.h"
#include "zarndb-lib/core/base64.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/core/random.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/replication/conflict_store.h"
#include "zarndb-lib/engine/replication/peer_records.h"
#include "zarndb-lib/engine/replication/peer_registry.h"
#include "zarndb-lib/engine/replication/sync_engine.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/system/auth_records.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/system/utc_time.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/versions/gc.h"
#include "zarndb-lib/http/client.h"
#include "zarndb-lib/server/build_app.h"

namespace zarndb::server::testing {
namespace {

using nlohmann::json;
using system::Uuid;

// Nodes made by start share seed_, so a token signed by one is accepted by another, which pulls
// between them depend on. The name becomes a file in dir_, so nodes in one test need different
// names. Tests hold their nodes as locals, which close their files before dir_ is destroyed.
class SyncRoutesTest : public ::testing::Test {
 protected:
  std::unique_ptr<Node> start(const std::string& name, std::vector<replication::PeerConfigRecord> peers = {},
                              AuthMode auth = AuthSelfStore{}, http::ServerOptions server_options = {}, std::uint64_t chunks_limit = 0) {
    return std::make_unique<Node>(dir_.file(name), seed_, std::move(peers), std::move(auth), std::move(server_options),
                                  chunks_limit);
  }

  zarndb::testing::TempDir dir_;
  core::Bytes seed_ = fresh_seed();
};

std::string error_body(const std::string& message) { return json{{"error", message}}.dump(); }

// Each row posts the same valid body to /sync/diff, so the status and message depend on the caller
// alone. The second half compares what the accepted kinds of caller get to see.
TEST_F(SyncRoutesTest, SyncAuthSortsCallersInOrder) {
  auto a = start("a.zarndb");
  a->write("/docs/a.txt", "hello");
  // Keys of a user: usable, revoked, expired.
  auto key = [&](bool revoked, std::int64_t expires) {
    system::ApiKeyRecord record;
    record.key_id = Uuid::new_v4();
    record.user_id = Uuid::new_v4();
    record.created_at = system::utc_now();
    record.is_revoked = revoked;
    record.expires_at = expires;
    EXPECT_TRUE(a->state().auth_provider->store_api_key(record).has_value());
    // The pair is owner first, then key, as both go into the token: the owner as its sub, the key
    // as its key_id.
    return std::pair{record.user_id->to_string(), record.key_id.to_string()};
  };
  // The far expiry leaves revocation as the one reason to refuse this key; the next key is the
  // reverse, unrevoked but with an expiry long past.
  const auto [revoked_user, revoked_key] = key(true, INT64_MAX);
  const auto [expired_user, expired_key] = key(false, 1);
  // This user is stored nowhere, yet a token with the scope "sync" is still served, as the last
  // row shows; its diff is merely empty.
  const std::string other_user = Uuid::new_v4().to_string();

  struct Case {
    const char* name;
    std::optional<std::string> header;
    int status;
    std::string message;  // empty: served
  };
  const std::string jwt_refused = "Invalid or expired JWT. Re-authenticate via POST /auth/token";
  const std::string bad_header = "Invalid authorization header: expected 'Bearer <token>' format";
  // The foreign token comes from a freshly generated manager and expires in the year 2100, so its
  // signature is what gets it refused. The two rows for the nil subject differ just in the case of
  // the scope: "sync" makes a peer, "Sync" leaves it root.
  const Case cases[] = {
      {"no header", std::nullopt, 401, "Authentication required. Provide a Bearer token via the Authorization header"},
      {"lower-case scheme", "bearer " + a->root_token(), 401, bad_header},
      {"basic", "Basic YTpi", 401, bad_header},
      {"scheme alone", "Bearer", 401, bad_header},
      {"malformed token", "Bearer not-a-token", 401, jwt_refused},
      {"foreign signature", "Bearer " + *auth::JwtManager::generate().create_token(auth::TokenClaims{
                                            std::string(kNil), "zarndb", 1, 4102444800, std::nullopt, std::nullopt,
                                            std::nullopt}),
       401, jwt_refused},
      {"sub not a UUID", "Bearer " + a->token("someone"), 401, "Invalid user ID in token: 'sub' claim is not a valid UUID"},
      {"key gone", "Bearer " + a->token(other_user, std::nullopt, Uuid::new_v4().to_string()), 401,
       "API key not found: the key referenced in the token no longer exists"},
      {"key revoked", "Bearer " + a->token(revoked_user, std::nullopt, revoked_key), 401,
       "API key has been revoked. Create a new key via POST /auth/api-keys"},
      {"key expired", "Bearer " + a->token(expired_user, std::nullopt, expired_key), 401,
       "API key expired. Create a new key via POST /auth/api-keys"},
      {"peer", "Bearer " + a->token(std::string(kNil), "sync"), 200, ""},
      {"root (scope Sync)", "Bearer " + a->token(std::string(kNil), "Sync"), 200, ""},
      {"user with scope sync", "Bearer " + a->token(other_user, "sync"), 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = a->post("/sync/diff", "{}", c.header);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body, error_body(c.message));
    }
  }
  // What each kind sees: the peer the system records, root not, the user nothing it may not read.
  auto added = [&](const std::string& header) {
    std::vector<std::string> paths;
    const json reply = json::parse(a->post("/sync/diff", "{}", header).body);
    // The reply is const, and indexing a const json needs the key to exist, so this lambda is
    // meant for callers that get a 200.
    for (const json& e : reply["changes"]["files_added"]) {
      paths.push_back(e["path"]);
    }
    return paths;
  };
  auto has_system = [](const std::vector<std::string>& paths) {
    return std::any_of(paths.begin(), paths.end(), [](const std::string& p) { return p.starts_with("/.zarndb-system/"); });
  };
  EXPECT_TRUE(has_system(added("Bearer " + a->token(std::string(kNil), "sync"))));
  const auto root_sees = added("Bearer " + a->root_token());
  // Root is shown the one document but no system record; the peer, checked just before, must
  // receive those so that users and groups can replicate.
  EXPECT_FALSE(has_system(root_sees));
  EXPECT_EQ(root_sees, (std::vector<std::string>{"/docs/a.txt"}));
  EXPECT_TRUE(added("Bearer " + a->token(other_user, "sync")).empty());
  // The token travels in the header only.
  auto in_query = a->post("/sync/diff?token=" + a->root_token(), "{}", std::nullopt);
  // A valid root token in the query is refused as if no token had been sent.
  EXPECT_EQ(in_query.status, 401);
}

// Two rows send an oversized list without any authorization header and get 400 rather than 401,
// which fixes the order: the body is judged first, then the caller.
TEST_F(SyncRoutesTest, BodiesAreRefusedBeforeTheCallerIsLookedAt) {
  auto a = start("a.zarndb");
  const std::string root = "Bearer " + a->root_token();
  std::string many_paths = "{\"paths\":[";
  // The first entry gets no comma before it, the others do. The 101 entries exceed the limit of
  // 100 by one, as the 10001 hashes below exceed 10000 by one.
  for (int i = 0; i < 101; ++i) many_paths += (i ? ",\"/x\"" : "\"/x\"");
  many_paths += "]}";
  std::string many_hashes = "{\"hashes\":[";
  for (int i = 0; i < 10001; ++i) many_hashes += (i ? ",\"aa\"" : "\"aa\"");
  many_hashes += "]}";
  struct Case {
    const char* name;
    const char* route;
    std::string body;
    std::optional<std::string> auth;
    int status;
  };
  // The array rows show that a body may list the request's fields by position: five nulls fill
  // them, two are too few and give 422, six leave one over and give 400. A repeated key is refused
  // with 422, while an unknown key beside a valid list is ignored.
  const Case cases[] = {
      {"empty object", "/sync/diff", "{}", root, 200},
      {"nulls", "/sync/diff", R"({"since_root_hash":null,"paths":null})", root, 200},
      {"five nulls", "/sync/diff", "[null,null,null,null,null]", root, 200},
      {"two nulls", "/sync/diff", "[null,null]", root, 422},
      {"six nulls", "/sync/diff", "[null,null,null,null,null,null]", root, 400},
      {"since twice", "/sync/diff", R"({"since_root_hash":"aa","since_root_hash":"bb"})", root, 422},
      {"negative node id", "/sync/diff", R"({"node_id":-1})", root, 422},
      {"101 paths, no header", "/sync/diff", many_paths, std::nullopt, 400},
      {"10001 hashes, no header", "/sync/chunks", many_hashes, std::nullopt, 400},
      {"no hashes", "/sync/chunks", "{}", root, 422},
      {"null hashes", "/sync/chunks", R"({"hashes":null})", root, 422},
      {"empty hashes, extra key", "/sync/chunks", R"({"hashes":[],"x":1})", root, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = a->post(c.route, c.body, c.auth);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  EXPECT_EQ(a->post("/sync/chunks", R"({"hashes":[],"x":1})", root).body, R"({"chunks":[]})");
  EXPECT_EQ(a->post("/sync/diff", many_paths, std::nullopt).body,
            error_body("Too many path filters (max 100). Reduce the number of entries in the 'paths' array"));
  EXPECT_EQ(a->post("/sync/chunks", many_hashes, std::nullopt).body,
            error_body("Too many chunk hashes (max 10000). Split the request into multiple batches"));
  // A body that is not JSON at all.
  http::ClientRequest plain;
  plain.method = "POST";
  plain.url = a->url() + "/sync/diff";
  // The text itself is valid JSON, so the content type is what leads to the 415. No authorization
  // is sent either, so this check also comes ahead of the caller's.
  plain.body = "{}";
  plain.headers.emplace_back("content-type", "text/plain");
  EXPECT_EQ(http::send(plain)->status, 415);
}

TEST_F(SyncRoutesTest, TriggerReportsSkippedForcedAndFailedPeers) {
  auto a = start("a.zarndb");
  const json empty = a->trigger(false);
  // Compared as text, so with no peers stored each list must be present and empty and each count
  // zero, not left out.
  EXPECT_EQ(empty.dump(), R"({"forced_active":[],"peers_failed":0,"peers_skipped":0,"peers_synced":0,"results":[],"skipped":[]})");
  // A non-root caller, and a bad query that is refused before the root check.
  const std::string user = "Bearer " + a->token(Uuid::new_v4().to_string());
  EXPECT_EQ(a->post("/sync/trigger", "", user).status, 403);
  // The same caller gets 403 with a good query but 400 here, so the query is parsed before the
  // root check.
  EXPECT_EQ(a->post("/sync/trigger?force_activate=yes", "", user).status, 400);
  // A peer's token shares root's subject, but its scope keeps it from starting pulls.
  EXPECT_EQ(a->post("/sync/trigger", "", "Bearer " + a->token(std::string(kNil), "sync")).status, 403);

  // Two peers nobody answers for, one id above 2^53.
  const std::uint64_t big = (std::uint64_t{1} << 60) + 3;
  auto b = start("b.zarndb", {peer(big, "http://127.0.0.1:9"), peer(5, "http://127.0.0.1:9")});
  const json skipped = b->trigger(false);
  // Without force neither peer is contacted, so both count as skipped and the list of results
  // stays empty.
  EXPECT_EQ(skipped["peers_skipped"], 2);
  EXPECT_TRUE(skipped["results"].empty());
  for (const json& s : skipped["skipped"]) {
    EXPECT_EQ(s["state"], "disconnected");
    EXPECT_EQ(s["reason"], "honeymoon not complete; pass ?force_activate=true to override");
  }
  EXPECT_NE(skipped.dump().find(std::to_string(big)), std::string::npos);
  const json forced = b->trigger(true);
  // Forcing activates both peers and then pulls from them, so they move from the skipped count to
  // the failed one.
  EXPECT_EQ(forced["forced_active"].size(), 2u);
  EXPECT_TRUE(forced["skipped"].empty());
  EXPECT_EQ(forced["peers_failed"], 2);
  for (const json& r : forced["results"]) {
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("Failed to contact peer ")) << r.dump();
  }
  // A failed pull does not take back the activation that the forced trigger made.
  EXPECT_TRUE(replication::is_active(b->state().peer_manager->get_peer(5)->state));
}

// Runs in stages on the same databases: a first full pull, an idle one, one with edits and a
// conflict, and at last a third node that pulls from the second. Each stage relies on the cursor
// the one before it left.
TEST_F(SyncRoutesTest, TwoNodesPullFilesLinksEditsDeletionsAndConflicts) {
  auto a = start("a.zarndb");
  std::map<std::string, std::string> files;
  // The files spread over seven directories by i % 7, so f0 lies in d0 and f1 in d1, the two paths
  // edited and deleted later.
  for (int i = 0; i < 300; ++i) files["/bulk/d" + std::to_string(i % 7) + "/f" + std::to_string(i)] = "file " + std::to_string(i);
  std::string big(1'200'000, '\0');
  // Repeatable filler that varies from byte to byte: index 0 gives 0, and index 1 gives 2654435761
  // >> 13 = 324027, whose low byte is 0xBB.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  files["/big.bin"] = big;
  files["/docs/shared.txt"] = "keep";
  for (const auto& [path, content] : files) a->write(path, content);
  ASSERT_TRUE(a->ops().create_symlink(events::RequestContext::system(), "/docs/link", "/docs/shared.txt"));

  // The id 42 is the name B's peer list gives to A; the cursor and the conflict record below are
  // both filed under it.
  auto b = start("b.zarndb", {peer(42, a->url())});
  b->write("/docs/mine.txt", "B only");
  const json first = b->trigger();
  ASSERT_EQ(first["peers_synced"], 1) << first.dump();
  EXPECT_EQ(first["results"][0]["ok"], true);
  // A file that exists only on B is no conflict, and the pull leaves it in place, as the read of
  // /docs/mine.txt confirms.
  EXPECT_EQ(first["results"][0]["conflicts_detected"], 0);
  for (const auto& [path, content] : files) EXPECT_EQ(b->read(path), std::optional<std::string>(content)) << path;
  EXPECT_EQ(b->ops().get_symlink("/docs/link")->value_or(tree::SymlinkRecord{}).target, "/docs/shared.txt");
  EXPECT_EQ(b->read("/docs/mine.txt"), std::optional<std::string>("B only"));
  auto cursor = replication::load_sync_cursor(b->db().tree(), 42);
  ASSERT_TRUE(cursor && *cursor);
  // The cursor names A's head at the time of the pull, so the next diff can start from there. This
  // has to be checked before A is written again.
  EXPECT_EQ((*cursor)->last_synced_root_hash, std::optional<std::string>(core::to_hex(a->db().engine().head_hash())));

  // Nothing new: nothing applied and no chunk asked for.
  const int chunk_calls = a->counts().chunk_calls;
  const json idle = b->trigger();
  EXPECT_EQ(idle["results"][0]["operations_applied"], 0) << idle.dump();
  EXPECT_EQ(idle["results"][0]["changes_applied"], false);
  // An idle pull still asks for the diff but fetches no chunks, so the count taken before it must
  // not move.
  EXPECT_EQ(a->counts().chunk_calls, chunk_calls);

  // An edit and a deletion on A; a path changed on both sides.
  b->write("/docs/shared.txt", "B's edit");
  a->write("/bulk/d0/f0", "edited on A");
  ASSERT_TRUE(a->ops().delete_file(events::RequestContext::system(), "/bulk/d1/f1"));
  a->write("/docs/shared.txt", "A's edit");
  const json second = b->trigger();
  ASSERT_EQ(second["results"][0]["ok"], true) << second.dump();
  EXPECT_EQ(second["results"][0]["conflicts_detected"], 1);
  EXPECT_EQ(b->read("/bulk/d0/f0"), std::optional<std::string>("edited on A"));
  EXPECT_FALSE(b->read("/bulk/d1/f1").has_value());
  EXPECT_EQ(b->read("/docs/shared.txt"), std::optional<std::string>("A's edit"));
  auto record = replication::get_conflict(b->db().tree(), "/docs/shared.txt");
  ASSERT_TRUE(record && *record);
  // The first star unwraps the lookup and the second the optional record, which is JSON text.
  const json conflict = json::parse(**record);
  EXPECT_EQ(conflict["winner"]["node_id"], 42);
  // The loser is B's own version, which resolving brings back.
  ASSERT_TRUE(replication::resolve_conflict(b->db().tree(), events::RequestContext::system(), "/docs/shared.txt",
                                            "loser"));
  EXPECT_EQ(b->read("/docs/shared.txt"), std::optional<std::string>("B's edit"));
  // Conflict records stay on their node.
  a->write("/x", "y");
  // C knows B by yet another id, 43, and never talks to A, so the content checked below must have
  // been passed on by B.
  auto back = start("c.zarndb", {peer(43, b->url())});
  const json from_b = back->trigger();
  ASSERT_EQ(from_b["results"][0]["ok"], true) << from_b.dump();
  EXPECT_FALSE(back->read(replication::conflict_record_path("/docs/shared.txt")).has_value());
  EXPECT_EQ(back->read("/bulk/d0/f0"), std::optional<std::string>("edited on A"));  // A -> B -> C
  EXPECT_EQ(back->read("/big.bin"), std::optional<std::string>(big));
}

// Users made on A reach B in one batch of writes that shares its flushes,
// records equal on both sides (the shared signing key) are not written again,
// and a group deleted on A goes on B too.
TEST_F(SyncRoutesTest, SystemRecordsArriveInOneBatchAndEqualOnesStayAsTheyAre) {
  auto a = start("a.zarndb");
  constexpr int kUsers = 40;
  std::vector<std::string> ids;
  for (int i = 0; i < kUsers; ++i) {
    // Users are made through the HTTP route, so what travels to B are the records the server
    // itself writes.
    auto made = a->request("POST", "/system/users",
                           json({{"username", "u" + std::to_string(i)}, {"email", std::to_string(i) + "@example.com"}})
                               .dump(),
                           a->root());
    ASSERT_EQ(made.status, 201) << made.body;
    ids.push_back(json::parse(made.body)["user_id"].get<std::string>());
  }
  auto b = start("b.zarndb", {peer(42, a->url())});
  const std::string key_path =
      std::string(system::kSystemRootDir) + "/config/" + std::string(system::kJwtSigningKeyName);
  // Both databases were seeded with the same key, so the pull finds an equal record here. Its
  // timestamp is noted first, because a rewrite with equal content would show nowhere else.
  auto key_before = b->ops().get_file_record(key_path);
  ASSERT_TRUE(key_before && *key_before);

  const std::uint64_t flushes = b->db().engine().group_flushes();
  const json first = b->trigger();
  ASSERT_EQ(first["results"][0]["ok"], true) << first.dump();
  // With 40 users the growth must stay below 40 / 4 = 10 flushes; a flush for each record would
  // add at least 40.
  EXPECT_LT(b->db().engine().group_flushes() - flushes, std::uint64_t{kUsers / 4});
  for (const std::string& id : ids) {
    const std::string path = std::string(system::kSystemRootDir) + "/users/" + id;
    EXPECT_EQ(b->read(path), a->read(path)) << path;
  }
  auto key_after = b->ops().get_file_record(key_path);
  ASSERT_TRUE(key_after && *key_after);
  EXPECT_EQ((*key_after)->updated_at, (*key_before)->updated_at) << "the equal key was written again";

  // A group made and then deleted on A: it goes on B too; the users stay.
  const std::string group = std::string(system::kGroupsDir) + "/editors";
  const std::string editors = R"({"name":"editors","default_allow":"cr------","default_deny":"--------",)"
                              R"("query_field":"tags","query_operator":"has","query_value":"editor"})";
  ASSERT_EQ(a->request("POST", "/system/groups", editors, a->root()).status, 201);
  // This pull has to come between creation and deletion: B must hold the group first, or its
  // absence at the end would prove nothing.
  ASSERT_EQ(b->trigger()["results"][0]["ok"], true);
  ASSERT_TRUE(b->read(group).has_value());
  ASSERT_EQ(a->request("DELETE", "/system/groups/editors", "", a->root()).status, 200);
  const json second = b->trigger();
  ASSERT_EQ(second["results"][0]["ok"], true) << second.dump();
  // Exactly one operation, the deletion: the users and the signing key, already equal on both
  // sides, must not be applied again.
  EXPECT_EQ(second["results"][0]["operations_applied"], 1) << second.dump();
  EXPECT_FALSE(b->read(group).has_value());
  EXPECT_TRUE(b->read(std::string(system::kSystemRootDir) + "/users/" + ids[1]).has_value());
}

// B's cursor names an old root of A. The next diff compares against that root, so garbage
// collection on A must keep what it refers to even after later writes have replaced it.
TEST_F(SyncRoutesTest, GarbageCollectionKeepsTheRootAPullerStandsOn) {
  auto a = start("a.zarndb");
  a->write("/keep.txt", "keep");
  a->write("/gone.txt", "gone");
  auto b = start("b.zarndb", {peer(42, a->url())});
  ASSERT_EQ(b->trigger()["results"][0]["ok"], true);
  // The edit first: the deletion's automatic snapshot then holds a later root
  // than the one B's cursor names, which only the pin keeps.
  a->write("/keep.txt", "kept, edited");
  ASSERT_TRUE(a->ops().delete_file(events::RequestContext::system(), "/gone.txt"));
  auto collected = versions::run_gc(a->db().tree(), events::RequestContext::system(), false);
  ASSERT_TRUE(collected.has_value()) << collected.error().message();
  // Makes sure the collection really removed something; otherwise the pull below would succeed
  // without having tested anything.
  EXPECT_GT(collected->garbage_entries, 0u);
  const json second = b->trigger();
  ASSERT_EQ(second["results"][0]["ok"], true) << second.dump();
  EXPECT_FALSE(b->read("/gone.txt").has_value());
  EXPECT_EQ(b->read("/keep.txt"), std::optional<std::string>("kept, edited"));
}

TEST_F(SyncRoutesTest, ChunksComeInBatchesAndResumeAfterAnOversizeReply) {
  // The serving side's limit fits about ten of these chunks per reply.
  auto a = start("a.zarndb", {}, AuthSelfStore{}, {}, 14000);
  // Each file is 1000 equal letters followed by its number. The letters repeat after 26 files, so
  // f0 and f26 both hold a's, and the number keeps their chunks distinct. With equal chunks fewer
  // would be asked for and the call count below would mean less.
  for (int i = 0; i < 40; ++i) a->write("/f" + std::to_string(i), std::string(1000, static_cast<char>('a' + i % 26)) + std::to_string(i));
  auto b = start("b.zarndb", {peer(7, a->url())});
  const json r = b->trigger();
  ASSERT_EQ(r["results"][0]["ok"], true) << r.dump();
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(b->read("/f" + std::to_string(i)),
              std::optional<std::string>(std::string(1000, static_cast<char>('a' + i % 26)) + std::to_string(i)));
  }
  // Forty chunks at about ten a reply need at least four requests; a count above four shows that
  // the puller asked again for what a reply left out.
  EXPECT_GT(a->counts().chunk_calls, 4);
}

// A peer that answers every request with a fixed reply (or not at all).
class FakePeer {
 public:
  // The lambda is a coroutine that reads answer from the closure rather than from its own frame,
  // so the stored handler has to outlive each call. The body is not read here, so answers can
  // depend only on things like the path.
  explicit FakePeer(std::function<http::Response(const http::Request&)> answer)
      : server_([answer](http::Request& r) -> http::Task<http::Response> { co_return answer(r); }) {}
  std::string url() const { return server_.base_url(); }

 private:
  http::testing::TestServer server_;
};

// Each row breaks one step of the pull, from the diff's status down to a chunk's key. Whatever the
// step, the error must name it, no cursor may be saved and the file must not appear.
TEST_F(SyncRoutesTest, BadPeerRepliesFailThePullAndKeepTheCursor) {
  // Sixty-four hex digits, so the root parses and the rows that send it fail at their chunk
  // instead.
  std::string root_hex(64, 'a');
  const core::Bytes content = bytes_of("chunk body");
  // The chunk key under this database's algorithm.
  auto probe = start("probe.zarndb");
  // Chunk keys depend on the database's hash algorithm, so a short-lived node is started just to
  // ask which one it uses.
  const std::string key = core::to_hex(tree::chunk_key(content, probe->db().engine().hash_algorithm()).value());
  probe.reset();
  auto diff_with_file = [&](const std::string& chunk) {
    // In nlohmann's initialiser lists, braces around a single value make an array of one element,
    // which is how the hash lists and the file list get their shape. The size of 10 is the length
    // of "chunk body".
    json file = {{"path", "/f"}, {"hash", "00"}, {"size", 10}, {"content_type", nullptr}, {"chunk_hashes", {chunk}}};
    json changes = {{"files_added", {file}}};
    return json{{"root_hash", root_hex}, {"changes", changes}, {"chunk_hashes_needed", {chunk}}}.dump();
  };
  struct Case {
    const char* name;
    std::function<http::Response(const http::Request&)> answer;
    std::string error_start;
  };
  const Case cases[] = {
      {"404", [](const http::Request&) { return http::Response::text(404, "nope"); }, "Peer 9 returned 404 Not Found: nope"},
      {"not JSON", [](const http::Request&) { return http::Response::text(200, "<html>"); },
       "Failed to parse diff response from peer 9"},
      {"odd root", [](const http::Request&) { return http::Response::json(200, R"({"root_hash":"abc"})"); },
       "Peer 9 returned unparseable root hash 'abc': Odd number of digits"},
      {"wrong-hash chunk",
       [&](const http::Request& r) {
         // The diff is sound in the chunk rows, so the pull gets as far as asking for the chunk,
         // and the second reply decides the error.
         if (r.path == "/sync/diff") return http::Response::json(200, diff_with_file(key));
         return http::Response::json(
             200, json{{"chunks", {{{"hash", key}, {"data", core::base64_encode(bytes_of("other"))}}}}}.dump());
       },
       "Chunk " + key + " from peer 9 does not match its hash (file /f)"},
      {"unpadded Base64",
       [&](const http::Request& r) {
         if (r.path == "/sync/diff") return http::Response::json(200, diff_with_file(key));
         // Ten bytes encode to 16 characters ending in two '=' signs, so 14 remain. Content whose
         // length is a multiple of three would have no padding to strip and the row would test
         // nothing.
         std::string data = core::base64_encode(content);
         while (data.ends_with('=')) data.pop_back();
         return http::Response::json(200, json{{"chunks", {{{"hash", key}, {"data", data}}}}}.dump());
       },
       "Chunk " + key + " from peer 9 is not valid Base64 (file /f)"},
      {"chunk left out",
       [&](const http::Request& r) {
         if (r.path == "/sync/diff") return http::Response::json(200, diff_with_file(key));
         return http::Response::json(200, R"({"chunks":[]})");
       },
       "Missing chunk " + key + " for file /f during sync with peer 9"},
      {"non-hex chunk key",
       [&](const http::Request&) { return http::Response::json(200, diff_with_file("xy")); },
       "Invalid chunk hash 'xy' for file /f from peer 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the node, so the node is destroyed first and the peer stays up for as long
    // as the node might call it.
    FakePeer fake(c.answer);
    // The loop variable is a reference into the array, so the pointer difference is the row's
    // index. It gives each row its own database, and no cursor or file can carry over from an
    // earlier one.
    auto b = start(std::string("b-") + std::to_string(&c - cases) + ".zarndb", {peer(9, fake.url())});
    const json r = b->trigger();
    ASSERT_EQ(r["results"].size(), 1u);
    EXPECT_EQ(r["results"][0]["ok"], false);
    // Only the start of the message is compared, which leaves room for a parser's or decoder's own
    // text at the end.
    EXPECT_TRUE(r["results"][0]["error"].get<std::string>().starts_with(c.error_start)) << r["results"][0]["error"];
    auto cursor = replication::load_sync_cursor(b->db().tree(), 9);
    ASSERT_TRUE(cursor.has_value());
    // The line above asks whether the load worked, this one whether a cursor exists: none may have
    // been saved.
    EXPECT_FALSE(cursor->has_value());
    EXPECT_FALSE(b->read("/f").has_value());
  }
}

// Chunk requests overlap the storing of earlier replies; the pull still
// fails as the first failing request in order would have it, and a data
// text with JSON escapes (which the quick scan leaves to the parser) is read
// as JSON reads it.
TEST_F(SyncRoutesTest, OverlappedChunkRequestsFailInRequestOrderAndReadEscapedData) {
  auto probe = start("probe.zarndb");
  const std::uint16_t alg = probe->db().engine().hash_algorithm();
  probe.reset();
  // Bytes whose Base64 holds '/' so the peer may escape it as "\/".
  auto content_of = [](int i) { return core::Bytes{0xff, 0xff, 0xff, 0xfe, static_cast<std::uint8_t>(i)}; };
  constexpr int kFiles = 6;
  std::vector<std::string> keys;
  // The contents differ in their last byte, so each file has a chunk and a key of its own, and the
  // position in keys is the file's number.
  for (int i = 0; i < kFiles; ++i) keys.push_back(core::to_hex(tree::chunk_key(content_of(i), alg).value()));
  json files = json::array();
  for (int i = 0; i < kFiles; ++i) {
    files.push_back({{"path", "/f" + std::to_string(i)}, {"hash", "00"}, {"size", 5}, {"content_type", nullptr},
                     {"chunk_hashes", {keys[i]}}});
  }
  const std::string diff = json{{"root_hash", std::string(64, 'a')}, {"changes", {{"files_added", files}}},
                                {"chunk_hashes_needed", keys}}
                               .dump();
  auto escaped = [](std::string data) {
    std::string out;
    // For file 0 the encoded text is "/////gA=", and its five slashes each go out as "\/". A JSON
    // parser turns them back into plain slashes.
    for (char c : data) out += c == '/' ? std::string("\\/") : std::string(1, c);
    return out;
  };
  // Serves each asked chunk; `bad` answers wrong bytes for one chunk and
  // `broken` a 500 for another.
  auto answer = [&](const std::string& asked_body, int bad, int broken) {
    const json asked = json::parse(asked_body);
    std::string body = "{\"chunks\":[";
    for (const json& h : asked["hashes"]) {
      const int i = static_cast<int>(std::find(keys.begin(), keys.end(), h.get<std::string>()) - keys.begin());
      // One broken chunk turns the whole reply into a 500. With one chunk in each request, this
      // hits that request alone.
      if (i == broken) return http::Response::text(500, "broken");
      const core::Bytes bytes = i == bad ? bytes_of("other") : content_of(i);
      // The opening text {"chunks":[ is 11 characters long, so a longer body already holds an
      // entry and needs a comma.
      if (body.size() > 11) body += ',';
      // Put together by hand because nlohmann's dump leaves slashes unescaped.
      body += "{\"hash\":\"" + keys[i] + "\",\"data\":\"" + escaped(core::base64_encode(bytes)) + "\"}";
    }
    return http::Response::json(200, body + "]}");
  };
  // Serves each asked chunk; `bad` answers wrong bytes for one chunk and
  // `broken` a 500 for another.
  using Peer = http::testing::TestServer;
  auto peer_of = [&](int bad, int broken) {
    // bad and broken are captured by value, since they are parameters of peer_of and gone by the
    // time a request arrives. The remaining captures refer to locals of the test, so the peer must
    // not outlive it. An index of -1 matches no chunk and turns that fault off.
    return std::make_unique<Peer>([&, bad, broken](http::Request& r) -> http::Task<http::Response> {
      if (r.path == "/sync/diff") co_return http::Response::json(200, diff);
      // The handler has to await the body to learn which chunks are asked for, which FakePeer's
      // plain callback cannot do.
      auto body = co_await r.read_body();
      if (!body) co_return http::Response::text(400, "no body");
      co_return answer(std::string(body->begin(), body->end()), bad, broken);
    });
  };
  replication::SyncOptions one_chunk_a_request;
  // A limit this small leaves room for no second chunk, so each request carries one and the order
  // of requests is the order of the files.
  one_chunk_a_request.max_request_bytes = 1;

  {
    auto fake = peer_of(-1, -1);
    auto b = start("good.zarndb", {peer(9, fake->base_url())});
    // The engine refuses peers that are not active. The trigger would activate this one, but it
    // uses the app's own engine, without the options set above.
    b->state().peer_manager->activate_peer(9);
    replication::SyncEngine engine(b->state().database, b->state().peer_manager, one_chunk_a_request);
    auto pulled = engine.sync_peer_blocking(9);
    ASSERT_TRUE(pulled.has_value()) << pulled.error();
    for (int i = 0; i < kFiles; ++i) {
      const core::Bytes want = content_of(i);
      EXPECT_EQ(b->read("/f" + std::to_string(i)), std::string(want.begin(), want.end())) << i;
    }
  }
  struct Case {
    int bad, broken;
    std::string error_start;
  };
  // In the first row chunk 2 has wrong bytes and request 4 gets a 500, and chunk 2 is reported as
  // the earlier. In the second the 500 comes at 1, ahead of the bad chunk 4. In the third all
  // requests are answered and only the last chunk is wrong.
  const Case cases[] = {
      {2, 4, "Chunk " + keys[2] + " from peer 9 does not match its hash (file /f2)"},
      {4, 1, "Peer 9 chunks endpoint returned 500 Internal Server Error: broken"},
      {5, -1, "Chunk " + keys[5] + " from peer 9 does not match its hash (file /f5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_start);
    auto fake = peer_of(c.bad, c.broken);
    auto b = start("bad-" + std::to_string(&c - cases) + ".zarndb", {peer(9, fake->base_url())});
    b->state().peer_manager->activate_peer(9);
    replication::SyncEngine engine(b->state().database, b->state().peer_manager, one_chunk_a_request);
    auto pulled = engine.sync_peer_blocking(9);
    ASSERT_FALSE(pulled.has_value());
    EXPECT_TRUE(pulled.error().starts_with(c.error_start)) << pulled.error();
    auto cursor = replication::load_sync_cursor(b->db().tree(), 9);
    ASSERT_TRUE(cursor.has_value());
    EXPECT_FALSE(cursor->has_value());
    // The chunk of /f0 arrives intact in all three rows, yet the file must not be stored when a
    // later chunk fails.
    EXPECT_FALSE(b->read("/f0").has_value());
  }
}

TEST_F(SyncRoutesTest, OnePullPerPeerAtATimeAndAFailedPullFreesTheSlot) {
  // A peer that accepts the connection and never answers.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which the next line reads back.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string address = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto b = start("b.zarndb", {peer(3, address)});
  b->state().peer_manager->activate_peer(3);
  // The app's own engine, used from two threads below; the slot for a peer has to be shared
  // between those calls.
  replication::SyncEngine& engine = *b->state().sync_engine;

  // Runs on a thread of its own, since the call blocks until the peer answers or the connection
  // breaks.
  auto first = std::async(std::launch::async, [&] { return engine.sync_peer_blocking(3); });
  boost::asio::ip::tcp::socket held(io);
  // Returns once the first pull has connected, so the second call below cannot run too early and
  // take the slot itself.
  acceptor.accept(held);  // the first pull holds the slot now
  auto second = engine.sync_peer_blocking(3);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Sync already in progress with peer 3");
  // Has to come before first.get(): the pull is waiting for a reply that nobody will send, and
  // closing the socket is what ends the wait.
  held.close();
  auto done = first.get();
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().starts_with("Failed to contact peer 3: ")) << done.error();
  // With the listener closed the third attempt is turned away at once instead of waiting in its
  // queue. A contact error, and not "already in progress", shows that the slot was freed.
  acceptor.close();
  auto third = engine.sync_peer_blocking(3);
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(third.error().starts_with("Failed to contact peer 3: ")) << third.error();

  EXPECT_EQ(engine.sync_peer_blocking(77).error(), "Peer 77 not found");
  b->state().peer_manager->add_peer({4, address, std::nullopt});
  // A peer added at run time starts out disconnected and is refused before any contact is made.
  EXPECT_EQ(engine.sync_peer_blocking(4).error(), "Peer 4 is not Active (state: Disconnected)");
}

// The same server is pulled from twice, by a node without a CA file and by one that has it, so the
// CA setting alone decides the result.
TEST_F(SyncRoutesTest, HttpsPeersAreVerifiedAgainstTheConfiguredCa) {
  http::testing::SelfSignedCert cert;
  ASSERT_TRUE(cert.ok) << "could not make a test certificate with openssl";
  http::ServerOptions tls;
  tls.tls = cert.files();
  auto a = start("a.zarndb", {}, AuthSelfStore{}, tls);
  a->write("/secure.txt", "over tls");
  ASSERT_TRUE(a->url().starts_with("https://"));

  // No CA is configured yet, so the self-signed certificate fails verification and nothing is
  // fetched.
  auto untrusted = start("b.zarndb", {peer(8, a->url())});
  const json refused = untrusted->trigger();
  EXPECT_EQ(refused["results"][0]["ok"], false);
  EXPECT_TRUE(refused["results"][0]["error"].get<std::string>().starts_with("Failed to contact peer 8: "));
  EXPECT_FALSE(untrusted->read("/secure.txt").has_value());

  ::setenv("ZARNDB_SYNC_CA_FILE", cert.cert.c_str(), 1);
  // The variable is set only while this node is built and is gone before the trigger below, so the
  // setting has to be taken up at construction.
  auto trusted = start("c.zarndb", {peer(8, a->url())});
  ::unsetenv("ZARNDB_SYNC_CA_FILE");
  const json pulled = trusted->trigger();
  EXPECT_EQ(pulled["results"][0]["ok"], true) << pulled.dump();
  EXPECT_EQ(trusted->read("/secure.txt"), std::optional<std::string>("over tls"));
}

TEST_F(SyncRoutesTest, HealthIsDegradedWhileAPeerKeepsFailing) {
  auto b = start("b.zarndb", {peer(3, "http://127.0.0.1:9")});
  auto health = [&] {
    http::ClientRequest r;
    r.url = b->url() + "/system/health";
    return json::parse(http::send(r)->body)["status"].get<std::string>();
  };
  // Failures are recorded directly, without contacting the peer. Ten in a row still count as
  // healthy, the eleventh tips the status to degraded, and one success brings it back.
  for (int i = 0; i < 10; ++i) b->state().peer_manager->record_sync_failure(3, "down");
  EXPECT_EQ(health(), "healthy");
  b->state().peer_manager->record_sync_failure(3, "down");
  EXPECT_EQ(health(), "degraded");
  b->state().peer_manager->record_sync_success(3);
  EXPECT_EQ(health(), "healthy");
}

// The peer's address is not loopback, so the pull stops at the choice of scheme. The error is
// compared in full, which rules out a message from a connection attempt.
TEST_F(SyncRoutesTest, PlainHttpOnlyToLoopbackPeers) {
  auto b = start("b.zarndb", {peer(3, "http://192.0.2.1:1")});
  const json r = b->trigger();
  EXPECT_EQ(r["results"][0]["error"],
            "Failed to contact peer 3: plain http is used only with loopback peers; use https or set "
            "ZARNDB_SYNC_ALLOW_HTTP");
}

}  // namespace
}  // namespace zarndb::server::testing
