// The chunked upload against a real server: the config body, the chunk
// upload and check tables, who may upload, and the batch commit with its one
// event, its refusals and its access checks.

#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/server/transfer_fixture.h"
#include "tests/support/noise.h"
#include "zarndb-lib/engine/storage/engine_counters.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/tree/compress.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/http/client.h"

namespace zarndb::server::read_testing {
namespace {

using storage::Counter;

// Uploads chunks by their hash over HTTP, asks which are already held and commits lists of chunk
// hashes as files. A commit can name only stored chunks, so the tests upload first and commit
// after. Replies are compared as exact text, and engine() then shows what the request did inside:
// counters, stored entries and the HEAD hash. Access tests pass the caller and key rules as extra
// curl headers. The content comes from bytes_of, a 26-letter cycle shifted by the seed, so it can
// be rebuilt at will and compresses well: bytes_of(5, 1) is "bipwd".
std::string bytes_of(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + seed) % 26);
  return s;
}

// Adds a view into the engine behind the server, so that a test can compare what a reply claims
// with what was really counted and stored.
class UploadTest : public TransferServerTest {
 protected:
  std::uint64_t counter(Counter c) { return engine().counters()->get(c); }
  // Gives nullopt both when the lookup fails and when there is no entry. Callers compare with an
  // optional holding 0, so a chunk that was never stored cannot pass for one stored uncompressed.
  std::optional<std::uint8_t> stored_compression(const std::string& hex) {
    auto entry = engine().get_entry(*core::from_hex(hex));
    if (!entry || !*entry) return std::nullopt;
    return (*entry)->header.compression;
  }
  // Wraps the array in the "files" object the route expects. A body without that shape has to go
  // through send directly, as the 422 check does.
  CurlResult commit(const nlohmann::json& files, const std::string& extra = "") {
    return send("POST", "/blobs/commit", nlohmann::json{{"files", files}}.dump(), extra);
  }
};

TEST_F(UploadTest, ConfigIsFixed) {
  auto r = get("/blobs/config");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"hash_algorithm":"blake3_256","chunk_size":262144,"chunk_hash_prefix":"chunk:"})");
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
}

// The rows run in order against one database: "again: exists" gets its 200 only because the upper
// case row before it stored the same bytes. The hash is given in each row, since put_chunk would
// compute one itself for an empty string.
TEST_F(UploadTest, ChunkUploadTable) {
  // The limit is inclusive: 262144 bytes, the chunk_size of the config reply, pass, and one byte
  // more is refused.
  const std::string max(262144, 'm');
  const std::string over(262145, 'o');
  const std::string small = bytes_of(100, 1);
  std::string upper = chunk_hex(small);
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name, data, hash;
    int status;
    std::string body;
  };
  // The refusals show the order of the checks. The oversized chunk comes with the hash "zz" and
  // still gets the size error, so size is looked at before the hash is parsed. 63 digits or a 'g'
  // fail as hex, while 66 digits decode to 33 bytes and fail only as a mismatch, with the text
  // echoed as sent.
  const std::vector<Case> cases = {
      {"max size accepted", max, chunk_hex(max), 201,
       R"({"hash":")" + chunk_hex(max) + R"(","status":"created"})"},
      {"over max, whatever the hash", over, "zz", 400,
       R"({"error":"Chunk exceeds maximum size","got":262145,"max":262144})"},
      {"odd digits", small, chunk_hex(small).substr(1), 400, R"({"error":"Invalid hex hash in URL"})"},
      {"not hex", small, std::string(64, 'g'), 400, R"({"error":"Invalid hex hash in URL"})"},
      {"66 digits", small, chunk_hex(small) + "00", 400,
       R"({"error":"Hash mismatch","expected":")" + chunk_hex(small) + R"(00","got":")" + chunk_hex(small) + "\"}"},
      {"other content", small, chunk_hex("other"), 400,
       R"({"error":"Hash mismatch","expected":")" + chunk_hex("other") + R"(","got":")" + chunk_hex(small) + "\"}"},
      {"upper case kept", small, upper, 201, R"({"hash":")" + upper + R"(","status":"created"})"},
      {"again: exists", small, chunk_hex(small), 200,
       R"({"hash":")" + chunk_hex(small) + R"(","status":"exists"})"},
      {"empty chunk", "", chunk_hex(""), 201, R"({"hash":")" + chunk_hex("") + R"(","status":"created"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both counters are read again for each row, so the checks below are on differences: a 201
    // adds one to Chunks, a 200 adds one to DedupHits, and a 400 moves neither.
    const std::uint64_t dedup = counter(Counter::DedupHits);
    const std::uint64_t chunks = counter(Counter::Chunks);
    auto r = put_chunk(c.data, c.hash);
    // Status and body mean nothing if curl itself failed, so stop here and show its own message.
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(counter(Counter::DedupHits), dedup + (c.status == 200 ? 1 : 0));
    EXPECT_EQ(counter(Counter::Chunks), chunks + (c.status == 201 ? 1 : 0));
  }
}

