// Storing files, single chunks and finalised uploads: chunking, deduplication,
// versions, content types, flags, counters, events and the duration metric.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/tree/event_payload.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/metrics/metrics.h"

namespace zarndb::tree::testing {
namespace {

using storage::Counter;

// Both store_file and a successful finalize_file add samples under this name. The count is read
// through a free function and not from the engine, so tests compare a value taken before with one
// taken after and expect no absolute number.
constexpr std::string_view kStoreMetric = "zarndb_file_store_duration_seconds";

// Builds n reproducible bytes. mt19937 yields the same sequence for the same seed, so equal
// arguments give equal data and a test can provoke or avoid deduplication by its choice of seed.
// Each byte is the low 8 bits of one draw, so a longer pattern with the same seed begins with the
// shorter one.
core::Bytes pattern(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  core::Bytes b(n);
  for (auto& x : b) x = std::uint8_t(rng());
  return b;
}

// Adds short readers for engine state to the tree fixture. They ask the engine anew on every call,
// so a test must save a value before the operation it wants to measure.
class StoreTest : public TreeTest {
 protected:
  std::uint64_t counter(Counter c) { return engine().counters()->get(c); }
  // An unchanged offset is the tests' evidence that an operation appended nothing to the log.
  std::uint64_t append_offset() { return engine().read_writer()->append_offset(); }
  // A failed lookup is handled by must, while a key without an entry comes back as an empty
  // optional that the caller has to check.
  std::optional<StoredEntry> entry(core::ByteView key) { return must(engine().get_entry(key)); }
  // The key works for lookups only because the 1 matches what the engine used when it wrote the
  // entry.
  core::Bytes file_key(const std::string& p) { return must(file_path_key(p, 1)); }
};

TEST_F(StoreTest, ContentIsCutInto262144ByteChunks) {
  struct Case {
    std::size_t size;
    std::size_t chunks;
    std::size_t last_chunk;
  };
  // The sizes sit on both sides of the chunk limit. 262144 bytes fill exactly one chunk with no
  // empty one after it, 262145 spill a single byte into a second, and 3 * 262144 + 5 = 786437 give
  // three full chunks plus one of 5 bytes.
  const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {262144, 1, 262144}, {262145, 2, 1}, {3 * 262144 + 5, 4, 5}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string path = "/chunks/f" + std::to_string(n++);
    // Seeding with the size gives each case its own bytes, so no case finds its chunks already
    // stored by an earlier one.
    core::Bytes data = pattern(c.size, std::uint32_t(c.size));
    FileRecord rec = must(ops().store_file(ctx_, path, data, std::nullopt));
    EXPECT_EQ(rec.total_size, c.size);
    ASSERT_EQ(rec.chunk_hashes.size(), c.chunks);
    // The empty file has no front or back chunk to look at, so only its size, its chunk count and
    // its content read back are checked.
    if (c.chunks > 0) {
      auto last = entry(rec.chunk_hashes.back());
      ASSERT_TRUE(last.has_value());
      EXPECT_EQ(last->header.entry_type, storage::code_of(storage::EntryType::Chunk));
      EXPECT_EQ(last->header.compression, 0);
      EXPECT_EQ(last->value.size(), c.last_chunk);
      // A chunk's key is derived from that chunk's bytes alone. The min keeps the view inside the
      // data when the file is shorter than one chunk, as with size 1, where just that byte is
      // hashed.
      EXPECT_EQ(rec.chunk_hashes.front(),
                must(chunk_key(core::ByteView(data).first(std::min<std::size_t>(c.size, 262144)), 1)));
    }
    EXPECT_EQ(must(ops().read_file(path)), data);
  }
}

// Emptiness is a valid state, not an error: the record exists with an empty chunk list, and
// reading it succeeds with no bytes. Detection has nothing to call text here, so it falls back to
// the binary type.
TEST_F(StoreTest, AnEmptyFileHasNoChunksAndDetectsAsOctetStream) {
  FileRecord rec = put("/empty", "");
  EXPECT_TRUE(rec.chunk_hashes.empty());
  EXPECT_EQ(rec.total_size, 0u);
  EXPECT_EQ(rec.content_type, "application/octet-stream");
  EXPECT_EQ(get("/empty"), "");
}

TEST_F(StoreTest, EqualChunksAreStoredOnceAndCountedAsDedupHits) {
  // 262244 bytes make two chunks, one full and one of 100 bytes, which is why the second store
  // below must add exactly 2 dedup hits.
  core::Bytes data = pattern(262144 + 100, 7);
  must(ops().store_file(ctx_, "/one", data, std::nullopt));
  // Taken after the first store, so these values already include both chunks. Storing the same
  // bytes under another path may then move only the dedup counter.
  const std::uint64_t chunks = counter(Counter::Chunks), dedup = counter(Counter::DedupHits);
  const std::uint64_t chunk_data = counter(Counter::ChunkData);
  must(ops().store_file(ctx_, "/two", data, std::nullopt));
  EXPECT_EQ(counter(Counter::Chunks), chunks);
  EXPECT_EQ(counter(Counter::ChunkData), chunk_data);
  EXPECT_EQ(counter(Counter::DedupHits), dedup + 2);

  // Identical blocks within one file: one chunk entry, listed once per block.
  core::Bytes block = pattern(262144, 99);
  core::Bytes repeated;
  for (int i = 0; i < 3; ++i) repeated.insert(repeated.end(), block.begin(), block.end());
  // The block's seed is new to this test, so its first occurrence is a real write and the other
  // two are hits: chunks rise by 1, dedup hits by 2. This needs deduplication to see chunks
  // written earlier in the same store call.
  const std::uint64_t chunks2 = counter(Counter::Chunks), dedup2 = counter(Counter::DedupHits);
  FileRecord rec = must(ops().store_file(ctx_, "/repeated", repeated, std::nullopt));
  ASSERT_EQ(rec.chunk_hashes.size(), 3u);
  EXPECT_EQ(rec.chunk_hashes[0], rec.chunk_hashes[1]);
  EXPECT_EQ(rec.chunk_hashes[1], rec.chunk_hashes[2]);
  EXPECT_EQ(counter(Counter::Chunks), chunks2 + 1);
  EXPECT_EQ(counter(Counter::DedupHits), dedup2 + 2);
  EXPECT_EQ(must(ops().read_file("/repeated")), repeated);
}

// One serialized record is written three times under different keys. The identity key is the one a
// directory listing hands out as the child's hash, so it has to resolve to the same bytes as the
// path key.
TEST_F(StoreTest, TheRecordIsStoredUnderItsContentIdentityAndPathKeys) {
  FileRecord rec = put("/k/file.txt", "record keys");
  // The content key is computed from these exact bytes, so the record has to serialize here just
  // as it did when it was stored.
  core::Bytes bytes = must(rec.serialize(32));
  const core::Bytes keys[] = {must(file_content_key(bytes, 1)),
                              must(file_identity_key("/k/file.txt", rec.content_type, rec.chunk_hashes, 1)),
                              file_key("/k/file.txt")};
  std::uint64_t last_offset = 0;
  for (const auto& k : keys) {
    auto e = entry(k);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->header.entry_type, storage::code_of(storage::EntryType::FileRecord));
    EXPECT_EQ(e->value, bytes);
    // Offsets must rise strictly from key to key, starting above 0. This pins the write order, so
    // swapping two of the writes fails the test even though all three entries would still be
    // found.
    std::uint64_t off = engine().kv_get(k)->offset;
    EXPECT_GT(off, last_offset) << "content, identity, path: in this order";
    last_offset = off;
  }
  auto children = must(ops().list_directory("/k"));
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].hash, keys[1]);
  EXPECT_EQ(children[0].content_type, rec.content_type);
  EXPECT_EQ(children[0].total_size, rec.total_size);
  EXPECT_EQ(children[0].created_at, rec.created_at);
}

