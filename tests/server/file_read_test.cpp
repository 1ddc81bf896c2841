// GET and HEAD of /files against a real server: the streamed file reply and
// its headers, reads at a version, damaged chunks, hidden paths and the
// query-string refusals.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tests/http/h2_client.h"
#include "tests/http/test_server.h"
#include "tests/server/file_read_fixture.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/routes/file_read.h"

namespace zarndb::server::read_testing {
namespace {

using http::testing::run_curl;

std::string pattern_bytes(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class FileReadTest : public ReadServerTest {
 protected:
  // Overwrites bytes of the served database file in place (the engine reads
  // it through the same pages).
  void damage(std::uint64_t offset, std::string_view bytes) {
    std::fstream f(engine().path(), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.is_open());
    f.seekp(std::streamoff(offset));
    f.write(bytes.data(), std::streamsize(bytes.size()));
    ASSERT_TRUE(f.good());
  }
  // Where the value of the entry indexed under `key` starts in the file.
  std::uint64_t value_offset(core::ByteView key) {
    auto located = engine().kv_get(key);
    EXPECT_TRUE(located.has_value());
    return located ? located->offset + storage::entry_header_size(engine().hash_algorithm()) + key.size() : 0;
  }
  // Flips one bit of the byte at `offset`.
  void flip_bit(std::uint64_t offset) {
    std::ifstream in(engine().path(), std::ios::binary);
    in.seekg(std::streamoff(offset));
    char c = 0;
    in.read(&c, 1);
    ASSERT_TRUE(in.good());
    damage(offset, std::string(1, static_cast<char>(c ^ 0x04)));
  }
};

TEST_F(FileReadTest, LargeFileIsStreamedByteIdenticalWithHeadersInOrder) {
  const std::string data = pattern_bytes(600000, 7);
  const tree::FileRecord rec = put("/docs/big.bin", data, "application/x-test");
  ASSERT_EQ(rec.chunk_hashes.size(), 3u);

  for (const char* proto : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(proto);
    auto r = run_curl(std::string(proto) + " '" + url("/files/docs/big.bin") + "'");
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), data.size());
    EXPECT_TRUE(r.body == data);
    EXPECT_EQ(file_header_names(r.headers),
              (std::vector<std::string>{"x-zarndb-path", "x-zarndb-size", "x-zarndb-created", "x-zarndb-updated",
                                        "content-type"}));
    EXPECT_EQ(r.header("x-zarndb-path").value_or(""), "/docs/big.bin");
    EXPECT_EQ(r.header("x-zarndb-size").value_or(""), "600000");
    EXPECT_EQ(r.header("x-zarndb-created").value_or(""), std::to_string(rec.created_at));
    EXPECT_EQ(r.header("x-zarndb-updated").value_or(""), std::to_string(rec.updated_at));
    EXPECT_EQ(r.header("content-type").value_or(""), "application/x-test");
    EXPECT_EQ(r.header("content-length").value_or(""), "600000");
  }
}

// Replies whose clients stop reading after their first piece hold what the
// read-ahead budget allows and one chunk each beyond it; drained afterwards,
// each one still sends the whole file.
TEST_F(FileReadTest, StalledRepliesHoldTheReadAheadBudgetAndOneChunkEach) {
  const std::string data = pattern_bytes(8 * tree::kChunkSize, 11);
  const tree::FileRecord rec = put("/big.bin", data);
  constexpr std::size_t kReplies = 70;
  boost::asio::io_context io;
  auto next = [&](routes::FileBodyStream& body) {
    auto piece = boost::asio::co_spawn(io, body.next(), boost::asio::use_future);
    io.restart();
    io.run();
    return piece.get();
  };
  const std::size_t before = routes::file_body_bytes_held();
  std::vector<std::unique_ptr<routes::FileBodyStream>> replies;
  std::vector<std::string> received(kReplies);
  for (std::size_t i = 0; i < kReplies; ++i) {
    replies.push_back(std::make_unique<routes::FileBodyStream>(app_->database->shared_engine(), rec.chunk_hashes, false));
    auto piece = next(*replies.back());
    ASSERT_TRUE(piece && *piece) << i;
    received[i].append((*piece)->begin(), (*piece)->end());
  }
  EXPECT_LE(routes::file_body_bytes_held() - before, routes::kFileBodyReadAheadBudget + kReplies * tree::kChunkSize);
  for (std::size_t i = 0; i < kReplies; ++i) {
    for (;;) {
      auto piece = next(*replies[i]);
      ASSERT_TRUE(piece) << piece.error();
      if (!*piece) break;
      received[i].append((*piece)->begin(), (*piece)->end());
    }
    EXPECT_TRUE(received[i] == data) << i;
  }
}

TEST_F(FileReadTest, ReadsCountInTheEngineCountersButHeadDoesNot) {
  put("/a.txt", "hello");
  auto counters = engine().counters();
  const std::uint64_t reads = counters->get(storage::Counter::Reads);
  const std::uint64_t bytes = counters->get(storage::Counter::BytesRead);
  ASSERT_EQ(get("/files/a.txt").body, "hello");
  EXPECT_EQ(counters->get(storage::Counter::Reads), reads + 1);
  EXPECT_EQ(counters->get(storage::Counter::BytesRead), bytes + 5);
  auto head = get("/files/a.txt", "-I");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(counters->get(storage::Counter::Reads), reads + 1);
}

TEST_F(FileReadTest, SnapshotAndVersionReadTheOldContent) {
  put("/docs/a.txt", "first version");
  snapshot("s1");
  const std::string s1_root = core::to_hex(*versions::VersionManager(tree()).snapshot_root_hash("s1"));
  put("/docs/a.txt", "second version!");

  struct Case {
    std::string query;
    int status;
    std::string body;  // exact body (JSON texts for refusals)
    std::string path_header;
  };
  std::string upper = s1_root;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"", 200, "second version!", "/docs/a.txt"},
      {"?snapshot=s1", 200, "first version", "docs/a.txt"},
      {"?snapshot=HEAD", 200, "second version!", "docs/a.txt"},
      {"?snapshot=head", 404, R"({"error":"Snapshot 'head' not found"})", ""},
      {"?snapshot=nope", 404, R"({"error":"Snapshot 'nope' not found"})", ""},
      {"?version=" + s1_root, 200, "first version", "docs/a.txt"},
      {"?version=" + upper, 200, "first version", "docs/a.txt"},
      {"?snapshot=s1&version=zz", 200, "first version", "docs/a.txt"},
      {"?version=zz",
       400,
       R"({"error":"Invalid version hash: value is not valid hex. Use the root_hash from a snapshot or version response"})",
       ""},
      {"?version=abc",
       400,
       R"({"error":"Invalid version hash: value is not valid hex. Use the root_hash from a snapshot or version response"})",
       ""},
      {"?version=", 404, R"({"error":"Directory not found at version for path 'docs/a.txt'"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get("/files/docs/a.txt" + c.query);
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (!c.path_header.empty()) {
      EXPECT_EQ(r.header("x-zarndb-path").value_or(""), c.path_header);
    }
  }
  // Directories are not listed at a version, and the root is not a file.
  EXPECT_EQ(get("/files/docs?snapshot=s1").body, R"({"error":"File 'docs' not found at version"})");
  EXPECT_EQ(get("/files?snapshot=s1").body, R"({"error":"Empty path"})");
}