// Pins the threshold from both sides: 499 bytes are stored as they are with compression 0, 500
// bytes as a zstd frame. Reading back must give the original bytes in either form.
TEST_F(UploadTest, ChunksFrom500BytesAreStoredCompressedAndReadBackIdentical) {
  const std::string below = bytes_of(499, 3);
  const std::string full = bytes_of(262144, 5);
  const std::string at = bytes_of(500, 4);  // after a longer frame in the same buffer
  // The order matters: the 500-byte chunk goes after the 262144-byte one, so leftovers of the
  // longer frame would show up in its stored value.
  for (const std::string* data : {&below, &full, &at}) ASSERT_EQ(put_chunk(*data).status, 201);
  EXPECT_EQ(stored_compression(chunk_hex(below)), std::optional<std::uint8_t>(0));
  for (const std::string* data : {&full, &at}) {
    EXPECT_EQ(stored_compression(chunk_hex(*data)), std::optional<std::uint8_t>(storage::kCompressionZstd));
    // The stored value is the one-shot level-1 frame of the chunk, byte for byte.
    auto entry = engine().get_entry(*core::from_hex(chunk_hex(*data)));
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ((*entry)->value, *tree::zstd_compress(core::as_bytes(*data), 1)) << data->size();
  }
  // read_chunk_content undoes the compression, so one comparison with the plain data serves the
  // raw chunk and the two compressed ones.
  for (const std::string* data : {&below, &full, &at}) {
    auto content = tree::read_chunk_content(engine(), *core::from_hex(chunk_hex(*data)), false);
    ASSERT_TRUE(content && *content);
    EXPECT_EQ(std::string((*content)->begin(), (*content)->end()), *data);
  }
}