TEST_F(StoreTest, OverwriteKeepsCreatedAtAndMovesLogicalDataByTheDifference) {
  FileRecord first = put("/o", "1234567890");
  // Baseline with the 10 byte version in place. Replacing it with 3 bytes gives logical - 7, and
  // then 14 bytes give logical + 4, both measured from this same value.
  const std::uint64_t files = counter(Counter::Files), logical = counter(Counter::LogicalData);
  // Without a clock step both stores could get the same timestamp, and the strict comparison of
  // updated_at would fail.
  next_millisecond();
  FileRecord second = put("/o", "123");
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_GT(second.updated_at, first.updated_at);
  EXPECT_EQ(counter(Counter::Files), files);
  EXPECT_EQ(counter(Counter::LogicalData), logical - 7);
  put("/o", "12345678901234");
  EXPECT_EQ(counter(Counter::LogicalData), logical + 4);
  EXPECT_EQ(counter(Counter::Files), files);
  EXPECT_EQ(ls("/"), std::vector<std::string>{"o"});

  // A shrink larger than the total stops at 0.
  engine().counters()->set(Counter::LogicalData, 3);
  put("/o", "");
  EXPECT_EQ(counter(Counter::LogicalData), 0u);
}

// A single store of 5 bytes moves seven counters together. The directory count rises by one
// because the parent /new does not exist yet and is created along with the file.
TEST_F(StoreTest, ANewFileMovesTheWriteAndFileCounters) {
  const auto before = engine().counters()->values();
  put("/new/file", "12345");
  const auto after = engine().counters()->values();
  EXPECT_EQ(after.writes, before.writes + 1);
  EXPECT_EQ(after.bytes_written, before.bytes_written + 5);
  EXPECT_EQ(after.files, before.files + 1);
  EXPECT_EQ(after.logical_data, before.logical_data + 5);
  EXPECT_EQ(after.chunks, before.chunks + 1);
  EXPECT_EQ(after.chunk_data, before.chunk_data + 5);
  EXPECT_EQ(after.directories, before.directories + 1);
}

