#pragma once
// The stored form of versioned system records: one compact JSON object whose
// keys come in ascending byte order at every depth, carrying the schema
// version under "$v" (always the first key, since "$" sorts before every
// field name). Pure functions over byte buffers; record codecs in .cpp files
// build on versioned_json.h, which holds the JSON-library side of this.

#include <cstdint>
#include <string_view>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"

namespace zarndb::system {

// The only schema of every record type; readers accept nothing else.
inline constexpr std::uint8_t kSchemaVersion = 0;
inline constexpr std::string_view kSchemaVersionKey = "$v";
inline constexpr std::uint8_t kMaxSchemaVersion = 255;

struct SchemaVersion {
  // `json_text`: any JSON text whose top-level value is an object (key order
  // and white space are free). Result: compact bytes, keys sorted at every
  // depth, "$v" set to `version` (replacing one already there). JsonParseError
  // "schema_version: ..." when the text is not JSON, not an object, or holds
  // text that cannot be written back (invalid UTF-8).
  [[nodiscard]] static core::Result<core::Bytes> write(std::string_view json_text, std::uint8_t version);

  // The version of a stored payload: a non-negative JSON integer under "$v"
  // of a top-level object; 0 in every other case (absent, negative,
  // fractional, text, bool, null, not an object). Above 255 fails with
  // InvalidEntryVersion 255; a payload that is not JSON fails with
  // JsonParseError "schema_version: payload is not valid JSON: ...".
  [[nodiscard]] static core::Result<std::uint8_t> read(core::ByteView payload);
};

// Steps 1 and 2 of every typed reader: read's error unchanged, then
// InvalidEntryVersion for any version but 0.
[[nodiscard]] core::Status check_schema_version(core::ByteView payload);

}  // namespace zarndb::system
