// Reading files: streams of verified chunks, compressed and deleted chunks,
// entries that are not chunks, counters and the read metric.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/tree/compress.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/metrics/metrics.h"

namespace zarndb::tree::testing {
namespace {

using storage::Counter;

// The generator's sequence is fixed by the seed, so a second call with the same arguments gives
// the same bytes. The modulo leaves only the letters a to g, which is what makes the data
// compress.
core::Bytes pattern(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  core::Bytes b(n);
  for (auto& x : b) x = std::uint8_t(rng() % 7 + 'a');  // compressible
  return b;
}

class ReadTest : public TreeTest {
 protected:
  std::uint64_t counter(Counter c) { return engine().counters()->get(c); }
  core::Bytes ck(core::ByteView data) { return must(chunk_key(data, 1)); }
};

TEST_F(ReadTest, AFileWithoutChunksStreamsNothingButCountsTheRead) {
  put("/empty", "");
  const std::uint64_t reads = counter(Counter::Reads), bytes = counter(Counter::BytesRead);
  // A file without content has an empty chunk list, so opening it adds one read and zero bytes.
  FileStream s = must(ops().open_file_stream("/empty"));
  EXPECT_EQ(s.chunk_count(), 0u);
  EXPECT_FALSE(must(s.next_chunk()).has_value());
  EXPECT_EQ(counter(Counter::Reads), reads + 1);
  EXPECT_EQ(counter(Counter::BytesRead), bytes);
  EXPECT_EQ(get("/empty"), "");
}

TEST_F(ReadTest, OpeningCountsTheWholeFileAndTimesItself) {
  // The size is two full chunks of 262144 bytes plus 3 bytes, 524291 in all, which gives the three
  // chunks counted below.
  core::Bytes data = pattern(262144 * 2 + 3, 1);
  must(ops().store_file(ctx_, "/big", data, std::nullopt));
  const std::uint64_t reads = counter(Counter::Reads), bytes = counter(Counter::BytesRead);
  const std::uint64_t samples = metrics::sample_count("zarndb_file_read_duration_seconds");
  FileStream s = must(ops().open_file_stream("/big"));
  EXPECT_EQ(counter(Counter::Reads), reads + 1);
  // The whole size is added on opening, before a single chunk is fetched, so a stream that is
  // dropped early has still been counted in full.
  EXPECT_EQ(counter(Counter::BytesRead), bytes + data.size());
  EXPECT_EQ(metrics::sample_count("zarndb_file_read_duration_seconds"), samples + 1);

  core::Bytes out;
  std::size_t chunks = 0;
  // must unwraps the outer result and fails on an error; the loop itself ends on the empty
  // optional that marks the end of the stream.
  while (auto c = must(s.next_chunk())) {
    out.insert(out.end(), c->begin(), c->end());
    ++chunks;
  }
  EXPECT_EQ(chunks, 3u);
  EXPECT_EQ(out, data);
  // After the end, every call answers the end again.
  EXPECT_FALSE(must(s.next_chunk()).has_value());
  EXPECT_FALSE(must(s.next_chunk()).has_value());

  // A failed open moves nothing.
  auto missing = ops().open_file_stream("/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(counter(Counter::Reads), reads + 1);
  EXPECT_EQ(metrics::sample_count("zarndb_file_read_duration_seconds"), samples + 1);
}

TEST_F(ReadTest, PathFormsReadTheSameFileAndMissingFilesNameTheNormalisedPath) {
  put("/docs/a.txt", "same");
  // The last form goes through /docs/x, which does not exist: ".." is resolved in the path text,
  // without a lookup.
  for (const char* p : {"/docs/a.txt", "docs/a.txt", "/docs/./a.txt", "//docs//a.txt/", "/docs/x/../a.txt"}) {
    EXPECT_EQ(get(p), "same") << p;
  }
  auto r = ops().read_file("docs//./missing.txt/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), core::EngineError::Kind::NotFound);
  EXPECT_EQ(r.error().message(), "Not found: /docs/missing.txt");
}

TEST_F(ReadTest, ACompressedChunkComesBackDecompressed) {
  core::Bytes content = pattern(100000, 5);
  core::Bytes key = ck(content);
  core::Bytes packed = must(zstd_compress(content, 1));
  ASSERT_LT(packed.size(), content.size());
  // The chunk is stored by hand so that it is certain to be compressed. Its key is that of the
  // uncompressed content, so the check against the key has to come after decompression.
  ASSERT_TRUE(engine().store_entry(1, key, packed, 0, storage::kCompressionZstd).has_value());
  // The size given is that of the uncompressed content, since this is what a reader gets back.
  must(ops().finalize_file(ctx_, "/packed", {key}, content.size(), std::nullopt, content));
  EXPECT_EQ(must(ops().read_file("/packed")), content);
}

// The thread's reused context and a reused output buffer give the frames a
// fresh compression would, with nothing left over from a longer one before.
TEST(ZstdCompressInto, ReusedContextAndBufferGiveFreshFrames) {
  core::Bytes frame;
  // The longest content comes first and the empty one last, so bytes left over in the context or
  // the buffer would show up in a later, shorter frame.
  for (const core::Bytes& content : {pattern(300000, 3), pattern(1000, 4), core::Bytes(70000, 0x41), core::Bytes{}}) {
    ASSERT_TRUE(zstd_compress_into(content, 1, frame).has_value());
    EXPECT_EQ(frame, must(zstd_compress(content, 1))) << content.size();
    EXPECT_EQ(must(zstd_decompress(frame)), content) << content.size();
  }
  // Into a caller's buffer: the same frame; a buffer below the bound that the
  // frame does not fit is refused, not overrun.
  const core::Bytes content = pattern(300000, 3);
  // The buffer is larger than the bound and filled with a marker, so that writing up to its very
  // end would be noticed.
  core::Bytes buffer(zstd_bound(content.size()) + 16, 0xEE);
  const std::size_t n = must(zstd_compress_to(content, 1, buffer));
  // The returned length is the size of the frame; what lies behind it in the buffer is not part of
  // the result.
  EXPECT_EQ(core::Bytes(buffer.begin(), buffer.begin() + std::ptrdiff_t(n)), must(zstd_compress(content, 1)));
  EXPECT_EQ(buffer.back(), 0xEE);
  // Random bytes hardly compress, so the frame for 4096 of them cannot fit into the 2048 bytes
  // offered.
  std::mt19937 rng(9);
  core::Bytes noise(4096);
  for (auto& x : noise) x = std::uint8_t(rng());
  core::Bytes small(noise.size() / 2);
  EXPECT_FALSE(zstd_compress_to(noise, 1, small).has_value());
}

TEST_F(ReadTest, ACorruptCompressedChunkIsAnIoErrorForThatChunkOnly) {
  core::Bytes good = pattern(10, 1);
  core::Bytes bad_content = pattern(10, 2);
  core::Bytes bad_key = ck(bad_content);
  // The payload fails in decompression, before there is any content to compare with the key. That
  // is why the error is IoError and not the "not found" of a wrong key.
  ASSERT_TRUE(engine().store_entry(1, bad_key, bytes_of("not a zstd frame"), 0, storage::kCompressionZstd));
  core::Bytes good_key = must(ops().store_chunk(good));
  FileStream s(engine(), {bad_key, good_key}, false);
  auto first = s.next_chunk();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), core::EngineError::Kind::IoError);
  // The stream moves on even when a chunk fails, so one bad chunk does not block the ones after
  // it.
  EXPECT_EQ(must(s.next_chunk()), std::optional<core::Bytes>(good));
}

TEST_F(ReadTest, AMissingChunkIsSkippedByTheNextCall) {
  core::Bytes a = must(ops().store_chunk(bytes_of("aaa")));
  core::Bytes gone = ck(bytes_of("never stored"));
  core::Bytes c = must(ops().store_chunk(bytes_of("ccc")));
  FileStream s(engine(), {a, gone, c}, false);
  EXPECT_EQ(text_of(*must(s.next_chunk())), "aaa");
  auto missing = s.next_chunk();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Not found: Chunk not found: " + core::to_hex(gone));
  // Index 0 was read and index 1 failed, and both are behind the stream now. Calling again
  // therefore goes on with ccc and does not retry the missing chunk.
  EXPECT_EQ(s.next_index(), 2u);
  EXPECT_EQ(text_of(*must(s.next_chunk())), "ccc");

  FileStream whole(engine(), {a, gone, c}, false);
  // Reading everything at once gives up on the first error; it does not return "aaaccc" with a
  // silent gap in the middle.
  auto all = whole.read_to_end();
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().kind(), core::EngineError::Kind::NotFound);
}

TEST_F(ReadTest, ADeletedChunkIsReadOnlyWithIncludeDeleted) {
  FileRecord rec = put("/del", "deleted bit");
  ASSERT_EQ(rec.chunk_hashes.size(), 1u);
  // Only the chunk is marked. The file's record stays live, so read_file gets as far as the chunk
  // before it fails.
  must(engine().mark_deleted(rec.chunk_hashes[0]));

  auto live = ops().read_file("/del");
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error().message(), "Not found: Chunk not found: " + core::to_hex(rec.chunk_hashes[0]));

