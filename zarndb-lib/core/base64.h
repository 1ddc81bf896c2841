#pragma once
// Base64 encoding (RFC 4648) in the standard or the URL-safe alphabet, with
// or without the "=" fill to a multiple of four characters.

#include <cstddef>
#include <expected>
#include <string_view>
#include <string>

#include "zarndb-lib/core/bytes.h"

namespace zarndb::core {

enum class Base64Alphabet { Standard, UrlSafe };  // "+/" or "-_"

std::string base64_encode(ByteView bytes, Base64Alphabet alphabet = Base64Alphabet::Standard, bool padded = true);
// The length of the standard, padded encoding of n bytes.
constexpr std::size_t base64_padded_size(std::size_t n) { return (n + 2) / 3 * 4; }
// Writes the standard, padded encoding of `bytes` to out[0, base64_padded_size(bytes.size())),
// so a caller can encode straight into a larger buffer.
void base64_encode_padded_to(ByteView bytes, char* out);

// The standard alphabet with canonical "=" padding; a last symbol whose spare
// low bits are not zero is refused. Failures: "Invalid symbol {byte}, offset
// {i}.", "Invalid input length: {n}", "Invalid last symbol {byte}, offset
// {i}." and "Invalid padding".
std::expected<Bytes, std::string> base64_decode_padded(std::string_view text);

}  // namespace zarndb::core
