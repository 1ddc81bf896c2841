#pragma once
// Office Open XML word-processing and spreadsheet packages: core properties,
// the document text and a paragraph or sheet count, by substring search over
// the members (no XML parser; references stay as written).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/native_parsers/mod.h"

namespace zarndb::parsers {

ParseOutcome parse_msoffice(core::ByteView data, std::string_view file_name, std::string_view content_type,
                            std::uint64_t size);

// The content of the first element `name`: after "<name>", else after the
// ">" of "<name ...", up to the next "</name>"; none when missing or empty.
std::optional<std::string> extract_element_text(std::string_view xml, std::string_view name);

}  // namespace zarndb::parsers