// Uploads running at once: a chunk handed to a store already running is
// written and answered by that store's thread. Each request still gets the
// answer for its own chunk, each stored value is that chunk's own frame (not
// a frame buffer another chunk reused), and incompressible, compressible and
// short chunks all land whole. The last two clients send the same chunks.
TEST_F(UploadTest, ChunksSentAtOnceEachGetTheirOwnAnswerAndFrame) {
  // 12 clients with 8 chunks each make 96 uploads. The last two clients share their data, which
  // leaves 88 different chunks.
  constexpr int kClients = 12;
  constexpr int kEach = 8;
  auto data_of = [](int client, int i) {
    // Client 11 takes the number of client 10, so both build the same eight chunks. The other
    // clients keep their own number, and it goes into the seed or the text of each chunk.
    const unsigned who = unsigned(client == kClients - 1 ? kClients - 2 : client);
    switch (i % 4) {
      case 0: {  // its frame is as long as the chunk: stored outside the turns
        // Multiplying by 64, more than kEach, keeps the seeds apart: client 0 uses 1 to 8, client
        // 1 starts at 65.
        return zarndb::testing::noise_bytes(262144, 0x9e3779b97f4a7c15ull * (who * 64 + unsigned(i) + 1));
      }
      case 1: {
        // Words and numbers: a frame of about a third of the chunk, long
        // enough that stores overlap and queue behind each other.
        static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon ", "zeta ", "eta ", "mu\n"};
        std::string s = "client " + std::to_string(who) + " chunk " + std::to_string(i) + "|";
        // The + 1 matters for client 0, chunk 0 style inputs: a state of zero would stay zero
        // through the shifts below. The multiplier is odd, so a small non-zero factor never gives
        // zero in 64 bits.
        std::uint64_t x = 0x2545f4914f6cdd1dull * (who * 64 + unsigned(i) + 1);
        while (s.size() < 262144) {
          // One xorshift step. The new state picks both the word and the number after it, so the
          // text is the same on each call but does not simply repeat.
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          s += words[x % 8];
          s += std::to_string(x % 1000);
        }
        // The loop stops only after passing the size, by up to a word and three digits. Without
        // the cut the chunk would be over the maximum and refused.
        s.resize(262144);
        return s;
      }
      default: {
        // Short, and too short to compress.
        const std::size_t size = i % 4 == 2 ? 1000 : 300;
        // The tag makes short chunks differ between clients, since the filler depends on i alone.
        // It is far shorter than 300 bytes, so the subtraction below cannot wrap: "client 3 chunk
        // 2|" is 17 bytes and leaves 983 to fill.
        const std::string tag = "client " + std::to_string(who) + " chunk " + std::to_string(i) + "|";
        return tag + bytes_of(size - tag.size(), unsigned(i));
      }
    }
  };
  const std::uint64_t chunks_before = counter(Counter::Chunks);
  const std::uint64_t dedup_before = counter(Counter::DedupHits);
  // One inner vector for each client, all made before a thread starts. A thread appends only to
  // its own, so no lock is needed as long as the outer vector is not resized.
  std::vector<std::vector<http::ClientResponse>> answers(kClients);
  // Holds the threads back until all twelve have arrived, so that the first uploads really
  // overlap.
  std::latch start(kClients);
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The rest
    // is captured by reference and outlives the join below.
    clients.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        http::ClientRequest r;
        r.method = "PUT";
        r.body = data_of(t, i);
        r.url = url("/blobs/chunks/" + chunk_hex(r.body));
        r.headers.emplace_back("content-type", "application/octet-stream");
        auto got = http::send(r);
        // A failed send also takes a place, so that answers[t][i] keeps belonging to data_of(t,
        // i). The checks wait for the main thread.
        answers[std::size_t(t)].push_back(got ? *got : http::ClientResponse{});
      }
    });
  }
  // Joining comes before any read of the answers and of the counters, which are then final.
  for (auto& c : clients) c.join();

  int created = 0;
  int existed = 0;
  for (int t = 0; t < kClients; ++t) {
    for (int i = 0; i < kEach; ++i) {
      SCOPED_TRACE(::testing::Message() << "client " << t << " chunk " << i);
      // The content is built again instead of being kept: data_of depends on nothing but its two
      // arguments.
      const std::string data = data_of(t, i);
      const std::string hex = chunk_hex(data);
      const http::ClientResponse& answer = answers[std::size_t(t)][std::size_t(i)];
      const char* status = answer.status == 201 ? "created" : "exists";
      // Clients 0 to 9 send chunks nobody else has, so "exists" would be a wrong answer there. For
      // the shared pair either status is right, depending on who came first.
      if (t < kClients - 2) {
        EXPECT_EQ(answer.status, 201);
      }
      ASSERT_TRUE(answer.status == 201 || answer.status == 200) << answer.status << " " << answer.body;
      EXPECT_EQ(answer.body, R"({"hash":")" + hex + R"(","status":")" + status + "\"}");
      (answer.status == 201 ? created : existed) += 1;

      auto entry = engine().get_entry(*core::from_hex(hex));
      ASSERT_TRUE(entry && *entry);
      // Length alone decides the stored form. The noise chunks are marked zstd too, although
      // compressing gains nothing on them; only the 300-byte chunks stay raw.
      if (data.size() >= 500) {
        EXPECT_EQ((*entry)->header.compression, storage::kCompressionZstd);
        EXPECT_EQ((*entry)->value, *tree::zstd_compress(core::as_bytes(data), 1));
      } else {
        EXPECT_EQ((*entry)->header.compression, 0);
        EXPECT_EQ(std::string((*entry)->value.begin(), (*entry)->value.end()), data);
      }
      auto content = tree::read_chunk_content(engine(), *core::from_hex(hex), false);
      ASSERT_TRUE(content && *content);
      EXPECT_EQ(std::string((*content)->begin(), (*content)->end()), data);
    }
  }
  // Every chunk the shared pair sent was created once or twice, never lost.
  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(answers[kClients - 2][std::size_t(i)].status == 201 ||
                answers[kClients - 1][std::size_t(i)].status == 201)
        << i;
  }
  // The counters must agree with the answers given, whichever way the shared pair raced. If each
  // shared chunk was created once, that is 88 created and 8 existing.
  EXPECT_EQ(counter(Counter::Chunks), chunks_before + std::uint64_t(created));
  EXPECT_EQ(counter(Counter::DedupHits), dedup_before + std::uint64_t(existed));
}

