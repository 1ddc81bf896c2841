#pragma once
// HTML, XHTML and XML: the text without markup, the title, and the
// description, keywords, headings and link count of HTML or the root element
// and namespaces of XML, by a tolerant scan (no element tree). Fails only on
// bytes that are not UTF-8.

#include <cstdint>
#include <string>
#include <string_view>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/native_parsers/mod.h"

namespace zarndb::parsers {

ParseOutcome parse_html(core::ByteView data, std::string_view file_name, std::string_view content_type,
                        std::uint64_t size);

// Decodes &lt; &gt; &amp; &quot; &apos; &nbsp; (to a blank) and numeric
// references to scalar values; anything else stays as written.
std::string decode_entities(std::string_view text);

}  // namespace zarndb::parsers
