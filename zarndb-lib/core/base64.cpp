/*
 * Converts bytes to and from base64 by packing three bytes into a 24-bit word and cutting it into
 * four 6-bit symbols, or the reverse. Both encoders share the loop for whole groups and handle the
 * last one or two bytes themselves. The decoder strips the padding, translates whole groups in one
 * pass, then checks symbols, length and padding in that order before it decodes the short last
 * group.
 */
#include "zarndb-lib/core/base64.h"

#include <array>
#include <cstdint>

namespace zarndb::core {

namespace {

constexpr char kStandardSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafeSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The whole groups of three bytes, written in place (push_back per symbol
// costs more than the table lookups); returns the bytes consumed.
std::size_t encode_groups(ByteView bytes, const char* a, char* out) {
  std::size_t i = 0;
  std::size_t o = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    // The bytes 77, 97, 110 ("Man") make 0x4D616E, whose 6-bit pieces 19, 22, 5, 46 select "TWFu".
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out[o] = a[(v >> 18) & 63];
    out[o + 1] = a[(v >> 12) & 63];
    out[o + 2] = a[(v >> 6) & 63];
    out[o + 3] = a[v & 63];
  }
  return i;
}

}  // namespace

// The caller must provide base64_padded_size(bytes.size()) characters; no terminator is written.
void base64_encode_padded_to(ByteView bytes, char* out) {
  const std::size_t i = encode_groups(bytes, kStandardSymbols, out);
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // i is a multiple of three here, so this is the first character after the whole groups: for 4
  // bytes, i is 3 and the tail starts at out + 4.
  char* tail = out + i / 3 * 4;
  std::uint32_t v = std::uint32_t(bytes[i]) << 16;
  if (rest == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
  tail[0] = kStandardSymbols[(v >> 18) & 63];
  tail[1] = kStandardSymbols[(v >> 12) & 63];
  // One leftover byte fills only two symbols, so the single byte 77 becomes "TQ==".
  tail[2] = rest == 2 ? kStandardSymbols[(v >> 6) & 63] : '=';
  tail[3] = '=';
}

std::string base64_encode(ByteView bytes, Base64Alphabet alphabet, bool padded) {
  const char* a = alphabet == Base64Alphabet::Standard ? kStandardSymbols : kUrlSafeSymbols;
  // Sized for the whole groups only; the symbols of a partial group and its padding are appended
  // below.
  std::string out((bytes.size() / 3) * 4, '\0');
  const std::size_t i = encode_groups(bytes, a, out.data());
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = std::uint32_t(bytes[i]) << 16;
  if (rest == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
  out.push_back(a[(v >> 18) & 63]);
  out.push_back(a[(v >> 12) & 63]);
  if (rest == 2) out.push_back(a[(v >> 6) & 63]);
  if (padded) out.append(rest == 1 ? "==" : "=");
  return out;
}

namespace {

// Symbol values of the standard alphabet; -1 for every other byte.
constexpr std::array<std::int8_t, 256> kSymbolValues = [] {
  // Built at compile time with an entry for each byte value, so a lookup needs no range check once
  // the char is cast to unsigned.
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kStandard.size(); ++i) t[static_cast<unsigned char>(kStandard[i])] = static_cast<std::int8_t>(i);
  return t;
}();

int symbol_value(unsigned char c) { return kSymbolValues[c]; }

std::string symbol_at(std::string_view what, unsigned char c, std::size_t offset) {
  return std::string(what) + " " + std::to_string(static_cast<unsigned>(c)) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::expected<Bytes, std::string> base64_decode_padded(std::string_view text) {
  // The symbols before the padding; "=" anywhere else is a bad symbol.
  std::size_t data = text.size();
  while (data > 0 && text[data - 1] == '=') --data;
  // Whole groups of four symbols make three bytes each; the last group holds
  // what is left.
  Bytes out(data / 4 * 3 + (data % 4 == 0 ? 0 : data % 4 - 1));
  std::size_t i = 0;
  std::size_t o = 0;
  // One pass: a bad symbol's -1 sets the sign bit of `bad`, and only then is
  // the text walked again for the first bad symbol's offset.
  std::int32_t bad = 0;
  for (; i + 4 <= data; i += 4, o += 3) {
    const std::int32_t s0 = kSymbolValues[static_cast<unsigned char>(text[i])];
    const std::int32_t s1 = kSymbolValues[static_cast<unsigned char>(text[i + 1])];
    const std::int32_t s2 = kSymbolValues[static_cast<unsigned char>(text[i + 2])];
    const std::int32_t s3 = kSymbolValues[static_cast<unsigned char>(text[i + 3])];
    // Valid values are 0 to 63 and leave the sign bit clear. After a bad symbol the bytes stored
    // below are meaningless, but the error return discards them.
    bad |= s0 | s1 | s2 | s3;
    const std::uint32_t v = (std::uint32_t(s0) << 18) | (std::uint32_t(s1) << 12) | (std::uint32_t(s2) << 6) |
                            std::uint32_t(s3);
    out[o] = static_cast<std::uint8_t>(v >> 16);
    out[o + 1] = static_cast<std::uint8_t>(v >> 8);
    out[o + 2] = static_cast<std::uint8_t>(v);
  }
  // The short last group is checked before length and padding, so a bad symbol there is the error
  // reported.
  for (std::size_t k = i; k < data; ++k) bad |= kSymbolValues[static_cast<unsigned char>(text[k])];
  if (bad < 0) {
    for (std::size_t k = 0; k < data; ++k) {
      if (symbol_value(static_cast<unsigned char>(text[k])) < 0)
        return std::unexpected(symbol_at("Invalid symbol", static_cast<unsigned char>(text[k]), k));
    }
  }
  // A lone symbol carries 6 bits, too few for a byte.
  if (data % 4 == 1) return std::unexpected("Invalid input length: " + std::to_string(data));
  const std::size_t pads = text.size() - data;
  // Two symbols in the last group need two "=", three need one and a full group none, so
  // "TWFu====" is refused although its length is a multiple of four.
  if (text.size() % 4 != 0 || pads != (4 - data % 4) % 4) return std::unexpected(std::string("Invalid padding"));
  std::uint32_t acc = 0;
  int bits = 0;
  // For "TQ==" the values 19 and 16 give 1232 in 12 bits; shifting by 4 yields byte 77 and leaves
  // four zero bits.
  for (; i < data; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // "TR==" would also yield byte 77 but leaves a 1 in the spare bits; refusing it keeps one
  // accepted text per byte string.
  if (bits > 0 && acc != 0)
    return std::unexpected(symbol_at("Invalid last symbol", static_cast<unsigned char>(text[data - 1]), data - 1));
  return out;
}

}  // namespace zarndb::core