TEST_F(FileReadTest, AForkShadowsASnapshotOfTheSameName) {
  put("/f.txt", "in snapshot");
  snapshot("s1");
  put("/f.txt", "in fork");
  versions::VersionManager vm(tree());
  ASSERT_TRUE(vm.create_fork(ctx(), "s1", std::nullopt).has_value());
  put("/f.txt", "at head");
  EXPECT_EQ(get("/files/f.txt?snapshot=s1").body, "in fork");
  EXPECT_EQ(get("/files/f.txt").body, "at head");
}

// Only roots the engine knows are versions: HEAD, the roots HEAD held, and
// the roots of snapshots and forks. A directory's listing hash is no root: a
// walk from it would find its files under other names.
TEST_F(FileReadTest, OnlyKnownRootsAreReadAsVersions) {
  put("/docs/a.txt", "in snapshot");
  snapshot("s1");
  versions::VersionManager vm(tree());
  const std::string s1 = core::to_hex(vm.snapshot_root_hash("s1").value());
  // Read once before the fork exists: what is known of the records is
  // learnt again when they change.
  EXPECT_EQ(get("/files/docs/a.txt?version=" + s1).body, "in snapshot");
  put("/docs/a.txt", "in fork");
  auto fork = vm.create_fork(ctx(), "f1", std::nullopt);
  ASSERT_TRUE(fork.has_value());
  put("/docs/a.txt", "held once");
  const std::string held = core::to_hex(engine().head_hash());
  put("/docs/a.txt", "at head");
  const std::string docs = core::to_hex(engine().get_entry(tree::dir_path_key("/docs", 1).value()).value()->value);

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/files/docs/a.txt?version=" + s1, 200, "in snapshot"},
      {"/files/docs/a.txt?version=" + core::to_hex(fork->root_hash), 200, "in fork"},
      {"/files/docs/a.txt?version=" + held, 200, "held once"},
      {"/files/docs/a.txt?version=" + core::to_hex(engine().head_hash()), 200, "at head"},
      // The listing of /docs names a.txt directly below it.
      {"/files/a.txt?version=" + docs, 404, R"({"error":"Directory not found at version for path 'a.txt'"})"},
      {"/files/docs/a.txt?version=" + docs, 404,
       R"({"error":"Directory not found at version for path 'docs/a.txt'"})"},
      {"/files/a.txt?version=" + std::string(64, 'a'), 404,
       R"({"error":"Directory not found at version for path 'a.txt'"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// "/x/" and 15,000 blank segments, 60 KB as sent: the canonical form is /x,
// reached in one pass (the path was once normalised a segment per pass).
TEST_F(FileReadTest, ALongPathOfBlankSegmentsAnswersAtOnce) {
  put("/x/a.txt", "a");
  std::string target = "/files/x/";
  for (int i = 0; i < 15000; ++i) target += "%20/";
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
  http::testing::RawConnection conn(server_->port());
  ASSERT_TRUE(conn.connected());
  auto best = std::chrono::steady_clock::duration::max();
  // The best of a few: a loaded machine may delay any one of them.
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(conn.send(request));
    auto reply = conn.read_response(std::chrono::seconds(60));
    best = std::min(best, std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << reply->substr(0, 200);
    EXPECT_NE(reply->find(R"("path":"/x/a.txt")"), std::string::npos);
  }
  // A pass per segment takes seconds; one pass is well under this on a loaded machine.
  EXPECT_LT(best, std::chrono::milliseconds(100));
}

// The middle chunk of three is damaged in the database file: the client gets
// a 200, the first chunk, and a body that ends abnormally.
TEST_F(FileReadTest, CorruptChunkEndsTheBodyAbnormally) {
  const std::string data = pattern_bytes(600000, 11);
  const tree::FileRecord rec = put("/damaged.bin", data);
  ASSERT_EQ(rec.chunk_hashes.size(), 3u);
  damage(value_offset(rec.chunk_hashes[1]) + 1000, std::string(64, '\x5a'));
  const std::size_t good = tree::kChunkSize;

  auto h1 = run_curl("--http1.1 '" + url("/files/damaged.bin") + "'");
  EXPECT_EQ(h1.status, 200);
  EXPECT_EQ(h1.exit_code, 18) << h1.stderr_text;  // transfer closed with outstanding read data
  ASSERT_EQ(h1.body.size(), good);
  EXPECT_TRUE(h1.body == data.substr(0, good));

  auto h2 = run_curl("--http2-prior-knowledge '" + url("/files/damaged.bin") + "'");
  EXPECT_EQ(h2.status, 200);
  EXPECT_NE(h2.exit_code, 0) << "a damaged body must not end as complete";
  EXPECT_LE(h2.body.size(), good);
  EXPECT_TRUE(h2.body == data.substr(0, h2.body.size()));

  // The chunk before the damage is still served whole from another file.
  put("/first-only.bin", data.substr(0, good));
  auto intact = run_curl("--http1.1 '" + url("/files/first-only.bin") + "'");
  EXPECT_EQ(intact.exit_code, 0);
  EXPECT_EQ(intact.body.size(), good);
}

// Damage before the first byte of the body: the reply has begun as a 200 and
// ends abnormally, on both protocols.
TEST_F(FileReadTest, DamagedFirstChunkIsA200ThatEndsAbnormally) {
  const std::string data = pattern_bytes(300000, 5);
  const tree::FileRecord rec = put("/first.bin", data);
  ASSERT_EQ(rec.chunk_hashes.size(), 2u);
  damage(value_offset(rec.chunk_hashes[0]) + 10, "XXXX");
  logging::Capture logs;

  auto h1 = run_curl("--http1.1 '" + url("/files/first.bin") + "'");
  EXPECT_EQ(h1.status, 200);
  EXPECT_EQ(h1.exit_code, 18) << h1.stderr_text;  // transfer closed with outstanding read data
  EXPECT_TRUE(h1.body.empty());
  EXPECT_EQ(h1.header("x-zarndb-size").value_or(""), "300000");

  // HTTP/2 sends the status before resetting the stream: read frame by frame,
  // since curl does not always surface a header block that arrives together
  // with the reset.
  http::testing::FrameClient h2(server_->port());
  ASSERT_TRUE(h2.connected());
  const std::int32_t id = h2.submit("GET", "/files/first.bin");
  ASSERT_TRUE(h2.run_until([&] { return h2.closed(id); }));
  const auto& stream = h2.result(id);
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.header("x-zarndb-size").value_or(""), "300000");
  EXPECT_NE(stream.error_code, 0u) << "the stream must be reset, not ended cleanly";
  EXPECT_TRUE(stream.body.empty());
  EXPECT_GE(logs.count("response body ended abnormally"), 2u);
}

// A file record is served as headers: one flipped bit in its updated_at is
// the engine's error, logged, and never a 200 with a wrong header.
TEST_F(FileReadTest, DamagedFileRecordIsAnErrorWithALogLine) {
  const tree::FileRecord rec = put("/docs/rec.txt", "content");
  const core::Bytes key = *tree::file_path_key("/docs/rec.txt", engine().hash_algorithm());
  auto stored = engine().get_entry(key);
  ASSERT_TRUE(stored && *stored);
  // The updated_at field, found by its value in the record's bytes.
  std::string stamp(8, '\0');
  for (int i = 0; i < 8; ++i) stamp[i] = static_cast<char>(static_cast<std::uint64_t>(rec.updated_at) >> (8 * i));
  const std::string value(core::as_chars((*stored)->value));
  const std::size_t at = value.rfind(stamp);
  ASSERT_NE(at, std::string::npos);
  flip_bit(value_offset(key) + at);

  logging::Capture logs;
  auto r = get("/files/docs/rec.txt");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            R"({"error":"Failed to read path 'docs/rec.txt'. If this persists, check GET /system/health for system status"})");
  EXPECT_FALSE(r.header("x-zarndb-updated").has_value());
  bool logged = false;
  for (const auto& rec_line : logs.records()) {
    logged = logged || (rec_line.message.starts_with("Engine: failed to get metadata for 'docs/rec.txt': ") &&
                        rec_line.message.find("Hash verification failed") != std::string::npos);
  }
  EXPECT_TRUE(logged);
  auto head = run_curl("--http1.1 -I '" + url("/files/docs/rec.txt") + "'");
  EXPECT_EQ(head.status, 500);
}

