// The stored values of snapshots and forks: exact bytes, and every way a
// value can be refused.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/versions/version_manager.h"

namespace zarndb::versions {
namespace {

using Kind = core::EngineError::Kind;

constexpr std::size_t H = 32;

// The bytes count up from 0, so a root that is shifted, reversed or cut shows up at once in a byte
// comparison.
core::Bytes root_0_to_31() {
  core::Bytes r(H);
  for (std::size_t i = 0; i < H; ++i) r[i] = static_cast<std::uint8_t>(i);
  return r;
}

// Dereferences the parse result without testing it, so pass only literals that are valid hex.
core::Bytes hex(const std::string& s) { return *core::from_hex(s); }

// u16 name length | name | root | created_at i64 | u32 metadata length | metadata
core::Bytes snapshot_value(const std::string& name, std::int64_t created_at, const std::string& metadata) {
  // Builds the value field by field without going through SnapshotInfo::serialize, so the reader
  // can be given metadata text that the writer would not produce, such as an empty string or an
  // array.
  core::Bytes out;
  core::ByteWriter w(out);
  // The cast wraps above 65535, so keep names passed here short enough for the length to be true.
  w.u16(static_cast<std::uint16_t>(name.size()));
  w.bytes(core::as_bytes(name));
  w.bytes(root_0_to_31());
  w.u64(static_cast<std::uint64_t>(created_at));
  w.u32(static_cast<std::uint32_t>(metadata.size()));
  w.bytes(core::as_bytes(metadata));
  return out;
}

// Pins the stored layout. The integers are little-endian: name length 2 is 0200, the time
// 0x0102030405060708 comes out with 08 first, and 11000000 is 17, the length of {"type":"manual"}.
// A failure here means that values already on disk would be read differently.
TEST(SnapshotInfoCodec, GoldenBytes) {
  SnapshotInfo info{"s1", root_0_to_31(), {{"type", "manual"}}, 0x0102030405060708};
  auto bytes = info.serialize(H);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(core::to_hex(*bytes),
            "0200" "7331"
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
            "0807060504030201"
            "11000000"
            "7b2274797065223a226d616e75616c227d");
  // The 14 is the fixed part: 2 for the name length, 8 for the time and 4 for the metadata length.
  // With a 2-byte name, the 32-byte root and 17 bytes of JSON the value takes 65 bytes.
  EXPECT_EQ(bytes->size(), 14 + 2 + H + 17);
  auto back = SnapshotInfo::deserialize(*bytes, H, 0);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, info);
}

TEST(SnapshotInfoCodec, RoundTripsNegativeTimesAndSeveralLabels) {
  // The name holds multi-byte characters, so its length prefix has to count bytes, not characters.
  // The time -1 is stored as eight 0xFF bytes and must come back signed, and the label with an
  // empty value must survive as a label.
  SnapshotInfo info{"ünïcode name", root_0_to_31(), {{"a", "1"}, {"type", "auto"}, {"z", ""}}, -1};
  auto bytes = info.serialize(H);
  ASSERT_TRUE(bytes);
  auto back = SnapshotInfo::deserialize(*bytes, H, 0);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, info);
}

TEST(SnapshotInfoCodec, EmptyMetadataIsWrittenAsBraces) {
  SnapshotInfo info{"e", root_0_to_31(), {}, 5};
  auto bytes = info.serialize(H);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 14 + 1 + H + 2);
  EXPECT_EQ(std::string(bytes->end() - 2, bytes->end()), "{}");
  // The metadata length sits after the name length (2), the name (1), the root (32) and the time
  // (8), at offset 43. It reads 2 for the two braces, not 0 for an empty map.
  EXPECT_EQ(core::load_u32le(bytes->data() + 2 + 1 + H + 8), 2u);
}

// The reader finds the time and the metadata by adding the digest length to the end of the name,
// so the writer has to fit a root of another size to that length: a short one is padded with zeros
// at the end, a long one loses its tail.
TEST(SnapshotInfoCodec, RootIsWrittenAtExactlyTheDigestLength) {
  SnapshotInfo short_root{"a", {0xAA, 0xBB}, {}, 0};
  auto s = short_root.serialize(H);
  ASSERT_TRUE(s);
  core::Bytes expected(H, 0);
  expected[0] = 0xAA;
  expected[1] = 0xBB;
  // The root starts at offset 3, after the 2-byte length and the 1-byte name.
  EXPECT_EQ(core::Bytes(s->begin() + 3, s->begin() + 3 + H), expected);

  core::Bytes long_root(H + 8, 0x11);
  // Of the 40 bytes given only 32 are stored, so the value that is read back is compared with a
  // 32-byte root and not with long_info.
  SnapshotInfo long_info{"a", long_root, {}, 0};
  auto l = long_info.serialize(H);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), 14 + 1 + H + 2);
  auto back = SnapshotInfo::deserialize(*l, H, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->root_hash, core::Bytes(H, 0x11));
}

