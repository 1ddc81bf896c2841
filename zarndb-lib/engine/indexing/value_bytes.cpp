/*
 * Encodes numbers and JSON values as the bytes of an index value. json_value_bytes sorts a value
 * by its JSON type and hands numbers to number_bytes, which lets the converter's tag pick width
 * and format. Numbers that don't fit an integer format are clamped to its range instead of
 * wrapping, then written high byte first.
 */
#include "zarndb-lib/engine/indexing/value_bytes.h"

#include <bit>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace zarndb::indexing {

namespace {

core::Bytes big_endian(std::uint64_t v, std::size_t width) {
  core::Bytes out(width);
  // For width 2, 0x0102 is shifted by 8 and then by 0, giving 01 02. Bits above the width are
  // dropped, so callers clamp first.
  for (std::size_t i = 0; i < width; ++i) out[i] = std::uint8_t(v >> (8 * (width - 1 - i)));
  return out;
}

// The number as an unsigned value clamped to [0, max].
std::uint64_t as_unsigned(Number n, std::uint64_t max) {
  if (const auto* u = std::get_if<std::uint64_t>(&n)) return std::min(*u, max);
  if (std::holds_alternative<std::int64_t>(n)) return 0;  // only negatives are held as signed
  const double d = std::trunc(std::get<double>(n));
  if (!(d > 0.0)) return 0;  // negative, zero or NaN
  // The 64-bit maximum rounds up to 2^64 as a double, so >= is needed to keep the cast below in
  // range. With max 255, 300.7 gives 255.
  if (d >= static_cast<double>(max)) return max;
  return static_cast<std::uint64_t>(d);
}

std::int64_t as_signed(Number n) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (const auto* u = std::get_if<std::uint64_t>(&n)) return *u > std::uint64_t(kMax) ? kMax : std::int64_t(*u);
  if (const auto* i = std::get_if<std::int64_t>(&n)) return *i;
  const double d = std::trunc(std::get<double>(n));
  if (std::isnan(d)) return 0;
  // This is 2^63, the first double above the signed maximum; casting it would be undefined.
  if (d >= 9223372036854775808.0) return kMax;
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

double as_double(Number n) {
  return std::visit([](auto v) { return static_cast<double>(v); }, n);
}

}  // namespace

core::Bytes number_bytes(const kv::ValueConverter& converter, Number number) {
  switch (converter.tag()) {
    case kv::ConverterTag::U8: return big_endian(as_unsigned(number, 0xff), 1);
    case kv::ConverterTag::U16: return big_endian(as_unsigned(number, 0xffff), 2);
    case kv::ConverterTag::U32: return big_endian(as_unsigned(number, 0xffffffff), 4);
    case kv::ConverterTag::U64: return big_endian(as_unsigned(number, std::numeric_limits<std::uint64_t>::max()), 8);
    case kv::ConverterTag::I64:
    // Negatives keep their two's complement bits: -1 becomes eight 0xff bytes.
    case kv::ConverterTag::Timestamp: return big_endian(std::uint64_t(as_signed(number)), 8);
    case kv::ConverterTag::F64: return big_endian(std::bit_cast<std::uint64_t>(as_double(number)), 8);
    // Other tags leave the format to the number's own type: 5 ends in byte 05, while 5.0 is
    // written as the bits 0x4014000000000000.
    default:
      if (const auto* d = std::get_if<double>(&number)) return big_endian(std::bit_cast<std::uint64_t>(*d), 8);
      if (const auto* i = std::get_if<std::int64_t>(&number)) return big_endian(std::uint64_t(*i), 8);
      return big_endian(std::get<std::uint64_t>(number), 8);
  }
}

// The converter affects numbers only; a boolean stays one byte even under a U64 tag.
core::Bytes json_value_bytes(const kv::ValueConverter& converter, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return {};
    case nlohmann::json::value_t::boolean: return {std::uint8_t(value.get<bool>() ? 1 : 0)};
    case nlohmann::json::value_t::number_unsigned: return number_bytes(converter, value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: {
      const std::int64_t i = value.get<std::int64_t>();
      // The JSON library can hold a non-negative number as signed. It is passed on as unsigned
      // because as_unsigned turns every signed number into 0.
      return i >= 0 ? number_bytes(converter, std::uint64_t(i)) : number_bytes(converter, i);
    }
    case nlohmann::json::value_t::number_float: return number_bytes(converter, value.get<double>());
    case nlohmann::json::value_t::string: return core::to_bytes(value.get_ref<const std::string&>());
    default: return core::to_bytes(value.dump());
  }
}

}  // namespace zarndb::indexing
