#pragma once
// Base64 encoding (RFC 4648) in the standard or the URL-safe alphabet, with
// or without the "=" fill to a multiple of four characters.

#include <optional>
#include <string>
#include <string_view>

#include "zarndb-lib/core/bytes.h"

namespace zarndb::core {

enum class Base64Alphabet { Standard, UrlSafe };  // "+/" or "-_"

std::string base64_encode(ByteView bytes, Base64Alphabet alphabet = Base64Alphabet::Standard, bool padded = true);

// The standard alphabet with "=" fill required (a multiple of four
// characters, non-zero trailing bits refused); nullopt for anything else.
std::optional<Bytes> base64_decode_padded(std::string_view text);

}  // namespace zarndb::core