// A flipped byte in a child's name inside a listing fails the listing; it
// does not answer with the child (or, for the root, a whole subtree) gone.
TEST_F(FileReadTest, DamagedListingIsAnErrorNotAShorterListing) {
  put("/docs/alpha.txt", "a");
  put("/docs/beta.txt", "b");
  const std::uint16_t alg = engine().hash_algorithm();
  const core::Bytes dir_key = *tree::dir_path_key("/docs", alg);
  auto link = engine().get_entry(dir_key);
  ASSERT_TRUE(link && *link);
  ASSERT_EQ((*link)->value.size(), dir_key.size()) << "the path key holds a hard link";
  const core::Bytes listing_key = (*link)->value;
  auto listing = engine().get_entry(listing_key);
  ASSERT_TRUE(listing && *listing);
  const std::size_t at = std::string(core::as_chars((*listing)->value)).find("beta.txt");
  ASSERT_NE(at, std::string::npos);
  tree().state().dir_cache.clear();
  flip_bit(value_offset(listing_key) + at);

  auto r = get("/files/docs");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.body.find("alpha.txt"), std::string::npos) << r.body;
}

TEST_F(FileReadTest, SystemPathsAreNotFoundForEveryCaller) {
  put("/.zarndb-config/x", "secret");
  struct Case {
    std::string target;
    std::string body;
  };
  for (const Case& c : {Case{"/files/.zarndb-system/users", R"({"error":"Not found: .zarndb-system/users"})"},
                        Case{"/files/.zarndb-config/x", R"({"error":"Not found: .zarndb-config/x"})"},
                        Case{"/files/a/../.zarndb-config/x", R"({"error":"Not found: .zarndb-config/x"})"},
                        Case{"/files/.zarndb-config", R"({"error":"Not found: .zarndb-config"})"}}) {
    SCOPED_TRACE(c.target);
    for (const char* sub : {kRootSub, kAlice}) {
      auto r = get_as(sub, c.target, "--path-as-is");
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, c.body);
      auto head = get_as(sub, c.target, "--path-as-is -I");
      EXPECT_EQ(head.status, 404);
      EXPECT_EQ(head.header("content-type").value_or(""), "application/json");
    }
  }
}

