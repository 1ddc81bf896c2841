#include <gtest/gtest.h>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/hash.h"

using namespace zarndb::core;

TEST(Hash, Blake3KnownDigests) {
  EXPECT_EQ(to_hex(blake3(as_bytes("abc"))),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(to_hex(blake3(as_bytes("dirc:"))),
            "19238e25e6ee3d8a59b2dcab4295717c3623c444bfdf6bfc666714e0e6612174");
  EXPECT_EQ(blake3_prefixed("di", as_bytes("rc:")), blake3(as_bytes("dirc:")));
  Blake3Hasher h;
  h.update("ab");
  h.update("c");
  EXPECT_EQ(h.finalize(), blake3(as_bytes("abc")));
}

TEST(Hash, Crc32IsTheZlibOne) {
  EXPECT_EQ(crc32(as_bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32_update(crc32(as_bytes("1234")), as_bytes("56789")), 0xCBF43926u);
}

TEST(Bytes, HexRoundTripAndRejects) {
  Bytes b{0x00, 0xab, 0xff};
  EXPECT_EQ(to_hex(b), "00abff");
  EXPECT_EQ(from_hex("00ABff"), b);
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
}

TEST(Bytes, ReaderReportsShortInput) {
  Bytes b{1, 2, 3};
  ByteReader r(b);
  EXPECT_EQ(r.u16(), 0x0201);
  EXPECT_FALSE(r.u16());
  EXPECT_EQ(r.u8(), 3);
  EXPECT_FALSE(r.u8());
}
