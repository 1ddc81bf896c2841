#pragma once
// PDF: the version, a page count, the document information and the text of uncompressed content
// streams, by a byte-level scan (no object graph, no stream filters). Fails only on a missing
// signature.

#include <cstdint>
#include <string_view>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/native_parsers/mod.h"

namespace zarndb::parsers {

ParseOutcome parse_pdf(core::ByteView data, std::string_view file_name, std::string_view content_type,
                       std::uint64_t size);

}  // namespace zarndb::parsers
