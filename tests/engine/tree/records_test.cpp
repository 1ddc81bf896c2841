// Binary forms of the tree's records: child entries and flat listings, file
// records, symlink records, and the text of the entry event payloads.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/kv/hot_tail.h"
#include "zarndb-lib/engine/kv/kv_page.h"
#include "zarndb-lib/engine/storage/deletion_record.h"
#include "zarndb-lib/engine/tree/binary_utils.h"
#include "zarndb-lib/engine/tree/btree.h"
#include "zarndb-lib/engine/tree/event_payload.h"
#include "zarndb-lib/engine/tree/file_record.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/symlink_record.h"

namespace zarndb::tree {
namespace {

using Kind = core::EngineError::Kind;
// Digest length in bytes used by nearly all tests here. The record layouts below hold no hash
// length, so serializer and parser must both be given the same number.
constexpr std::size_t H = 32;

// N counts the literal's closing NUL, so N - 1 bytes are copied and raw("") is empty. Taking the
// size from the array type, not from strlen, keeps NUL bytes inside the literal, which the
// metadata and length-prefix samples below need.
template <std::size_t N>
core::Bytes raw(const char (&s)[N]) {
  return core::Bytes(s, s + N - 1);
}

// Joins the expected fields of a record in order. In the calls, braces such as {5, 0} list the
// bytes themselves, here a little-endian u16 of 5, while core::Bytes(H, 0xAB) in parentheses means
// H copies of one byte; mixing up the two forms changes the expected layout.
core::Bytes cat(std::initializer_list<core::Bytes> parts) {
  core::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

core::Bytes le64(std::uint64_t v) {
  core::Bytes b(8);
  core::store_u64le(b.data(), v);
  return b;
}

// n must not exceed b.size(), since the end iterator is computed without a check. The result is a
// separate buffer, so a parser given a cut record cannot find the missing bytes just behind it.
core::Bytes prefix(const core::Bytes& b, std::size_t n) { return core::Bytes(b.begin(), b.begin() + n); }

// A failed ASSERT returns from this helper only, and the calling test goes on to its next line.
// The ASSERT is still needed ahead of the kind check, because error() may be read only when the
// result holds no value.
template <class T>
void expect_error(const core::Result<T>& r, Kind kind) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), kind) << r.error().message();
}

// total_size has eight different bytes and the three times differ from each other, so a reversed
// byte order or two swapped fields show up in the comparisons. Tests that need a directory or
// symlink change entry_type afterwards.
ChildEntry file_child(std::string name, std::optional<std::string> ct) {
  ChildEntry e;
  e.entry_type = kChildFile;
  e.hash = core::Bytes(H, 0xAB);
  e.total_size = 0x0102030405060708ULL;
  e.created_at = 1700000000000;
  e.updated_at = 1700000000123;
  e.name = std::move(name);
  e.content_type = std::move(ct);
  e.listed_at = 1700000000999;
  e.reserved = 0;
  return e;
}

// --- binary readers ---

TEST(TreeBinaryReaders, ShortInputIsEofAndLeavesThePosition) {
  // From position 2 one byte is left, too few for each of the five reads. The position must still
  // be 2 after all of them, so a failed read consumes nothing.
  const core::Bytes data = {1, 2, 3};
  std::size_t pos = 2;
  expect_error(read_u16(data, pos), Kind::UnexpectedEof);
  expect_error(read_u32(data, pos), Kind::UnexpectedEof);
  expect_error(read_u64(data, pos), Kind::UnexpectedEof);
  expect_error(read_bytes(data, pos, 2), Kind::UnexpectedEof);
  expect_error(read_string(data, pos, 2), Kind::UnexpectedEof);
  EXPECT_EQ(pos, 2u);
  // With the position beyond the end even a read of zero bytes fails. It also covers the unsigned
  // trap in such checks: 3 - 7 does not go negative but wraps to a huge remaining size.
  pos = 7;  // past the end
  expect_error(read_u16(data, pos), Kind::UnexpectedEof);
  expect_error(read_bytes(data, pos, 0), Kind::UnexpectedEof);
}

// The fields take 2 + 4 + 8 + 2 = 16 bytes and share one position, so each read depends on the one
// before having advanced by exactly its own width.
TEST(TreeBinaryReaders, ReadsLittleEndianAndAdvances) {
  const core::Bytes data = cat({{0x34, 0x12, 0x78, 0x56, 0x34, 0x12}, le64(0x1122334455667788ULL), raw("ok")});
  std::size_t pos = 0;
  EXPECT_EQ(*read_u16(data, pos), 0x1234);
  EXPECT_EQ(*read_u32(data, pos), 0x12345678u);
  EXPECT_EQ(*read_u64(data, pos), 0x1122334455667788ULL);
  EXPECT_EQ(*read_string(data, pos, 2), "ok");
  EXPECT_EQ(pos, data.size());
  // The position now equals the size, and an empty read there succeeds. This is the border to the
  // test above, where the position lies past the end.
  EXPECT_EQ(*read_bytes(data, pos, 0), core::Bytes{});
}

