#pragma once
// Base64 encoding (RFC 4648) in the standard or the URL-safe alphabet, with
// or without the "=" fill to a multiple of four characters.

#include <string>

#include "zarndb-lib/core/bytes.h"

namespace zarndb::core {

enum class Base64Alphabet { Standard, UrlSafe };  // "+/" or "-_"

std::string base64_encode(ByteView bytes, Base64Alphabet alphabet = Base64Alphabet::Standard, bool padded = true);

}  // namespace zarndb::core
