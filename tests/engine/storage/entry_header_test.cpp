/*
 * Pins the byte layout of an entry header, the order and kind of its parse errors, and the digest
 * that ties it to its key and value. Most tests start from one sample header, serialize it, change
 * bytes or cut the image, and parse it back. Parsing works on a buffer with a cursor, which moves
 * past the header on success and stays put on failure, or on an open file at a given offset. The
 * digest tests compare against BLAKE3 computed directly over the same bytes.
 */
#include "zarndb-lib/engine/storage/entry_header.h"

#include <gtest/gtest.h>

#include "tests/engine/storage/format_test_util.h"
#include "zarndb-lib/core/hash.h"

namespace zarndb::storage {
namespace {

using core::Bytes;
using core::EngineError;

// Total length 65 is the 63-byte header plus one key byte and one value byte. The hash is only a
// filler pattern of the right size, so a test that calls verify and expects success must first
// store a real digest.
EntryHeader sample() {
  EntryHeader h;
  h.entry_type = 2;
  h.flags = 1;
  h.hash_algorithm = 1;
  h.key_length = 1;
  h.value_length = 1;
  h.timestamp = 1'700'000'000'000;
  h.total_length = 65;
  h.entry_hash = Bytes(32, 0x11);
  return h;
}

TEST(EntryHeaderGolden, LayoutOfTheFixedPartAndHash) {
  // Integers are little-endian, so 65 appears as 41000000. The fixed part takes 31 bytes and the
  // digest 32, which is why the cursor ends at 63; the key and value are not part of the image.
  Bytes want = *core::from_hex(
      "c9e3a507"          // magic 0x07A5E3C9
      "00" "02" "01"      // version, type FileRecord, flags system
      "0100" "00" "00"    // BLAKE3, no compression, reserved
      "01000000" "01000000"  // key and value lengths
      "0068e5cf8b010000"  // timestamp 1,700,000,000,000
      "41000000"          // total_length 65
      "1111111111111111111111111111111111111111111111111111111111111111");
  EXPECT_EQ(sample().serialize(), want);
  EXPECT_EQ(want.size(), entry_header_size(1));
  std::size_t cursor = 0;
  auto back = EntryHeader::parse(want, cursor);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample());
  EXPECT_EQ(cursor, 63u);
}

// The fixed part is 31 bytes: algorithms 1, 2 and 4 add a 32-byte digest (63), while 3 and 5 add
// 64 bytes (95).
TEST(EntryHeader, SizesFollowTheDigestLength) {
  EXPECT_EQ(entry_header_size(1), 63u);
  EXPECT_EQ(entry_header_size(2), 63u);
  EXPECT_EQ(entry_header_size(4), 63u);
  EXPECT_EQ(entry_header_size(3), 95u);
  EXPECT_EQ(entry_header_size(5), 95u);
}

TEST(EntryHeader, VersionAndReservedAreTakenAsFound) {
  EntryHeader h = sample();
  h.entry_version = 7;
  h.reserved = 9;
  Bytes image = h.serialize();
  std::size_t cursor = 0;
  auto back = EntryHeader::parse(image, cursor);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entry_version, 7);
  EXPECT_EQ(back->reserved, 9);
  EXPECT_EQ(back->serialize(), image);
}

TEST(EntryHeader, ParseErrorsInOrder) {
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
    std::size_t keep;  // bytes handed to the parser
    EngineError::Kind kind;
  };
  // Each case writes one byte into a fresh image and then cuts it. Rows that write 0xC9 at 0 put
  // back the first magic byte, so only the cut matters: 30 is one short of the fixed part, and 41
  // leaves just 10 of the 32 hash bytes.
  const Case cases[] = {
      {"fixed part short", 0, 0xC9, 30, EngineError::Kind::UnexpectedEof},
      {"type 0", 5, 0, 63, EngineError::Kind::InvalidEntryType},
      {"type 9", 5, 9, 63, EngineError::Kind::InvalidEntryType},
      {"hash algorithm 0", 7, 0, 63, EngineError::Kind::InvalidHashAlgorithm},
      {"hash algorithm 6", 7, 6, 63, EngineError::Kind::InvalidHashAlgorithm},
      {"compression 2", 9, 2, 63, EngineError::Kind::CorruptEntry},
      {"hash truncated", 0, 0xC9, 41, EngineError::Kind::UnexpectedEof},
  };
  for (const Case& c : cases) {
    Bytes image = sample().serialize();
    image[c.at] = c.value;
    image.resize(c.keep);
    std::size_t cursor = 0;
    auto r = EntryHeader::parse(image, cursor);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    // A failed parse must leave the cursor where it was, so the caller still knows where the bad
    // header starts.
    EXPECT_EQ(cursor, 0u) << c.name;
  }
  // The magic is checked before the type.
  Bytes both = sample().serialize();
  both[5] = 9;
  both[1] ^= 0xFF;
  std::size_t cursor = 0;
  EXPECT_EQ(EntryHeader::parse(both, cursor).error().kind(), EngineError::Kind::InvalidMagic);
}

