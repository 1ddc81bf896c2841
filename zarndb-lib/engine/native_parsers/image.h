#pragma once
// PNG, GIF, BMP, JPEG, WebP, TIFF and SVG, recognised by their leading bytes:
// format, dimensions, depth, colour model, alpha, animation, EXIF fields and
// PNG text chunks, read from headers and a few chunks or segments (pixels are
// never decoded). Never fails.

#include <cstdint>
#include <optional>
#include <string_view>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/native_parsers/mod.h"

namespace zarndb::parsers {

ParseOutcome parse_image(core::ByteView data, std::string_view file_name, std::string_view content_type,
                         std::uint64_t size);

// An SVG length with its unit dropped, not converted ("10cm" gives 10, "50%"
// gives 50), truncated and clamped to 0..4294967295; none when no number
// remains.
std::optional<std::uint32_t> parse_svg_length(std::string_view text);

}  // namespace zarndb::parsers
