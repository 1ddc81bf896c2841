#pragma once
// Value converters: map the bytes of a key or of an indexed field value to a
// scalar in [0, 1] so an NVT can bucket it, and say which index keys a value
// produces. A converter is a small immutable value: copy it freely; every
// operation is pure and safe to call from any thread at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"

namespace zarndb::kv {

// Serialized tag byte of each kind (tag 10 is unused).
enum class ConverterTag : std::uint8_t {
  Hash = 1,
  U8 = 2,
  U16 = 3,
  U32 = 4,
  U64 = 5,
  I64 = 6,
  F64 = 7,
  String = 8,
  Timestamp = 9,
  Trigram = 11,
  Phonetic = 12,
};

enum class PhoneticAlgorithm : std::uint8_t {
  Soundex = 0,
  DoubleMetaphone = 1,
  DoubleMetaphoneAlt = 2,
};

// The kinds and their fields. Integer values are read big-endian; the
// converters' own fields are serialized little-endian.
struct HashConverter {
  bool operator==(const HashConverter&) const = default;
};
struct U8Converter {
  std::uint8_t min = 0, max = 0;
  bool operator==(const U8Converter&) const = default;
};
struct U16Converter {
  std::uint16_t min = 0, max = 0;
  bool operator==(const U16Converter&) const = default;
};
struct U32Converter {
  std::uint32_t min = 0, max = 0;
  bool operator==(const U32Converter&) const = default;
};
struct U64Converter {
  std::uint64_t min = 0, max = 0;
  bool operator==(const U64Converter&) const = default;
};
struct I64Converter {
  std::int64_t min = 0, max = 0;
  bool operator==(const I64Converter&) const = default;
};
struct F64Converter {
  double min = 0.0, max = 1.0;
  // Bit-pattern equality, so a converter equals its own serialized copy.
  bool operator==(const F64Converter& o) const;
};
struct StringConverter {
  // Serialized as u32; the constructor keeps it in 1..=u32 max.
  std::uint64_t max_length = 1024;
  bool operator==(const StringConverter&) const = default;
};
struct TimestampConverter {
  std::int64_t min = 0, max = 0;  // milliseconds since the Unix epoch
  bool operator==(const TimestampConverter&) const = default;
};
struct TrigramConverter {
  bool operator==(const TrigramConverter&) const = default;
};
struct PhoneticConverter {
  PhoneticAlgorithm algorithm = PhoneticAlgorithm::Soundex;
  bool operator==(const PhoneticConverter&) const = default;
};

// The part of an index definition a converter is built from.
struct IndexFieldConfig {
  std::string type;
  std::optional<double> min;
  std::optional<double> max;
};

inline constexpr std::uint64_t kDefaultStringMaxLength = 1024;
inline constexpr std::int64_t kDefaultTimestampMax = 4102444800000;  // 2100-01-01T00:00:00Z

class ValueConverter {
 public:
  // HashConverter is the alternative at index 0; to_scalar relies on it.
  using Rep = std::variant<HashConverter, U8Converter, U16Converter, U32Converter, U64Converter,
                           I64Converter, F64Converter, StringConverter, TimestampConverter,
                           TrigramConverter, PhoneticConverter>;

  // A default-constructed converter is the hash converter.
  ValueConverter() = default;
  static ValueConverter hash() { return ValueConverter(HashConverter{}); }
  static ValueConverter u8(std::uint8_t min, std::uint8_t max) { return ValueConverter(U8Converter{min, max}); }
  static ValueConverter u16(std::uint16_t min, std::uint16_t max) {
    return ValueConverter(U16Converter{min, max});
  }
  static ValueConverter u32(std::uint32_t min, std::uint32_t max) {
    return ValueConverter(U32Converter{min, max});
  }
  static ValueConverter u64(std::uint64_t min, std::uint64_t max) {
    return ValueConverter(U64Converter{min, max});
  }
  static ValueConverter i64(std::int64_t min, std::int64_t max) {
    return ValueConverter(I64Converter{min, max});
  }
  static ValueConverter f64(double min, double max) { return ValueConverter(F64Converter{min, max}); }
  // 0 becomes 1024; more than 4294967295 saturates there (the serialized width).
  static ValueConverter string(std::uint64_t max_length);
  static ValueConverter timestamp(std::int64_t min, std::int64_t max) {
    return ValueConverter(TimestampConverter{min, max});
  }
  static ValueConverter trigram() { return ValueConverter(TrigramConverter{}); }
  static ValueConverter phonetic(PhoneticAlgorithm algorithm) {
    return ValueConverter(PhoneticConverter{algorithm});
  }

  // Reads what serialize() wrote; CorruptEntry (offset 0) on bad bytes.
  [[nodiscard]] static core::Result<ValueConverter> from_bytes(core::ByteView bytes);

  // Scalar of a value, as a rule in [0, 1]; unsigned kinds may exceed 1 above max.
  // Never fails: a value too short for its kind gives 0.0.
  double to_scalar(core::ByteView value) const {
    if (rep_.index() == 0) [[likely]]
      return hash_scalar(value);
    return to_scalar_slow(value);
  }
  bool is_order_preserving() const;
  // Ok when the kind keeps value order, else RangeQueryNotSupported naming type_name().
  [[nodiscard]] core::Status require_order_preserving() const;
  std::string_view type_name() const;
  std::string_view strategy_name() const;
  std::uint8_t type_tag() const;
  ConverterTag tag() const { return ConverterTag(type_tag()); }
  core::Bytes serialize() const;
  // The keys a value is indexed under: the value itself, or its trigrams or phonetic codes.
  std::vector<core::Bytes> index_keys(core::ByteView value) const;
  std::uint64_t default_bucket_count() const;

  const Rep& rep() const { return rep_; }
  bool operator==(const ValueConverter&) const = default;

  // The hash kind's scalar: the first 8 bytes big-endian times 2^-64.
  static double hash_scalar(core::ByteView value) {
    if (value.size() < 8) return 0.0;
    return double(core::load_u64be(value.data())) * 0x1p-64;
  }

 private:
  explicit ValueConverter(Rep rep) : rep_(rep) {}
  double to_scalar_slow(core::ByteView value) const;

  Rep rep_;
};

// Same as ValueConverter::from_bytes.
[[nodiscard]] core::Result<ValueConverter> converter_from_bytes(core::ByteView bytes);

// Builds a converter from an index definition: the type text (exact match),
// min and max clamped into the kind's range. CorruptEntry for an unknown type.
[[nodiscard]] core::Result<ValueConverter> converter_from_config(const IndexFieldConfig& config);

// Milliseconds since the Unix epoch of a timestamp value: 8 bytes big-endian,
// else an RFC 3339 / ISO date-time, a date, or a decimal count. Never fails:
// anything unreadable gives 0.
std::int64_t parse_timestamp_value(core::ByteView value);

}  // namespace zarndb::kv
