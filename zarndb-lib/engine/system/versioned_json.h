#pragma once
// The JSON-library side of versioned records, for the .cpp files of record
// codecs only: engine headers stay free of nlohmann.
//
// nlohmann's default object type is a std::map over std::string, whose order
// is that of the bytes (char_traits<char> compares as unsigned char), so
// dump() writes the keys of every object in ascending byte order.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/system/schema_version.h"

namespace zarndb::system::vjson {

using Json = nlohmann::json;

// A record that does not fit its type (missing, repeated or mistyped field);
// what() is the reader's message.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole text as one JSON value. Throws nlohmann::json::parse_error, or
// DecodeError "duplicate field `k`" for a key given twice in one object.
Json parse_strict(std::string_view text);

// SchemaVersion::write of a value tree: "$v" set, compact, keys sorted.
[[nodiscard]] core::Result<core::Bytes> write_versioned(Json value, std::uint8_t version = kSchemaVersion);

// "Failed to deserialize <type>: "
std::string deserialize_prefix(std::string_view type_name);

// The typed reading rule: the version must be 0 (errors of
// SchemaVersion::read unchanged), then `decode(const Json&) -> T` on the same
// bytes; any failure there is JsonParseError with the type's prefix.
template <class T, class Decode>
[[nodiscard]] core::Result<T> read_versioned(core::ByteView bytes, std::string_view type_name, Decode decode) {
  if (auto version = check_schema_version(bytes); !version) return core::fail(version.error());
  try {
    const Json value = parse_strict(core::as_chars(bytes));
    return decode(value);
  } catch (const std::exception& e) {
    return core::fail(core::EngineError::json_parse(deserialize_prefix(type_name) + e.what()));
  }
}

// --- field readers (throw DecodeError with a message naming the field) ---

// The value itself when it is an object.
const Json& expect_object(const Json& value, std::string_view what);
// nullptr when the object has no such key.
const Json* find_field(const Json& object, std::string_view key);
std::string required_string(const Json& object, std::string_view key);
// Missing or null: nullopt.
std::optional<std::string> optional_string(const Json& object, std::string_view key);
bool required_bool(const Json& object, std::string_view key);
std::int64_t required_i64(const Json& object, std::string_view key);
// Missing: empty. Null or anything but an array of texts: DecodeError.
std::vector<std::string> optional_string_list(const Json& object, std::string_view key);

std::string as_string(const Json& value, std::string_view key);
bool as_bool(const Json& value, std::string_view key);
std::int64_t as_i64(const Json& value, std::string_view key);
[[noreturn]] void missing_field(std::string_view key);

}  // namespace zarndb::system::vjson
