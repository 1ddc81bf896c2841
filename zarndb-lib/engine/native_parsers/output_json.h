#pragma once
// The JSON-library side of the parsers, for their .cpp files only: headers of
// the engine stay free of nlohmann.
//
// nlohmann's default object type is a std::map over std::string, ordered by
// the key bytes, so every object comes out with its keys in ascending order.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "zarndb-lib/engine/native_parsers/mod.h"

namespace zarndb::parsers {

using Json = nlohmann::json;

// An object holding exactly "filename", "content_type" and "size"; the parser
// then adds its own keys.
Json parser_base_metadata(std::string_view file_name, std::string_view content_type, std::uint64_t size);

// {"metadata": metadata, "text": text}.
ParserOutput make_output(std::string text, Json metadata);
// {"metadata": metadata, "text": text, "title": title}.
ParserOutput make_output(std::string text, std::string title, Json metadata);

}  // namespace zarndb::parsers
