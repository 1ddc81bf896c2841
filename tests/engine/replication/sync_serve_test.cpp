// The answering side of a pull: the diff of two versions as each kind of
// caller sees it, and chunks by hash.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/core/base64.h"
#include "zarndb-lib/engine/replication/sync_serve.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/tree/compress.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"

namespace zarndb::replication {
namespace {

using nlohmann::json;
using tree::testing::bytes_of;
using tree::testing::must;

// Checks what a node sends when a peer, a root caller or a user pulls from it. SetUp fills one
// database with plain files, a symlink, system records and node-derived data, and each test then
// calls sync_diff or sync_chunks directly and reads the status and JSON body of the SyncReply.
// Expected hashes are computed with the engine's own hash algorithm rather than written out, so
// the exact-text checks hold whichever algorithm it uses. The last test needs no database and
// checks the path rule alone.
class SyncServeTest : public tree::testing::TreeTest {
 protected:
  // The base SetUp must come first, since ops(), tree() and engine() work on what it prepares.
  // Both /docs files hold the same bytes on purpose: they share one chunk but have different file
  // hashes, because the path is part of a file's identity. A file added here also has to be added
  // to the exact listing in RootFullListingIsByteExact, unless it is one that root callers never
  // see.
  void SetUp() override {
    TreeTest::SetUp();
    const auto ctx = events::RequestContext::system();
    must(ops().store_file(ctx, "/docs/a.txt", bytes_of("shared"), std::string("text/plain")));
    must(ops().store_file(ctx, "/docs/b.txt", bytes_of("shared"), std::string("text/plain")));
    must(ops().store_file(ctx, "/other/c.bin", bytes_of("other bytes"), std::string("application/x-thing")));
    must(ops().create_symlink(ctx, "/docs/link", "/docs/a.txt"));
    must(system::SystemStore::write_raw(tree(), ctx, "/.zarndb-system/users/u1", bytes_of("{\"u\":1}"),
                                        "application/json"));
    must(system::SystemStore::write_raw(tree(), ctx, "/.zarndb-system/api-keys/k1", bytes_of("{\"k\":1}"),
                                        "application/json"));
    must(system::SystemStore::write_raw(tree(), ctx, "/.zarndb-system/cluster/peers", bytes_of("{\"peers\":[]}"),
                                        "application/json"));
    // Index data each node derives from its own files.
    must(ops().store_file(ctx, "/.zarndb-indexes/title.string.idx", bytes_of("index"), std::nullopt));
    must(ops().store_file(ctx, "/docs/.zarndb-logs/run.log", bytes_of("log"), std::nullopt));
  }

  // Treats the whole content as a single chunk, so it fits only content small enough not to be
  // split.
  std::string chunk_hex(const std::string& content) {
    return core::to_hex(must(tree::chunk_key(bytes_of(content), engine().hash_algorithm())));
  }
  // Path, content type and chunk keys all go into the hash; changing any one of them gives a
  // different value for the same bytes.
  std::string file_hash(const std::string& path, const std::string& ct, const std::string& content) {
    return core::to_hex(must(tree::file_identity_key(
        path, ct, {must(tree::chunk_key(bytes_of(content), engine().hash_algorithm()))}, engine().hash_algorithm())));
  }
  // Reads HEAD afresh on each call, so a test that needs an earlier version has to keep the string
  // before it writes.
  std::string head_hex() { return core::to_hex(engine().head_hash()); }

