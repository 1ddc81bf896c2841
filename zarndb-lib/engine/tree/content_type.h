#pragma once
// Content types of stored files: a supplied type wins unless it is empty or
// "application/octet-stream"; otherwise the bytes decide (signatures, then a
// text test over the first 8,192 bytes).

#include <optional>
#include <string>
#include <string_view>

#include "zarndb-lib/core/bytes.h"

namespace zarndb::tree {

// The media type recognised from content signatures; "application/octet-stream"
// when nothing is recognised, "application/x-empty" for empty data.
std::string detect_media_type(core::ByteView data);
std::string resolve_content_type(core::ByteView data, const std::optional<std::string>& supplied);
// A stored content type must read type/subtype (token characters, optional
// parameters, no control characters).
bool is_valid_content_type(std::string_view content_type);

}  // namespace zarndb::tree