TEST(SnapshotInfoCodec, NameLengthLimit) {
  // 65535 is the largest length a u16 can hold. One byte more would wrap to 0, so the writer
  // refuses it with an error instead of storing a false length.
  SnapshotInfo ok{std::string(65535, 'n'), root_0_to_31(), {}, 0};
  auto stored = ok.serialize(H);
  ASSERT_TRUE(stored);
  auto back = SnapshotInfo::deserialize(*stored, H, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name.size(), 65535u);

  SnapshotInfo too_long{std::string(65536, 'n'), root_0_to_31(), {}, 0};
  auto refused = too_long.serialize(H);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::InvalidInput);
  EXPECT_EQ(refused.error().message(), "Invalid input: Snapshot name too long: 65536 bytes exceeds u16 max (65535)");
}

TEST(SnapshotInfoCodec, MetadataThatIsNotUtf8IsRefusedNotDropped) {
  // The bytes FF and FE never occur in valid UTF-8, so this label value cannot be written as JSON
  // text. The whole snapshot is refused; leaving out the label would lose it without a sign.
  SnapshotInfo info{"a", root_0_to_31(), {{"k", std::string("\xff\xfe", 2)}}, 0};
  auto refused = info.serialize(H);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::InvalidInput);
  // text() gives the detail alone, while message(), used in the name length test, puts "Invalid
  // input: " before it.
  EXPECT_TRUE(refused.error().text().starts_with("Failed to serialize snapshot metadata: "));
}

TEST(SnapshotInfoCodec, ReaderAcceptsWhatTheLayoutAllows) {
  // Length 0 reads as an empty map.
  auto empty = SnapshotInfo::deserialize(snapshot_value("a", 7, ""), H, 0);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->metadata.empty());
  EXPECT_EQ(empty->created_at, 7);

  // Bytes after the metadata are ignored.
  core::Bytes extra = snapshot_value("a", 7, R"({"k":"v"})");
  extra.push_back(0xEE);
  extra.push_back(0xFF);
  auto with_extra = SnapshotInfo::deserialize(extra, H, 0);
  ASSERT_TRUE(with_extra) << with_extra.error().message();
  EXPECT_EQ(with_extra->metadata.at("k"), "v");

  // White space around the object is allowed.
  auto spaced = SnapshotInfo::deserialize(snapshot_value("a", 7, " \n{\"k\" : \"v\"}\t "), H, 0);
  ASSERT_TRUE(spaced) << spaced.error().message();
  EXPECT_EQ(spaced->metadata.at("k"), "v");
}

// One refused input with the error it must give. A message that is only "*" has an empty prefix
// and so matches whatever text is returned, leaving the kind as the real check.
struct BadValue {
  std::string what;
  core::Bytes bytes;
  std::uint8_t version;
  Kind kind;
  std::string message;  // exact display text, or a prefix when it ends with "*"
};