TEST_F(StoreTest, ContentTypeRules) {
  struct Case {
    std::string data;
    std::optional<std::string> supplied;
    std::string expected;
  };
  // Tabs and line breaks still count as text, while a NUL or an escape byte makes the data binary.
  // A supplied empty string or application/octet-stream is treated as no answer and detection
  // runs. Other valid types are kept literally, including their letter case and parameters, even
  // if the data looks like plain text.
  const Case cases[] = {
      {"plain text\twith tabs\r\nand lines\n", std::nullopt, "text/plain"},
      {std::string("nul\0byte", 8), std::nullopt, "application/octet-stream"},
      {"escape\x1b", std::nullopt, "application/octet-stream"},
      {"", std::nullopt, "application/octet-stream"},
      {"detected", std::string("application/octet-stream"), "text/plain"},
      {"detected", std::string(""), "text/plain"},
      {"kept", std::string("Text/Plain"), "Text/Plain"},
      {"kept", std::string("image/png"), "image/png"},
      {"kept", std::string("text/html; charset=utf-8"), "text/html; charset=utf-8"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected + " from case " + std::to_string(n));
    // The index goes into the path and is advanced here, after the trace above has used it, so
    // each case stores a new file and the trace names the right one.
    FileRecord rec = put("/ct/" + std::to_string(n++), c.data, c.supplied);
    EXPECT_EQ(rec.content_type, c.expected);
  }
}

TEST_F(StoreTest, AMalformedContentTypeIsRefusedBeforeAnythingIsWritten) {
  const std::string bad[] = {"not a type", "text/plain\n", "textplain", "text/", "/plain", "te\x01xt/plain"};
  for (const auto& ct : bad) {
    SCOPED_TRACE(ct);
    // Offset and head hash are captured anew for each bad type. Together they show that the check
    // comes before any chunk, record or directory is written.
    const std::uint64_t end = append_offset();
    const core::Bytes head = engine().head_hash();
    auto r = ops().store_file(ctx_, "/typed", bytes_of("content"), ct);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Invalid input: Invalid content type: " + ct);
    EXPECT_EQ(append_offset(), end);
    EXPECT_EQ(engine().head_hash(), head);

    // No chunks with size 0 is otherwise a valid finalize that yields an empty file, so the
    // content type is the only reason for this refusal.
    auto f = ops().finalize_file(ctx_, "/typed", {}, 0, ct, {});
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(), "Invalid input: Invalid content type: " + ct);
    EXPECT_EQ(append_offset(), end);
  }
}