// The reply keeps the order, the repeats and the letter case of the request, so a client can match
// its own strings. Nothing is removed as a duplicate: the stored hash sent twice is listed twice.
TEST_F(UploadTest, CheckTable) {
  const std::string stored = bytes_of(50, 5);
  ASSERT_EQ(put_chunk(stored).status, 201);
  const tree::FileRecord rec = put("/docs/a.txt", "a file");
  // The key derived from the path of a file that exists. The check must still call it needed, as
  // it does not name a chunk.
  const std::string path_key = core::to_hex(*tree::file_path_key("/docs/a.txt", engine().hash_algorithm()));
  std::string upper = chunk_hex(stored);
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const std::string missing = chunk_hex("never sent");
  struct Case {
    std::string name, body;
    int status;
    std::string reply;
  };
  // Being decodable is enough for an answer: "ab" is far too short for a hash and is simply
  // needed. "abc" has an odd number of digits and fails the whole request, even after a valid
  // hash.
  const std::vector<Case> cases = {
      {"empty", R"({"hashes":[]})", 200, R"({"have":[],"needed":[]})"},
      {"twice, upper case echoed", R"({"hashes":[")" + chunk_hex(stored) + R"(",")" + upper + R"(",")" + missing +
                                        R"(",")" + chunk_hex(stored) + "\"]}",
       200,
       R"({"have":[")" + chunk_hex(stored) + R"(",")" + upper + R"(",")" + chunk_hex(stored) + R"("],"needed":[")" +
           missing + "\"]}"},
      {"a path key is no chunk", R"({"hashes":[")" + path_key + "\"]}", 200,
       R"({"have":[],"needed":[")" + path_key + "\"]}"},
      {"short even text", R"({"hashes":["ab"]})", 200, R"({"have":[],"needed":["ab"]})"},
      {"odd text after valid ones", R"({"hashes":[")" + chunk_hex(stored) + R"(","abc"]})", 400,
       R"({"error":"Invalid hex hash: abc"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send("POST", "/blobs/check", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // A missing "hashes" field is refused by shape with 422, unlike the 400 for a bad hash inside a
  // well-formed list.
  EXPECT_EQ(send("POST", "/blobs/check", R"({"nope":[]})").status, 422);
}

// Upload and check name no path, so a caller passes by holding a create or update right anywhere.
// Both routes must agree for each caller.
TEST_F(UploadTest, UploadNeedsAWriteRightSomewhere) {
  PermissionTable table;
  // The guard is held to the end of the test. Grants added to the table later still count, as the
  // last two uploads show.
  auto guard = table.install();
  const std::string data = bytes_of(20, 6);
  const std::string check = R"({"hashes":[")" + chunk_hex(data) + "\"]}";
  struct Case {
    std::string name, extra;
    bool allowed;
  };
  // A share link is refused here even with rules that allow writing, though the same kind of link
  // may commit. For root, the key rules decide: "u" is enough, read and list are not.
  const std::vector<Case> cases = {
      {"share link with rules", as_sub("share:k1") + " " + with_rules("/docs/**=crudl---"), false},
      {"not a uuid", as_sub("someone"), false},
      {"user without rights", as_sub(kAlice), false},
      {"read-only key of root", with_rules("/**=-r--l---"), false},
      {"root with a writing key", with_rules("/**=-ru-----"), true},
      {"root", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fresh = c.name;  // a new chunk each time: created, not deduplicated
    EXPECT_EQ(put_chunk(fresh, "", c.extra).status, c.allowed ? 201 : 403);
    EXPECT_EQ(send("POST", "/blobs/check", check, c.extra).status, c.allowed ? 200 : 403);
  }
  EXPECT_EQ(put_chunk(data, "", as_sub(kAlice)).status, 403);
  table.allow("/", "c");
  // 201 and not 200: the refused upload of the same bytes just before left nothing stored.
  EXPECT_EQ(put_chunk(data, "", as_sub(kAlice)).status, 201);
}

