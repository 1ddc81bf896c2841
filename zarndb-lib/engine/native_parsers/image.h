#pragma once
// PNG, GIF, BMP, JPEG, WebP, TIFF and SVG, recognised by their leading bytes: format, dimensions,
// depth, colour model, alpha, animation, EXIF fields and PNG text chunks. Never fails.

#include <cstdint>
#include <string_view>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/native_parsers/mod.h"

namespace zarndb::parsers {

ParseOutcome parse_image(core::ByteView data, std::string_view file_name, std::string_view content_type,
                         std::uint64_t size);

}  // namespace zarndb::parsers