TEST(TreeBinaryReaders, Utf8Validation) {
  struct Case {
    core::Bytes text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {raw(""), true},
      {raw("plain ascii"), true},
      {raw("\xC3\xA9t\xC3\xA9"), true},          // two-byte
      {raw("\xE2\x82\xAC"), true},               // three-byte
      {raw("\xF0\x9F\x98\x80"), true},           // four-byte
      {raw("\xF4\x8F\xBF\xBF"), true},           // U+10FFFF
      {raw("\xFF"), false},
      {raw("\x80"), false},                      // lone continuation
      {raw("\xC0\x80"), false},                  // overlong NUL
      {raw("\xE0\x80\xAF"), false},              // overlong
      {raw("\xED\xA0\x80"), false},              // surrogate
      {raw("\xF4\x90\x80\x80"), false},          // above U+10FFFF
      {raw("ab\xE2\x82"), false},                // cut short
      {raw("\xC3"), false},
  };
  // Each text is read whole. A string with bad UTF-8 has enough bytes, so unlike a short read it
  // does advance the position, and the error's offset is the end of the string, not the place of
  // the bad byte.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::size_t pos = 0;
    auto s = read_string(cases[i].text, pos, cases[i].text.size());
    EXPECT_EQ(pos, cases[i].text.size());  // advanced in both cases
    if (cases[i].valid) {
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(core::to_bytes(*s), cases[i].text);
    } else {
      expect_error(s, Kind::CorruptEntry);
      EXPECT_EQ(s.error().offset(), cases[i].text.size());
      EXPECT_EQ(s.error().text().rfind("Invalid UTF-8 string: ", 0), 0u) << s.error().text();
    }
  }
}

// The two numbers in the error have different bases. The offset counts from the start of the data
// and marks the end of the string, 2 + 4 = 6; the index in the text counts from the start of the
// string, where a and b are 0 and 1 and 0xFF is 2. The 0xFE after it is not mentioned.
TEST(TreeBinaryReaders, Utf8ErrorNamesTheFirstBadSequence) {
  const core::Bytes data = raw("xxab\xFF\xFE");
  std::size_t pos = 2;
  auto s = read_string(data, pos, 4);
  expect_error(s, Kind::CorruptEntry);
  EXPECT_EQ(s.error().offset(), 6u);
  EXPECT_EQ(s.error().text(), "Invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 2");
}

// --- child entries ---

TEST(TreeChildEntry, FileChildIs92Bytes) {
  // The fixed part is 1 type byte, 32 hash bytes, three u64 (24), two u16 lengths (4) and two tail
  // u64 (16), together 77. The name adds 5 and the content type 10, which gives 92.
  const ChildEntry e = file_child("a.txt", "text/plain");
  auto b = e.serialize(H);
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->size(), 92u);
  const core::Bytes expected = cat({{kChildFile}, core::Bytes(H, 0xAB), le64(e.total_size), le64(e.created_at),
                                    le64(e.updated_at), {5, 0}, raw("a.txt"), {10, 0}, raw("text/plain"),
                                    le64(e.listed_at), le64(0)});
  EXPECT_EQ(*b, expected);
}

// An absent content type still takes its two length bytes, so the tail fields can be found the
// same way for each kind of child. Those bytes follow the name: 1 + H + 24 + 2 puts the name at 27
// + H, and "sub" moves the length to 27 + H + 3.
TEST(TreeChildEntry, DirectoryChildHasZeroContentTypeLength) {
  ChildEntry e = file_child("sub", std::nullopt);
  e.entry_type = kChildDirectory;
  auto b = e.serialize(H);
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->size(), 45 + H + 3);
  EXPECT_EQ((*b)[27 + H + 3], 0);
  EXPECT_EQ((*b)[28 + H + 3], 0);
}

// The second half of the result is the number of bytes consumed, which tells a caller where the
// next record begins. The name holds a two-byte character, so its length must be counted in bytes,
// not characters.
TEST(TreeChildEntry, RoundTripsEveryField) {
  ChildEntry e = file_child("n\xC3\xA4me with space", "image/png");
  e.listed_at = 0xDEADBEEFULL;
  e.reserved = 0xFEEDFACECAFEULL;
  auto b = e.serialize(H);
  ASSERT_TRUE(b.has_value());
  auto back = ChildEntry::deserialize(*b, H, 0);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->first, e);
  EXPECT_EQ(back->second, b->size());
}

// The record goes behind what the buffer already holds, which lets several children be written
// into one buffer. The type byte therefore lands at index 2, after the two existing bytes.
TEST(TreeChildEntry, SerializeIntoAppends) {
  core::Bytes out = {9, 9};
  ASSERT_TRUE(file_child("x", std::nullopt).serialize_into(out, H).has_value());
  EXPECT_EQ(out.size(), 2 + 45 + H + 1);
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(out[2], kChildFile);
}

// Absent and empty share one stored form, a length of zero, so the difference is lost on writing
// and reads back as absent. Code that compares an entry before and after storage must allow for
// this.
TEST(TreeChildEntry, EmptyContentTypeReadsBackAbsent) {
  auto b = file_child("f", std::string()).serialize(H);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, *file_child("f", std::nullopt).serialize(H));
  auto back = ChildEntry::deserialize(*b, H, 0);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->first.content_type.has_value());
}

