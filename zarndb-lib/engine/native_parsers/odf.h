#pragma once
// OpenDocument text and spreadsheet packages: the body text, the properties and statistics of
// meta.xml, by substring search over the members.

#include <cstdint>
#include <string_view>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/native_parsers/mod.h"

namespace zarndb::parsers {

ParseOutcome parse_odf(core::ByteView data, std::string_view file_name, std::string_view content_type,
                       std::uint64_t size);

}  // namespace zarndb::parsers
