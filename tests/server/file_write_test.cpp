// PUT /files/{*path}: a streamed body cut into fixed chunks whatever its
// framing, the reply's metadata, content types, deduplication, refusals and
// broken bodies, bounded memory; the client-cut chunk store step; and the
// extra right that permission, configuration and function files need on every
// write route.

#include <fstream>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/server/file_write_fixture.h"
#include "zarndb-lib/engine/database/default_index_config.h"
#include "zarndb-lib/engine/storage/engine_counters.h"
#include "zarndb-lib/engine/tree/compress.h"
#include "zarndb-lib/server/routes/upload_body.h"

namespace zarndb::server::write_testing {
namespace {

using http::testing::PiecesReader;
using http::testing::run_task;

// Uploads bodies to the PUT route and compares the reply with what the tree then holds: record,
// chunk keys, content and engine counters. Requests travel either through curl and raw connections
// to the server, or straight into the router's handler with a PiecesReader, which fixes how the
// body is cut, how long it claims to be and whether it ends in an error. Later tests call
// store_uploaded_chunk directly, also from several threads, and try the write routes under limited
// rights. Several refusal tests check the database as well as the answer, since a refused write
// must leave nothing behind.
class FileWriteTest : public WriteRoutesServer {
 protected:
  // PUT through the application in-process, the body in exactly these pieces.
  http::Response put_in_pieces(const std::string& path, std::vector<core::Bytes> pieces,
                               std::optional<http::BodyError> fail_at_end = std::nullopt,
                               std::optional<std::uint64_t> declared = std::nullopt,
                               PiecesReader** reader_out = nullptr, std::optional<std::string> content_type = {}) {
    http::Request request = http::testing::make_request("PUT", "/files/" + path);
    auto reader = std::make_unique<PiecesReader>(std::move(pieces), declared, fail_at_end);
    if (reader_out) *reader_out = reader.get();
    request.body = std::move(reader);
    if (content_type) request.headers.add("content-type", *content_type);
    // The reader must outlive the call when the caller inspects it.
    http::Response response = run_task(app_->router.handler(request));
    if (reader_out) kept_bodies_.push_back(std::move(request.body));
    return response;
  }
  static std::vector<core::Bytes> one_byte_pieces(const std::string& content) {
    std::vector<core::Bytes> pieces;
    pieces.reserve(content.size());
    for (char c : content) pieces.push_back(core::Bytes{std::uint8_t(c)});
    return pieces;
  }
  static std::vector<core::Bytes> one_piece(const std::string& content) {
    // An empty body is no piece at all, not one piece of length zero.
    if (content.empty()) return {};
    return {core::to_bytes(content)};
  }
  // PUT over a raw HTTP/1.1 connection in chunked framing, one byte per chunk.
  int put_chunked_one_byte_frames(const std::string& path, const std::string& content) {
    http::testing::RawConnection conn(server_->server().port());
    if (!conn.connected()) return 0;
    std::string wire = "PUT /files/" + path + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each content byte costs six on the wire: size digit, CRLF, the byte, CRLF. For 262,145 bytes
    // that is 1,572,870, and the closing five bytes fit in the spare eight.
    wire.reserve(wire.size() + content.size() * 6 + 8);
    for (char c : content) {
      wire += "1\r\n";
      wire += c;
      wire += "\r\n";
    }
    wire += "0\r\n\r\n";
    if (!conn.send(wire)) return 0;
    auto response = conn.read_response(std::chrono::milliseconds(30000));
    // In 'HTTP/1.1 201' the code takes positions 9 to 11, so a reply shorter than twelve
    // characters cannot be parsed.
    if (!response || response->size() < 12) return 0;
    return std::stoi(response->substr(9, 3));
  }

