/*
 * Turns field values into the scalars that pick a bucket, and moves converters between their
 * variant, binary and config forms. Bounded numeric and timestamp kinds scale linearly between min
 * and max, while trigram and phonetic kinds first split a value into index keys and hash each key.
 * Values are read big-endian, but stored converter bounds little-endian. A value that is too short
 * or cannot be parsed raises no error: it yields scalar 0, time 0 or no keys. Bad converter bytes
 * and unknown config types do return errors.
 */
#include "zarndb-lib/engine/kv/value_converter.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/fuzzy/phonetic.h"
#include "zarndb-lib/engine/fuzzy/string_measures.h"
#include "zarndb-lib/engine/fuzzy/unicode.h"
#include "zarndb-lib/engine/fuzzy/utf8.h"

namespace zarndb::kv {
namespace {

// Serialized sizes, tag byte included.
constexpr std::size_t kU8Size = 3;
constexpr std::size_t kU16Size = 5;
constexpr std::size_t kU32Size = 9;
constexpr std::size_t kWideSize = 17;  // u64, i64, f64, timestamp
constexpr std::size_t kStringSize = 5;
constexpr std::size_t kPhoneticSize = 2;
// Must keep step with PhoneticAlgorithm, because from_bytes refuses codes at or above it.
constexpr std::uint8_t kPhoneticAlgorithmCount = 3;

constexpr std::uint64_t kDefaultBuckets = 1024;
constexpr std::uint64_t kTrigramBuckets = 4096;
constexpr std::uint64_t kSoundexBuckets = 8192;
constexpr std::uint64_t kMetaphoneBuckets = 16384;

// Merges one lambda per alternative into a single visitor. std::visit needs a match for every
// alternative, so a new converter kind without its lambda does not compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The caller checks that n bytes are there. n is at most 8, as more would shift the leading bytes
// out.
std::uint64_t load_be(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Unsigned kinds: the difference saturates at 0 below min and the divisor wraps
// in the kind's own width; values above max give more than 1.
template <class U>
double unsigned_scalar(core::ByteView value, U min, U max) {
  // Only the first sizeof(U) bytes are used; a longer value is accepted and its tail ignored.
  if (value.size() < sizeof(U)) return 0.0;
  // Equal bounds would divide by zero, so each value of sufficient length goes to the middle,
  // bucket 512 of 1024.
  if (min == max) return 0.5;
  const U v = U(load_be(value.data(), sizeof(U)));
  // With u8 bounds 10 and 20, the value 5 gives 0, 15 gives 0.5 and 30 gives 2.0, which
  // scalar_bucket later caps at the last bucket.
  const U d = v < min ? U(0) : U(v - min);
  const U range = U(max - min);
  return double(d) / double(range);
}

// (v - min) / (max - min) without overflow, clamped to [0, 1].
double signed_scalar(std::int64_t v, std::int64_t min, std::int64_t max) {
  if (min == max) return 0.5;
  // The distance from the lowest to the highest i64 is 2^64 - 1, too large for a signed 64-bit
  // difference, hence the 128-bit arithmetic.
  const __int128 d = __int128(v) - min;
  const __int128 range = __int128(max) - min;
  const double r = double(d) / double(range);
  return std::clamp(r, 0.0, 1.0);
}

// Equal keys get equal scalars, but their order is lost. A digest word close to 2^64 rounds up to
// exactly 1.0, which scalar_bucket caps at the last bucket.
double digest_scalar(core::ByteView value) {
  const core::Hash h = core::blake3(value);
  return double(core::load_u64le(h.data())) * 0x1p-64;
}

std::vector<core::Bytes> trigram_keys(core::ByteView value) {
  std::vector<core::Bytes> keys;
  const std::string_view text = core::as_chars(value);
  // Invalid UTF-8 gives no keys at all instead of failing.
  if (!fuzzy::is_valid_utf8(text)) return keys;
  for (const std::string& t : fuzzy::extract_trigrams(text)) keys.push_back(core::to_bytes(t));
  return keys;
}

// Splits the text at white space and gives one key per distinct code, in sorted order. Words that
// share a code yield a single key, and the position of a word is not kept.
std::vector<core::Bytes> phonetic_keys(core::ByteView value, PhoneticAlgorithm algorithm) {
  std::vector<core::Bytes> keys;
  const auto chars = fuzzy::decode_utf8_strict(core::as_chars(value));
  if (!chars || chars->empty()) return keys;
  std::vector<std::string> codes;
  const std::u32string& s = *chars;
  std::size_t i = 0;
  while (i < s.size()) {
    if (fuzzy::is_white_space(s[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    bool has_letter = false;
    while (end < s.size() && !fuzzy::is_white_space(s[end])) has_letter |= fuzzy::is_alphabetic(s[end++]);
    // Digits and punctuation stay inside a word, and only a word with no letter at all is passed
    // over: "42" adds no key, while "b42" goes to the encoder whole.
    if (has_letter) {
      const std::string word = fuzzy::encode_utf8(std::u32string_view(s).substr(i, end - i));
      std::string code;
      switch (algorithm) {
        case PhoneticAlgorithm::Soundex:
          code = fuzzy::soundex(word);
          break;
        case PhoneticAlgorithm::DoubleMetaphone:
          code = fuzzy::double_metaphone(word);
          break;
        case PhoneticAlgorithm::DoubleMetaphoneAlt: {
          auto alt = fuzzy::double_metaphone_alt(word);
          // Not every word has an alternate code; falling back to the primary one still gives such
          // a word a key.
          code = alt ? std::move(*alt) : fuzzy::double_metaphone(word);
          break;
        }
      }
      // An empty code would become an empty key shared by unrelated words, so it is dropped.
      if (!code.empty()) codes.push_back(std::move(code));
    }
    // end is past i here, since s[i] was not white space, so the loop advances on each round.
    i = end;
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  keys.reserve(codes.size());
  for (const std::string& c : codes) keys.push_back(core::to_bytes(c));
  return keys;
}

std::string_view phonetic_name(PhoneticAlgorithm a) {
  switch (a) {
    case PhoneticAlgorithm::Soundex:
      return "soundex";
    case PhoneticAlgorithm::DoubleMetaphone:
      return "dmetaphone";
    case PhoneticAlgorithm::DoubleMetaphoneAlt:
      return "dmetaphone_alt";
  }
  return "soundex";
}

core::EngineError corrupt(std::string reason) { return core::EngineError::corrupt(0, std::move(reason)); }

// --- converter_from_config conversions: limit to the range, then cut toward zero ---

std::uint64_t to_unsigned(double v, std::uint64_t max) {
  if (!(v > 0.0)) return 0;  // negative or NaN
  // double(u64 max) rounds up to 2^64, so anything at or past it saturates.
  if (v >= double(max)) return max;
  return std::uint64_t(v);
}

std::int64_t to_signed(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -0x1p63) return std::numeric_limits<std::int64_t>::min();
  // 2^63 is one past the i64 maximum yet exact as a double. Casting it would be undefined, so it
  // saturates here, and the remaining values fit.
  if (v >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  return std::int64_t(v);
}

// --- timestamp text parsing ---

struct Scanner {
  std::string_view s;
  // Stays within the text. A failed eat, eat_any or number leaves it unmoved, but fraction_ms has
  // already passed the point when it finds no digit, so its callers give up then.
  std::size_t pos = 0;

  bool done() const { return pos == s.size(); }
  bool eat(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool eat_any(std::string_view set) {
    if (pos < s.size() && set.find(s[pos]) != std::string_view::npos) {
      ++pos;
      return true;
    }
    return false;
  }
  // min_digits..max_digits decimal digits.
  std::optional<int> number(std::size_t min_digits, std::size_t max_digits) {
    // Reading stops at max_digits even when more digits follow, and the separator expected next
    // then fails: in "20245-01-01" the year reads as 2024 and the "-" meets a 5.
    std::size_t n = 0;
    int v = 0;
    while (n < max_digits && pos + n < s.size() && s[pos + n] >= '0' && s[pos + n] <= '9') {
      v = v * 10 + (s[pos + n] - '0');
      ++n;
    }
    if (n < min_digits) return std::nullopt;
    pos += n;
    return v;
  }
  // "." and one or more digits; the milliseconds of the first three, the rest cut off.
  std::optional<int> fraction_ms() {
    if (!eat('.')) return std::nullopt;
    int ms = 0;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Later digits are consumed but not added, so a fraction of any length keeps ms below 1000.
      if (n < 3) ms = ms * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Scales short fractions up to milliseconds: ".5" reads as 5 and becomes 500, ".12" becomes
    // 120.
    for (std::size_t k = n; k < 3; ++k) ms *= 10;
    return ms;
  }
};

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m indexes the table and must be 1 to 12.
int days_in_month(int y, int m) {
  constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year, where it shifts no later month.
  y -= m <= 2;
  // Rounds towards minus infinity. January of year 0 has become year -1 by now and must land in
  // era -1 with yoe 399, where plain division would give era 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Days since 1 March: the 153 formula gives 0 for March, 31 for April and 61 for May.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years. For 1970-01-01 the era is 4 and doe 135080, so the
  // sum 584388 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

struct DateTime {
  // The defaults stand for midnight, so a parser that reads only a date leaves the time fields
  // alone.
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, ms = 0;
  std::int64_t millis() const {
    // Second 60 (a leap second) runs on into the next minute.
    return days_from_civil(year, month, day) * 86'400'000 + std::int64_t(hour) * 3'600'000 +
           std::int64_t(minute) * 60'000 + std::int64_t(second) * 1000 + ms;
  }
};

// Year, "-", month, "-", day. `exact` asks for two-digit month and day (RFC 3339).
bool scan_date(Scanner& sc, bool exact, DateTime& out) {
  const std::size_t field_min = exact ? 2 : 1;
  const auto y = sc.number(4, 4);
  if (!y || !sc.eat('-')) return false;
  const auto m = sc.number(field_min, 2);
  if (!m || !sc.eat('-')) return false;
  const auto d = sc.number(field_min, 2);
  // The month is tested before days_in_month uses it as an index. 2024-02-29 passes and 2023-02-29
  // fails.
  if (!d || *m < 1 || *m > 12 || *d < 1 || *d > days_in_month(*y, *m)) return false;
  // Written only after the whole date has passed, so a failed scan leaves out as it was.
  out.year = *y;
  out.month = *m;
  out.day = *d;
  return true;
}

bool scan_time(Scanner& sc, bool exact, DateTime& out) {
  const std::size_t field_min = exact ? 2 : 1;
  const auto h = sc.number(field_min, 2);
  if (!h || !sc.eat(':')) return false;
  const auto mi = sc.number(field_min, 2);
  if (!mi || !sc.eat(':')) return false;
  const auto s = sc.number(field_min, 2);
  // Second 60 is let through in any minute, so 12:30:60 gives the same time as 12:31:00.
  if (!s || *h > 23 || *mi > 59 || *s > 60) return false;
  out.hour = *h;
  out.minute = *mi;
  out.second = *s;
  return true;
}

// Date-time with a zone: "T", "t" or " " between date and time, "Z", "z" or ±HH:MM.
std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  Scanner sc{text};
  DateTime dt;
  if (!scan_date(sc, true, dt) || !sc.eat_any("Tt ") || !scan_time(sc, true, dt)) return std::nullopt;
  // The fraction is optional, but a point with no digit after it rejects the text.
  if (sc.pos < text.size() && text[sc.pos] == '.') {
    const auto ms = sc.fraction_ms();
    if (!ms) return std::nullopt;
    dt.ms = *ms;
  }
  std::int64_t offset_ms = 0;
  if (!sc.eat_any("Zz")) {
    // The sign is looked at before eat_any consumes it, because eat_any does not tell which
    // character matched.
    const bool negative = sc.pos < text.size() && text[sc.pos] == '-';
    if (!sc.eat_any("+-")) return std::nullopt;
    const auto oh = sc.number(2, 2);
    if (!oh || !sc.eat(':')) return std::nullopt;
    const auto om = sc.number(2, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_ms = (std::int64_t(*oh) * 60 + *om) * 60'000;
    if (negative) offset_ms = -offset_ms;
  }
  if (!sc.done()) return std::nullopt;
  // Local time minus its offset is UTC: 12:00:00+02:00 has an offset of 7,200,000 ms and gives
  // 10:00:00.
  return dt.millis() - offset_ms;
}

// "%Y-%m-%dT%H:%M:%S" with an optional fraction, no zone (UTC).
std::optional<std::int64_t> parse_naive_date_time(std::string_view text) {
  Scanner sc{text};
  DateTime dt;
  // Looser than the RFC 3339 form in taking one-digit fields, as in "2024-3-7T9:5:0", but stricter
  // in taking only a capital "T".
  if (!scan_date(sc, false, dt) || !sc.eat('T') || !scan_time(sc, false, dt)) return std::nullopt;
  // Whatever follows the seconds must be a fraction that runs to the end, so a trailing "Z" or
  // offset is refused here.
  if (!sc.done()) {
    const auto ms = sc.fraction_ms();
    if (!ms || !sc.done()) return std::nullopt;
    dt.ms = *ms;
  }
  return dt.millis();
}

// "%Y-%m-%d": midnight UTC.
std::optional<std::int64_t> parse_date(std::string_view text) {
  Scanner sc{text};
  DateTime dt;
  if (!scan_date(sc, false, dt) || !sc.done()) return std::nullopt;
  // Whole days only, so "1970-01-02" gives 86,400,000.
  return dt.millis();
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  if (text.empty() || text[0] == '+') return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Rejects a number out of the i64 range, and also one followed by other characters, as in
  // "12ab", where from_chars stops early without an error.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// Compares bit patterns, so two converters are equal exactly when their stored bounds are: a NaN
// bound equals itself, while 0.0 and -0.0 differ.
bool F64Converter::operator==(const F64Converter& o) const {
  return std::bit_cast<std::uint64_t>(min) == std::bit_cast<std::uint64_t>(o.min) &&
         std::bit_cast<std::uint64_t>(max) == std::bit_cast<std::uint64_t>(o.max);
}

ValueConverter ValueConverter::string(std::uint64_t max_length) {
  if (max_length == 0) max_length = kDefaultStringMaxLength;
  // serialize writes the length as a u32, so a larger one would not survive the round trip.
  max_length = std::min<std::uint64_t>(max_length, std::numeric_limits<std::uint32_t>::max());
  return ValueConverter(StringConverter{max_length});
}

double ValueConverter::to_scalar_slow(core::ByteView value) const {
  return std::visit(
      Overload{
          [&](const HashConverter&) { return hash_scalar(value); },
          [&](const U8Converter& c) { return unsigned_scalar<std::uint8_t>(value, c.min, c.max); },
          [&](const U16Converter& c) { return unsigned_scalar<std::uint16_t>(value, c.min, c.max); },
          [&](const U32Converter& c) { return unsigned_scalar<std::uint32_t>(value, c.min, c.max); },
          [&](const U64Converter& c) { return unsigned_scalar<std::uint64_t>(value, c.min, c.max); },
          [&](const I64Converter& c) {
            if (value.size() < 8) return 0.0;
            return signed_scalar(std::int64_t(core::load_u64be(value.data())), c.min, c.max);
          },
          [&](const F64Converter& c) {
            if (value.size() < 8) return 0.0;
            const double v = std::bit_cast<double>(core::load_u64be(value.data()));
            // std::clamp would hand a NaN through, so it is settled here, and again below for a
            // NaN ratio. With min at minus infinity, for instance, a finite v gives infinity over
            // infinity and ends as 0.
            if (std::isnan(v)) return 0.0;
            if (c.max == c.min) return 0.5;
            const double r = (v - c.min) / (c.max - c.min);
            return std::isnan(r) ? 0.0 : std::clamp(r, 0.0, 1.0);  // infinite bounds
          },
          [&](const StringConverter& c) {
            if (value.empty()) return 0.0;
            // The first byte weighs 70% and the length 30%. "A" (65) with max_length 10 gives 0.3
            // * 0.1 + 0.7 * 65 / 255, about 0.208. One step in the first byte adds less than
            // 0.003, so length can outweigh it and the scalar does not follow text order.
            const double a = double(value[0]) / 255.0;
            const double b = std::min(double(value.size()) / double(c.max_length), 1.0);
            return std::min(0.3 * b + 0.7 * a, 1.0);
          },
          [&](const TimestampConverter& c) { return signed_scalar(parse_timestamp_value(value), c.min, c.max); },
          [&](const TrigramConverter&) { return digest_scalar(value); },
          [&](const PhoneticConverter&) { return digest_scalar(value); },
      },
      rep_);
}

// Range queries need a larger value never to get a smaller scalar, which the linear kinds provide
// when min is below max. A tag not listed here, including one added later, is refused by
// require_order_preserving.
bool ValueConverter::is_order_preserving() const {
  switch (tag()) {
    case ConverterTag::U8:
    case ConverterTag::U16:
    case ConverterTag::U32:
    case ConverterTag::U64:
    case ConverterTag::I64:
    case ConverterTag::F64:
    case ConverterTag::Timestamp:
      return true;
    default:
      return false;
  }
}

core::Status ValueConverter::require_order_preserving() const {
  if (is_order_preserving()) return {};
  return core::fail(core::EngineError::range_query_not_supported(std::string(type_name())));
}

std::uint8_t ValueConverter::type_tag() const {
  // The position in Rep picks the tag that goes into stored bytes. The assertion catches a missing
  // tag but not a changed order, which would make stored converters read back as another kind.
  constexpr std::uint8_t kTags[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12};  // in Rep order
  static_assert(std::size(kTags) == std::variant_size_v<Rep>);
  return kTags[rep_.index()];
}

std::string_view ValueConverter::type_name() const {
  switch (tag()) {
    case ConverterTag::Hash:
      return "hash";
    case ConverterTag::U8:
      return "u8";
    case ConverterTag::U16:
      return "u16";
    case ConverterTag::U32:
      return "u32";
    case ConverterTag::U64:
      return "u64";
    case ConverterTag::I64:
      return "i64";
    case ConverterTag::F64:
      return "f64";
    case ConverterTag::String:
      return "string";
    case ConverterTag::Timestamp:
      return "timestamp";
    case ConverterTag::Trigram:
      return "trigram";
    case ConverterTag::Phonetic:
      return "phonetic";
  }
  return "hash";
}

// Differs from type_name only for the phonetic kind, where it gives the algorithm's name, a word
// that converter_from_config also accepts as a type.
std::string_view ValueConverter::strategy_name() const {
  if (const auto* p = std::get_if<PhoneticConverter>(&rep_)) return phonetic_name(p->algorithm);
  return type_name();
}

core::Bytes ValueConverter::serialize() const {
  core::Bytes out;
  // 17 bytes, the tag and two 8-byte bounds, is the largest form, so no kind needs to grow the
  // buffer.
  out.reserve(kWideSize);
  core::ByteWriter w(out);
  w.u8(type_tag());
  std::visit(Overload{
                 [&](const HashConverter&) {},
                 [&](const U8Converter& c) {
                   w.u8(c.min);
                   w.u8(c.max);
                 },
                 [&](const U16Converter& c) {
                   w.u16(c.min);
                   w.u16(c.max);
                 },
                 [&](const U32Converter& c) {
                   w.u32(c.min);
                   w.u32(c.max);
                 },
                 [&](const U64Converter& c) {
                   w.u64(c.min);
                   w.u64(c.max);
                 },
                 [&](const I64Converter& c) {
                   w.u64(std::uint64_t(c.min));
                   w.u64(std::uint64_t(c.max));
                 },
                 [&](const F64Converter& c) {
                   // Bounds are written as raw bits, so from_bytes restores them without rounding.
                   w.u64(std::bit_cast<std::uint64_t>(c.min));
                   w.u64(std::bit_cast<std::uint64_t>(c.max));
                 },
                 [&](const StringConverter& c) { w.u32(std::uint32_t(c.max_length)); },
                 [&](const TimestampConverter& c) {
                   w.u64(std::uint64_t(c.min));
                   w.u64(std::uint64_t(c.max));
                 },
                 [&](const TrigramConverter&) {},
                 [&](const PhoneticConverter& c) { w.u8(std::uint8_t(c.algorithm)); },
             },
             rep_);
  return out;
}

// The result can be empty for trigram and phonetic kinds, for example on invalid UTF-8. The other
// kinds return exactly one key, the value itself, even when it is empty.
std::vector<core::Bytes> ValueConverter::index_keys(core::ByteView value) const {
  if (std::holds_alternative<TrigramConverter>(rep_)) return trigram_keys(value);
  if (const auto* p = std::get_if<PhoneticConverter>(&rep_)) return phonetic_keys(value, p->algorithm);
  return {core::Bytes(value.begin(), value.end())};
}

std::uint64_t ValueConverter::default_bucket_count() const {
  if (std::holds_alternative<TrigramConverter>(rep_)) return kTrigramBuckets;
  if (const auto* p = std::get_if<PhoneticConverter>(&rep_))
    return p->algorithm == PhoneticAlgorithm::Soundex ? kSoundexBuckets : kMetaphoneBuckets;
  return kDefaultBuckets;
}

core::Result<ValueConverter> ValueConverter::from_bytes(core::ByteView bytes) {
  if (bytes.empty()) return core::fail(corrupt("Converter data is empty"));
  const std::uint8_t* p = bytes.data();
  // The sizes passed here include the tag byte, so a U8 converter needs 3: tag, min and max. Bytes
  // after the needed ones are ignored.
  const auto need = [&](std::size_t n, const char* kind) -> core::Status {
    if (bytes.size() < n) return core::fail(corrupt(fmt::format("{} data too short", kind)));
    return {};
  };
  switch (bytes[0]) {
    case std::uint8_t(ConverterTag::Hash):
      return hash();
    case std::uint8_t(ConverterTag::Trigram):
      return trigram();
    case std::uint8_t(ConverterTag::U8):
      ZARN_TRY(need(kU8Size, "U8Converter"));
      return u8(p[1], p[2]);
    case std::uint8_t(ConverterTag::U16):
      ZARN_TRY(need(kU16Size, "U16Converter"));
      return u16(core::load_u16le(p + 1), core::load_u16le(p + 3));
    case std::uint8_t(ConverterTag::U32):
      ZARN_TRY(need(kU32Size, "U32Converter"));
      return u32(core::load_u32le(p + 1), core::load_u32le(p + 5));
    case std::uint8_t(ConverterTag::U64):
      ZARN_TRY(need(kWideSize, "U64Converter"));
      return u64(core::load_u64le(p + 1), core::load_u64le(p + 9));
    case std::uint8_t(ConverterTag::I64):
      ZARN_TRY(need(kWideSize, "I64Converter"));
      return i64(std::int64_t(core::load_u64le(p + 1)), std::int64_t(core::load_u64le(p + 9)));
    case std::uint8_t(ConverterTag::F64):
      ZARN_TRY(need(kWideSize, "F64Converter"));
      return f64(std::bit_cast<double>(core::load_u64le(p + 1)), std::bit_cast<double>(core::load_u64le(p + 9)));
    case std::uint8_t(ConverterTag::Timestamp):
      ZARN_TRY(need(kWideSize, "TimestampConverter"));
      return timestamp(std::int64_t(core::load_u64le(p + 1)), std::int64_t(core::load_u64le(p + 9)));
    case std::uint8_t(ConverterTag::String):
      ZARN_TRY(need(kStringSize, "StringConverter"));
      return string(core::load_u32le(p + 1));  // 0 becomes the default
    case std::uint8_t(ConverterTag::Phonetic): {
      if (bytes.size() < kPhoneticSize) return core::fail(corrupt("Phonetic converter missing algorithm byte"));
      // Checked before the cast, so that an unknown code never becomes a PhoneticAlgorithm that
      // the switches have no case for.
      if (p[1] >= kPhoneticAlgorithmCount)
        return core::fail(corrupt(fmt::format("Unknown phonetic algorithm: {}", p[1])));
      return phonetic(PhoneticAlgorithm(p[1]));
    }
    default:
      return core::fail(corrupt(fmt::format("Unknown converter type tag: 0x{:02X}", bytes[0])));
  }
}

core::Result<ValueConverter> converter_from_bytes(core::ByteView bytes) { return ValueConverter::from_bytes(bytes); }

core::Result<ValueConverter> converter_from_config(const IndexFieldConfig& config) {
  const std::string& type = config.type;
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  // Bounds are limited to the kind's range rather than refused: u8 with min -5 and max 300 becomes
  // 0 to 255. A missing bound takes the end of the range. The conversion starts from a double, so
  // whole numbers above 2^53 may already be rounded.
  const auto umin = [&](std::uint64_t max) { return config.min ? to_unsigned(*config.min, max) : 0; };
  const auto umax = [&](std::uint64_t max) { return config.max ? to_unsigned(*config.max, max) : max; };
  if (type == "u8") return ValueConverter::u8(std::uint8_t(umin(0xFF)), std::uint8_t(umax(0xFF)));
  if (type == "u16") return ValueConverter::u16(std::uint16_t(umin(0xFFFF)), std::uint16_t(umax(0xFFFF)));
  if (type == "u32") return ValueConverter::u32(std::uint32_t(umin(0xFFFFFFFF)), std::uint32_t(umax(0xFFFFFFFF)));
  if (type == "u64") return ValueConverter::u64(umin(kU64Max), umax(kU64Max));
  if (type == "i64")
    return ValueConverter::i64(config.min ? to_signed(*config.min) : std::numeric_limits<std::int64_t>::min(),
                               config.max ? to_signed(*config.max) : std::numeric_limits<std::int64_t>::max());
  if (type == "f64") return ValueConverter::f64(config.min.value_or(0.0), config.max.value_or(1.0));
  if (type == "timestamp")
    return ValueConverter::timestamp(config.min ? to_signed(*config.min) : 0,
                                     config.max ? to_signed(*config.max) : kDefaultTimestampMax);
  // Here max is the longest length and min has no effect. A missing max, or one below 1, arrives
  // as 0 and so selects the default length.
  if (type == "string") return ValueConverter::string(config.max ? to_unsigned(*config.max, kU64Max) : 0);
  if (type == "hash") return ValueConverter::hash();
  if (type == "trigram") return ValueConverter::trigram();
  if (type == "soundex") return ValueConverter::phonetic(PhoneticAlgorithm::Soundex);
  if (type == "phonetic" || type == "dmetaphone") return ValueConverter::phonetic(PhoneticAlgorithm::DoubleMetaphone);
  if (type == "dmetaphone_alt") return ValueConverter::phonetic(PhoneticAlgorithm::DoubleMetaphoneAlt);
  return core::fail(corrupt(fmt::format("Unknown converter type: '{}'", type)));
}

// Gives milliseconds since 1970-01-01 UTC. The length alone marks a value as binary, and other
// lengths are read as text. Text in none of the accepted forms gives 0, the same answer as
// midnight on 1970-01-01.
std::int64_t parse_timestamp_value(core::ByteView value) {
  if (value.size() == 8) return std::int64_t(core::load_u64be(value.data()));
  const auto chars = fuzzy::decode_utf8_strict(core::as_chars(value));
  if (!chars) return 0;
  std::size_t first = 0, last = chars->size();
  while (first < last && fuzzy::is_white_space((*chars)[first])) ++first;
  while (last > first && fuzzy::is_white_space((*chars)[last - 1])) --last;
  // Every accepted form is ASCII; anything else matches none of them.
  std::string text;
  text.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    // Code points below 0x80 fit one char each, so the cast that follows loses nothing.
    if ((*chars)[i] >= 0x80) return 0;
    text.push_back(char((*chars)[i]));
  }
  if (text.empty()) return 0;
  // No text fits two of these forms: the first needs a zone, the second a time without one, the
  // third ends after the day and the last has no separators. A bare "2024" is therefore 2024 ms,
  // not a year.
  if (auto v = parse_rfc3339(text)) return *v;
  if (auto v = parse_naive_date_time(text)) return *v;
  if (auto v = parse_date(text)) return *v;
  if (auto v = parse_integer(text)) return *v;
  return 0;
}

}  // namespace zarndb::kv