  // The defaults ask for a full listing with no key rules and an empty read predicate. The root
  // and peer tests rely on that, while the tests with a user caller pass a predicate of their own.
  SyncReply diff(SyncCallerKind kind, SyncDiffQuery q = {}, std::vector<system::KeyRule> rules = {},
                 ReadPermitted readable = {}) {
    return sync_diff(*db_, SyncCaller{kind, std::move(rules)}, q, readable);
  }
  // Keeps the order of the reply, so comparisons with a vector also check the order of the
  // entries. The list must be present: operator[] on a const json has no defined result for a
  // missing key, which is why error replies never come here.
  static std::vector<std::string> paths_of(const json& reply, const char* list) {
    std::vector<std::string> out;
    for (const json& e : reply["changes"][list]) out.push_back(e["path"]);
    return out;
  }
};

TEST_F(SyncServeTest, RootFullListingIsByteExact) {
  SyncReply r = diff(SyncCallerKind::Root);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string shared = chunk_hex("shared");
  const std::string other = chunk_hex("other bytes");
  // Two entries for three files, as the chunk shared by a.txt and b.txt is named once. Sorting
  // here gives the reply's order without assuming which of the two hashes is smaller.
  std::vector<std::string> needed = {shared, other};
  std::sort(needed.begin(), needed.end());
  std::string link_hash;
  // The symlink's hash is what its listing names; take it from the reply, check the rest exactly.
  link_hash = json::parse(r.body)["changes"]["symlinks_added"][0]["hash"];
  EXPECT_EQ(link_hash.size(), 64u);
  // Compared as text because parsing would lose the key order, which is part of what is pinned.
  // Doubled braces are fmt's escape for a literal one. The system records, the index file and the
  // log from SetUp are absent from the expected text.
  const std::string expected = fmt::format(
      R"({{"root_hash":"{}","changes":{{"files_added":[)"
      R"({{"path":"/docs/a.txt","hash":"{}","size":6,"content_type":"text/plain","chunk_hashes":["{}"]}},)"
      R"({{"path":"/docs/b.txt","hash":"{}","size":6,"content_type":"text/plain","chunk_hashes":["{}"]}},)"
      R"({{"path":"/other/c.bin","hash":"{}","size":11,"content_type":"application/x-thing","chunk_hashes":["{}"]}}],)"
      R"("files_modified":[],"files_deleted":[],)"
      R"("symlinks_added":[{{"path":"/docs/link","hash":"{}","target":"/docs/a.txt"}}],)"
      R"("symlinks_modified":[],"symlinks_deleted":[]}},"chunk_hashes_needed":["{}","{}"]}})",
      head_hex(), file_hash("/docs/a.txt", "text/plain", "shared"), shared,
      file_hash("/docs/b.txt", "text/plain", "shared"), shared,
      file_hash("/other/c.bin", "application/x-thing", "other bytes"), other, link_hash, needed[0], needed[1]);
  EXPECT_EQ(r.body, expected);
}

TEST_F(SyncServeTest, PeersGetSystemRecordsButNeverNodeLocalOnes) {
  const json peer = json::parse(diff(SyncCallerKind::Peer).body);
  const auto added = paths_of(peer, "files_added");
  EXPECT_NE(std::find(added.begin(), added.end(), "/.zarndb-system/users/u1"), added.end());
  EXPECT_NE(std::find(added.begin(), added.end(), "/.zarndb-system/api-keys/k1"), added.end());
  for (const std::string& p : added) {
    EXPECT_FALSE(p.starts_with("/.zarndb-system/cluster")) << p;
    EXPECT_FALSE(tree::is_index_data_path(p)) << p;
  }
  // A root caller gets no system record at all, not even the user and key records a peer receives.
  for (const std::string& p : paths_of(json::parse(diff(SyncCallerKind::Root).body), "files_added")) {
    EXPECT_FALSE(p.starts_with("/.zarndb-system")) << p;
  }
  // System records come whole with every diff, also one asked from HEAD (an idle pull).
  const json idle = json::parse(diff(SyncCallerKind::Peer, {head_hex(), std::nullopt, std::nullopt}).body);
  // Picked from the full listing in its order, so the comparison below proves two things: the idle
  // diff repeats each of these records, and it adds no ordinary file such as /docs/a.txt.
  std::vector<std::string> system_added;
  for (const std::string& p : added) {
    if (p.starts_with("/.zarndb-system/")) system_added.push_back(p);
  }
  EXPECT_EQ(paths_of(idle, "files_added"), system_added);
  EXPECT_TRUE(idle["changes"]["files_deleted"].empty());
  EXPECT_TRUE(idle["changes"]["symlinks_added"].empty());
}

TEST_F(SyncServeTest, DiffEdgeCases) {
  // Taken before the edits below, so it names the version SetUp left; head_hex() in the table is
  // evaluated after them and names the new one.
  const std::string base = head_hex();
  next_millisecond();
  const auto ctx = events::RequestContext::system();
  must(ops().store_file(ctx, "/docs/a.txt", bytes_of("changed"), std::string("text/plain")));
  must(ops().delete_file(ctx, "/other/c.bin"));
  // The same bytes under another type: the chunks did not change.
  must(ops().store_file(ctx, "/docs/b.txt", bytes_of("shared"), std::string("text/markdown")));
  std::string upper = base;
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    SyncDiffQuery query;
    int status;
    std::vector<std::string> added, modified, deleted;
  };
  // Without a since root everything counts as added, so the docs filter lists the edited files
  // under added, not modified. An empty filter list selects nothing, unlike an absent one, and a
  // pattern lacking the leading slash matches no path. Text that is not hex gives 400, whether of
  // odd length (abc) or with wrong digits (zz); a well-formed root the node does not know gives
  // 409.
  const Case cases[] = {
      {"since HEAD", {head_hex(), std::nullopt, std::nullopt}, 200, {}, {}, {}},
      {"since base", {base, std::nullopt, std::nullopt}, 200, {}, {"/docs/a.txt"}, {"/other/c.bin"}},
      {"upper-case since", {upper, std::nullopt, std::nullopt}, 200, {}, {"/docs/a.txt"}, {"/other/c.bin"}},
      {"empty filter", {std::nullopt, std::vector<std::string>{}, std::nullopt}, 200, {}, {}, {}},
      {"docs filter", {std::nullopt, std::vector<std::string>{"/docs/**"}, std::nullopt}, 200,
       {"/docs/a.txt", "/docs/b.txt"}, {}, {}},
      {"filter without slash", {std::nullopt, std::vector<std::string>{"docs/**"}, std::nullopt}, 200, {}, {}, {}},
      {"odd since", {"abc", std::nullopt, std::nullopt}, 400, {}, {}, {}},
      {"non-hex since", {"zz", std::nullopt, std::nullopt}, 400, {}, {}, {}},
      {"unknown since", {std::string(64, 'a'), std::nullopt, std::nullopt}, 409, {}, {}, {}},
      {"empty since", {std::string(), std::nullopt, std::nullopt}, 409, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncReply r = diff(SyncCallerKind::Root, c.query);
    ASSERT_EQ(r.status, c.status) << r.body;
    // Error replies carry no changes object, so the path lists of those rows stay unread.
    if (c.status != 200) {
      EXPECT_TRUE(json::parse(r.body).contains("error"));
      continue;
    }
    const json reply = json::parse(r.body);
    EXPECT_EQ(paths_of(reply, "files_added"), c.added);
    EXPECT_EQ(paths_of(reply, "files_modified"), c.modified);
    EXPECT_EQ(paths_of(reply, "files_deleted"), c.deleted);
  }
  EXPECT_EQ(diff(SyncCallerKind::Root, {"abc", std::nullopt, std::nullopt}).body,
            R"({"error":"Invalid since_root_hash: value is not valid hex. Use the root_hash from a previous sync response"})");
}

TEST_F(SyncServeTest, UsersSeeWhatTheirKeyAndPermissionsLetThemRead) {
  // Readable: everything below /docs except b.txt.
  ReadPermitted readable = [](std::string_view p) { return p.starts_with("/docs/") && p != "/docs/b.txt"; };
  const json any = json::parse(diff(SyncCallerKind::User, {}, {}, readable).body);
  EXPECT_EQ(paths_of(any, "files_added"), (std::vector<std::string>{"/docs/a.txt"}));
  // The chunk is still needed although b.txt, which shares it, is hidden: a.txt alone requires it.
  // The chunk of /other/c.bin is not named, so the list gives away nothing about unreadable files.
  EXPECT_EQ(any["chunk_hashes_needed"], json::array({chunk_hex("shared")}));

  const json keyed = json::parse(
      diff(SyncCallerKind::User, {}, {{"/docs/**", "-r------"}}, [](std::string_view) { return true; }).body);
  // The predicate allows every path here, so the key rule alone keeps /other/c.bin out. The log
  // below /docs matches the rule and is still missing, being node-local.
  EXPECT_EQ(paths_of(keyed, "files_added"), (std::vector<std::string>{"/docs/a.txt", "/docs/b.txt"}));
  EXPECT_EQ(paths_of(keyed, "symlinks_added"), (std::vector<std::string>{"/docs/link"}));

  // Same pattern without the r flag: a matching rule that grants no read hides the files even
  // though the predicate says yes.
  const json none = json::parse(
      diff(SyncCallerKind::User, {}, {{"/docs/**", "--------"}}, [](std::string_view) { return true; }).body);
  EXPECT_TRUE(none["changes"]["files_added"].empty());
  EXPECT_TRUE(none["chunk_hashes_needed"].empty());
}

TEST_F(SyncServeTest, ChunksByHash) {
  const std::string shared = chunk_hex("shared");
  const std::string other = chunk_hex("other bytes");
  std::string upper = shared;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A compressed chunk nobody lists, and a system chunk.
  const core::Bytes big(5000, 'z');
  const core::Bytes big_key = must(tree::chunk_key(big, engine().hash_algorithm()));
  // The key is taken from the 5000 plain bytes while the stored value is compressed, so the entry
  // must carry the compression code for a reader to get back bytes that match the key.
  must(engine().store_entry(storage::code_of(storage::EntryType::Chunk), big_key, must(tree::zstd_compress(big, 3)), 0,
                            storage::kCompressionZstd));
  const std::string system_chunk = chunk_hex("{\"u\":1}");

  const SyncCaller root{SyncCallerKind::Root, {}};
  // Seven hashes are asked and three served. Malformed or unmatched ones drop out without failing
  // the request, and the system chunk is withheld from a root caller.
  SyncReply r = sync_chunks(*db_, root, {upper, "abc", "zz", std::string(64, '0'), shared, core::to_hex(big_key),
                                         system_chunk},
                            {});
  ASSERT_EQ(r.status, 200) << r.body;
  const json reply = json::parse(r.body);
  ASSERT_EQ(reply["chunks"].size(), 3u) << r.body;
  EXPECT_EQ(reply["chunks"][0]["hash"], upper);  // echoed as asked
  EXPECT_EQ(reply["chunks"][0]["data"], core::base64_encode(bytes_of("shared")));
  EXPECT_EQ(reply["chunks"][0]["size"], 6);
  EXPECT_EQ(reply["chunks"][1]["hash"], shared);  // repeats are served again
  EXPECT_EQ(reply["chunks"][2]["size"], 5000);    // decompressed
  EXPECT_EQ(r.body.substr(0, 20), R"({"chunks":[{"data":")");
  // The reply text as peers have always written it, byte for byte.
  EXPECT_EQ(sync_chunks(*db_, root, {shared, "zz", other}, {}).body,
            R"({"chunks":[{"data":"c2hhcmVk","hash":")" + shared + R"(","size":6},{"data":"b3RoZXIgYnl0ZXM=","hash":")" +
                other + R"(","size":11}]})");
  EXPECT_EQ(sync_chunks(*db_, root, {"zz"}, {}).body, R"({"chunks":[]})");

  // The same chunk that root was not given goes to a peer, which needs it to apply the system
  // records in its diff.
  const json peer = json::parse(sync_chunks(*db_, {SyncCallerKind::Peer, {}}, {system_chunk}, {}).body);
  EXPECT_EQ(peer["chunks"].size(), 1u);

  // A user gets chunks of HEAD files it may read only.
  ReadPermitted docs_only = [](std::string_view p) { return p.starts_with("/docs/"); };
  const json user = json::parse(sync_chunks(*db_, {SyncCallerKind::User, {}}, {shared, other, core::to_hex(big_key)},
                                            docs_only).body);
  // Only the chunk of the /docs files passes. The second belongs to a file outside /docs, and the
  // compressed one to no file at all, so no readable path vouches for it.
  ASSERT_EQ(user["chunks"].size(), 1u);
  EXPECT_EQ(user["chunks"][0]["hash"], shared);

  // The hash list is empty, so the refusal comes from the key having rules, not from any chunk. A
  // request by hash names no path a rule could be matched against.
  SyncReply scoped = sync_chunks(*db_, {SyncCallerKind::User, {{"/docs/**", "-r------"}}}, {}, docs_only);
  EXPECT_EQ(scoped.status, 403);
  EXPECT_EQ(scoped.body, R"({"error":"Scoped API keys (with path rules) cannot use /sync/chunks. Use /files/{path} for path-aware content access."})");
}