  // Growing this vector moves the unique_ptrs but not the readers they own, so pointers handed out
  // by put_in_pieces stay valid.
  std::vector<std::unique_ptr<http::BodyReader>> kept_bodies_;
};

std::string text_of(const http::Response& response) {
  if (const auto* b = std::get_if<core::Bytes>(&response.body)) return std::string(b->begin(), b->end());
  return {};
}

TEST_F(FileWriteTest, ChunksDependOnTheBytesAloneNeverOnHowTheBodyArrives) {
  enum class Way { InProcessOneBytePieces, InProcessOnePiece, ServerOneFrame, ServerOneByteChunkedFrames };
  struct Case {
    std::size_t size;
    std::size_t chunks;
  };
  // The sizes stand at the edges: no data and no chunk, exactly one full chunk, and one byte more,
  // which needs a second chunk.
  for (const Case c : {Case{0, 0}, Case{262144, 1}, Case{262145, 2}}) {
    const std::string content = patterned(c.size, std::uint32_t(c.size));
    const std::vector<core::Bytes> keys = expected_chunk_keys(content);
    ASSERT_EQ(keys.size(), c.chunks);
    for (Way way : {Way::InProcessOneBytePieces, Way::InProcessOnePiece, Way::ServerOneFrame,
                    Way::ServerOneByteChunkedFrames}) {
      // Each way writes to a path of its own, so the record checked below cannot be left over from
      // the way before.
      const std::string path = "sizes/" + std::to_string(c.size) + "-" + std::to_string(int(way));
      SCOPED_TRACE(path);
      int status = 0;
      switch (way) {
        case Way::InProcessOneBytePieces:
          status = put_in_pieces(path, one_byte_pieces(content)).status;
          break;
        case Way::InProcessOnePiece:
          status = put_in_pieces(path, one_piece(content)).status;
          break;
        case Way::ServerOneFrame:
          status = put(path, content).status;
          break;
        case Way::ServerOneByteChunkedFrames:
          status = put_chunked_one_byte_frames(path, content);
          break;
      }
      ASSERT_EQ(status, 201);
      auto record = record_of("/" + path);
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->total_size, c.size);
      // Comparing the key lists checks where the cuts fall and their order: a cut moved by one
      // byte would change the keys.
      EXPECT_EQ(record->chunk_hashes, keys);
      EXPECT_EQ(content_of("/" + path), content);
    }
  }
}

TEST_F(FileWriteTest, TheReplyIsTheStoredRecordsMetadataWithItsContentKey) {
  // Subscribing comes before the request, or its event could be missed.
  auto events = app_->event_bus->subscribe();
  // The doubled slash collapses: the record is found at /docs/a.txt and the reply names that path.
  auto r = put("docs//a.txt", "hello", std::string("text/plain"), kRoot);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  auto record = record_of("/docs/a.txt");
  ASSERT_TRUE(record.has_value());
  // The hash is computed over the serialized record, timestamps included, and not over the
  // content.
  const core::Bytes bytes = record->serialize(ops().digest_length()).value();
  const std::string hash = core::to_hex(tree::file_content_key(bytes, engine().hash_algorithm()).value());
  EXPECT_EQ(r.body, R"({"path":"/docs/a.txt","content_type":"text/plain","size":5,"created_at":)" +
                        std::to_string(record->created_at) + R"(,"updated_at":)" +
                        std::to_string(record->updated_at) + R"(,"hash":")" + hash + R"("})");
  // The write was made in the caller's name.
  bool seen = false;
  // Events of other types are passed over. The loop ends at the first empty receive, so the event
  // has to be on the bus by the time the reply arrives.
  while (auto e = events->try_recv()) {
    if (e->event_type == "entries_created") {
      EXPECT_EQ(e->user_id, kRoot);
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(FileWriteTest, ASixHundredThousandByteFileReadsBackByteForByte) {
  const std::string content = patterned(600000, 7);
  auto r = put("big/file.bin", content, std::string("application/octet-stream"));
  ASSERT_EQ(r.status, 201) << r.body;
  auto record = record_of("/big/file.bin");
  ASSERT_TRUE(record.has_value());
  // 600,000 bytes are cut into 262,144 + 262,144 + 75,712.
  EXPECT_EQ(record->chunk_hashes.size(), 3u);
  EXPECT_EQ(content_of("/big/file.bin"), content);
  auto got = http::testing::run_curl("--http1.1 '" + url("/files/big/file.bin") + "'");
  if (got.status == 501) GTEST_SKIP() << "the read route is not built yet; the tree read matched";
  EXPECT_EQ(got.status, 200);
  // EXPECT_TRUE on the comparison keeps a mismatch from printing both contents in full.
  EXPECT_TRUE(got.body == content) << "GET gave " << got.body.size() << " bytes";
}

TEST_F(FileWriteTest, ContentTypesFromTheHeaderOrDetected) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0');
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> header;
    const char* stored;
  };
  // A specific type in the header is kept, while application/octet-stream and an empty value leave
  // the type to detection from the bytes.
  const Case cases[] = {
      {"given.md", "# title", std::string("text/markdown"), "text/markdown"},
      {"octet.png", png, std::string("application/octet-stream"), "image/png"},
      {"empty-type.png", png, std::string(""), "image/png"},
      {"none.txt", "plain words", std::nullopt, "text/plain"},
      {"binary.bin", std::string("\x01\x02\xff\xfe", 4), std::nullopt, "application/octet-stream"},
      // A header byte outside tab and 32..126 makes the header count as absent.
      {"odd-header.png", png, std::string("image/p\x80g"), "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In-process, the header reaches the route exactly as listed; curl would drop an empty one and
    // add a type of its own where none is given.
    auto r = put_in_pieces(c.name, one_piece(c.body), std::nullopt, std::nullopt, nullptr, c.header);
    ASSERT_EQ(r.status, 201) << text_of(r);
    auto record = record_of(std::string("/") + c.name);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->content_type.value_or("<none>"), c.stored);
    EXPECT_EQ(nlohmann::json::parse(text_of(r)).at("content_type"), c.stored);
  }
}

TEST_F(FileWriteTest, AMalformedContentTypeIsRefusedAndNothingIsStored) {
  // This value is printable, so it is not treated as absent like the odd-header case above; it is
  // judged as a type and refused.
  auto r = put("docs/a.txt", "x", std::string("not a type"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Failed to store file: Invalid content type: not a type","code":"INVALID_INPUT"})");
  EXPECT_FALSE(record_of("/docs/a.txt").has_value());
}

TEST_F(FileWriteTest, TheSameContentTwiceStoresItsChunksOnceAndKeepsCreatedAt) {
  const std::string content = patterned(600000, 3);
  auto counters = engine().counters();
  // Only differences count, because the database already holds its default configuration.
  const auto before = counters->values();
  auto first = put("dup/a.bin", content);
  ASSERT_EQ(first.status, 201);
  const auto after_first = counters->values();
  EXPECT_EQ(after_first.chunks - before.chunks, 3u);
  // The clock moves on so that the second record gets a later updated_at; in the same millisecond
  // the two times, and with them the hashes, could be equal.
  clock_.step(std::chrono::milliseconds(1));
  auto second = put("dup/a.bin", content);
  ASSERT_EQ(second.status, 201);
  const auto after_second = counters->values();
  EXPECT_EQ(after_second.chunks, after_first.chunks);
  EXPECT_EQ(after_second.dedup_hits - after_first.dedup_hits, 3u);

  auto a = nlohmann::json::parse(first.body), b = nlohmann::json::parse(second.body);
  EXPECT_EQ(a.at("created_at"), b.at("created_at"));
  EXPECT_NE(a.at("updated_at"), b.at("updated_at"));
  EXPECT_NE(a.at("hash"), b.at("hash"));  // the record's hash, not the content's
}

TEST_F(FileWriteTest, SystemPathsAre404BeforeTheBodyIsRead) {
  // These stand at the top of the tree and are hidden as not found; the last test in the file
  // shows /x/.zarndb-config/indexes.json refused with 403 instead.
  for (const char* path : {".zarndb-config/indexes.json", ".zarndb-system/x", ".zarndb-config", ".zarndb-system"}) {
    SCOPED_TRACE(path);
    PiecesReader* reader = nullptr;
    auto r = put_in_pieces(path, one_piece("data"), std::nullopt, std::nullopt, &reader);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(text_of(r), std::string(R"({"error":"Not found: )") + path + "\"}");
    EXPECT_EQ(reader->pulled(), 0u);
  }
  // Over the wire too, for the root user.
  auto r = put(".zarndb-config/indexes.json", "{}", std::nullopt, kRoot);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Not found: .zarndb-config/indexes.json"})");
  // What is there is the served database's default configuration, never the refused body.
  auto stored = ops().read_file("/.zarndb-config/indexes.json");
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(std::string(stored->begin(), stored->end()), database::default_index_config_json());
}

TEST_F(FileWriteTest, ABodyThatBreaksOffIs400AndTheOldVersionStays) {
  store("docs/a.txt", "version one");
  for (auto error : {http::BodyError::Aborted, http::BodyError::Protocol}) {
    SCOPED_TRACE(std::string(http::body_error_text(error)));
    // 300,000 bytes fill a whole chunk before the break, so part of the new version has already
    // arrived when the error comes; the stored record must still be the old one.
    std::vector<core::Bytes> pieces{core::to_bytes(patterned(300000)), core::to_bytes(patterned(1000))};
    auto r = put_in_pieces("docs/a.txt", std::move(pieces), error);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(text_of(r),
              R"({"error":"Failed to read request body: the upload stream was interrupted or contained invalid data"})");
    EXPECT_EQ(content_of("/docs/a.txt"), "version one");
  }
}

TEST_F(FileWriteTest, ADeclaredBodyBeyondTheFileLimitIs413Unread) {
  PiecesReader* reader = nullptr;
  // The claimed length alone decides: the body here is a single byte.
  auto r = put_in_pieces("docs/huge.bin", one_piece("x"), std::nullopt, kFileBodyLimit + 1, &reader);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(reader->pulled(), 0u);
  EXPECT_FALSE(record_of("/docs/huge.bin").has_value());
}

TEST_F(FileWriteTest, TheRootPathCannotBeStored) {
  // %2F decodes to a slash, so the path that reaches the store step is the root.
  auto r = put_in_pieces("%2F", one_piece("x"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(text_of(r), R"({"error":"Failed to store file: Cannot store at root path","code":"INVALID_INPUT"})");
}

// Peak resident memory of this process in KiB (VmHWM).
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the blanks after the colon and stops at the unit. The caller takes -1 as a failed
    // reading.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(FileWriteTest, AStoredUploadIsNeverHeldWhole) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: the peak says nothing here";
#endif
  constexpr std::size_t kSize = 40u << 20;
  const auto file = dir_.file("upload.bin");
  {
    std::ofstream out(file, std::ios::binary);
    const std::string block = patterned(1 << 20, 11);
    // The file is written block by block, so the test itself does not hold the 40 MiB whose
    // absence from memory it measures.
    for (std::size_t i = 0; i < kSize / block.size(); ++i) out << block;
  }
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Writing 5 to clear_refs has just reset the kernel's peak mark, so a larger peak from an
  // earlier test cannot hide growth here.
  const long before = peak_rss_kib();
  ASSERT_GT(before, 0);
  for (const char* flag : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(flag);
    // Character 6 of the flag is 1 or 2, which gives the paths /big1 and /big2, one per protocol.
    auto r = http::testing::run_curl(std::string(flag) + " -X PUT --data-binary @'" + file.string() + "' '" +
                                     url(std::string("/files/big") + (flag[2] == 'h' && flag[6] == '2' ? "2" : "1")) + "'", 120);
    EXPECT_EQ(r.status, 201) << r.stderr_text << r.body;
  }
  const long growth_kib = peak_rss_kib() - before;
  // The server runs in this process and curl in its own, so curl's memory is not counted. Holding
  // one 40 MiB body whole would break the 12 MiB bound.
  EXPECT_LT(growth_kib, 12 * 1024) << "peak grew by " << growth_kib << " KiB for a " << (kSize >> 20) << " MiB body";
  auto record = record_of("/big1");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->total_size, kSize);
  EXPECT_EQ(record->chunk_hashes.size(), kSize / tree::kChunkSize);
}

// ---------- the client-cut chunk store step ----------

TEST_F(FileWriteTest, AClientCutChunkIsStoredOnceAndCompressedFromFiveHundredBytes) {
  auto counters = engine().counters();
  struct Case {
    std::size_t size;
    std::uint8_t compression;
  };
  // 499 and 500 bytes stand on either side of the compression threshold, and an empty chunk is
  // stored and counted like the others.
  for (const Case c : {Case{0, storage::kCompressionNone}, Case{499, storage::kCompressionNone},
                       Case{500, storage::kCompressionZstd}, Case{262144, storage::kCompressionZstd}}) {
    SCOPED_TRACE(c.size);
    const std::string data = std::string(c.size, 'z');
    const core::Bytes key = tree::chunk_key(core::as_bytes(data), engine().hash_algorithm()).value();
    const auto before = counters->values();
    auto first = routes::store_uploaded_chunk(key, core::as_bytes(data), tree());
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(*first, "created");
    const auto mid = counters->values();
    EXPECT_EQ(mid.chunks - before.chunks, 1u);
    EXPECT_EQ(mid.chunk_data - before.chunk_data, c.size);  // the uncompressed length
    EXPECT_EQ(mid.writes - before.writes, 1u);
    // bytes_written grows by the plain length too, even where the stored value is compressed.
    EXPECT_EQ(mid.bytes_written - before.bytes_written, c.size);
    auto entry = engine().get_entry(key).value();
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->header.compression, c.compression);
    EXPECT_EQ(entry->header.flags & storage::kFlagSystem, 0);

    // Storing the same key again answers exists, adds one dedup hit and leaves the write counter
    // alone.
    auto second = routes::store_uploaded_chunk(key, core::as_bytes(data), tree());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, "exists");
    const auto after = counters->values();
    EXPECT_EQ(after.dedup_hits - mid.dedup_hits, 1u);
    EXPECT_EQ(after.chunks, mid.chunks);
    EXPECT_EQ(after.writes, mid.writes);
    // The tree reads it back as the chunk it is.
    auto read = tree::read_chunk_content(engine(), key, false).value();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::string(read->begin(), read->end()), data);
  }
}