  FileStream past(engine(), rec.chunk_hashes, true);
  EXPECT_EQ(text_of(must(past.read_to_end())), "deleted bit");
  // The stream can also be built from a shared engine, and the flag must work the same way there.
  FileStream shared(db_->shared_engine(), rec.chunk_hashes, true);
  EXPECT_EQ(text_of(must(shared.read_to_end())), "deleted bit");
}

TEST_F(ReadTest, OnlyChunkEntriesWhoseKeyMatchesTheirContentAreRead) {
  put("/secret", "file record bytes");
  core::Bytes record_key = must(file_path_key("/secret", 1));
  core::Bytes dir_key = must(dir_path_key("/", 1));
  // A Chunk entry under a key that is not the chunk key of its content.
  core::Bytes forged = ck(bytes_of("what the key promises"));
  // Type and storage are in order here, so only hashing the content and comparing the result with
  // the key can reveal the mismatch.
  ASSERT_TRUE(engine().store_entry(1, forged, bytes_of("something else")).has_value());

  for (const auto& key : {record_key, dir_key, forged}) {
    // Allowing deleted entries must not relax the checks on entry type and content, so each key is
    // tried both ways.
    for (bool include_deleted : {false, true}) {
      FileStream s(engine(), {key}, include_deleted);
      auto r = s.next_chunk();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "Not found: Chunk not found: " + core::to_hex(key));
      // The direct read reports such an entry as an empty optional, without an error; it is the
      // stream that turns this into "Not found".
      auto direct = must(read_chunk_content(engine(), key, include_deleted));
      EXPECT_FALSE(direct.has_value());
    }
  }
}