TEST_F(FileReadTest, QueryStringsAreRefusedBeforeTheHandler) {
  put("/q.txt", "q");
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"nofollow=1", 400, "Failed to deserialize query string: provided string was not `true` or `false`"},
      {"nofollow", 400, "Failed to deserialize query string: provided string was not `true` or `false`"},
      {"limit=-1", 400, "Failed to deserialize query string: invalid digit found in string"},
      {"limit=", 400, "Failed to deserialize query string: cannot parse integer from empty string"},
      {"offset=99999999999999999999", 400,
       "Failed to deserialize query string: number too large to fit in target type"},
      {"depth=-3000000000", 400, "Failed to deserialize query string: number too small to fit in target type"},
      {"sort=a&sort=b", 400, "Failed to deserialize query string: duplicate field `sort`"},
      {"token=abc&x=1&x=2", 200, "q"},
      {"nofollow=true", 200, "q"},
      {"limit=%2B5", 200, "q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get("/files/q.txt?" + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 400) {
      EXPECT_TRUE(r.header("content-type").value_or("").starts_with("text/plain"));
    }
  }
}

TEST_F(FileReadTest, DeletedFileIsHiddenFromUsersWhoMayNotDelete) {
  put("/docs/gone.txt", "old content");
  snapshot("s1");
  ASSERT_TRUE(ops().delete_file(ctx(), "/docs/gone.txt").has_value());

  PermissionTable table;
  table.allow("/", "rl");
  table.allow("/docs/", "rl");
  auto guard = table.install();

  auto alice = get_as(kAlice, "/files/docs/gone.txt?snapshot=s1");
  EXPECT_EQ(alice.status, 404);
  EXPECT_EQ(alice.body, R"({"error":"Not found: docs/gone.txt"})");
  EXPECT_EQ(get_as(kAlice, "/files/docs/gone.txt", "-I").status, 404);

  auto root = get_as(kRootSub, "/files/docs/gone.txt?snapshot=s1");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, "old content");

  table.allow("/docs/gone.txt", "d");
  auto deleter = get_as(kAlice, "/files/docs/gone.txt?snapshot=s1");
  EXPECT_EQ(deleter.status, 200);
  EXPECT_EQ(deleter.body, "old content");
}