// listed_at and reserved may be missing from the end, and a missing one reads as 0. Each is taken
// whole or not at all: with 4 bytes cut, 4 bytes of reserved remain, yet the consumed count stops
// before them at full.size() - 8.
TEST(TreeChildEntry, OptionalTailFields) {
  ChildEntry e = file_child("f", "text/plain");
  e.listed_at = 77;
  e.reserved = 88;
  const core::Bytes full = *e.serialize(H);
  struct Case {
    std::size_t cut;  // bytes removed from the end
    std::uint64_t listed_at, reserved;
    std::size_t consumed;
  };
  const std::vector<Case> cases = {
      {0, 77, 88, full.size()},
      {4, 77, 0, full.size() - 8},   // half a reserved field: not taken
      {8, 77, 0, full.size() - 8},   // ends after listed_at
      {12, 0, 0, full.size() - 16},  // half a listed_at field: not taken
      {16, 0, 0, full.size() - 16},  // ends right after the content type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    auto back = ChildEntry::deserialize(prefix(full, full.size() - c.cut), H, 0);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->first.listed_at, c.listed_at);
    EXPECT_EQ(back->first.reserved, c.reserved);
    EXPECT_EQ(back->first.name, "f");
    EXPECT_EQ(back->first.content_type, "text/plain");
    EXPECT_EQ(back->second, c.consumed);
  }
}

// 65535 is the largest length a u16 can hold. One byte more would wrap to a stored length of 0, so
// it has to be refused when writing. message() puts "Invalid input: " before the reason, while
// text() is the bare reason.
TEST(TreeChildEntry, NameAndContentTypeLimits) {
  auto ok = file_child(std::string(65535, 'n'), std::string(65535, 'c')).serialize(H);
  ASSERT_TRUE(ok.has_value());
  auto back = ChildEntry::deserialize(*ok, H, 0);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first.name.size(), 65535u);
  EXPECT_EQ(back->first.content_type->size(), 65535u);

  auto long_name = file_child(std::string(65536, 'n'), std::nullopt).serialize(H);
  expect_error(long_name, Kind::InvalidInput);
  EXPECT_EQ(long_name.error().message(), "Invalid input: Name too long: 65536 bytes exceeds u16 max (65535)");

  auto long_ct = file_child("f", std::string(65536, 'c')).serialize(H);
  expect_error(long_ct, Kind::InvalidInput);
  EXPECT_EQ(long_ct.error().text(), "Content type too long: 65536 bytes exceeds u16 max (65535)");
}

// The hash is stored without a length, so a wrong one would shift all fields after it. 64 is
// refused too, though it is a fine length when the caller passes 64. The check must come before
// anything is appended: out still holds its single 7 afterwards.
TEST(TreeChildEntry, HashOfWrongLengthIsRefused) {
  for (std::size_t len : {0, 31, 33, 64}) {
    ChildEntry e = file_child("f", std::nullopt);
    e.hash = core::Bytes(len, 1);
    core::Bytes out = {7};
    expect_error(e.serialize(H), Kind::InvalidInput);
    EXPECT_FALSE(e.serialize_into(out, H).has_value());
    EXPECT_EQ(out, core::Bytes{7});
  }
}

TEST(TreeChildEntry, BadUtf8NameIsCorruptAtTheEndOfTheName) {
  core::Bytes b = *file_child("abc", std::nullopt).serialize(H);
  // The name starts at 27 + H, so this spoils its second letter. The reported offset is
  // nevertheless 27 + H + 3, just past "abc", as read_string reports it.
  b[27 + H + 1] = 0xFF;
  auto r = ChildEntry::deserialize(b, H, 0);
  expect_error(r, Kind::CorruptEntry);
  EXPECT_EQ(r.error().offset(), 27 + H + 3);
  EXPECT_EQ(r.error().text().rfind("Invalid UTF-8 string: ", 0), 0u);
}

TEST(TreeChildEntry, ShortRecordIsEof) {
  // The last 16 bytes are the two optional tail fields, so the loop ends one byte before the
  // shortest record that can be accepted.
  const core::Bytes full = *file_child("abc", "text/plain").serialize(H);
  // Everything up to the content type is required.
  for (std::size_t n = 0; n < full.size() - 16; ++n) {
    SCOPED_TRACE(n);
    expect_error(ChildEntry::deserialize(prefix(full, n), H, 0), Kind::UnexpectedEof);
  }
}

// --- flat listings ---

std::vector<ChildEntry> three_children() {
  // One child of each kind, with and without a content type, so the records differ in length and a
  // parser cannot get by with a fixed stride.
  ChildEntry dir = file_child("docs", std::nullopt);
  dir.entry_type = kChildDirectory;
  dir.hash = core::Bytes(H, 0x03);
  ChildEntry link = file_child("link", std::nullopt);
  link.entry_type = kChildSymlink;
  link.total_size = 0;
  return {file_child("a.txt", "text/plain"), dir, link};
}

// A listing is its records end to end, with no count and no separator, so its size is exactly the
// sum of the single records. Order is kept as given, not sorted by name.
TEST(TreeListing, ThreeChildrenRoundTripInOrder) {
  const auto children = three_children();
  auto bytes = serialize_child_entries(children, H);
  ASSERT_TRUE(bytes.has_value());
  std::size_t expected_size = 0;
  for (const auto& c : children) expected_size += c.serialize(H)->size();
  EXPECT_EQ(bytes->size(), expected_size);
  EXPECT_GT((*bytes)[0], 1);  // a flat listing never starts like a B-tree node
  auto back = parse_child_entries(*bytes, H, 0);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, children);
}