TEST(EntryHeader, CompressionErrorNamesTheByte) {
  for (auto [byte, suffix] : {std::pair<std::uint8_t, const char*>{2, "0x02"}, {255, "0xFF"}}) {
    Bytes image = sample().serialize();
    image[9] = byte;
    auto r = EntryHeader::parse_fixed(image);
    ASSERT_FALSE(r);
    // The offset is that of the header's start, not of the bad byte at index 9; the byte's value
    // goes into the text instead.
    EXPECT_EQ(r.error().offset(), 0u);
    EXPECT_EQ(r.error().text(), std::string("Invalid compression algorithm: ") + suffix);
  }
}

TEST(EntryHeader, SixtyFourByteDigestParsesButCannotVerify) {
  EntryHeader h = sample();
  h.hash_algorithm = 3;
  h.entry_hash = Bytes(64, 0x22);
  Bytes image = h.serialize();
  ASSERT_EQ(image.size(), 95u);
  std::size_t cursor = 0;
  // 63 bytes would be a whole header with a 32-byte digest, but here they hold only half of the
  // 64-byte one. The failed parse leaves the cursor at 0, so the next call can reuse it.
  Bytes short_image(image.begin(), image.begin() + 63);
  EXPECT_EQ(EntryHeader::parse(short_image, cursor).error().kind(), EngineError::Kind::UnexpectedEof);
  auto back = EntryHeader::parse(image, cursor);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entry_hash.size(), 64u);
  EXPECT_FALSE(back->verify(core::to_bytes("k"), core::to_bytes("v")));
  auto digest = compute_entry_hash(2, {}, {}, 3);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().kind(), EngineError::Kind::InvalidHashAlgorithm);
  EXPECT_EQ(digest.error().code(), 3u);
}

TEST(EntryHash, IsTheDigestOfTypeKeyAndValue) {
  Bytes long_key(1000, 0x5A);  // past the inline prefix
  for (const Bytes& key : {core::to_bytes("key"), Bytes{}, long_key}) {
    Bytes value = core::to_bytes("some value");
    // The digest input starts with the entry type as a single byte, then the key, then the value,
    // with no lengths between them.
    Bytes joined{1};
    joined.insert(joined.end(), key.begin(), key.end());
    joined.insert(joined.end(), value.begin(), value.end());
    EXPECT_EQ(*compute_entry_hash(1, key, value, 1), core::blake3(joined));
  }
  Bytes k = core::to_bytes("K"), v = core::to_bytes("V");
  EXPECT_NE(*compute_entry_hash(1, k, v, 1), *compute_entry_hash(2, k, v, 1));
}

TEST(EntryHash, VerifyCatchesAChangedByte) {
  Bytes key = core::to_bytes("key"), value = core::to_bytes("value");
  EntryHeader h = sample();
  core::Hash d = *compute_entry_hash(h.entry_type, key, value, 1);
  h.entry_hash.assign(d.begin(), d.end());
  EXPECT_TRUE(h.verify(key, value));
  value[2] ^= 1;
  EXPECT_FALSE(h.verify(key, value));
  // The value passed next is the intact one again, so the stored hash being 31 bytes long is the
  // sole reason left to fail.
  h.entry_hash.pop_back();
  EXPECT_FALSE(h.verify(key, core::to_bytes("value")));
}

TEST(EntryHeader, ReadFromAFile) {
  testing::TempDir dir;
  Bytes image = sample().serialize();
  // Ten leading bytes put the header at a nonzero offset, which shows that reads are relative to
  // it. The cut file later keeps 40 bytes of the header: the 31 fixed ones and 9 of the hash.
  Bytes file_bytes(10, 0);
  file_bytes.insert(file_bytes.end(), image.begin(), image.end());
  testing::write_file(dir / "f", file_bytes);
  auto f = *core::open_file(dir / "f", core::OpenMode::ReadOnly);
  auto h = EntryHeader::read_from(*f, 10);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, sample());
  // Ending inside the hash is an early end of file.
  file_bytes.resize(10 + 40);
  testing::write_file(dir / "cut", file_bytes);
  auto g = *core::open_file(dir / "cut", core::OpenMode::ReadOnly);
  EXPECT_EQ(EntryHeader::read_from(*g, 10).error().kind(), EngineError::Kind::UnexpectedEof);
}

}  // namespace
}  // namespace zarndb::storage
