#pragma once
// PDF: the version, a page count, the document information and the text of
// uncompressed content streams, by a byte-level scan (no object graph, no
// stream filters). Fails only on a missing signature.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/native_parsers/mod.h"

namespace zarndb::parsers {

ParseOutcome parse_pdf(core::ByteView data, std::string_view file_name, std::string_view content_type,
                       std::uint64_t size);

// A literal string at the start of `bytes` (which begins with "("), running to
// its closing parenthesis or to the end of `bytes`, decoded as lossy UTF-8.
std::string read_literal_string(std::string_view bytes);
// A hexadecimal string at the start of `bytes` (which begins with "<"); none
// when no ">" follows or a character other than white space or a hex digit
// stands between.
std::optional<std::string> read_hex_string(std::string_view bytes);

// D:YYYYMMDDHHmmSS and its shorter forms to "YYYY-MM-DDTHH:MM:SS" with the
// zone ("Z", "+HH:MM") when one is given; anything else comes back trimmed.
std::string convert_pdf_date(std::string_view text);

}  // namespace zarndb::parsers