// A cut exactly between records cannot be noticed, since no count is stored: it reads as a
// shorter, valid listing of two. A cut inside a required field fails the whole parse, and the two
// good children before it are not returned.
TEST(TreeListing, CutInsideTheThirdRecordFailsTheWholeParse) {
  const auto children = three_children();
  const core::Bytes bytes = *serialize_child_entries(children, H);
  const std::size_t third = children[0].serialize(H)->size() + children[1].serialize(H)->size();
  auto two = parse_child_entries(prefix(bytes, third), H, 0);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);
  // 29 + H is the record without its name and tail: 1 type byte, H of hash, 24 for the three u64
  // and 4 for the two lengths. The link has no content type, so from here on its record would be
  // accepted.
  const std::size_t required = third + 29 + H + children[2].name.size();
  for (std::size_t n = third + 1; n < required; ++n) {
    SCOPED_TRACE(n);
    expect_error(parse_child_entries(prefix(bytes, n), H, 0), Kind::UnexpectedEof);
  }
  // A partial tail field leaves bytes that cannot start another record.
  expect_error(parse_child_entries(prefix(bytes, bytes.size() - 12), H, 0), Kind::UnexpectedEof);
}

// Zero children give zero bytes, and zero bytes are a valid listing, not a short read.
TEST(TreeListing, EmptyListing) {
  auto bytes = serialize_child_entries({}, H);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(bytes->empty());
  auto parsed = parse_child_entries({}, H, 0);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->empty());
}

// The version is checked before the data, so even an empty listing, which is valid for version 0,
// fails. The refused version is returned as the error's code.
TEST(TreeListing, OtherVersionsFailEvenWhenEmpty) {
  const core::Bytes bytes = *serialize_child_entries(three_children(), H);
  for (std::uint8_t v : {1, 2, 255}) {
    auto empty = parse_child_entries({}, H, v);
    expect_error(empty, Kind::InvalidEntryVersion);
    EXPECT_EQ(empty.error().code(), v);
    expect_error(parse_child_entries(bytes, H, v), Kind::InvalidEntryVersion);
    expect_error(ChildEntry::deserialize(bytes, H, v), Kind::InvalidEntryVersion);
  }
}

// The first child is fine and the second has a name one byte over the limit. The caller gets the
// error alone, not the part already written.
TEST(TreeListing, FirstFailingChildFailsTheWholeListing) {
  auto children = three_children();
  children[1].name = std::string(65536, 'x');
  auto r = serialize_child_entries(children, H);
  expect_error(r, Kind::InvalidInput);
  EXPECT_EQ(r.error().text(), "Name too long: 65536 bytes exceeds u16 max (65535)");
}

// Works only because the hashes, the serializer and the parser agree on 64; a parser given 32
// would take the second half of each hash for the sizes and times.
TEST(TreeListing, ListingOfDigestLength64) {
  auto children = three_children();
  for (auto& c : children) c.hash = core::Bytes(64, 0x5A);
  auto bytes = serialize_child_entries(children, 64);
  ASSERT_TRUE(bytes.has_value());
  auto back = parse_child_entries(*bytes, 64, 0);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, children);
}

// --- file records ---

FileRecord sample_record() {
  // The metadata has a NUL in the middle, so it survives only if it is handled by length. Its
  // literal is split because \x00 followed directly by "da" would be read as one longer hex
  // escape.
  FileRecord r;
  r.path = "/docs/report.pdf";
  r.content_type = "application/pdf";
  r.total_size = 300000;
  r.created_at = 1700000000000;
  r.updated_at = 1700000005000;
  r.metadata = raw("meta\x00" "data");
  r.chunk_hashes = {core::Bytes(H, 0x01), core::Bytes(H, 0x02)};
  return r;
}

// Without strings, metadata and chunks a record takes 36 bytes: two u16 lengths, three u64, and
// two u32 for metadata length and chunk count. The path adds 2. Different bytes in the two times
// show both their order and their byte order.
TEST(TreeFileRecord, GoldenBytesOfTheSmallestRecord) {
  FileRecord r;
  r.path = "/a";
  r.created_at = 0x0102030405060708ULL;
  r.updated_at = 0x1112131415161718ULL;
  const core::Bytes expected = {
      0x02, 0x00, '/',  'a',                             // path
      0x00, 0x00,                                        // no content type
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,    // total_size
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,    // created_at
      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,    // updated_at
      0x00, 0x00, 0x00, 0x00,                            // metadata length
      0x00, 0x00, 0x00, 0x00,                            // chunk count
  };
  auto b = r.serialize(H);
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->size(), 38u);
  EXPECT_EQ(*b, expected);
  auto back = FileRecord::deserialize(expected, H, 0);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, r);
}

// Strings have u16 lengths, while metadata and the chunk count use u32. The hashes follow the
// count without lengths of their own, which gives 36 + 16 + 15 + 9 + 64 = 140 bytes.
TEST(TreeFileRecord, FullRecordLayoutAndRoundTrip) {
  const FileRecord r = sample_record();
  auto b = r.serialize(H);
  ASSERT_TRUE(b.has_value());
  const core::Bytes expected =
      cat({{16, 0}, raw("/docs/report.pdf"), {15, 0}, raw("application/pdf"), le64(300000), le64(r.created_at),
           le64(r.updated_at), {9, 0, 0, 0}, raw("meta\x00" "data"), {2, 0, 0, 0}, core::Bytes(H, 0x01),
           core::Bytes(H, 0x02)});
  EXPECT_EQ(b->size(), 36 + 16 + 15 + 9 + 2 * H);
  EXPECT_EQ(*b, expected);
  auto back = FileRecord::deserialize(*b, H, 0);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);
}