// Two files in one commit give one new HEAD and one event with two entries. The paths are
// normalized on the way: "big/file.bin" gains its slash, and "/a/./b/../c.md" becomes "/a/c.md".
TEST_F(UploadTest, CommitOfChunkedFilesIsOneChangeWithOneEvent) {
  const std::string c1 = bytes_of(262144, 7), c2 = bytes_of(262144, 8), c3 = bytes_of(10, 9);
  for (const std::string* c : {&c1, &c2, &c3}) ASSERT_EQ(put_chunk(*c).status, 201);
  put("/old/keep.txt", "kept");
  const core::Bytes head_before = engine().head_hash();
  // Subscribed only after the uploads and the put, so that their events are not counted with the
  // one of the commit.
  auto events = app_->event_bus->subscribe();

  auto r = commit(nlohmann::json::array(
      {{{"path", "big/file.bin"}, {"chunks", {chunk_hex(c1), chunk_hex(c2), chunk_hex(c3)}}},
       {{"path", "/a/./b/../c.md"}, {"content_type", "text/markdown"}, {"chunks", {chunk_hex(c3)}}}}));
  ASSERT_EQ(r.status, 200) << r.body;
  // The size is the sum of the chunks: 262144 + 262144 + 10 = 524298. The 10-byte chunk serves
  // both files.
  EXPECT_EQ(r.body, R"({"committed":2,"files":[{"path":"/big/file.bin","size":524298},{"path":"/a/c.md","size":10}]})");
  EXPECT_NE(engine().head_hash(), head_before);

  auto whole = get("/files/big/file.bin");
  EXPECT_EQ(whole.status, 200);
  // Compared inside EXPECT_TRUE so that a failure prints the length and not half a megabyte of
  // text.
  EXPECT_TRUE(whole.body == c1 + c2 + c3) << whole.body.size();
  auto md = get("/files/a/c.md");
  EXPECT_EQ(md.body, c3);
  EXPECT_EQ(md.header("content-type").value_or(""), "text/markdown");
  EXPECT_EQ(get("/files/old/keep.txt").body, "kept");

  std::vector<events::EngineEvent> seen;
  while (auto e = events->try_recv()) seen.push_back(std::move(*e));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].event_type, "entries_created");
  EXPECT_EQ(seen[0].user_id, kRootSub);
  auto payload = nlohmann::json::parse(seen[0].payload_json);
  ASSERT_EQ(payload["entries"].size(), 2u);
  EXPECT_EQ(payload["entries"][0]["path"], "/big/file.bin");
  // For a file of several chunks the event carries the key of the first one.
  EXPECT_EQ(payload["entries"][0]["hash"], chunk_hex(c1));
  EXPECT_EQ(payload["entries"][1]["content_type"], "text/markdown");
}

TEST_F(UploadTest, AChunkCollectedAfterItsUploadIsMissingUntilUploadedAgain) {
  const std::string data = bytes_of(262144, 20);
  const nlohmann::json files = nlohmann::json::array({{{"path", "/gc/a.bin"}, {"chunks", {chunk_hex(data)}}}});
  ASSERT_EQ(put_chunk(data).status, 201);
  auto gc = send("POST", "/system/gc", "");  // no file names the chunk yet
  ASSERT_EQ(gc.status, 200) << gc.body;
  auto r = commit(files);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, nlohmann::json({{"error", "Invalid input: Missing 1 chunk(s): " + chunk_hex(data)}}).dump());

  // 201 shows that the collection really removed the chunk; a 200 would mean it was still there.
  // The same commit then passes unchanged.
  ASSERT_EQ(put_chunk(data).status, 201);
  r = commit(files);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"committed":1,"files":[{"path":"/gc/a.bin","size":262144}]})");
  EXPECT_TRUE(get("/files/gc/a.bin").body == data);
}

// Each refusal must leave HEAD as it was, also when only one file or one chunk of the commit is at
// fault.
TEST_F(UploadTest, RefusedCommitsChangeNothing) {
  const std::string have = bytes_of(30, 10);
  ASSERT_EQ(put_chunk(have).status, 201);
  put("/docs/a.txt", "a file");
  const std::string path_key = core::to_hex(*tree::file_path_key("/docs/a.txt", engine().hash_algorithm()));
  const std::string m1 = chunk_hex("missing one"), m2 = chunk_hex("missing two");
  const std::string short_key = chunk_hex(have).substr(1);
  using nlohmann::json;
  struct Case {
    std::string name;
    json files;
    int status;
    std::string error;
  };
  // The missing chunks are gathered over all files before the refusal: m1 from the first and m2
  // from the second are both named, and the stored chunk between them is not.
  const std::vector<Case> cases = {
      {"no files", json::array(), 400, "Invalid input: No files provided for commit"},
      {"root", json::array({{{"path", "/"}, {"chunks", {chunk_hex(have)}}}}), 400,
       "Invalid input: Cannot store at root path"},
      {"system path", json::array({{{"path", "/.zarndb-system/x"}, {"chunks", json::array()}}}), 400,
       "Invalid input: Path '/.zarndb-system/x' is reserved for internal system data and cannot be written "
       "through this endpoint"},
      {"odd key", json::array({{{"path", "/n.txt"}, {"chunks", {short_key}}}}), 400,
       "Invalid input: Invalid hex chunk hash '" + short_key + "': Odd number of digits"},
      {"missing, all listed", json::array({{{"path", "/n1.txt"}, {"chunks", {m1, chunk_hex(have)}}},
                                           {{"path", "/n2.txt"}, {"chunks", {m2}}}}),
       400, "Invalid input: Missing 2 chunk(s): " + m1 + ", " + m2},
      {"a record is no chunk", json::array({{{"path", "/n3.txt"}, {"chunks", {path_key}}}}), 400,
       "Invalid input: Missing 1 chunk(s): " + path_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Bytes head = engine().head_hash();
    auto r = commit(c.files);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, json({{"error", c.error}}).dump());
    EXPECT_EQ(engine().head_hash(), head);
  }
  EXPECT_EQ(get("/files/n1.txt").status, 404);
  // An empty "chunks" list is a valid file, but leaving the field out is a 422.
  EXPECT_EQ(send("POST", "/blobs/commit", R"({"files":[{"path":"/x"}]})").status, 422);
}