// Chunk stores running at once take turns: each chunk lands whole in its own
// database as its own frame, every caller gets its own answer, and a chunk
// sent twice at once is stored at least once and read back right.
TEST_F(FileWriteTest, ChunkStoresRunningAtOnceEachLandInTheirOwnDatabase) {
  auto other = database::Database::open_or_create(dir_.file("other.zarndb"));
  ASSERT_TRUE(other.has_value()) << other.error().message();
  // Index 0 is the served database, index 1 the second one. Threads 0, 2, 4, 6 and 7 write to the
  // first, threads 1, 3 and 5 to the second.
  const std::vector<tree::TreeHandle> trees = {tree(), (*other)->tree()};
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  auto data_of = [](int t, int i) {
    // Compressible and distinct per thread; thread 7 repeats thread 6's chunks.
    const int who = t == 7 ? 6 : t;
    std::string s;
    while (s.size() < 4000 + std::size_t(i) * 997) s += "chunk " + std::to_string(who) + "/" + std::to_string(i) + " ";
    // Lengths run from at least 4,000 bytes at i = 0 to at least 14,967 at i = 11, well above the
    // 500 from which chunks are compressed.
    return s;
  };
  // Each thread appends only to its own inner vector and the outer one never grows, so no lock is
  // needed.
  std::vector<std::vector<std::string>> answers(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; the rest is captured by reference and
    // lives until the joins.
    threads.emplace_back([&, t] {
      // Threads 6 and 7 share a database so that their chunks collide.
      const tree::TreeHandle& into = trees[std::size_t(t == 7 ? 0 : t % 2)];
      // No thread stores until all eight have arrived, which makes the stores overlap.
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        const std::string data = data_of(t, i);
        const core::Bytes key = tree::chunk_key(core::as_bytes(data), into.engine().hash_algorithm()).value();
        auto stored = routes::store_uploaded_chunk(key, core::as_bytes(data), into);
        answers[std::size_t(t)].push_back(stored ? std::string(*stored) : stored.error().message());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    // This has to repeat the choice made inside the threads. elsewhere is the other index: 1 for
    // even t and for 7, 0 for the other odd ones.
    const tree::TreeHandle& into = trees[std::size_t(t == 7 ? 0 : t % 2)];
    const tree::TreeHandle& elsewhere = trees[std::size_t(t == 7 ? 1 : 1 - t % 2)];
    for (int i = 0; i < kEach; ++i) {
      SCOPED_TRACE(::testing::Message() << "thread " << t << " chunk " << i);
      const std::string& answer = answers[std::size_t(t)][std::size_t(i)];
      if (t < 6) {
        EXPECT_EQ(answer, "created");
      } else {
        EXPECT_TRUE(answer == "created" || answer == "exists") << answer;
      }
      const std::string data = data_of(t, i);
      const core::Bytes key = tree::chunk_key(core::as_bytes(data), into.engine().hash_algorithm()).value();
      auto entry = into.engine().get_entry(key).value();
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(entry->header.compression, storage::kCompressionZstd);
      // Equality with a compression made here shows that the stored value is whole and unmixed
      // with another thread's output.
      EXPECT_EQ(entry->value, *tree::zstd_compress(core::as_bytes(data), 1));
      auto read = tree::read_chunk_content(into.engine(), key, false).value();
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(std::string(read->begin(), read->end()), data);
      // Nor did it land in the other database.
      if (t < 6) {
        EXPECT_FALSE(routes::chunk_present(elsewhere.engine(), key));
      }
    }
  }
  // Every chunk of thread 6 and 7 was asked for twice and created at least once.
  for (int i = 0; i < kEach; ++i) {
    // Both may answer created when they store at the same moment, but if neither did, nobody would
    // have stored the chunk.
    EXPECT_TRUE(answers[6][std::size_t(i)] == "created" || answers[7][std::size_t(i)] == "created") << i;
  }
}

// ---------- files that need their own right ----------

// A caller who may create, read, update, delete and list everywhere, but holds
// neither Configure nor Deploy, cannot write a permission, configuration or
// function file by any route: not by PUT, PATCH, rename into, copy into or mkdir.
TEST_F(FileWriteTest, PermissionConfigurationAndFunctionFilesNeedTheirOwnRight) {
  grant({{kAlice, "/", kEveryOpButConfigureAndDeploy}});
  // The seeds go straight into the tree, past the rights that the write routes ask for.
  store("x/.zarndb-permissions", R"({"rules":[]})", std::string("application/json"));
  store("src/perm.json", R"({"rules":["grab"]})", std::string("application/json"));
  make_dir("src/tree");
  store("src/tree/.zarndb-permissions", "{}", std::string("application/json"));
  const std::string before = content_of("/x/.zarndb-permissions").value();

  struct Who {
    const char* name;
    std::string sub;
    std::string rules;
  };
  // The second caller shows that key rules bind root too: the rule leaves the last two of its
  // eight positions blank.
  const Who callers[] = {
      {"user with crudl", kAlice, ""},
      {"root through a key holding crudl", kRoot, "**=crudli--"},
  };
  struct Attempt {
    const char* name;
    std::function<CurlResult(const Who&)> send;
    const char* must_stay_absent;  // nullptr: the attempt targets /x/.zarndb-permissions itself
  };
  const Attempt attempts[] = {
      {"PUT", [this](const Who& w) { return put("x/.zarndb-permissions", "{}", {}, w.sub, w.rules); }, nullptr},
      {"PUT config",
       [this](const Who& w) { return put("x/.zarndb-config/indexes.json", "{}", {}, w.sub, w.rules); },
       "/x/.zarndb-config/indexes.json"},
      {"PUT function", [this](const Who& w) { return put("x/.zarndb-functions", "fn", {}, w.sub, w.rules); },
       "/x/.zarndb-functions"},
      {"PATCH", [this](const Who& w) { return merge("x/.zarndb-permissions", R"({"rules":["me"]})", w.sub, w.rules); },
       nullptr},
      {"PATCH creating",
       [this](const Who& w) { return merge("y/.zarndb-permissions", R"({"rules":["me"]})", w.sub, w.rules); },
       "/y/.zarndb-permissions"},
      {"rename into",
       [this](const Who& w) {
         return rename("src/perm.json", R"({"to":"/y/.zarndb-permissions"})", w.sub, w.rules);
       },
       "/y/.zarndb-permissions"},
      {"rename away",
       [this](const Who& w) {
         return rename("x/.zarndb-permissions", R"({"to":"/x/old-permissions"})", w.sub, w.rules);
       },
       "/x/old-permissions"},
      {"copy into",
       [this](const Who& w) {
         return post_json("/files/copy", R"({"paths":["/x/.zarndb-permissions"],"destination":"/y"})", w.sub,
                          w.rules);
       },
       "/y/.zarndb-permissions"},
  };
  for (const Who& who : callers) {
    for (const Attempt& a : attempts) {
      SCOPED_TRACE(std::string(who.name) + ": " + a.name);
      auto r = a.send(who);
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_EQ(r.body, R"({"error":"Permission denied"})");
      if (a.must_stay_absent) {
        EXPECT_FALSE(record_of(a.must_stay_absent).has_value());
      }
      // Checked after each attempt, so a write that got through is reported under the attempt that
      // made it.
      EXPECT_EQ(content_of("/x/.zarndb-permissions"), before);
      EXPECT_TRUE(record_of("/src/perm.json").has_value());
    }
    {
      SCOPED_TRACE(std::string(who.name) + ": mkdir config");
      auto r = post_json("/files/mkdir", R"({"path":"/y/.zarndb-config"})", who.sub, who.rules);
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_EQ(r.body, R"({"error":"Permission denied"})");
      EXPECT_FALSE(dir_exists("/y/.zarndb-config"));
    }
    // A directory copy that would carry a permission file along is refused whole.
    SCOPED_TRACE(who.name);
    // Copy answers 200 and lists what failed in errors. The message names the file that would have
    // been created: destination /z, then the source's own name tree, then the permission file
    // inside it.
    auto r = post_json("/files/copy", R"({"paths":["/src/tree"],"destination":"/z"})", who.sub, who.rules);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"copied":[],"errors":["/src/tree: Permission denied: /z/tree/.zarndb-permissions"]})");
    EXPECT_FALSE(dir_exists("/z/tree"));
  }

  // With the right the same writes go through.
  grant({{kAlice, "/", {Op::Create, Op::Read, Op::Update, Op::Delete, Op::List, Op::Configure, Op::Deploy}}});
  EXPECT_EQ(merge("x/.zarndb-permissions", R"({"rules":["me"]})", kAlice).status, 200);
  EXPECT_EQ(rename("src/perm.json", R"({"to":"/y/.zarndb-permissions"})", kAlice).status, 200);
  EXPECT_EQ(put("x/.zarndb-functions", "fn", {}, kAlice).status, 201);
  EXPECT_EQ(post_json("/files/copy", R"({"paths":["/src/tree"],"destination":"/z"})", kAlice).status, 200);
  EXPECT_TRUE(record_of("/z/tree/.zarndb-permissions").has_value());
}

}  // namespace
}  // namespace zarndb::server::write_testing