// The chunk count fixes where a file record ends, so what follows is not looked at. A child
// listing differs: there, leftover bytes are parsed as another record.
TEST(TreeFileRecord, ExtraBytesAfterTheLastHashAreIgnored) {
  core::Bytes b = *sample_record().serialize(H);
  b.insert(b.end(), {1, 2, 3});
  auto back = FileRecord::deserialize(b, H, 0);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, sample_record());
}

TEST(TreeFileRecord, EmptyContentTypeIsWrittenAsAbsent) {
  FileRecord with_empty = sample_record();
  with_empty.content_type = "";
  FileRecord without = sample_record();
  without.content_type = std::nullopt;
  EXPECT_EQ(*with_empty.serialize(H), *without.serialize(H));
  EXPECT_FALSE(FileRecord::deserialize(*with_empty.serialize(H), H, 0)->content_type.has_value());
}

TEST(TreeFileRecord, PathLimit) {
  FileRecord r = sample_record();
  // The slash counts toward the limit: 1 + 65534 is exactly 65535, and the push_back below makes
  // it one too many.
  r.path = "/" + std::string(65534, 'p');
  auto ok = r.serialize(H);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(FileRecord::deserialize(*ok, H, 0)->path.size(), 65535u);

  r.path.push_back('p');
  auto too_long = r.serialize(H);
  expect_error(too_long, Kind::InvalidInput);
  EXPECT_EQ(too_long.error().message(), "Invalid input: Path too long: 65536 bytes exceeds u16 max (65535)");

  FileRecord c = sample_record();
  c.content_type = std::string(65536, 'c');
  auto ct = c.serialize(H);
  expect_error(ct, Kind::InvalidInput);
  EXPECT_EQ(ct.error().text(), "Content type too long: 65536 bytes exceeds u16 max (65535)");
}

// Two good hashes come first, so the length check has to cover each hash and not just the first.
TEST(TreeFileRecord, ChunkHashOfWrongLengthIsRefused) {
  FileRecord r = sample_record();
  r.chunk_hashes.push_back(core::Bytes(31, 0));
  expect_error(r.serialize(H), Kind::InvalidInput);
}

TEST(TreeFileRecord, DecodeErrors) {
  // The count claims 4,000,000,000 hashes, 128 GB at 32 bytes each, and none follow. It must end
  // in a plain end-of-data error, so the count must not be trusted for allocating before it is
  // held against the bytes left.
  const core::Bytes count_4e9 =
      cat({{2, 0}, raw("/a"), {0, 0}, le64(0), le64(0), le64(0), {0, 0, 0, 0}, {0x00, 0x28, 0x6B, 0xEE}});
  // Confirms that the four hand-written bytes really spell the intended count, since the case
  // would fail with the same error for a smaller one.
  ASSERT_EQ(core::load_u32le(count_4e9.data() + count_4e9.size() - 4), 4000000000u);
  // Two hashes are announced and 48 bytes follow: one whole hash and 16 bytes of the next.
  const core::Bytes one_and_a_half_hashes =
      cat({{2, 0}, raw("/a"), {0, 0}, le64(0), le64(0), le64(0), {0, 0, 0, 0}, {2, 0, 0, 0}, core::Bytes(48, 7)});
  const core::Bytes bad_path = cat({{2, 0}, raw("\xFF\xFE"), {0, 0}, le64(0), le64(0), le64(0), {0, 0, 0, 0},
                                    {0, 0, 0, 0}});
  const core::Bytes bad_content_type =
      cat({{2, 0}, raw("/a"), {3, 0}, raw("a\xC3z"), le64(0), le64(0), le64(0), {0, 0, 0, 0}, {0, 0, 0, 0}});
  // The largest u32 length with three bytes behind it. Adding it to the position in 32 bits would
  // wrap to a small number and pass a careless bounds check.
  const core::Bytes short_metadata =
      cat({{2, 0}, raw("/a"), {0, 0}, le64(0), le64(0), le64(0), {0xFF, 0xFF, 0xFF, 0xFF}, raw("abc")});
  // The offset is compared for corrupt entries only; the zeros in the end-of-data rows are not
  // checked. It marks the end of the bad string: 2 + 2 = 4 for the path, and 2 + 2 + 2 + 3 = 9 for
  // the content type.
  struct Case {
    const char* name;
    core::Bytes bytes;
    Kind kind;
    std::uint64_t offset;
  };
  const std::vector<Case> cases = {
      {"empty", {}, Kind::UnexpectedEof, 0},
      {"single byte", {2}, Kind::UnexpectedEof, 0},
      {"path cut", raw("\x05\x00/ab"), Kind::UnexpectedEof, 0},
      {"huge chunk count without hashes", count_4e9, Kind::UnexpectedEof, 0},
      {"second hash cut", one_and_a_half_hashes, Kind::UnexpectedEof, 0},
      {"metadata cut", short_metadata, Kind::UnexpectedEof, 0},
      {"path FF FE", bad_path, Kind::CorruptEntry, 4},
      {"content type cut mid character", bad_content_type, Kind::CorruptEntry, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = FileRecord::deserialize(c.bytes, H, 0);
    expect_error(r, c.kind);
    if (c.kind == Kind::CorruptEntry) {
      EXPECT_EQ(r.error().offset(), c.offset);
      EXPECT_EQ(r.error().text().rfind("Invalid UTF-8 string: ", 0), 0u) << r.error().text();
    }
  }
}

// Unlike a child entry, a file record has no optional tail. The count stands before the hashes, so
// even a cut between two hashes is noticed.
TEST(TreeFileRecord, EveryTruncationIsEof) {
  const core::Bytes full = *sample_record().serialize(H);
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    expect_error(FileRecord::deserialize(prefix(full, n), H, 0), Kind::UnexpectedEof);
  }
}

