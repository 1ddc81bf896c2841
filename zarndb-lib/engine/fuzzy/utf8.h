#pragma once
// The string measures' names for the core UTF-8 decoder.

#include <string>
#include <string_view>

#include "zarndb-lib/core/utf8.h"

namespace zarndb::fuzzy {

using core::append_utf8;
using core::decode_utf8_strict;
using core::encode_utf8;
using core::is_valid_utf8;
using core::kReplacementChar;

// Decodes UTF-8, replacing each maximal invalid sequence with U+FFFD.
inline std::u32string decode_utf8(std::string_view text) { return core::decode_utf8_lossy(text); }

}  // namespace zarndb::fuzzy
