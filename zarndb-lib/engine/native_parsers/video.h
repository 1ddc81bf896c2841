#pragma once
// MP4/MOV (boxes), AVI (RIFF chunks), Matroska/WebM (the EBML header) and FLV (the file header):
// container facts and MP4 tags, with nulls for what the container does not give. Never fails.

#include <cstdint>
#include <string_view>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/native_parsers/mod.h"

namespace zarndb::parsers {

ParseOutcome parse_video(core::ByteView data, std::string_view file_name, std::string_view content_type,
                         std::uint64_t size);

}  // namespace zarndb::parsers
