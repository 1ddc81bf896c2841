/*
 * Pins the hash, checksum, hex and byte-reader helpers to fixed results. BLAKE3 is held to literal
 * digests first, then its one-shot form serves as the reference for the incremental and prefixed
 * forms. The remaining tests cover CRC-32 continuation, hex parsing and reads past the end of a
 * buffer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/hash.h"

using namespace zarndb::core;

TEST(Hash, Blake3KnownDigests) {
  EXPECT_EQ(to_hex(blake3(as_bytes("abc"))),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(to_hex(blake3(as_bytes("dirc:"))),
            "19238e25e6ee3d8a59b2dcab4295717c3623c444bfdf6bfc666714e0e6612174");
  // Where the input is split between prefix and data must not affect the digest.
  EXPECT_EQ(blake3_prefixed("di", as_bytes("rc:")), blake3(as_bytes("dirc:")));
  Blake3Hasher h;
  h.update("ab");
  h.update("c");
  EXPECT_EQ(h.finalize(), blake3(as_bytes("abc")));
}

// Long inputs build the tree themselves: every prefix length and every shape
// of the tree's last levels (full or partial last chunk, odd nodes carried up)
// gives the digest of the prefix and the data joined.
TEST(Hash, Blake3PrefixedMatchesTheJoinedInput) {
  // Sized for the largest case: a total of 3 MiB + 1999 with an empty prefix takes that many bytes
  // from here.
  std::vector<std::uint8_t> data(3 * 1024 * 1024 + 2000);
  // The xorshift state must start nonzero, because zero would map to itself and fill the buffer
  // with zeros. A fixed start keeps failures repeatable.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  // One byte short of BLAKE3's 1024-byte chunk, so the first data byte completes a chunk begun by
  // the prefix.
  const std::string long_prefix(1023, 'p');
  for (std::string_view prefix : {std::string_view(), std::string_view("c"), std::string_view("chunk:"),
                                  std::string_view("0123456789abcdef0123456789abcdef!"),
                                  std::string_view(long_prefix)}) {
    for (std::size_t total : {std::size_t{16 * 1024 - 1}, std::size_t{16 * 1024}, std::size_t{16 * 1024 + 1},
                              std::size_t{17 * 1024}, std::size_t{17 * 1024 + 1}, std::size_t{48 * 1024 + 64},
                              std::size_t{256 * 1024}, std::size_t{256 * 1024 + 33}, std::size_t{(1 << 20) + 5},
                              std::size_t{3 * 1024 * 1024 + 1999}}) {
      // Keeps the unsigned subtraction below from wrapping if a total shorter than a prefix is
      // ever listed.
      if (total < prefix.size()) continue;
      const ByteView part(data.data(), total - prefix.size());
      std::vector<std::uint8_t> joined(prefix.begin(), prefix.end());
      joined.insert(joined.end(), part.begin(), part.end());
      EXPECT_EQ(to_hex(blake3_prefixed(prefix, part)), to_hex(blake3(ByteView(joined))))
          << "prefix " << prefix.size() << " total " << total;
    }
  }
}

TEST(Hash, Crc32IsTheZlibOne) {
  EXPECT_EQ(crc32(as_bytes("123456789")), 0xCBF43926u);
  // crc32_update continues from a finished checksum, so callers can feed data in pieces without
  // keeping a separate raw state.
  EXPECT_EQ(crc32_update(crc32(as_bytes("1234")), as_bytes("56789")), 0xCBF43926u);
}

TEST(Bytes, HexRoundTripAndRejects) {
  Bytes b{0x00, 0xab, 0xff};
  EXPECT_EQ(to_hex(b), "00abff");
  EXPECT_EQ(from_hex("00ABff"), b);
  // An odd number of digits is refused, as is a character outside the hex alphabet.
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
}

TEST(Bytes, ReaderReportsShortInput) {
  Bytes b{1, 2, 3};
  ByteReader r(b);
  EXPECT_EQ(r.u16(), 0x0201);
  // One byte is left where two are needed. The failed read must not consume it, which is why the
  // next u8 still returns 3.
  EXPECT_FALSE(r.u16());
  EXPECT_EQ(r.u8(), 3);
  EXPECT_FALSE(r.u8());
}