// A failed ASSERT returns from this helper only, so the loop that calls it still goes on to the
// remaining cases.
void expect_refused(const BadValue& c, const core::Result<SnapshotInfo>& r) {
  ASSERT_FALSE(r) << c.what;
  EXPECT_EQ(r.error().kind(), c.kind) << c.what;
  if (c.message.ends_with("*")) {
    EXPECT_TRUE(r.error().message().starts_with(c.message.substr(0, c.message.size() - 1)))
        << c.what << ": " << r.error().message();
  } else {
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

TEST(SnapshotInfoCodec, ErrorTable) {
  const core::Bytes good = snapshot_value("ab", 1, R"({"k":"v"})");
  // The offset where the metadata starts, 2 + 2 + 32 + 8 + 4 = 48 for the name "ab". Cutting the
  // value at 47 leaves the metadata length field one byte short.
  const std::size_t metadata_at = 2 + 2 + H + 8 + 4;
  const std::string pre = "Corrupt entry at offset 0: ";
  // The cases follow the order of the fields, and a cut value is expected to name the field that
  // ran out. The name 03 00 'a' 'b' promises three bytes and holds two. C0 AF is a two-byte form
  // of '/', which UTF-8 forbids because one byte is enough. The number value is valid JSON but is
  // refused, as labels map strings to strings.
  std::vector<BadValue> cases = {
      {"record version 1", good, 1, Kind::InvalidEntryVersion, "*"},
      {"empty", {}, 0, Kind::CorruptEntry, pre + "SnapshotInfo data too short for name_length"},
      {"one byte", {0x02}, 0, Kind::CorruptEntry, pre + "SnapshotInfo data too short for name_length"},
      {"name cut", {0x03, 0x00, 'a', 'b'}, 0, Kind::CorruptEntry, pre + "SnapshotInfo data too short for name"},
      {"name not UTF-8", {0x01, 0x00, 0xFF}, 0, Kind::CorruptEntry, pre + "Invalid UTF-8 in snapshot name"},
      {"overlong UTF-8 name", {0x02, 0x00, 0xC0, 0xAF}, 0, Kind::CorruptEntry, pre + "Invalid UTF-8 in snapshot name"},
      {"no metadata length", core::Bytes(good.begin(), good.begin() + metadata_at - 1), 0, Kind::CorruptEntry,
       pre + "SnapshotInfo data too short for hash + timestamp + metadata_length"},
      {"metadata one byte short", core::Bytes(good.begin(), good.end() - 1), 0, Kind::CorruptEntry,
       pre + "SnapshotInfo data too short for metadata_json"},
      {"number value", snapshot_value("a", 1, R"({"a":1})"), 0, Kind::CorruptEntry,
       pre + "Failed to deserialize snapshot metadata: *"},
      {"array", snapshot_value("a", 1, "[]"), 0, Kind::CorruptEntry,
       pre + "Failed to deserialize snapshot metadata: *"},
      {"text after the object", snapshot_value("a", 1, R"({"a":"b"} x)"), 0, Kind::CorruptEntry,
       pre + "Failed to deserialize snapshot metadata: *"},
      {"not JSON", snapshot_value("a", 1, "{"), 0, Kind::CorruptEntry,
       pre + "Failed to deserialize snapshot metadata: *"},
  };
  for (const BadValue& c : cases) expect_refused(c, SnapshotInfo::deserialize(c.bytes, H, c.version));
  auto versioned = SnapshotInfo::deserialize(good, H, 3);
  ASSERT_FALSE(versioned);
  // The error code carries the refused record version, so a caller can tell which version was met.
  EXPECT_EQ(versioned.error().code(), 3u);
}

TEST(ForkInfoCodec, GoldenBytes) {
  ForkInfo info{"f", root_0_to_31(), 1700000000000};
  auto bytes = info.serialize(H);
  ASSERT_TRUE(bytes) << bytes.error().message();
  // A fork value ends after the time and has no metadata: 2 + 1 + 32 + 8 = 43 bytes. The time
  // 1700000000000 is 0x018BCFE56800, stored with its low byte 00 first.
  EXPECT_EQ(*bytes, hex("010066"
                        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
                        "0068e5cf8b010000"));
  auto back = ForkInfo::deserialize(*bytes, H, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, info);

  // As with snapshots, bytes after the last field are ignored.
  core::Bytes extra = *bytes;
  extra.push_back(1);
  auto with_extra = ForkInfo::deserialize(extra, H, 0);
  ASSERT_TRUE(with_extra);
  EXPECT_EQ(*with_extra, info);
}

TEST(ForkInfoCodec, NameLengthLimit) {
  // The extra parentheses are needed: commas inside braces would otherwise split the macro
  // argument.
  EXPECT_TRUE((ForkInfo{std::string(65535, 'f'), root_0_to_31(), 0}.serialize(H)));
  auto refused = ForkInfo{std::string(65536, 'f'), root_0_to_31(), 0}.serialize(H);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid input: Fork name too long: 65536 bytes exceeds u16 max (65535)");
}

TEST(ForkInfoCodec, ErrorTable) {
  const core::Bytes good = *ForkInfo{"ab", root_0_to_31(), 9}.serialize(H);
  const std::string pre = "Corrupt entry at offset 0: ";
  // An empty message means that only the kind of the error is compared.
  struct Case {
    std::string what;
    core::Bytes bytes;
    std::uint8_t version;
    Kind kind;
    std::string message;
  };
  std::vector<Case> cases = {
      {"record version 2", good, 2, Kind::InvalidEntryVersion, ""},
      {"empty", {}, 0, Kind::CorruptEntry, pre + "ForkInfo data too short for name_length"},
      {"name cut", {0x05, 0x00, 'a'}, 0, Kind::CorruptEntry, pre + "ForkInfo data too short for name"},
      {"name not UTF-8", {0x01, 0x00, 0x80}, 0, Kind::CorruptEntry, pre + "Invalid UTF-8 in fork name"},
      {"time cut", core::Bytes(good.begin(), good.end() - 1), 0, Kind::CorruptEntry,
       pre + "ForkInfo data too short for hash + timestamp"},
  };
  for (const Case& c : cases) {
    auto r = ForkInfo::deserialize(c.bytes, H, c.version);
    // This ASSERT stands in the test body itself, so the first value that is wrongly accepted ends
    // the whole table, unlike in the snapshot table with its helper.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
  }
}

}  // namespace
}  // namespace zarndb::versions