TEST_F(StoreTest, StoringAtTheRootIsRefusedAndStillTimed) {
  // All of these normalize to the root: a/.. cancels itself out, /x/../ climbs back up, and
  // surrounding blanks are dropped.
  for (const char* p : {"/", "", ".", "a/..", "/x/../", "  /  "}) {
    SCOPED_TRACE(p);
    const std::uint64_t samples = metrics::sample_count(kStoreMetric);
    const std::uint64_t end = append_offset();
    auto r = ops().store_file(ctx_, p, bytes_of("x"), std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Invalid input: Cannot store at root path");
    // The duration is recorded on the error path too, so the sample count covers attempts and not
    // just successes. finalize_file differs here: at the root it leaves no sample.
    EXPECT_EQ(metrics::sample_count(kStoreMetric), samples + 1);
    EXPECT_EQ(append_offset(), end);
  }
  const std::uint64_t samples = metrics::sample_count(kStoreMetric);
  put("/timed", "x");
  EXPECT_EQ(metrics::sample_count(kStoreMetric), samples + 1);
}

TEST_F(StoreTest, EveryEntryOfASystemPathCarriesTheSystemFlag) {
  struct Case {
    std::string path;
    std::uint8_t flags;
  };
  // Only the first two directories count as system paths. /.zarndb-other shares the beginning of
  // their names but must stay unflagged, so a test for that common prefix alone would be too wide.
  const Case cases[] = {{"/.zarndb-system/users/u", 1}, {"/.zarndb-config/cors.json", 1}, {"/.zarndb-other/x", 0},
                        {"/plain/y", 0}};
  int seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A fresh seed per case matters: a deduplicated chunk is not written again, so reused data
    // would show the flags of the entry from an earlier case. The extra 10 bytes give two chunks,
    // so with the three record keys five entries are checked per path.
    core::Bytes data = pattern(262144 + 10, std::uint32_t(1000 + seed++));
    FileRecord rec = must(ops().store_file(ctx_, c.path, data, std::nullopt));
    core::Bytes bytes = must(rec.serialize(32));
    std::vector<core::Bytes> keys = rec.chunk_hashes;
    keys.push_back(must(file_content_key(bytes, 1)));
    keys.push_back(must(file_identity_key(c.path, rec.content_type, rec.chunk_hashes, 1)));
    keys.push_back(file_key(c.path));
    for (const auto& k : keys) EXPECT_EQ(entry(k)->header.flags, c.flags);
  }
}

TEST_F(StoreTest, AStorePublishesOneEntriesCreatedEvent) {
  auto bus = std::make_shared<events::EventBus>();
  // The subscription has to exist before the store, since the event is expected from this queue
  // right afterwards.
  auto sub = bus->subscribe();
  events::RequestContext ctx{"alice", bus};

  FileRecord rec = must(ops().store_file(ctx, "/ev/a.txt", bytes_of("hello"), std::nullopt));
  auto ev = sub->try_recv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->event_type, "entries_created");
  EXPECT_EQ(ev->user_id, "alice");
  // The event's hash field carries the hex key of the first chunk, not a hash of the whole file or
  // its record.
  EntryEvent expected{"/ev/a.txt",
                      "file",
                      rec.content_type,
                      5,
                      core::to_hex(rec.chunk_hashes.at(0)),
                      std::int64_t(rec.created_at),
                      std::int64_t(rec.updated_at)};
  EXPECT_EQ(ev->payload_json, entries_payload({expected}));
  // Looks for the hash in the raw text as well, so this check does not depend on entries_payload,
  // which built the expected value above.
  EXPECT_NE(ev->payload_json.find(core::to_hex(rec.chunk_hashes[0])), std::string::npos);

  // With no first chunk to name, the hash is an empty string and the size 0, yet the event is
  // still published.
  FileRecord empty = must(ops().store_file(ctx, "/ev/empty", {}, std::nullopt));
  ev = sub->try_recv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->payload_json,
            entries_payload({EntryEvent{"/ev/empty", "file", std::string("application/octet-stream"), 0, "",
                                        std::int64_t(empty.created_at), std::int64_t(empty.updated_at)}}));

  // A failed store publishes nothing.
  EXPECT_FALSE(ops().store_file(ctx, "/", bytes_of("x"), std::nullopt).has_value());
  // Also shows that the two successful stores left no second event behind in the queue.
  EXPECT_FALSE(sub->try_recv().has_value());
}