// Every record the engine stores, cut short at every length: each parser
// refuses the cut (with its own kind of refusal) and never reads past it.
// Child entries accept a cut inside their optional tail fields.
TEST(StoredRecords, EveryTruncationIsRefused) {
  using Parse = std::function<std::optional<Kind>(const core::Bytes&)>;  // nullopt: accepted
  // Reduces results of different record types to one optional kind, so that parsers with unrelated
  // return types fit in a single table.
  const auto kind_of = [](const auto& r) -> std::optional<Kind> {
    if (r) return std::nullopt;
    return r.error().kind();
  };
  // The smallest useful internal node: one key separates two children, so there is one child more
  // than keys.
  BTreeInternal internal;
  internal.keys = {"m"};
  internal.children = {core::Bytes(H, 1), core::Bytes(H, 2)};
  // One write and one void, so that cuts fall into both kinds of hot tail entry.
  kv::HotTail tail;
  tail.writes.push_back(kv::KvEntry{core::Bytes(H, 7), 4096, 100, 1});
  tail.voids.emplace_back(8192, 50);
  const std::vector<kv::KvEntry> page_entries = {kv::KvEntry{core::Bytes(H, 9), 512, 64, 2}};
  struct Case {
    const char* name;
    core::Bytes full;
    Parse parse;
    std::optional<Kind> refusal;  // the kind of every refusal; nullopt: parsers without errors
    std::size_t accepted_from;    // cuts this long or longer are accepted (0: only the whole)
  };
  // Kept outside the table because its size is needed twice: for the record itself and for the
  // length from which cuts are accepted. With 92 bytes, cuts of 0 to 75 are refused and 76 to 91
  // are accepted.
  const ChildEntry child = file_child("a.txt", "text/plain");
  const core::Bytes child_bytes = *child.serialize(H);
  const Case cases[] = {
      {"file record", *sample_record().serialize(H),
       [&](const core::Bytes& b) { return kind_of(FileRecord::deserialize(b, H, 0)); }, Kind::UnexpectedEof, 0},
      {"child entry", child_bytes, [&](const core::Bytes& b) { return kind_of(ChildEntry::deserialize(b, H, 0)); },
       Kind::UnexpectedEof, child_bytes.size() - 16},
      {"symlink record", *SymlinkRecord::make_new("/l", "/target", 1).serialize(),
       [&](const core::Bytes& b) { return kind_of(SymlinkRecord::deserialize(b, 0)); }, Kind::CorruptEntry, 0},
      {"deletion record", *storage::DeletionRecord::make_new("/gone", "why", 1).serialize(),
       [&](const core::Bytes& b) { return kind_of(storage::DeletionRecord::deserialize(b, 0)); },
       Kind::UnexpectedEof, 0},
      {"internal node", *btree_encode_node(BTreeNode(internal), H),
       [&](const core::Bytes& b) { return kind_of(btree_decode_node(b, H, 0)); }, Kind::CorruptEntry, 0},
      {"index page", kv::KvPage::serialize(page_entries, H),
       [&](const core::Bytes& b) { return kind_of(kv::KvPage::parse(b, H)); }, Kind::CorruptEntry, 0},
      {"hot tail", kv::HotTail::serialize(tail, H),
       [&](const core::Bytes& b) -> std::optional<Kind> {
         // HotTail::parse tells only whether it succeeded. IoError is merely the label this table
         // gives its refusal, so that it can be compared like the others.
         return kv::HotTail::parse(b, H) ? std::nullopt : std::optional<Kind>(Kind::IoError);
       },
       Kind::IoError, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The uncut record has to read first; otherwise a parser that refuses everything, or a badly
    // built sample, would pass the loop below.
    EXPECT_EQ(c.parse(c.full), std::nullopt) << "the whole record reads";
    for (std::size_t n = 0; n < c.full.size(); ++n) {
      SCOPED_TRACE(n);
      const std::optional<Kind> got = c.parse(prefix(c.full, n));
      if (c.accepted_from != 0 && n >= c.accepted_from) {
        EXPECT_EQ(got, std::nullopt);
      } else {
        EXPECT_EQ(got, c.refusal);
      }
    }
  }
}

// The empty input shows the order of the checks: with version 0 it gives UnexpectedEof, so
// InvalidEntryVersion here means that the version was looked at before any byte.
TEST(TreeFileRecord, OtherEntryVersionsFailBeforeReading) {
  const core::Bytes good = *sample_record().serialize(H);
  for (std::uint8_t v : {1, 7}) {
    for (const core::Bytes& b : {good, core::Bytes{}}) {
      auto r = FileRecord::deserialize(b, H, v);
      expect_error(r, Kind::InvalidEntryVersion);
      EXPECT_EQ(r.error().code(), v);
    }
  }
}

// The time is passed in, so the test can compare exact values. Metadata is not a parameter and
// starts out empty.
TEST(TreeFileRecord, MakeNewStampsBothTimesWithTheGivenOne) {
  const FileRecord r = FileRecord::make_new("/a", "text/plain", 5, {core::Bytes(H, 9)}, 1'700'000'000'123);
  EXPECT_EQ(r.created_at, 1'700'000'000'123u);
  EXPECT_EQ(r.updated_at, 1'700'000'000'123u);
  EXPECT_TRUE(r.metadata.empty());
  EXPECT_EQ(r.path, "/a");
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_EQ(r.total_size, 5u);
  EXPECT_EQ(r.chunk_hashes.size(), 1u);
}

// --- symlink records ---

SymlinkRecord sample_symlink() {
  // The strings are two bytes each, which puts the path at 2 to 3, its target's length at 4 to 5,
  // the target at 6 to 7 and the times at 8 to 23. The tests below change or cut bytes by these
  // positions.
  SymlinkRecord r;
  r.path = "/l";
  r.target = "/t";
  r.created_at = 0x0102030405060708ULL;
  r.updated_at = 0x1112131415161718ULL;
  return r;
}

// Two u16 lengths, two strings of 2 bytes and two u64 times make 24 bytes. The record holds no
// digest, so these functions take no hash length.
TEST(TreeSymlinkRecord, GoldenBytesAndRoundTrip) {
  const SymlinkRecord r = sample_symlink();
  auto b = r.serialize();
  ASSERT_TRUE(b.has_value());
  const core::Bytes expected = cat({{2, 0}, raw("/l"), {2, 0}, raw("/t"), le64(r.created_at), le64(r.updated_at)});
  ASSERT_EQ(b->size(), 24u);
  EXPECT_EQ(*b, expected);
  auto back = SymlinkRecord::deserialize(*b, 0);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, r);
  core::Bytes extended = *b;
  extended.push_back(0xFF);  // trailing bytes are ignored
  EXPECT_EQ(*SymlinkRecord::deserialize(extended, 0), r);
}