TEST_F(SyncServeTest, OversizeReplyCountsWhatFitted) {
  const std::string a = chunk_hex("shared"), b = chunk_hex("other bytes");
  // Each chunk costs floor(size * 4 / 3) + 64 + the hash text: 136 and 142 here.
  SyncReply fits = sync_chunks(*db_, {SyncCallerKind::Root, {}}, {a, b}, {}, 300);
  EXPECT_EQ(fits.status, 200);
  // The first two cost 136 + 142 = 278, within 300; the repeated chunk is charged again, making
  // 414. The count in the error is therefore 2, the chunks that fitted, not the 3 asked for.
  SyncReply over = sync_chunks(*db_, {SyncCallerKind::Root, {}}, {a, b, a}, {}, 300);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, R"({"chunks_so_far":2,"error":"Response would exceed 300 bytes; split the request into smaller batches"})");
  EXPECT_EQ(sync_chunks(*db_, {SyncCallerKind::Root, {}}, {a}, {}, 300).status, 200);
}

TEST(NodeLocalPaths, NeverTravel) {
  // Index and log directories count at any depth, the others listed here sit at the root. The
  // cluster directory itself is covered as well as what lies below it.
  for (const char* p : {"/.zarndb-system/cluster/peers", "/.zarndb-system/cluster", "/.zarndb-system/sync-peers/7",
                        "/.zarndb-system/join-audit/x", "/.zarndb-conflicts/docs/a.txt/.meta",
                        "/.zarndb-indexes/title.string.idx", "/docs/.zarndb-indexes/x.idx", "/docs/.zarndb-logs/l"}) {
    EXPECT_TRUE(is_node_local_path(p)) << p;
  }
  // Near misses: names are matched as whole path segments, so clusters and .zarndb-indexes-old are
  // not caught by their prefixes, and a conflicts directory below /docs is an ordinary path. Index
  // configuration travels, though index data does not.
  for (const char* p : {"/.zarndb-system/users/u", "/.zarndb-system/clusters", "/docs/.zarndb-conflicts",
                        "/docs/.zarndb-config/indexes.json", "/docs/.zarndb-indexes-old/x"}) {
    EXPECT_FALSE(is_node_local_path(p)) << p;
  }
}

}  // namespace
}  // namespace zarndb::replication