// A lone chunk gets the same key that store_file gives to equal bytes, so chunks uploaded ahead of
// time and chunks cut from whole files share one entry.
TEST_F(StoreTest, StoreChunkWritesOnceAndCountsTheSecondAsDedup) {
  core::Bytes data = pattern(1000, 3);
  const std::uint64_t chunks = counter(Counter::Chunks), dedup = counter(Counter::DedupHits);
  core::Bytes k1 = must(ops().store_chunk(data));
  // Taken between the two calls: the second one must return the same key without appending, and
  // only the dedup counter may move.
  const std::uint64_t end = append_offset();
  core::Bytes k2 = must(ops().store_chunk(data));
  EXPECT_EQ(k1, k2);
  EXPECT_EQ(k1, must(chunk_key(data, 1)));
  EXPECT_EQ(append_offset(), end);
  EXPECT_EQ(counter(Counter::Chunks), chunks + 1);
  EXPECT_EQ(counter(Counter::DedupHits), dedup + 1);
  auto e = entry(k1);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->header.entry_type, storage::code_of(storage::EntryType::Chunk));
  EXPECT_EQ(e->value, data);
}

// Adds nothing of its own. It reuses the StoreTest helpers and groups the finalize tests under a
// separate suite name.
class FinalizeTest : public StoreTest {};

TEST_F(FinalizeTest, StoredChunksBecomeAReadableFile) {
  core::Bytes a = pattern(262144, 1), b = pattern(77, 2);
  // The order of the keys is the order of the bytes in the finished file: 262144 from a, then 77
  // from b.
  std::vector<core::Bytes> keys = {must(ops().store_chunk(a)), must(ops().store_chunk(b))};
  // Taken after the chunks were stored, so the chunk counter must stay still below. Finalizing
  // nevertheless counts all 262221 bytes as written and as logical data.
  const auto before = engine().counters()->values();
  const std::uint64_t samples = metrics::sample_count(kStoreMetric);
  // The last argument only feeds content type detection; the file's content comes from the chunks
  // named by the keys.
  FileRecord rec = must(ops().finalize_file(ctx_, "/up/f.bin", keys, a.size() + b.size(), std::nullopt, a));
  EXPECT_EQ(rec.chunk_hashes, keys);
  EXPECT_EQ(rec.total_size, a.size() + b.size());
  core::Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  EXPECT_EQ(must(ops().read_file("/up/f.bin")), all);
  EXPECT_EQ(ls("/up"), std::vector<std::string>{"f.bin"});
  const auto after = engine().counters()->values();
  EXPECT_EQ(after.writes, before.writes + 1);
  EXPECT_EQ(after.bytes_written, before.bytes_written + all.size());
  EXPECT_EQ(after.files, before.files + 1);
  EXPECT_EQ(after.logical_data, before.logical_data + all.size());
  EXPECT_EQ(after.chunks, before.chunks);
  EXPECT_EQ(metrics::sample_count(kStoreMetric), samples + 1);
}

TEST_F(FinalizeTest, NoChunksAndNoSniffGiveAnEmptyOctetStreamFile) {
  FileRecord rec = must(ops().finalize_file(ctx_, "/up/empty", {}, 0, std::nullopt, {}));
  EXPECT_TRUE(rec.chunk_hashes.empty());
  EXPECT_EQ(rec.content_type, "application/octet-stream");
  EXPECT_EQ(get("/up/empty"), "");
}