TEST_F(FileReadTest, PathWithAControlCharacterCannotBeAnswered) {
  put("/bad\x01name.txt", "x");
  auto r = get("/files/bad%01name.txt");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Failed to build response");
  EXPECT_TRUE(r.header("content-type").value_or("").starts_with("text/plain"));
  EXPECT_EQ(get("/files/bad%01name.txt", "-I").status, 500);
}

TEST_F(FileReadTest, HeadReportsWhatIsStored) {
  const tree::FileRecord rec = put("/docs/a.txt", "hello", "text/x-note");
  link("/ln", "/missing/target");
  struct Case {
    std::string target;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;  // in order
  };
  const std::vector<Case> cases = {
      {"/files/docs/a.txt?version=zz&nofollow=1",
       200,
       {{"x-zarndb-type", "file"},
        {"x-zarndb-path", "/docs/a.txt"},
        {"x-zarndb-size", "5"},
        {"x-zarndb-created", std::to_string(rec.created_at)},
        {"x-zarndb-updated", std::to_string(rec.updated_at)},
        {"content-type", "text/x-note"}}},
      {"/files/docs", 200, {{"x-zarndb-type", "directory"}, {"x-zarndb-path", "docs"}}},
      {"/files/ln", 200, {{"x-zarndb-type", "symlink"}, {"x-zarndb-link-target", "/missing/target"}}},
      {"/files/nothing/here", 404, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target, "-I");
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.status, c.status);
    std::vector<std::string> expected_names;
    for (const auto& [name, value] : c.headers) {
      expected_names.push_back(name);
      EXPECT_EQ(r.header(name).value_or(""), value) << name;
    }
    auto names = file_header_names(r.headers);
    if (c.target == "/files/ln") {
      EXPECT_EQ(names, (std::vector<std::string>{"x-zarndb-type", "x-zarndb-link-target", "x-zarndb-path",
                                                 "x-zarndb-created", "x-zarndb-updated"}));
    } else if (c.status == 200) {
      EXPECT_EQ(names, expected_names);
    } else {
      EXPECT_FALSE(r.header("content-type").has_value());
    }
  }
  EXPECT_EQ(get("/files/docs/a.txt", "-I").header("content-length").value_or(""), "5");
}

TEST_F(FileReadTest, RootPathsListTheRoot) {
  put("/top.txt", "t");
  for (const char* target : {"/files", "/files/"}) {
    SCOPED_TRACE(target);
    auto r = get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("path":"/top.txt")"), std::string::npos) << r.body;
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  }
}

TEST_F(FileReadTest, EmptyFileIsAnsweredWithAnEmptyBody) {
  put("/empty.txt", "");
  for (const char* proto : {"--http1.1", "--http2-prior-knowledge"}) {
    auto r = run_curl(std::string(proto) + " '" + url("/files/empty.txt") + "'");
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.header("x-zarndb-size").value_or(""), "0");
  }
}

}  // namespace
}  // namespace zarndb::server::read_testing
