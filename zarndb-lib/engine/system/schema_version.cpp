/*
 * Stamps JSON objects with a version number, reads that number back, and supplies the field
 * readers from which record decoders are built. Both write paths end in write_versioned, which
 * sets the version key and dumps the value as compact text. Failures travel in two ways: functions
 * returning core::Result or core::Status hand back an error value, while the vjson field readers
 * throw DecodeError, so a decoder using them must run under a caller that catches it.
 */
#include "zarndb-lib/engine/system/schema_version.h"

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zarndb-lib/engine/system/versioned_json.h"

namespace zarndb::system {

namespace {

constexpr std::string_view kPrefix = "schema_version: ";

// The detail is appended without a separator, so a caller that passes one ends `what` with ": ".
core::EngineError schema_error(std::string_view what, std::string_view detail = {}) {
  std::string text(kPrefix);
  text += what;
  text += detail;
  return core::EngineError::json_parse(std::move(text));
}

const char* type_name_of(const vjson::Json& v) { return v.type_name(); }

}  // namespace

core::Result<core::Bytes> SchemaVersion::write(std::string_view json_text, std::uint8_t version) {
  vjson::Json value;
  try {
    value = vjson::Json::parse(json_text);
  } catch (const std::exception& e) {
    return core::fail(schema_error("cannot serialize to JSON: ", e.what()));
  }
  return vjson::write_versioned(std::move(value), version);
}

core::Result<std::uint8_t> SchemaVersion::read(core::ByteView payload) {
  vjson::Json value;
  try {
    value = vjson::Json::parse(core::as_chars(payload));
  } catch (const std::exception& e) {
    return core::fail(schema_error("payload is not valid JSON: ", e.what()));
  }
  if (!value.is_object()) return std::uint8_t{0};
  auto it = value.find(kSchemaVersionKey);
  if (it == value.end() || !it->is_number_unsigned()) return std::uint8_t{0};
  const std::uint64_t v = it->get<std::uint64_t>();
  // The range check has to precede the narrowing cast: 256 cast to eight bits would become 0,
  // which is the accepted version. The error carries the limit 255, not the number found.
  if (v > kMaxSchemaVersion) return core::fail(core::EngineError::invalid_entry_version(kMaxSchemaVersion));
  return static_cast<std::uint8_t>(v);
}

core::Status check_schema_version(core::ByteView payload) {
  const std::uint8_t version = ZARN_TRY(SchemaVersion::read(payload));
  if (version != kSchemaVersion) return core::fail(core::EngineError::invalid_entry_version(version));
  return {};
}

namespace vjson {

// Nested objects get their own key set, so {"a":{"a":1}} parses, while {"a":1,"a":2} throws
// DecodeError at the second key. Text that is not JSON throws the library's own parse error
// instead.
Json parse_strict(std::string_view text) {
  // One set of seen keys per open object.
  auto seen = std::make_shared<std::vector<std::set<std::string>>>();
  // The stack is held by shared pointer because the callback may be copied on its way into the
  // parser; the copies must all see the same open objects.
  Json::parser_callback_t callback = [seen](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        seen->emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen->empty()) seen->pop_back();
        break;
      case Json::parse_event_t::key:
        if (!seen->empty() && !seen->back().insert(parsed.get<std::string>()).second) {
          throw DecodeError("duplicate field `" + parsed.get<std::string>() + "`");
        }
        break;
      default:
        break;
    }
    // Returning false would make the parser drop the element from the result.
    return true;
  };
  return Json::parse(text, callback);
}

core::Result<core::Bytes> write_versioned(Json value, std::uint8_t version) {
  if (!value.is_object()) return core::fail(schema_error("value must serialize to a JSON object"));
  value[std::string(kSchemaVersionKey)] = version;
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8, which a value built from in-memory text can
    // hold.
    text = value.dump();
  } catch (const std::exception& e) {
    return core::fail(schema_error("re-serialization failed: ", e.what()));
  }
  return core::to_bytes(text);
}

std::string deserialize_prefix(std::string_view type_name) {
  std::string out = "Failed to deserialize ";
  out += type_name;
  out += ": ";
  return out;
}

void missing_field(std::string_view key) { throw DecodeError("missing field `" + std::string(key) + "`"); }

namespace {
[[noreturn]] void wrong_type(std::string_view key, std::string_view expected, const Json& got) {
  throw DecodeError("invalid type: " + std::string(type_name_of(got)) + ", expected " + std::string(expected) +
                    " for `" + std::string(key) + "`");
}
}  // namespace

const Json& expect_object(const Json& value, std::string_view what) {
  if (!value.is_object()) wrong_type(what, "an object", value);
  return value;
}

// The pointer refers into `object` and is valid only while that value lives unchanged.
const Json* find_field(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string as_string(const Json& value, std::string_view key) {
  if (!value.is_string()) wrong_type(key, "a string", value);
  return value.get<std::string>();
}

bool as_bool(const Json& value, std::string_view key) {
  if (!value.is_boolean()) wrong_type(key, "a boolean", value);
  return value.get<bool>();
}

std::int64_t as_i64(const Json& value, std::string_view key) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  // Non-negative integers are held as unsigned, so their upper end needs its own check:
  // 9223372036854775807 passes, and 9223372036854775808 is refused rather than wrapped to a
  // negative number.
  if (value.is_number_unsigned()) {
    const std::uint64_t u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    throw DecodeError("invalid value: integer " + std::to_string(u) + ", expected i64 for `" + std::string(key) +
                      "`");
  }
  wrong_type(key, "i64", value);
}

std::string required_string(const Json& object, std::string_view key) {
  const Json* v = find_field(object, key);
  if (!v) missing_field(key);
  return as_string(*v, key);
}

std::optional<std::string> optional_string(const Json& object, std::string_view key) {
  const Json* v = find_field(object, key);
  // Only absence and null count as no value; a value of another type still throws.
  if (!v || v->is_null()) return std::nullopt;
  return as_string(*v, key);
}

bool required_bool(const Json& object, std::string_view key) {
  const Json* v = find_field(object, key);
  if (!v) missing_field(key);
  return as_bool(*v, key);
}

std::int64_t required_i64(const Json& object, std::string_view key) {
  const Json* v = find_field(object, key);
  if (!v) missing_field(key);
  return as_i64(*v, key);
}

// An absent key gives an empty list, but unlike in optional_string an explicit null is an error,
// and so is a single item that is not a string.
std::vector<std::string> optional_string_list(const Json& object, std::string_view key) {
  const Json* v = find_field(object, key);
  if (!v) return {};
  if (!v->is_array()) wrong_type(key, "a sequence", *v);
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const Json& item : *v) out.push_back(as_string(item, key));
  return out;
}

}  // namespace vjson

}  // namespace zarndb::system
