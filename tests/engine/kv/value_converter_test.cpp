/*
 * Exercises value converters, which turn a raw byte value into a double through to_scalar and into
 * a list of index keys through index_keys. The factory functions serve as the reference:
 * converters read back from serialized bytes or built from a type name with optional bounds are
 * compared with factory-made ones. Two byte orders meet here, since a converter's own fields are
 * serialized little-endian while the numeric values it reads are big-endian. Most tests walk a
 * table of rows and name the current row in a trace. They share only the small builders at the
 * top, so they can run in any order.
 */
#include "zarndb-lib/engine/kv/value_converter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zarndb-lib/core/hash.h"

namespace zarndb::kv {
namespace {

using core::Bytes;
using core::EngineError;

// Big-endian, because that is how the 64-bit numeric converters read a value. For example 500
// becomes 00 00 00 00 00 00 01 f4. Serialized converter fields use the opposite order, so this
// helper must not be used to build input for converter_from_bytes.
Bytes be64(std::uint64_t v) {
  Bytes b(8);
  core::store_u64be(b.data(), v);
  return b;
}
// Keeps the bit pattern of the double rather than converting its value: 0.25 becomes 3f d0
// followed by six zero bytes.
Bytes be_f64(double v) { return be64(std::bit_cast<std::uint64_t>(v)); }
Bytes text(std::string_view s) { return core::to_bytes(s); }
// The parse result is dereferenced without a check, so callers must pass well-formed hex with two
// digits per byte.
Bytes hex(std::string_view h) { return *core::from_hex(h); }

// Every kind with non-trivial fields, for the per-kind tables below.
std::vector<ValueConverter> all_kinds() {
  // The bounds differ within each kind and use high bits or negative numbers, so a field that is
  // dropped, swapped or narrowed on the way through serialization makes the round trip fail. A
  // kind added to the converter needs a row here to be covered by that test.
  return {
      ValueConverter::hash(),
      ValueConverter::u8(10, 20),
      ValueConverter::u16(3, 60000),
      ValueConverter::u32(7, 4000000000u),
      ValueConverter::u64(1, 0xFFFFFFFFFFFFFFF0ull),
      ValueConverter::i64(-5, 1LL << 62),
      ValueConverter::f64(-2.5, 1e10),
      ValueConverter::string(77),
      ValueConverter::timestamp(-1000, kDefaultTimestampMax),
      ValueConverter::trigram(),
      ValueConverter::phonetic(PhoneticAlgorithm::Soundex),
      ValueConverter::phonetic(PhoneticAlgorithm::DoubleMetaphone),
      ValueConverter::phonetic(PhoneticAlgorithm::DoubleMetaphoneAlt),
  };
}

TEST(ValueConverterTest, DescriptorsOfEveryKind) {
  // The serialized size is one tag byte plus the fields. A u8 converter takes 1 + 1 + 1 = 3 bytes,
  // a u64 converter 1 + 8 + 8 = 17, a string converter 1 + 4 = 5 and a phonetic one 1 + 1 = 2.
  struct Row {
    ValueConverter c;
    std::uint8_t tag;
    const char* type;
    const char* strategy;
    bool ordered;
    std::uint64_t buckets;
    std::size_t serialized_size;
  };
  // The three phonetic rows share tag 12 and the type name; their strategy names differ, and
  // Soundex has a smaller bucket count. Tag 10 is skipped, and converter_from_bytes is expected to
  // reject it. Tags are part of the stored form, so changing one would make bytes already written
  // read as another kind.
  const Row rows[] = {
      {ValueConverter::hash(), 1, "hash", "hash", false, 1024, 1},
      {ValueConverter::u8(0, 1), 2, "u8", "u8", true, 1024, 3},
      {ValueConverter::u16(0, 1), 3, "u16", "u16", true, 1024, 5},
      {ValueConverter::u32(0, 1), 4, "u32", "u32", true, 1024, 9},
      {ValueConverter::u64(0, 1), 5, "u64", "u64", true, 1024, 17},
      {ValueConverter::i64(0, 1), 6, "i64", "i64", true, 1024, 17},
      {ValueConverter::f64(0, 1), 7, "f64", "f64", true, 1024, 17},
      {ValueConverter::string(10), 8, "string", "string", false, 1024, 5},
      {ValueConverter::timestamp(0, 1), 9, "timestamp", "timestamp", true, 1024, 17},
      {ValueConverter::trigram(), 11, "trigram", "trigram", false, 4096, 1},
      {ValueConverter::phonetic(PhoneticAlgorithm::Soundex), 12, "phonetic", "soundex", false, 8192, 2},
      {ValueConverter::phonetic(PhoneticAlgorithm::DoubleMetaphone), 12, "phonetic", "dmetaphone", false, 16384, 2},
      {ValueConverter::phonetic(PhoneticAlgorithm::DoubleMetaphoneAlt), 12, "phonetic", "dmetaphone_alt", false,
       16384, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.strategy);
    EXPECT_EQ(r.c.type_tag(), r.tag);
    EXPECT_EQ(r.c.type_name(), r.type);
    EXPECT_EQ(r.c.strategy_name(), r.strategy);
    EXPECT_EQ(r.c.is_order_preserving(), r.ordered);
    EXPECT_EQ(r.c.default_bucket_count(), r.buckets);
    const Bytes bytes = r.c.serialize();
    // A fatal assertion, so that bytes[0] below is not read from an empty buffer.
    ASSERT_EQ(bytes.size(), r.serialized_size);
    EXPECT_EQ(bytes[0], r.tag);
    const auto status = r.c.require_order_preserving();
    // The status holds a value exactly for the ordered kinds; the error is inspected only when it
    // does not.
    EXPECT_EQ(status.has_value(), r.ordered);
    if (!status) {
      EXPECT_TRUE(status.error().is(EngineError::Kind::RangeQueryNotSupported));
      // The message carries the type name, not the strategy name, so a Soundex converter is
      // reported as 'phonetic'.
      EXPECT_EQ(status.error().message(),
                std::string("Range query not supported: converter '") + r.type + "' is not order-preserving");
    }
  }
}

TEST(ValueConverterTest, SerializedFieldsAreLittleEndian) {
  // Tag 03, then min 0x0102 as 02 01, then max 0xA0B0 as b0 a0. Comparing against literal hex pins
  // the stored layout, which a round trip alone cannot do: a writer and a reader that changed
  // together would still agree.
  EXPECT_EQ(core::to_hex(ValueConverter::u16(0x0102, 0xA0B0).serialize()), "030201b0a0");
  EXPECT_EQ(core::to_hex(ValueConverter::u32(1, 0x01020304).serialize()), "040100000004030201");
  EXPECT_EQ(core::to_hex(ValueConverter::i64(-1, 2).serialize()), "06ffffffffffffffff0200000000000000");
  // The double 1.0 has the bit pattern 3ff0000000000000, which ends in f0 3f once its bytes are
  // reversed.
  EXPECT_EQ(core::to_hex(ValueConverter::f64(0.0, 1.0).serialize()), "070000000000000000000000000000f03f");
  EXPECT_EQ(core::to_hex(ValueConverter::string(1024).serialize()), "0800040000");
  EXPECT_EQ(core::to_hex(ValueConverter::phonetic(PhoneticAlgorithm::DoubleMetaphoneAlt).serialize()), "0c02");
}

TEST(ValueConverterTest, SerializeRoundTripKeepsKindFieldsAndBehaviour) {
  // The probes mix lengths and forms: empty, too short for most numeric kinds, exactly eight
  // bytes, plain words and a date. Each kind thus meets input it can read as well as input it must
  // fall back on.
  const Bytes probes[] = {Bytes{}, hex("80"), hex("0102"), be64(12345), be_f64(3.75), text("Robert Rupert"),
                          text("2024-01-02"), be64(0xFFFFFFFFFFFFFFFFull)};
  for (const ValueConverter& c : all_kinds()) {
    SCOPED_TRACE(std::string(c.strategy_name()));
    const Bytes bytes = c.serialize();
    auto back = converter_from_bytes(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c);
    EXPECT_EQ(back->serialize(), bytes);
    for (const Bytes& p : probes) {
      // Exact equality works even for the all-ones probe, which is a NaN when read as a double.
      // The f64 converter turns NaN into 0.0, and a NaN result would not compare equal to itself.
      EXPECT_EQ(back->to_scalar(p), c.to_scalar(p));
      EXPECT_EQ(back->index_keys(p), c.index_keys(p));
    }
    // Trailing bytes after a kind's fields are ignored.
    Bytes longer = bytes;
    longer.push_back(0xEE);
    auto padded = converter_from_bytes(longer);
    ASSERT_TRUE(padded.has_value());
    EXPECT_EQ(*padded, c);
  }
}

TEST(ValueConverterTest, StringMaxLengthStaysWithinItsSerializedWidth) {
  // A length over 32 bits would not survive serialization; it saturates at construction so the
  // converter in memory and the one read back agree.
  const ValueConverter big = ValueConverter::string(0x1'0000'0005ull);
  // Plain truncation to 32 bits would leave 5 here, so the test tells saturation from wrapping.
  EXPECT_EQ(std::get<StringConverter>(big.rep()).max_length, 0xFFFFFFFFull);
  EXPECT_EQ(*converter_from_bytes(big.serialize()), big);
  // Zero stands for the default length, both at construction and when read from bytes, so a
  // maximum length of 0 never reaches the division in to_scalar.
  EXPECT_EQ(std::get<StringConverter>(ValueConverter::string(0).rep()).max_length, 1024u);
  // A stored length of 0 reads as the default.
  EXPECT_EQ(*converter_from_bytes(hex("0800000000")), ValueConverter::string(1024));
}

TEST(ValueConverterTest, FromBytesFailures) {
  // A null reason marks input that must parse; otherwise the reason is the exact error text.
  struct Case {
    const char* bytes;
    const char* reason;
  };
  // Several rows stop just short of the full size. The u16 row has 4 bytes where 5 are needed, and
  // the u32 row has 8 where 9 are needed, next to a 9-byte row that passes. An unknown tag is
  // reported as two uppercase hex digits, an unknown algorithm in decimal, so byte ff reads as
  // 0xFF in one message and 255 in the other.
  const Case cases[] = {
      {"", "Converter data is empty"},
      {"0205", "U8Converter data too short"},
      {"03010001", "U16Converter data too short"},
      {"040100000002000000", nullptr},  // exactly 9 bytes: fine
      {"0401000000020000", "U32Converter data too short"},
      {"0500", "U64Converter data too short"},
      {"06000000000000000000000000000000", "I64Converter data too short"},
      {"07", "F64Converter data too short"},
      {"08000000", "StringConverter data too short"},
      {"09", "TimestampConverter data too short"},
      {"0a", "Unknown converter type tag: 0x0A"},
      {"00", "Unknown converter type tag: 0x00"},
      {"ff", "Unknown converter type tag: 0xFF"},
      {"0c", "Phonetic converter missing algorithm byte"},
      {"0c03", "Unknown phonetic algorithm: 3"},
      {"0cff", "Unknown phonetic algorithm: 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto r = converter_from_bytes(hex(c.bytes));
    if (!c.reason) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(EngineError::Kind::CorruptEntry));
    EXPECT_EQ(r.error().offset(), 0u);
    EXPECT_EQ(r.error().text(), c.reason);
  }
}

// The first eight bytes are read as a big-endian integer and divided by 2^64, so
// 0x8000000000000000 gives 2^63 / 2^64 = 0.5. Big-endian reading lets the leading byte weigh most.
TEST(ValueConverterTest, HashScalar) {
  const ValueConverter c = ValueConverter::hash();
  EXPECT_EQ(c.to_scalar(hex("8000000000000000")), 0.5);
  EXPECT_EQ(c.to_scalar(hex("80000000000000ffff")), 0.5);  // bytes past the eighth are ignored
  EXPECT_EQ(c.to_scalar(hex("80000000000000")), 0.0);      // 7 bytes: too short
  EXPECT_EQ(c.to_scalar(hex("0000000000000001")), 0x1p-64);
  // 2^64 - 1 rounds to 2^64 as a double: the top key reaches 1.0 (the NVT caps it).
  EXPECT_EQ(c.to_scalar(hex("ffffffffffffffff")), 1.0);
  // The value itself is the single index key, even when it is too short to give a scalar other
  // than 0.
  EXPECT_EQ(c.index_keys(hex("0102")), std::vector<Bytes>{hex("0102")});
}

TEST(ValueConverterTest, NumericScalars) {
  struct Case {
    ValueConverter c;
    Bytes value;
    double expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The order of the checks shows where two conditions meet. A value that is too short, or a NaN,
  // gives 0.0 even when min equals max; only a readable value then gives 0.5. With infinite bounds
  // the formula would be infinity over infinity, which is NaN, and the result is 0.0 instead.
  const Case cases[] = {
      {ValueConverter::u8(10, 20), hex("0f"), 0.5},
      {ValueConverter::u8(10, 20), hex("05"), 0.0},
      {ValueConverter::u8(10, 20), hex("1e"), 2.0},  // not capped above max
      {ValueConverter::u8(10, 20), hex(""), 0.0},
      {ValueConverter::u8(7, 7), hex("00"), 0.5},
      {ValueConverter::u8(7, 7), hex("ff"), 0.5},
      {ValueConverter::u8(7, 7), hex(""), 0.0},  // too short wins over min = max
      {ValueConverter::u16(0, 65535), hex("0100"), 256.0 / 65535},  // big-endian
      {ValueConverter::u16(0, 65535), hex("01"), 0.0},
      {ValueConverter::u32(0, 100), hex("00000032ffff"), 0.5},  // reads the first 4 bytes
      {ValueConverter::u64(0, 0xFFFFFFFFFFFFFFFFull), be64(0xFFFFFFFFFFFFFFFFull), 1.0},
      {ValueConverter::u64(100, 200), be64(50), 0.0},
      {ValueConverter::i64(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()),
       be64(0), 0.5},  // range wider than i64: computed without overflow
      {ValueConverter::i64(-10, 10), be64(std::uint64_t(-20)), 0.0},
      {ValueConverter::i64(-10, 10), be64(20), 1.0},
      {ValueConverter::i64(-10, 10), be64(std::uint64_t(-5)), 0.25},
      {ValueConverter::i64(3, 3), be64(99), 0.5},
      {ValueConverter::i64(-10, 10), hex("00"), 0.0},
      {ValueConverter::f64(0, 1), be_f64(2.5), 1.0},
      {ValueConverter::f64(0, 1), be_f64(0.25), 0.25},
      {ValueConverter::f64(0, 1), be_f64(-3), 0.0},
      {ValueConverter::f64(0, 1), be_f64(nan), 0.0},
      {ValueConverter::f64(2, 2), be_f64(nan), 0.0},  // NaN before min = max
      {ValueConverter::f64(2, 2), be_f64(7), 0.5},
      {ValueConverter::f64(-INFINITY, INFINITY), be_f64(1), 0.0},  // no NaN out of infinite bounds
      {ValueConverter::f64(0, 1), hex("3ff0"), 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.c.type_name()) + " " + core::to_hex(c.value));
    // The comparison allows a few units of rounding error. It also fails on a NaN result, since
    // NaN equals nothing.
    EXPECT_DOUBLE_EQ(c.c.to_scalar(c.value), c.expected);
  }
}

TEST(ValueConverterTest, UnsignedBoundsInReverseWrapInTheirWidth) {
  // min 20 > max 10: the divisor is (10 - 20) mod 256 = 246; values below min give 0.
  const ValueConverter c = ValueConverter::u8(20, 10);
  EXPECT_DOUBLE_EQ(c.to_scalar(hex("0f")), 0.0);
  // The numerator is 255 - 20 = 235, which still fits the byte; only the divisor wraps.
  EXPECT_DOUBLE_EQ(c.to_scalar(hex("ff")), 235.0 / 246.0);
}

// The scalar is 0.3 times the length share plus 0.7 times the first byte over 255. For "a" that is
// 0.3 * (1 / 1024) + 0.7 * (97 / 255). Strings of equal length with the same first byte collide,
// which fits the converter not being order-preserving.
TEST(ValueConverterTest, StringScalarCountsFirstByteAndLength) {
  const ValueConverter c = ValueConverter::string(1024);
  EXPECT_DOUBLE_EQ(c.to_scalar(text("a")), 0.3 * (1.0 / 1024) + 0.7 * (97.0 / 255));
  EXPECT_EQ(c.to_scalar(text("")), 0.0);
  EXPECT_EQ(c.to_scalar(text("abc")), c.to_scalar(text("azz")));  // only first byte and length
  const ValueConverter short_max = ValueConverter::string(2);
  EXPECT_DOUBLE_EQ(short_max.to_scalar(Bytes(10, 0xFF)), 1.0);  // capped
  // Shows that the length share itself is capped, not just the sum. Ten bytes against a maximum of
  // 2 count as 1, giving 0.3; uncapped they would give 0.3 * 5 = 1.5.
  EXPECT_DOUBLE_EQ(short_max.to_scalar(Bytes(10, 0x00)), 0.3);
}

// The value is parsed to milliseconds first and then scaled, with results held to 0..1: 500 in
// 0..2000 gives 0.25 and 9999 gives 1.0. Text that cannot be parsed counts as time 0, so its
// scalar depends on the bounds.
TEST(ValueConverterTest, TimestampScalar) {
  const ValueConverter c = ValueConverter::timestamp(0, 2000);
  EXPECT_DOUBLE_EQ(c.to_scalar(text("1000")), 0.5);
  EXPECT_DOUBLE_EQ(c.to_scalar(be64(500)), 0.25);
  EXPECT_DOUBLE_EQ(c.to_scalar(text("9999")), 1.0);
  EXPECT_DOUBLE_EQ(c.to_scalar(text("-5")), 0.0);
  EXPECT_DOUBLE_EQ(c.to_scalar(text("soon")), 0.0);
  // Unlike a u8 converter, which gives 0.0 for an empty value, this one gives 0.5: the empty text
  // parses as 0 and does not count as too short, so the min = max rule applies.
  EXPECT_DOUBLE_EQ(ValueConverter::timestamp(5, 5).to_scalar(text("")), 0.5);
  // The key keeps the original text, not the parsed number, so two spellings of one moment give
  // different keys.
  EXPECT_EQ(c.index_keys(text("1000")), std::vector<Bytes>{text("1000")});
}

TEST(ValueConverterTest, ParseTimestampValue) {
  struct Case {
    Bytes value;
    std::int64_t expected;
  };
  // Length decides first: exactly eight bytes are taken as a big-endian integer whatever they
  // contain. That is why " 1000" with four trailing white-space characters, nine bytes in all,
  // reads as 1000, while the eight-byte form does not. By the same rule the text 2024-1-2 would be
  // an integer, though 2024-1-02 is a date. Zero is both the epoch and the answer for unreadable
  // text; the rows one second past the epoch tell a successful parse from a failed one.
  const Case cases[] = {
      {text("2024-01-02"), 1704153600000},
      {text("2024-01-02T03:04:05.678Z"), 1704164645678},
      {text("20240102"), 3616445700506726450},  // eight bytes: big-endian integer, not a date
      {be64(std::uint64_t(-42)), -42},
      {text(" 1000  \t\n"), 1000},
      {text("  1000\t\n"), 2314904291505080586},  // eight bytes: an integer, before any trimming
      {text("\xE3\x80\x80" "1000\xC2\xA0"), 1000},  // Unicode white space is trimmed too
      {text("-1000"), -1000},
      {text("+1000"), 0},
      {text("9223372036854775808"), 0},  // does not fit an i64
      {text("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
      {text("soon"), 0},
      {text(""), 0},
      {text("   "), 0},
      {hex("ff20"), 0},  // not UTF-8
      // RFC 3339 with a zone: separators T, t or space; Z, z or a numeric offset.
      {text("1970-01-01T00:00:00Z"), 0},
      {text("1970-01-01t00:00:01z"), 1000},
      {text("1970-01-01 00:00:01Z"), 1000},
      {text("1970-01-01T01:00:00+01:00"), 0},
      {text("1969-12-31T23:00:00-01:00"), 0},
      {text("2024-01-02T03:04:05.6789999Z"), 1704164645678},  // sub-millisecond digits cut off
      {text("2024-01-02T03:04:05.6Z"), 1704164645600},
      {text("1969-12-31T23:59:59.999Z"), -1},
      {text("2016-12-31T23:59:60Z"), 1483228800000},  // a leap second runs into the next day
      // No zone: read as UTC; the space form needs a zone.
      {text("2024-01-02T03:04:05"), 1704164645000},
      {text("2024-01-02T03:04:05.678"), 1704164645678},
      {text("2024-01-02 03:04:05"), 0},
      {text("2024-1-02"), 1704153600000},
      {text("2024-1-2T3:4:5"), 1704164645000},
      {text("2024-02-29"), 1709164800000},
      {text("2023-02-29"), 0},  // no such day
      {text("2024-13-01"), 0},
      {text("2024-01-02T24:00:00Z"), 0},
      {text("2024-01-02T03:04:05.Z"), 0},
      {text("2024-01-02T03:04:05+0100"), 0},
      {text("0000-01-01"), -62167219200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(core::as_chars(c.value)));
    EXPECT_EQ(parse_timestamp_value(c.value), c.expected);
  }
}

// Keeps the order given, and the vectors are compared element by element, so expected keys must be
// listed in the order the converter returns them.
std::vector<Bytes> keys_of(std::initializer_list<const char*> list) {
  std::vector<Bytes> out;
  for (const char* s : list) out.push_back(text(s));
  return out;
}

TEST(ValueConverterTest, TrigramKeysAndScalar) {
  const ValueConverter c = ValueConverter::trigram();
  // The word is lowercased and padded with two spaces before and one after, giving "  cat ". Six
  // characters hold four windows of three, and the padding makes the start and end of a word
  // count.
  EXPECT_EQ(c.index_keys(text("Cat")), keys_of({"  c", " ca", "cat", "at "}));
  EXPECT_TRUE(c.index_keys(hex("ff")).empty());
  EXPECT_TRUE(c.index_keys(text("...")).empty());
  // The scalar of a key: its BLAKE3 digest's first 8 bytes, little-endian.
  const core::Hash h = core::blake3(text("cat"));
  // This reads a digest little-endian, unlike the hash converter, which reads the value's own
  // bytes big-endian. Swapping the two would place keys in other buckets than before.
  EXPECT_EQ(c.to_scalar(text("cat")), double(core::load_u64le(h.data())) * 0x1p-64);
  // Phonetic converters take the same digest path: to_scalar hashes the bytes it is given and does
  // not compute a Soundex code from them.
  EXPECT_EQ(ValueConverter::phonetic(PhoneticAlgorithm::Soundex).to_scalar(text("cat")), c.to_scalar(text("cat")));
}

TEST(ValueConverterTest, PhoneticKeys) {
  const auto soundex = ValueConverter::phonetic(PhoneticAlgorithm::Soundex);
  const auto metaphone = ValueConverter::phonetic(PhoneticAlgorithm::DoubleMetaphone);
  const auto alt = ValueConverter::phonetic(PhoneticAlgorithm::DoubleMetaphoneAlt);
  // Both names code to R163, so one key remains, and 42 has no letters to code.
  EXPECT_EQ(soundex.index_keys(text("Robert Rupert 42")), keys_of({"R163"}));
  // Sorted by bytes, duplicates removed; any white space separates.
  EXPECT_EQ(soundex.index_keys(text("Tymczak\tAshcraft\xE2\x80\x83Lee  Lee")), keys_of({"A261", "L000", "T522"}));
  // A word with a non-ASCII letter only is kept but codes to nothing.
  EXPECT_EQ(soundex.index_keys(text("\xC3\xA9\xC3\xA9 Lee")), keys_of({"L000"}));
  // Punctuation inside a word is dropped, not a separator.
  EXPECT_EQ(soundex.index_keys(text("O'Brien")), keys_of({"O165"}));
  // The two lists differ only in the code for Schmidt. Smith appears as SM0 in both, because the
  // alternate converter falls back to the primary code when a word has no alternate.
  EXPECT_EQ(metaphone.index_keys(text("Schmidt Smith")), keys_of({"SM0", "XMTT"}));
  EXPECT_EQ(alt.index_keys(text("Schmidt Smith")), keys_of({"SM0", "SMTT"}));  // Smith has no alternate
  EXPECT_TRUE(metaphone.index_keys(text("W")).empty());  // empty code dropped
  EXPECT_TRUE(soundex.index_keys(text("")).empty());
  EXPECT_TRUE(soundex.index_keys(text("12 34")).empty());
  EXPECT_TRUE(soundex.index_keys(hex("c3")).empty());
}

// Bounds arrive as optional doubles and must be brought into the target's range before the cast,
// since C++ leaves an out-of-range conversion from double to integer undefined. So -5 becomes 0
// and 300 becomes 255 for u8, and NaN becomes 0.
TEST(ConverterFromConfigTest, TypesDefaultsAndClamping) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::optional<double> none;
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    IndexFieldConfig config;
    ValueConverter expected;
  };
  // A missing bound takes the kind's default: the full range for the integer kinds, but 0.0 to 1.0
  // for f64. For u64, 2^64 is one past the largest value and saturates, while 2^63 converts
  // exactly. For strings only max matters, and 0 or a negative number gives the default length of
  // 1024. The name "phonetic" alone means the same as "dmetaphone".
  const Case cases[] = {
      {{"u8", -5.0, 300.0}, ValueConverter::u8(0, 255)},
      {{"u8", none, none}, ValueConverter::u8(0, 255)},
      {{"u8", 3.9, 200.99}, ValueConverter::u8(3, 200)},  // cut toward zero
      {{"u8", nan, nan}, ValueConverter::u8(0, 0)},
      {{"u16", -1.0, 1e9}, ValueConverter::u16(0, 65535)},
      {{"u16", none, none}, ValueConverter::u16(0, 65535)},
      {{"u32", 1.5, 1e12}, ValueConverter::u32(1, 4294967295u)},
      {{"u32", none, none}, ValueConverter::u32(0, 4294967295u)},
      {{"u64", -7.0, 1e30}, ValueConverter::u64(0, kU64Max)},
      {{"u64", nan, 0x1p64}, ValueConverter::u64(0, kU64Max)},
      {{"u64", 42.7, none}, ValueConverter::u64(42, kU64Max)},
      {{"u64", none, 0x1p63}, ValueConverter::u64(0, 1ull << 63)},
      {{"i64", none, none}, ValueConverter::i64(kI64Min, kI64Max)},
      {{"i64", -1e30, 1e30}, ValueConverter::i64(kI64Min, kI64Max)},
      {{"i64", -2.9, nan}, ValueConverter::i64(-2, 0)},
      {{"f64", none, none}, ValueConverter::f64(0.0, 1.0)},
      {{"f64", -3.25, 1e300}, ValueConverter::f64(-3.25, 1e300)},
      {{"timestamp", none, none}, ValueConverter::timestamp(0, 4102444800000)},
      {{"timestamp", -1e30, 1704153600000.5}, ValueConverter::timestamp(kI64Min, 1704153600000)},
      {{"string", 5.0, none}, ValueConverter::string(1024)},  // min ignored
      {{"string", none, 0.0}, ValueConverter::string(1024)},
      {{"string", none, 64.0}, ValueConverter::string(64)},
      {{"string", none, -3.0}, ValueConverter::string(1024)},
      {{"hash", 1.0, 2.0}, ValueConverter::hash()},
      {{"trigram", none, none}, ValueConverter::trigram()},
      {{"soundex", none, none}, ValueConverter::phonetic(PhoneticAlgorithm::Soundex)},
      {{"phonetic", none, none}, ValueConverter::phonetic(PhoneticAlgorithm::DoubleMetaphone)},
      {{"dmetaphone", none, none}, ValueConverter::phonetic(PhoneticAlgorithm::DoubleMetaphone)},
      {{"dmetaphone_alt", none, none}, ValueConverter::phonetic(PhoneticAlgorithm::DoubleMetaphoneAlt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.type);
    auto r = converter_from_config(c.config);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The serialized bytes of both sides are printed on failure, which shows which bound differs.
    EXPECT_EQ(*r, c.expected) << core::to_hex(r->serialize()) << " vs " << core::to_hex(c.expected.serialize());
  }
}

TEST(ConverterFromConfigTest, UnknownTypeNamesTheText) {
  // Names match exactly: case, a trailing space, and a hyphen in place of an underscore each make
  // a name unknown.
  for (const char* type : {"U8", "", "text", "dmetaphone-alt", "hash "}) {
    auto r = converter_from_config({type, std::nullopt, std::nullopt});
    ASSERT_FALSE(r.has_value()) << type;
    EXPECT_TRUE(r.error().is(EngineError::Kind::CorruptEntry));
    EXPECT_EQ(r.error().offset(), 0u);
    // The quotes in the message keep the empty name and the trailing space visible.
    EXPECT_EQ(r.error().text(), std::string("Unknown converter type: '") + type + "'");
  }
}

}  // namespace
}  // namespace zarndb::kv