// The same chunk and sniff bytes are finalized twice, with and without a supplied type. The bytes
// read as text, so only the supplied type can explain image/png in the first record.
TEST_F(FinalizeTest, ASuppliedTypeWinsOverTextSniffBytes) {
  core::Bytes k = must(ops().store_chunk(bytes_of("just text")));
  FileRecord rec = must(ops().finalize_file(ctx_, "/up/img", {k}, 9, std::string("image/png"), bytes_of("just text")));
  EXPECT_EQ(rec.content_type, "image/png");
  FileRecord sniffed = must(ops().finalize_file(ctx_, "/up/txt", {k}, 9, std::nullopt, bytes_of("just text")));
  EXPECT_EQ(sniffed.content_type, "text/plain");
}

TEST_F(FinalizeTest, AtTheRootItFailsAndLeavesNoSample) {
  const std::uint64_t samples = metrics::sample_count(kStoreMetric);
  auto r = ops().finalize_file(ctx_, "/", {}, 0, std::nullopt, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Invalid input: Cannot store at root path");
  EXPECT_EQ(metrics::sample_count(kStoreMetric), samples);
}

TEST_F(FinalizeTest, FinalisingTwiceKeepsCreatedAtAndPublishesTwice) {
  auto bus = std::make_shared<events::EventBus>();
  auto sub = bus->subscribe();
  events::RequestContext ctx{"bob", bus};
  core::Bytes k = must(ops().store_chunk(bytes_of("v1")));
  FileRecord first = must(ops().finalize_file(ctx, "/up/twice", {k}, 2, std::nullopt, bytes_of("v1")));
  next_millisecond();
  // The chunk list is identical to the first call, yet this counts as a new update: updated_at
  // moves on and a second event goes out. Only created_at is carried over from the existing
  // record.
  FileRecord second = must(ops().finalize_file(ctx, "/up/twice", {k}, 2, std::nullopt, bytes_of("v1")));
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_GT(second.updated_at, first.updated_at);
  int events = 0;
  // Drains the queue until try_recv returns an empty optional, so an extra event would be counted
  // too.
  while (auto ev = sub->try_recv()) {
    EXPECT_EQ(ev->event_type, "entries_created");
    ++events;
  }
  EXPECT_EQ(events, 2);
}

TEST_F(FinalizeTest, OnlyStoredChunksOfTheRightLengthMayBeNamed) {
  FileRecord other = put("/secret", "not yours");
  // This key does exist in the engine, but its entry is a file record. Finalize therefore has to
  // check the entry type and not merely that the key is present.
  core::Bytes record_key = file_key("/secret");
  core::Bytes real = must(ops().store_chunk(bytes_of("real")));
  core::Bytes absent = must(chunk_key(bytes_of("never stored"), 1));
  // Taken once all setup writes are done; the three refusals that follow must leave the log at
  // this offset.
  const std::uint64_t end = append_offset();

  auto r = ops().finalize_file(ctx_, "/up/steal", {real, record_key}, 13, std::nullopt, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Invalid input: Missing 1 chunk(s): " + core::to_hex(record_key));
  // Missing chunks are reported per position and not per distinct key: absent appears twice in the
  // list, so the message counts 2 and repeats the key, while real is left out.
  r = ops().finalize_file(ctx_, "/up/gone", {absent, real, absent}, 13, std::nullopt, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Invalid input: Missing 2 chunk(s): " + core::to_hex(absent) + ", " + core::to_hex(absent));
  // A key of the wrong length is invalid input as well. Only the error kind is compared here, not
  // the text.
  r = ops().finalize_file(ctx_, "/up/short", {core::Bytes(31, 1)}, 1, std::nullopt, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), core::EngineError::Kind::InvalidInput);
  EXPECT_EQ(append_offset(), end);

  // A chunk marked deleted is no longer a stored chunk.
  must(engine().mark_deleted(real));
  r = ops().finalize_file(ctx_, "/up/deleted", {real}, 4, std::nullopt, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Invalid input: Missing 1 chunk(s): " + core::to_hex(real));
  (void)other;
}

}  // namespace
}  // namespace zarndb::tree::testing
