/*
 * Tests one field's index at three levels: the exact bytes it is written as, the lookups of the
 * mutable FieldIndex, and the read-only FrozenIndex, which has to answer like a FieldIndex read
 * from the same bytes. Files are represented by keys of 32 equal bytes, so lookup positions can be
 * turned into short lists of small numbers. Inserts leave the buckets out of date; a lookup or
 * rebuild_buckets has to run before to_bytes where the stored buckets matter.
 */
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <set>

#include "tests/engine/indexing/indexing_fixture.h"
#include "zarndb-lib/engine/indexing/field_index.h"
#include "zarndb-lib/engine/indexing/value_bytes.h"

namespace zarndb::indexing::testing {
namespace {

constexpr std::size_t H = 32;

// Spaces are dropped so that tests can set the fields of a layout apart. What remains must be
// valid hex with two digits per byte, since the result is dereferenced directly.
core::Bytes hex(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  return *core::from_hex(digits);
}
std::string repeat(const std::string& byte, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += byte;
  return out;
}
// The key of test file b: one byte repeated to the full key width, so the first byte is enough to
// tell files apart.
core::Bytes hash_of(std::uint8_t b) { return core::Bytes(H, b); }

TEST(FieldIndexLayout, WrittenBytesMatchTheLayout) {
  FieldIndex index("t", kv::ValueConverter::hash());
  index.insert(hex("8000000000000000"), hash_of(0xaa));
  // A lookup brings the buckets up to date; the writer stores them as they stand.
  ASSERT_EQ(index.lookup_exact(hex("8000000000000000")).size(), 1u);
  const core::Bytes bytes = must(index.to_bytes(H));
  // version, name, converter (the hash kind: its tag alone), then the NVT's length.
  const core::Bytes head = hex("00 0100 74 01000000 01 0a300000");
  ASSERT_GT(bytes.size(), head.size());
  EXPECT_EQ(core::Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(head.size())), head);
  // The NVT: version 1, its converter, 1024 buckets; the one entry sits in bucket 512.
  const std::size_t nvt = head.size();
  EXPECT_EQ(core::to_hex(core::ByteView(bytes).subspan(nvt, 10)), "01010000000100040000");
  // A bucket takes 12 bytes: an 8-byte field, here 0, and a 4-byte count, here 1. The scalar 0.5
  // times 1024 buckets gives bucket 512.
  EXPECT_EQ(core::to_hex(core::ByteView(bytes).subspan(nvt + 10 + 512 * 12, 12)), "000000000000000001000000");
  // Entries: the scalar 0.5 as its bits, the hash; then the value table.
  const core::Bytes tail = hex("01000000 000000000000e03f" + repeat("aa", H) + "01000000" + repeat("aa", H) +
                               "08000000 8000000000000000");
  // 12298 is the NVT length given in the head, 0x300a: 10 bytes before the buckets and 1024
  // buckets of 12 bytes.
  ASSERT_EQ(bytes.size(), head.size() + 12298 + tail.size());
  EXPECT_EQ(core::Bytes(bytes.end() - std::ptrdiff_t(tail.size()), bytes.end()), tail);
}

TEST(FieldIndexLayout, ReaderRefusals) {
  struct Case {
    std::string hex;
    std::string error;
  };
  // Apart from the wrong version, the inputs grow field by field and stop where the error says
  // data is missing. In the last one, 3 entries of 8 scalar and 32 hash bytes need 120 bytes, 20
  // more than follow the count.
  const std::vector<Case> cases = {
      {"", "Corrupt entry at offset 0: FieldIndex data is empty"},
      {"01 0100 74", "Invalid entry version: 1"},
      {"00", "Corrupt entry at offset 0: FieldIndex data too short for field name length"},
      {"00 01", "Corrupt entry at offset 0: FieldIndex data too short for field name length"},
      {"00 0500 61", "Corrupt entry at offset 0: FieldIndex data too short for field name"},
      {"00 0100 61", "Corrupt entry at offset 0: FieldIndex data too short for converter length"},
      {"00 0100 61 01000000", "Corrupt entry at offset 0: FieldIndex data too short for converter data"},
      {"00 0100 61 01000000 01", "Corrupt entry at offset 0: FieldIndex data too short for entry count"},
      {"00 0100 61 01000000 01 03000000" + repeat("00", 100),
       "Corrupt entry at offset 0: FieldIndex data too short for 3 entries (need 120 bytes, have 100)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(FieldIndex::from_bytes(hex(c.hex), H)), c.error) << c.hex;
    EXPECT_EQ(error_text(FrozenIndex::from_bytes(hex(c.hex), H)), c.error) << c.hex;
  }

  const std::string bad_name = error_text(FieldIndex::from_bytes(hex("00 0100 ff 01000000 01 00000000"), H));
  EXPECT_TRUE(bad_name.starts_with("Corrupt entry at offset 2: Invalid UTF-8 field name: ")) << bad_name;
  // A converter that does not decode: its own error, unchanged.
  const auto bad_converter = FieldIndex::from_bytes(hex("00 0100 61 01000000 63 00000000"), H);
  ASSERT_FALSE(bad_converter);
  EXPECT_EQ(bad_converter.error().message(), kv::converter_from_bytes(hex("63")).error().message());
}

TEST(FieldIndexLayout, OlderLayoutAndForeignTablesLoad) {
  // No NVT section: the entry count follows the converter.
  const std::string entry = "000000000000e03f" + repeat("aa", H);
  // After the converter come the count 1 and 40 bytes of entry, an 8-byte scalar and a 32-byte
  // key. The data ends there, without a value table.
  FieldIndex older = must(FieldIndex::from_bytes(hex("00 0100 74 01000000 01 01000000" + entry), H));
  EXPECT_EQ(older.field_name(), "t");
  ASSERT_EQ(older.entries().size(), 1u);
  EXPECT_EQ(older.entries()[0].scalar, 0.5);
  EXPECT_EQ(older.nvt().bucket_count(), 1024u);
  EXPECT_TRUE(older.raw_values().empty());
  EXPECT_EQ(older.lookup_exact(hex("8000000000000000")).size(), 1u) << "searched on scalars alone";

  // An NVT section of version 2: present by the test, refused by the decoder.
  FieldIndex foreign = must(FieldIndex::from_bytes(hex("00 0100 74 01000000 01 03000000 020000 01000000" + entry), H));
  ASSERT_EQ(foreign.entries().size(), 1u);
  EXPECT_EQ(foreign.nvt().bucket_count(), 1024u);
  // The entry is in its bucket although no lookup was made on this index: the refused table was
  // replaced by one built from the entries.
  EXPECT_EQ(foreign.nvt().bucket(512).count, 1u);
}

TEST(FieldIndexLayout, RoundTripAndACutValueTable) {
  FieldIndex index("tags", kv::ValueConverter::string(0));
  index.insert(core::as_bytes("x"), hash_of(1));
  index.insert(core::as_bytes("yy"), hash_of(1));
  index.insert(core::as_bytes("zzz"), hash_of(2));
  const core::Bytes bytes = must(index.to_bytes(H));
  FieldIndex back = must(FieldIndex::from_bytes(bytes, H));
  EXPECT_EQ(back.field_name(), "tags");
  EXPECT_EQ(back.converter(), index.converter());
  EXPECT_EQ(back.entries(), index.entries());
  EXPECT_EQ(back.raw_values(), index.raw_values());
  EXPECT_EQ(back.nvt().bucket_count(), 1024u);
  EXPECT_EQ(back.raw_values().at(hash_of(1)).size(), 2u) << "every value of a multi-valued file is kept";

  // The last item cut in its value: the two before it stay (items come in no set order).
  const core::Bytes cut(bytes.begin(), bytes.end() - 1);
  FieldIndex partial = must(FieldIndex::from_bytes(cut, H));
  std::size_t kept = 0;
  for (const auto& [hash, values] : partial.raw_values()) {
    kept += values.size();
    for (const core::Bytes& v : values) {
      // at throws if the cut data yields a key the full index lacks, and the search fails for a
      // shortened value, so whatever is kept must be whole.
      const auto& all = index.raw_values().at(hash);
      EXPECT_NE(std::find(all.begin(), all.end(), v), all.end());
    }
  }
  EXPECT_EQ(kept, 2u);
  // Entries are written ahead of the value table, so the cut does not reach them.
  EXPECT_EQ(partial.entries().size(), 3u);

  FieldIndex empty("e", kv::ValueConverter::u64(0, 100));
  const core::Bytes empty_bytes = must(empty.to_bytes(H));
  EXPECT_EQ(core::to_hex(core::ByteView(empty_bytes).last(8)), "0000000000000000") << "entry and value counts 0";
  FieldIndex empty_back = must(FieldIndex::from_bytes(empty_bytes, H));
  EXPECT_TRUE(empty_back.entries().empty());
  for (std::uint64_t b = 0; b < 1024; ++b) ASSERT_EQ(empty_back.nvt().bucket(b).count, 0u);
}

// ---------- lookups ----------

// Positions -> the files' first hash bytes, sorted and unique.
std::vector<int> files(const FieldIndex& index, const std::vector<std::size_t>& positions) {
  std::vector<int> out;
  for (const core::Bytes& h : index.files_of(positions)) out.push_back(h[0]);
  std::sort(out.begin(), out.end());
  return out;
}
std::vector<int> files(const FieldIndex& index, const core::Result<std::vector<std::size_t>>& positions) {
  // A refused lookup is reported as a failure and gives an empty list, so a test that expects no
  // files cannot pass on an error.
  if (!positions) {
    ADD_FAILURE() << positions.error().message();
    return {};
  }
  return files(index, *positions);
}

// An index together with the encoding of its numbers. Stored values and probes both go through of,
// so tests can write plain numbers for either. File numbers must fit in one byte, because the key
// is made from it.
struct Numbers {
  explicit Numbers(kv::ValueConverter c) : index("n", c) {}
  core::Bytes of(Number n) const { return number_bytes(index.converter(), n); }
  void add(int file, Number n) { index.insert(of(n), hash_of(std::uint8_t(file))); }
  FieldIndex index;
};

TEST(FieldIndexLookups, UnsignedAndSignedCompareByTheirType) {
  // The converter spans all 64-bit values, next to which 5, 10 and 1000 are almost equal, yet the
  // answers have to be exact to one integer.
  Numbers u(kv::ValueConverter::u64(0, std::numeric_limits<std::uint64_t>::max()));
  u.add(1, std::uint64_t(5));
  u.add(2, std::uint64_t(10));
  u.add(3, std::uint64_t(1000));
  EXPECT_EQ(files(u.index, u.index.lookup_exact(u.of(std::uint64_t(10)))), std::vector<int>({2}));
  // A range includes both of its ends, so 1000 is found; the greater and less lookups below are
  // strict and leave out the file that holds the bound.
  EXPECT_EQ(files(u.index, u.index.lookup_range(u.of(std::uint64_t(6)), u.of(std::uint64_t(1000)))),
            std::vector<int>({2, 3}));
  EXPECT_EQ(files(u.index, u.index.lookup_gt(u.of(std::uint64_t(5)))), std::vector<int>({2, 3}));
  EXPECT_EQ(files(u.index, u.index.lookup_lt(u.of(std::uint64_t(10)))), std::vector<int>({1}));
  // A lower bound above the upper one gives an empty result, not an error.
  EXPECT_EQ(files(u.index, u.index.lookup_range(u.of(std::uint64_t(11)), u.of(std::uint64_t(9)))), std::vector<int>{});

  Numbers i(kv::ValueConverter::i64(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
  i.add(1, std::int64_t(-5));
  i.add(2, std::uint64_t(0));
  i.add(3, std::uint64_t(7));
  EXPECT_EQ(files(i.index, i.index.lookup_range(i.of(std::int64_t(-6)), i.of(std::int64_t(-1)))), std::vector<int>({1}));
  EXPECT_EQ(files(i.index, i.index.lookup_gt(i.of(std::int64_t(-5)))), std::vector<int>({2, 3}));
  EXPECT_EQ(files(i.index, i.index.lookup_lt(i.of(std::uint64_t(0)))), std::vector<int>({1}));
  EXPECT_EQ(files(i.index, i.index.lookup_exact(i.of(std::int64_t(-5)))), std::vector<int>({1}));
}

TEST(FieldIndexLookups, DoublesAndTimestamps) {
  Numbers f(kv::ValueConverter::f64(-10, 10));
  f.add(1, -1.5);
  f.add(2, 2.25);
  f.add(3, std::uint64_t(3));
  EXPECT_EQ(files(f.index, f.index.lookup_range(f.of(-2.0), f.of(0.0))), std::vector<int>({1}));
  EXPECT_EQ(files(f.index, f.index.lookup_gt(f.of(-1.5))), std::vector<int>({2, 3}));
  EXPECT_EQ(files(f.index, f.index.lookup_lt(f.of(std::int64_t(-1)))), std::vector<int>({1}));
  EXPECT_EQ(files(f.index, f.index.lookup_exact(f.of(3.0))), std::vector<int>({3})) << "3 and 3.0 are one number";

  Numbers t(kv::ValueConverter::timestamp(0, kv::kDefaultTimestampMax));
  t.add(1, std::uint64_t(1704067200000));  // 2024-01-01T00:00:00Z
  // A timestamp may come as a number of milliseconds or as text, and both must land on one scale:
  // noon on 1 January then lies between the two files.
  t.index.insert(core::as_bytes("2024-01-02"), hash_of(2));
  EXPECT_EQ(files(t.index, t.index.lookup_gt(core::as_bytes("2024-01-01T12:00:00Z"))), std::vector<int>({2}));
  EXPECT_EQ(files(t.index, t.index.lookup_lt(core::as_bytes("2024-01-01T12:00:00Z"))), std::vector<int>({1}));
  EXPECT_EQ(files(t.index, t.index.lookup_exact(core::as_bytes("2024-01-01T00:00:00Z"))), std::vector<int>({1}));
}

TEST(FieldIndexLookups, MultiValuedFilesMatchOnAnyValue) {
  FieldIndex tags("tags", kv::ValueConverter::string(0));
  tags.insert(core::as_bytes("x"), hash_of(1));
  tags.insert(core::as_bytes("y"), hash_of(1));
  tags.insert(core::as_bytes("y"), hash_of(2));
  EXPECT_EQ(files(tags, tags.lookup_exact(core::as_bytes("x"))), std::vector<int>({1}));
  EXPECT_EQ(files(tags, tags.lookup_exact(core::as_bytes("y"))), std::vector<int>({1, 2}));
  EXPECT_EQ(files(tags, tags.lookup_exact(core::as_bytes("z"))), std::vector<int>{});

  Numbers n(kv::ValueConverter::u64(0, 1000));
  n.add(1, std::uint64_t(1));
  n.add(1, std::uint64_t(100));
  n.add(2, std::uint64_t(50));
  EXPECT_EQ(files(n.index, n.index.lookup_range(n.of(std::uint64_t(90)), n.of(std::uint64_t(110)))),
            std::vector<int>({1}));
  // File 1 holds 1 and 100, on either side of 40 to 60 but not inside. Each value is judged by
  // itself, so only file 2 matches.
  EXPECT_EQ(files(n.index, n.index.lookup_range(n.of(std::uint64_t(40)), n.of(std::uint64_t(60)))),
            std::vector<int>({2}));
  EXPECT_EQ(files(n.index, n.index.lookup_lt(n.of(std::uint64_t(2)))), std::vector<int>({1}));

  // One call takes out the file by its key, whatever values it has. The second call returns false
  // because nothing is left to remove.
  EXPECT_TRUE(tags.remove(hash_of(1)));
  EXPECT_EQ(files(tags, tags.lookup_exact(core::as_bytes("y"))), std::vector<int>({2}));
  EXPECT_FALSE(tags.remove(hash_of(1)));
}

TEST(FieldIndexLookups, OrderlessKindsRefuseRanges) {
  FieldIndex s("title", kv::ValueConverter::string(0));
  s.insert(core::as_bytes("a"), hash_of(1));
  // All three range forms must refuse with the same message, although the index holds data and
  // exact lookups on this kind work.
  for (const auto& r : {s.lookup_gt(core::as_bytes("a")), s.lookup_lt(core::as_bytes("a")),
                        s.lookup_range(core::as_bytes("a"), core::as_bytes("b"))}) {
    EXPECT_EQ(error_text(r), "Range query not supported: converter 'string' is not order-preserving");
  }
  FieldIndex trigrams("text", kv::ValueConverter::trigram());
  trigrams.insert(core::as_bytes("hello"), hash_of(1));
  const double scalar = kv::ValueConverter::trigram().to_scalar(core::as_bytes(" he"));
  EXPECT_EQ(files(trigrams, trigrams.lookup_scalar(scalar)), std::vector<int>({1}));
}

// ---------- the read-only form ----------

// The files' keys in hex, sorted.
std::set<std::string> sorted(const HashSet& set) {
  std::set<std::string> out;
  for (const core::Bytes& h : set) out.insert(core::to_hex(h));
  return out;
}
std::string outcome(const core::Result<HashSet>& r) {
  // Errors become text as well, so comparing two outcomes also covers refusals: in the string case
  // both forms must fail with the same message.
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const std::string& h : sorted(*r)) out += h + " ";
  return out;
}

// Every lookup of the read-only form answers as the mutable index read from
// the same bytes, over kinds, multi-valued files, NaN, values that give no
// entry and a file of the older layout (scalars alone).
TEST(FrozenIndex, AnswersEveryLookupAsTheFieldIndex) {
  struct Case {
    std::string name;
    core::Bytes bytes;
    std::vector<core::Bytes> probes;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, FieldIndex index, std::vector<core::Bytes> probes) {
    // Without this the written bytes would carry buckets that miss the inserts, since no lookup
    // has run before the write.
    index.rebuild_buckets();
    cases.push_back({std::move(name), must(index.to_bytes(H)), std::move(probes)});
  };
  {
    Numbers u(kv::ValueConverter::u64(0, 1000));
    std::vector<core::Bytes> probes;
    for (std::uint64_t v : {0, 1, 5, 50, 99, 100, 101, 500, 1000}) probes.push_back(u.of(v));
    u.add(1, std::uint64_t(1));
    // File 1 gets a second value that file 3 shares, so an exact probe for 100 has to return both
    // files.
    u.add(1, std::uint64_t(100));
    u.add(2, std::uint64_t(50));
    u.add(3, std::uint64_t(100));
    u.add(4, std::uint64_t(1000));
    add("u64", std::move(u.index), probes);
  }
  {
    Numbers i(kv::ValueConverter::i64(-100, 100));
    std::vector<core::Bytes> probes;
    for (std::int64_t v : {-100, -6, -5, -1, 0, 7, 100}) probes.push_back(i.of(v));
    i.add(1, std::int64_t(-5));
    i.add(2, std::uint64_t(0));
    i.add(3, std::uint64_t(7));
    add("i64", std::move(i.index), probes);
  }
  {
    Numbers f(kv::ValueConverter::f64(-10, 10));
    // NaN equals nothing, not even itself, and is neither above nor below a number. No result is
    // spelled out for it: the two forms just have to agree, with NaN as a stored value and as a
    // probe.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<core::Bytes> probes;
    for (double v : {-10.0, -1.5, 0.0, 2.25, 3.0, 10.0, nan}) probes.push_back(f.of(v));
    f.add(1, -1.5);
    f.add(2, 2.25);
    f.add(3, nan);
    f.add(3, 3.0);
    add("f64", std::move(f.index), probes);
  }
  {
    FieldIndex t("t", kv::ValueConverter::timestamp(0, kv::kDefaultTimestampMax));
    t.insert(core::as_bytes("2024-01-02"), hash_of(1));
    t.insert(core::as_bytes("2024-01-01T00:00:00Z"), hash_of(2));
    add("timestamp", std::move(t),
        {core::to_bytes("2024-01-01T12:00:00Z"), core::to_bytes("2024-01-01T00:00:00Z"), core::to_bytes("2023-12-31")});
  }
  {
    FieldIndex tags("tags", kv::ValueConverter::string(0));
    tags.insert(core::as_bytes("x"), hash_of(1));
    tags.insert(core::as_bytes("y"), hash_of(1));
    tags.insert(core::as_bytes("y"), hash_of(2));
    // The empty string is the first value of file 3, so a zero-length value must not hide the one
    // stored after it.
    tags.insert(core::as_bytes(""), hash_of(3));
    tags.insert(core::as_bytes("x"), hash_of(3));
    add("string", std::move(tags), {core::to_bytes("x"), core::to_bytes("y"), core::to_bytes(""), core::to_bytes("z")});
  }
  {
    FieldIndex text("text", kv::ValueConverter::trigram());
    text.insert(core::as_bytes("hello world"), hash_of(1));
    // This word shares ell and llo with "hello", while low occurs in it alone, so the probes cover
    // shared and unshared trigrams.
    text.insert(core::as_bytes("yellow"), hash_of(2));
    text.insert(core::as_bytes("a"), hash_of(3));  // too short for a trigram: values only
    add("trigram", std::move(text), {core::to_bytes("hello"), core::to_bytes("low"), core::to_bytes("a")});
  }
  // The single entry has the scalar 0.5, which the first probe gives and the second does not.
  // There is no stored value to compare with.
  cases.push_back({"older layout", hex("00 0100 74 01000000 01 01000000 000000000000e03f" + repeat("aa", H)),
                   {hex("8000000000000000"), hex("0000000000000000")}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FieldIndex mutable_form = must(FieldIndex::from_bytes(c.bytes, H));
    const FrozenIndex frozen = must(FrozenIndex::from_bytes(c.bytes, H));
    EXPECT_EQ(frozen.field_name(), mutable_form.field_name());
    EXPECT_EQ(frozen.converter(), mutable_form.converter());
    EXPECT_EQ(frozen.nvt(), mutable_form.nvt());
    EXPECT_EQ(frozen.entry_count(), mutable_form.entries().size());
    EXPECT_EQ(frozen.valued_file_count(), mutable_form.raw_values().size());
    EXPECT_LE(frozen.memory_bytes(), c.bytes.size() + (64u << 10)) << "the cache counts on a form no larger than the file";

    // The two sets can differ in both directions: the trigram case has a file with values but no
    // entry, the older layout a file with an entry but no values. every_file collects the union.
    HashSet entry_files, every_file;
    for (const FieldIndexEntry& e : mutable_form.entries()) {
      entry_files.insert(e.hash);
      every_file.insert(e.hash);
      EXPECT_EQ(sorted(frozen.files_scalar(e.scalar)), sorted(mutable_form.files_scalar(e.scalar)));
    }
    for (const auto& [hash, values] : mutable_form.raw_values()) {
      every_file.insert(hash);
      std::vector<core::Bytes> seen;
      for (core::ByteView v : frozen.values_of(hash)) seen.emplace_back(v.begin(), v.end());
      EXPECT_EQ(seen, values) << "a file's values in insertion order";
    }
    EXPECT_EQ(sorted(frozen.entry_files()), sorted(entry_files));
    EXPECT_EQ(sorted(frozen.all_files()), sorted(every_file));
    // Neither an unknown key nor one of 31 bytes is an error: both give an empty list.
    EXPECT_TRUE(frozen.values_of(hash_of(0x77)).empty());
    EXPECT_TRUE(frozen.values_of(core::Bytes(H - 1, 1)).empty()) << "a key of another width";

    for (const core::Bytes& a : c.probes) {
      SCOPED_TRACE(core::to_hex(a));
      EXPECT_EQ(sorted(frozen.files_exact(a)), sorted(mutable_form.files_exact(a)));
      EXPECT_EQ(outcome(frozen.files_gt(a)), outcome(mutable_form.files_gt(a)));
      EXPECT_EQ(outcome(frozen.files_lt(a)), outcome(mutable_form.files_lt(a)));
      // All ordered pairs are tried, which includes equal and reversed bounds: the nine u64 probes
      // give 81 ranges.
      for (const core::Bytes& b : c.probes) {
        EXPECT_EQ(outcome(frozen.files_range(a, b)), outcome(mutable_form.files_range(a, b)));
      }
    }
  }
}

}  // namespace
}  // namespace zarndb::indexing::testing
