/*
 * Fixes the on-disk form of a KvPage and the errors that parse gives for damaged ones. A page has
 * a 10-byte header of magic, CRC and entry count, then 32 fixed slots, and the CRC covers the
 * whole page with its own field taken as zero. Tests compare golden bytes, send entries through
 * serialize and parse, and alter or build pages to reach each error text.
 */
#include "zarndb-lib/engine/kv/kv_page.h"

#include <gtest/gtest.h>

#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/kv/kv_stages.h"

namespace zarndb::kv {
namespace {

core::Bytes key_1_to_32() {
  core::Bytes k(32);
  for (int i = 0; i < 32; ++i) k[i] = std::uint8_t(i + 1);
  return k;
}

TEST(KvPage, EmptyPageGoldenBytes) {
  core::Bytes page = KvPage::serialize({}, 32);
  // A slot is the key plus 13 bytes for flags, offset and length, so 32-byte keys give 10 + 32 *
  // 45 = 1450 and 64-byte keys 10 + 32 * 77 = 2474. The size does not depend on the number of
  // entries.
  ASSERT_EQ(page.size(), 1450u);
  EXPECT_EQ(core::to_hex(core::ByteView(page).first(10)), "217b0c5d2f3432b70000");
  EXPECT_TRUE(std::all_of(page.begin() + 10, page.end(), [](auto b) { return b == 0; }));
  auto parsed = KvPage::parse(page, 32);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->empty());
}

TEST(KvPage, OneEntryGoldenBytesAndRoundTrip) {
  KvEntry e{key_1_to_32(), 0x0102030405060708ull, 0x0A0B0C0D, 0x41};
  core::Bytes page = KvPage::serialize(std::span(&e, 1), 32);
  // magic, CRC computed independently, count 1
  EXPECT_EQ(core::to_hex(core::ByteView(page).first(10)), "217b0c5dedabef0a0100");
  EXPECT_EQ(core::to_hex(core::ByteView(page).subspan(10, 45)),
            "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"
            "41"
            "0807060504030201"
            "0d0c0b0a");
  auto parsed = KvPage::parse(page, 32);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0], e);
}

TEST(KvPage, KeysArePaddedOrCutToH) {
  std::vector<KvEntry> entries = {{core::Bytes{7, 7}, 1, 2, 0}, {core::Bytes(40, 9), 3, 4, 0}};
  auto parsed = KvPage::parse(KvPage::serialize(entries, 32), 32);
  ASSERT_TRUE(parsed);
  core::Bytes padded(32, 0);
  padded[0] = padded[1] = 7;
  EXPECT_EQ((*parsed)[0].key, padded);
  EXPECT_EQ((*parsed)[1].key, core::Bytes(32, 9));
}

TEST(KvPage, SerializeKeepsAtMost32Entries) {
  std::vector<KvEntry> entries;
  // Each offset equals its index, so a last offset of 31 shows that the first 32 entries stayed
  // and the 33rd was dropped without an error.
  for (int i = 0; i < 33; ++i) entries.push_back({core::Bytes(64, std::uint8_t(i)), std::uint64_t(i), 1, 0});
  core::Bytes page = KvPage::serialize(entries, 64);
  EXPECT_EQ(page.size(), 2474u);
  auto parsed = KvPage::parse(page, 64);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 32u);
  EXPECT_EQ(parsed->back().offset, 31u);
}

// A region that was only zeroed must read as an empty page, though it has neither magic nor CRC.
// The 0xEE filler shows that the CRC field and the slots are not looked at in this case.
TEST(KvPage, ZeroMagicAndCountIsEmptyWhateverElse) {
  core::Bytes page(1450, 0xEE);
  std::fill(page.begin(), page.begin() + 4, 0);
  page[8] = page[9] = 0;
  auto parsed = KvPage::parse(page, 32);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->empty());
}

TEST(KvPage, AnyChangedByteFailsTheCrc) {
  KvEntry e{key_1_to_32(), 5, 6, 0};
  const core::Bytes good = KvPage::serialize(std::span(&e, 1), 32);
  // a key byte, a flags byte, a byte of an unused slot, the last byte, the CRC field
  for (std::size_t at : {10u, 42u, 600u, 1449u, 5u}) {
    core::Bytes bad = good;
    bad[at] ^= 0x01;
    auto parsed = KvPage::parse(bad, 32);
    ASSERT_FALSE(parsed) << at;
    EXPECT_TRUE(parsed.error().is(core::EngineError::Kind::CorruptEntry));
    EXPECT_EQ(parsed.error().text().rfind("page CRC mismatch (stored ", 0), 0u) << parsed.error().text();
  }
}

// Builds a page header (and CRC over all of `data`) for the error table.
core::Bytes with_header(std::size_t size, std::uint32_t magic, std::uint16_t count) {
  core::Bytes data(size, 0);
  core::store_u32le(data.data(), magic);
  core::store_u16le(data.data() + 8, count);
  core::store_u32le(data.data() + 4, core::crc32(data));  // crc field is zero while computed
  return data;
}

TEST(KvPage, ParseErrorTable) {
  struct Case {
    const char* name;
    core::Bytes data;
    std::string reason;
  };
  // The built headers carry a matching CRC, so a row can fail only on the field it names. For 3
  // entries the need is 10 + 3 * 45 = 145 bytes.
  std::vector<Case> cases = {
      {"9 bytes", core::Bytes(9, 0), "Page data too short for header"},
      {"magic 0 with count 1", with_header(1450, 0, 1),
       "page magic mismatch (got 0x00000000, expected 0x5d0c7b21)"},
      {"other magic", with_header(1450, 0xDEADBEEF, 0), "page magic mismatch (got 0xdeadbeef, expected 0x5d0c7b21)"},
      {"count 33", with_header(1450, kKvPageMagic, 33), "Page entry count 33 exceeds maximum 32"},
      {"3 entries in 20 bytes", with_header(20, kKvPageMagic, 3),
       "Page data too short: need 145 bytes for 3 entries, got 20"},
  };
  for (const Case& c : cases) {
    auto parsed = KvPage::parse(c.data, 32);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_TRUE(parsed.error().is(core::EngineError::Kind::CorruptEntry)) << c.name;
    EXPECT_EQ(parsed.error().offset(), 0u) << c.name;
    EXPECT_EQ(parsed.error().text(), c.reason) << c.name;
  }
  core::Bytes crc_only = KvPage::serialize({}, 32);
  // Byte 4 is the lowest byte of the little-endian CRC, so flipping it turns 2f into d0 at the end
  // of the stored value.
  crc_only[4] ^= 0xFF;
  auto parsed = KvPage::parse(crc_only, 32);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(), "page CRC mismatch (stored b73234d0, computed b732342f)");
}

}  // namespace
}  // namespace zarndb::kv