TEST_F(ReadTest, AnOpenStreamKeepsTheVersionItOpened) {
  put("/v", "version one");
  FileStream s = must(ops().open_file_stream("/v"));
  put("/v", "version two!");
  // The stream holds the chunk keys it got on opening. The second put changes what the path leads
  // to, but the old chunks can still be read under their own keys.
  EXPECT_EQ(text_of(must(s.read_to_end())), "version one");
  EXPECT_EQ(get("/v"), "version two!");
}

TEST_F(ReadTest, GetFileRecordOfAMissingPathIsNoneAndMovesNothing) {
  const auto before = engine().counters()->values();
  EXPECT_FALSE(must(ops().get_file_record("/absent")).has_value());
  FileRecord rec = put("/present", "abc", std::string("text/x-test"));
  const auto mid = engine().counters()->values();
  // The path is given without its leading slash and with one at the end, so the lookup has to
  // normalise it to find the record.
  auto got = must(ops().get_file_record("present/"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, rec);
  const auto after = engine().counters()->values();
  // Looking up a record, found or not, is not counted as a read; that happens when a stream is
  // opened.
  EXPECT_EQ(after.reads, mid.reads);
  EXPECT_EQ(before.reads, mid.reads);
}

}  // namespace
}  // namespace zarndb::tree::testing
