#pragma once
// Plain text, source code and text data formats: the whole text, its first non-blank line as the title,
// line, word and character counts, and the language named by the content type or the file name.
// Fails only on bytes that are not UTF-8.

#include <cstdint>
#include <string_view>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/native_parsers/mod.h"

namespace zarndb::parsers {

ParseOutcome parse_text(core::ByteView data, std::string_view file_name, std::string_view content_type,
                        std::uint64_t size);

}  // namespace zarndb::parsers