// An empty target is kept as an empty string. It has no absent form, unlike a content type.
TEST(TreeSymlinkRecord, EmptyTarget) {
  SymlinkRecord r = sample_symlink();
  r.target = "";
  auto b = r.serialize();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->size(), 22u);
  EXPECT_EQ((*b)[4], 0);
  EXPECT_EQ((*b)[5], 0);
  auto back = SymlinkRecord::deserialize(*b, 0);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->target, "");
}

// Short symlink data is reported as CorruptEntry at offset 0, where file records and child entries
// give UnexpectedEof. The text alone tells the failures apart, so it is compared in full.
TEST(TreeSymlinkRecord, DecodeErrors) {
  const core::Bytes good = *sample_symlink().serialize();
  core::Bytes bad_path = good;
  bad_path[3] = 0xFF;
  core::Bytes bad_target = good;
  bad_target[7] = 0xFF;
  core::Bytes bad_both = good;  // the path is checked first
  bad_both[3] = 0xFF;
  bad_both[7] = 0xFF;
  struct Case {
    const char* name;
    core::Bytes bytes;
    const char* reason;
  };
  // The checks run in layout order. Three bytes fail the first size check; five bytes pass it and
  // fail for the path, also when the path is whole but only one byte of the target's length is
  // left. Target and times are checked together: 7 bytes and 20 bytes give the same text.
  const std::vector<Case> cases = {
      {"empty", {}, "SymlinkRecord data too short"},
      {"three bytes", prefix(good, 3), "SymlinkRecord data too short"},
      {"path longer than data", raw("\x05\x00/ab"), "SymlinkRecord data too short for path"},
      {"path without target length", prefix(good, 5), "SymlinkRecord data too short for path"},
      {"cut inside the timestamps", prefix(good, 20), "SymlinkRecord data too short for target + timestamps"},
      {"cut inside the target", prefix(good, 7), "SymlinkRecord data too short for target + timestamps"},
      {"bad path", bad_path, "Invalid UTF-8 in symlink path"},
      {"bad target", bad_target, "Invalid UTF-8 in symlink target"},
      {"bad path and target", bad_both, "Invalid UTF-8 in symlink path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SymlinkRecord::deserialize(c.bytes, 0);
    expect_error(r, Kind::CorruptEntry);
    EXPECT_EQ(r.error().offset(), 0u);
    EXPECT_EQ(r.error().text(), c.reason);
  }
  auto v1 = SymlinkRecord::deserialize(good, 1);
  expect_error(v1, Kind::InvalidEntryVersion);
  EXPECT_EQ(v1.error().code(), 1u);
}

// Path and target have separate u16 lengths, so both may be at the maximum in the same record.
TEST(TreeSymlinkRecord, Limits) {
  SymlinkRecord r = sample_symlink();
  r.path = std::string(65535, 'p');
  r.target = std::string(65535, 't');
  auto ok = r.serialize();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*SymlinkRecord::deserialize(*ok, 0), r);

  SymlinkRecord p = sample_symlink();
  p.path = std::string(65536, 'p');
  auto pe = p.serialize();
  expect_error(pe, Kind::InvalidInput);
  EXPECT_EQ(pe.error().text(), "Path too long: 65536 bytes exceeds u16 max (65535)");

  SymlinkRecord t = sample_symlink();
  t.target = std::string(65536, 't');
  auto te = t.serialize();
  expect_error(te, Kind::InvalidInput);
  EXPECT_EQ(te.error().text(), "Target too long: 65536 bytes exceeds u16 max (65535)");
}