// Committing over an existing path replaces its content but keeps its created_at. A file without
// chunks is stored with size 0 and can be read.
TEST_F(UploadTest, EmptyFilesAndReplacedFiles) {
  const tree::FileRecord old = put("/docs/a.txt", "old content");
  const std::string data = bytes_of(40, 11);
  ASSERT_EQ(put_chunk(data).status, 201);
  auto r = commit(nlohmann::json::array({{{"path", "/docs/a.txt"}, {"chunks", {chunk_hex(data)}}},
                                         {{"path", "/docs/empty"}, {"chunks", nlohmann::json::array()}}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"committed":2,"files":[{"path":"/docs/a.txt","size":40},{"path":"/docs/empty","size":0}]})");
  auto now = ops().get_file_record("/docs/a.txt");
  ASSERT_TRUE(now && *now);
  EXPECT_EQ((*now)->created_at, old.created_at);
  EXPECT_EQ(get("/files/docs/a.txt").body, data);
  EXPECT_EQ(get("/files/docs/empty").status, 200);
}

TEST_F(UploadTest, CommitAccessByKeyRulesAndPermissions) {
  PermissionTable table;
  // The folder grants create and read but not update. Replacing a.txt therefore rests on the
  // second grant, on the file itself.
  table.allow("/docs/", "cr");
  table.allow("/docs/a.txt", "u");
  auto guard = table.install();
  const std::string data = bytes_of(25, 12);
  ASSERT_EQ(put_chunk(data).status, 201);
  put("/docs/a.txt", "exists");
  auto one = [&](const std::string& path) {
    return nlohmann::json::array({{{"path", path}, {"chunks", {chunk_hex(data)}}}});
  };
  struct Case {
    std::string name, path, extra;
    int status;
  };
  // Rows build on each other: b.txt, d.txt and /private/new.txt are each refused to one caller and
  // then created by another, so the path was free both times. Only a.txt exists beforehand and
  // needs the update right.
  const std::vector<Case> cases = {
      {"read-only key rule", "/docs/b.txt", with_rules("/docs/**=-r------"), 404},
      {"create key rule", "/docs/b.txt", with_rules("/docs/**=c-------"), 200},
      {"no rule matches", "/img/x.png", with_rules("/docs/**=crud----"), 404},
      {"user creates where allowed", "/docs/c.txt", as_sub(kAlice), 200},
      {"user updates an existing file", "/docs/a.txt", as_sub(kAlice), 200},
      {"user without create", "/private/new.txt", as_sub(kAlice), 404},
      {"user: a permissions file needs its own right", "/docs/.zarndb-permissions", as_sub(kAlice), 404},
      {"share link without rules", "/docs/d.txt", as_sub("share:k1"), 404},
      {"share link with rules", "/docs/d.txt", as_sub("share:k1") + " " + with_rules("/docs/**=c-------"), 200},
      {"not a uuid", "/docs/e.txt", as_sub("nobody"), 404},
      {"root", "/private/new.txt", "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Bytes head = engine().head_hash();
    auto r = commit(one(c.path), c.extra);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A refused caller gets the same "Not found" as for a missing path, not a 403, so the reply
    // does not tell whether the file exists.
    if (c.status == 404) {
      EXPECT_EQ(r.body, nlohmann::json({{"error", "Not found: " + c.path}}).dump());
      EXPECT_EQ(engine().head_hash(), head);
    }
  }
}

}  // namespace
}  // namespace zarndb::server::read_testing