// The content key comes from the serialized record, so equal records share a key and a changed
// updated_at alone gives a new one. The path key takes just the path and stays the same through
// such an update.
TEST(TreeSymlinkRecord, KeysFollowTheRecordBytes) {
  const SymlinkRecord a = sample_symlink();
  SymlinkRecord same = sample_symlink();
  SymlinkRecord later = sample_symlink();
  later.updated_at += 1;
  auto ka = symlink_content_key(*a.serialize(), 1);
  ASSERT_TRUE(ka.has_value());
  EXPECT_EQ(*ka, *symlink_content_key(*same.serialize(), 1));
  EXPECT_NE(*ka, *symlink_content_key(*later.serialize(), 1));
  EXPECT_EQ(*symlink_path_key(a.path, 1), *symlink_path_key(later.path, 1));

  // The second argument selects the hash algorithm. Both key functions refuse 2, and the error's
  // code repeats the refused number.
  auto bad = symlink_path_key("/l", 2);
  expect_error(bad, Kind::InvalidHashAlgorithm);
  EXPECT_EQ(bad.error().code(), 2u);
  expect_error(symlink_content_key(*a.serialize(), 2), Kind::InvalidHashAlgorithm);
}

// The target is stored as given; a relative one is not resolved against the link's path.
TEST(TreeSymlinkRecord, MakeNew) {
  const SymlinkRecord r = SymlinkRecord::make_new("/l", "../t", 1'700'000'000'123);
  EXPECT_EQ(r.created_at, 1'700'000'000'123u);
  EXPECT_EQ(r.updated_at, 1'700'000'000'123u);
  EXPECT_EQ(r.target, "../t");
}

// --- event payloads ---

TEST(TreeEventPayload, KeysComeOutInByteOrder) {
  // The fields are set in a different order from the expected text, where the keys are sorted by
  // name. The whole string is compared, so a renamed, added or moved key fails here.
  EntryEvent e;
  e.path = "/a.txt";
  e.entry_type = "file";
  e.content_type = "text/plain";
  e.size = 5;
  e.hash = std::string(64, 'a');
  e.created_at = 1700000000000;
  e.updated_at = 1700000000001;
  EXPECT_EQ(entries_payload({e}),
            "{\"entries\":[{\"content_type\":\"text/plain\",\"created_at\":1700000000000,\"entry_type\":\"file\","
            "\"hash\":\"" +
                std::string(64, 'a') +
                "\",\"path\":\"/a.txt\",\"size\":5,\"updated_at\":1700000000001}]}");
}

// The size is the largest u64, which neither a signed 64-bit number nor a double can hold exactly,
// so it must be written as an unsigned integer. The times are signed, as -1 shows. An unset hash
// is an empty string, while an absent content type is null.
TEST(TreeEventPayload, AbsentContentTypeIsNullAndNumbersAreDecimal) {
  EntryEvent d;
  d.path = "/d";
  d.entry_type = "directory";
  d.size = 18446744073709551615ULL;
  d.created_at = -1;
  d.updated_at = 0;
  EXPECT_EQ(entries_payload({d}),
            "{\"entries\":[{\"content_type\":null,\"created_at\":-1,\"entry_type\":\"directory\",\"hash\":\"\","
            "\"path\":\"/d\",\"size\":18446744073709551615,\"updated_at\":0}]}");
}

// Neither sorted nor reversed input, so any reordering is noticed. The search includes the quotes
// to match a whole path value.
TEST(TreeEventPayload, EntriesKeepTheirOrder) {
  std::vector<EntryEvent> events(3);
  events[0].path = "/c";
  events[1].path = "/a";
  events[2].path = "/b";
  for (auto& e : events) e.entry_type = "file";
  const std::string text = entries_payload(events);
  const auto c = text.find("\"/c\""), a = text.find("\"/a\""), b = text.find("\"/b\"");
  // npos is the largest possible position, so without these checks a missing path could pass the
  // order comparisons below.
  ASSERT_NE(c, std::string::npos);
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(c, a);
  EXPECT_LT(a, b);
  EXPECT_EQ(entries_payload({}), "{\"entries\":[]}");
}

// A quote, a backslash and a newline must each be escaped, or the payload would not be valid JSON.
TEST(TreeEventPayload, TextIsEscapedAndNeverThrows) {
  EntryEvent e;
  e.path = "/q\"uote\\back\nline";
  e.entry_type = "file";
  const std::string text = entries_payload({e});
  EXPECT_NE(text.find("\"path\":\"/q\\\"uote\\\\back\\nline\""), std::string::npos) << text;
  // 0xFF cannot occur in UTF-8. The payload must still be built without an exception; only the
  // part before the bad byte is checked, which leaves open what is written in its place.
  e.path = "/bad\xFF";
  EXPECT_NO_THROW({
    const std::string t = entries_payload({e});
    EXPECT_NE(t.find("\"path\":\"/bad"), std::string::npos);
  });
}

TEST(TreeEventPayload, DirectoryDeletedCarriesPathAndTypeOnly) {
  EXPECT_EQ(directory_deleted_payload("/docs/old"),
            "{\"entries\":[{\"entry_type\":\"directory\",\"path\":\"/docs/old\"}]}");
}

// This form has neither hash nor times. The content type key stays even without a value and is
// then null, so a reader finds the same four keys in both cases.
TEST(TreeEventPayload, FileRestoredForm) {
  EXPECT_EQ(file_restored_payload("/a", std::string("text/plain"), 3),
            "{\"entries\":[{\"content_type\":\"text/plain\",\"entry_type\":\"file\",\"path\":\"/a\",\"size\":3}]}");
  EXPECT_EQ(file_restored_payload("/a", std::nullopt, 0),
            "{\"entries\":[{\"content_type\":null,\"entry_type\":\"file\",\"path\":\"/a\",\"size\":0}]}");
}

}  // namespace
}  // namespace zarndb::tree
