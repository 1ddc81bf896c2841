#pragma once
// What every route module answers with when it refuses or fails: the JSON
// error body, the one mapping from an engine error to a status and code, the
// root guard, the stored-file metadata body, and the readers of JSON request
// bodies and query strings whose refusals are plain text (415/400/422 and
// "Failed to deserialize query string: ...").

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarndb-lib/auth/claims.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/http/message.h"

namespace zarndb::server::routes {

inline constexpr std::string_view kEngineRoutesLogTarget = "zarndb::server::engine_routes";
inline constexpr std::string_view kFetchRoutesLogTarget = "zarndb::server::fetch_routes";

// Every JSON request body of the file group is read under this limit, whatever
// the group's (streamed-upload) body limit is.
inline constexpr std::uint64_t kJsonBodyLimit = 1ull << 20;

// ---------------------------------------------------------------------------
// Error body
// ---------------------------------------------------------------------------

struct ErrorResponse {
  std::string error;
  std::optional<std::string> code;  // only engine_error_response sets it

  // `error` = message, no code.
  static ErrorResponse make(std::string message) { return ErrorResponse{std::move(message), std::nullopt}; }
};

// Compact JSON, keys "error" then "code" (left out when absent).
std::string serialize_error_response(const ErrorResponse& body);
// Status 200 with content-type application/json; callers set the status.
http::Response error_json_response(const ErrorResponse& body);
// The common shorthand: the body ErrorResponse::make(message) with `status`.
http::Response error_reply(int status, std::string message);
// 404 {"error":"Not found: {path}"}.
http::Response not_found_reply(std::string_view path);

// The engine error mapping: status and code by kind; the text is the context
// alone for internal kinds (the detail never reaches the client), else
// "context: payload" ("{context}: cannot use the root user ID" for
// ReservedUserId).
int engine_error_status(const core::EngineError& error);
std::string_view engine_error_code(const core::EngineError& error);
std::string engine_error_message(std::string_view context, const core::EngineError& error);
http::Response engine_error_response(std::string_view context, const core::EngineError& error);

// 500 "{operation} task panicked: {reason}" is logged at error level; the
// answer is 500 "{answer_prefix}: internal task error" without a code.
http::Response task_failure_response(std::string_view operation, std::string_view reason,
                                     std::string_view answer_prefix);

// nullopt: the caller is root. Otherwise the complete 403 to return.
std::optional<http::Response> require_root(const auth::TokenClaims& claims);

// ---------------------------------------------------------------------------
// Stored-file metadata body (store and patch routes)
// ---------------------------------------------------------------------------

struct FileMetadataResponse {
  std::string path;
  std::optional<std::string> content_type;  // written as null when absent
  std::uint64_t size = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::string> hash;  // lower-case hex; key left out when absent
};

// Compact JSON in declaration order.
std::string serialize_file_metadata(const FileMetadataResponse& body);
// The body with content-type application/json and `status`.
http::Response file_metadata_response(int status, const FileMetadataResponse& body);

// ---------------------------------------------------------------------------
// JSON request bodies
// ---------------------------------------------------------------------------
//
// A body type is described by its members in declaration order. The reader
// takes the object form (exact, case-sensitive keys; unknown keys skipped;
// a key given twice refused) or the array form (member values in order), a
// nesting bound of 127 levels, and nothing but white space after the value.
// Refusals are plain text:
//   415 "Expected request with `Content-Type: application/json`"
//   400 "Failed to parse the request body as JSON: {message} at line L column C"
//   422 "Failed to deserialize the JSON body into the target type: [{location}: ]{message} at line L column C"

class JsonReader;  // the positioned reader the member readers use (json_body.cpp)

// How one member reads its value. Returns false after recording an error in
// the reader.
template <class Body>
struct JsonMember {
  std::string_view name;
  enum class Absent { Required, Optional, Default } absent = Absent::Required;
  std::function<bool(JsonReader&, Body&)> read;  // reads one value at the reader's position
  std::function<void(Body&)> set_absent;         // Optional/Default: what "not given" stores
};

// Value readers for the member helpers below (defined in json_body.cpp). Each
// reads one JSON value at the reader's position.
bool json_read_string(JsonReader& reader, std::string& out);
bool json_read_u64(JsonReader& reader, std::uint64_t& out, std::string_view expected = "u64");
bool json_read_u16(JsonReader& reader, std::uint16_t& out);
bool json_read_i64(JsonReader& reader, std::int64_t& out);
bool json_read_bool(JsonReader& reader, bool& out);
bool json_read_string_list(JsonReader& reader, std::vector<std::string>& out);
// An object whose values are all strings.
bool json_read_string_map(JsonReader& reader, std::map<std::string, std::string>& out);
// true (and nothing consumed beyond it) when the next value is the literal null.
bool json_next_is_null(JsonReader& reader);
bool json_skip_null(JsonReader& reader);
// Any well-formed value as its compact JSON text (raw members).
bool json_read_raw(JsonReader& reader, std::string& out);

namespace json_member {

template <class Body>
JsonMember<Body> required(std::string_view name, std::string Body::*m) {
  return {name, JsonMember<Body>::Absent::Required,
          [m](JsonReader& r, Body& b) { return json_read_string(r, b.*m); }, {}};
}
template <class Body>
JsonMember<Body> required(std::string_view name, std::vector<std::string> Body::*m) {
  return {name, JsonMember<Body>::Absent::Required,
          [m](JsonReader& r, Body& b) { return json_read_string_list(r, b.*m); }, {}};
}
template <class Body>
JsonMember<Body> required(std::string_view name, std::uint64_t Body::*m) {
  return {name, JsonMember<Body>::Absent::Required,
          [m](JsonReader& r, Body& b) { return json_read_u64(r, b.*m); }, {}};
}
template <class Body>
JsonMember<Body> required(std::string_view name, bool Body::*m) {
  return {name, JsonMember<Body>::Absent::Required,
          [m](JsonReader& r, Body& b) { return json_read_bool(r, b.*m); }, {}};
}
// Optional members: absent or null = not given; `read` reads a present value.
template <class Body, class T, class Read>
JsonMember<Body> optional_read(std::string_view name, std::optional<T> Body::*m, Read read) {
  return {name, JsonMember<Body>::Absent::Optional,
          [m, read](JsonReader& r, Body& b) {
            if (json_next_is_null(r)) {
              (b.*m).reset();
              return json_skip_null(r);
            }
            T v{};
            if (!read(r, v)) return false;
            b.*m = std::move(v);
            return true;
          },
          [m](Body& b) { (b.*m).reset(); }};
}
template <class Body>
JsonMember<Body> optional(std::string_view name, std::optional<std::string> Body::*m) {
  return optional_read(name, m, [](JsonReader& r, std::string& v) { return json_read_string(r, v); });
}
template <class Body>
JsonMember<Body> optional(std::string_view name, std::optional<std::uint64_t> Body::*m,
                          std::string_view expected = "u64") {
  return optional_read(name, m, [expected](JsonReader& r, std::uint64_t& v) { return json_read_u64(r, v, expected); });
}
template <class Body>
JsonMember<Body> optional(std::string_view name, std::optional<std::int64_t> Body::*m) {
  return optional_read(name, m, [](JsonReader& r, std::int64_t& v) { return json_read_i64(r, v); });
}
// Any JSON value as its compact text.
template <class Body>
JsonMember<Body> optional_raw(std::string_view name, std::optional<std::string> Body::*m) {
  return optional_read(name, m, [](JsonReader& r, std::string& v) { return json_read_raw(r, v); });
}
template <class Body>
JsonMember<Body> optional(std::string_view name, std::optional<bool> Body::*m) {
  return optional_read(name, m, [](JsonReader& r, bool& v) { return json_read_bool(r, v); });
}
template <class Body>
JsonMember<Body> optional(std::string_view name, std::optional<std::vector<std::string>> Body::*m) {
  return optional_read(name, m, [](JsonReader& r, std::vector<std::string>& v) { return json_read_string_list(r, v); });
}
// Defaulted members: absent = the value the Body was constructed with; null
// is a type error.
template <class Body>
JsonMember<Body> defaulted(std::string_view name, bool Body::*m) {
  return {name, JsonMember<Body>::Absent::Default,
          [m](JsonReader& r, Body& b) { return json_read_bool(r, b.*m); }, [](Body&) {}};
}
template <class Body>
JsonMember<Body> defaulted(std::string_view name, std::vector<std::string> Body::*m) {
  return {name, JsonMember<Body>::Absent::Default,
          [m](JsonReader& r, Body& b) { return json_read_string_list(r, b.*m); }, [](Body&) {}};
}

}  // namespace json_member

// The type-erased core: reads `text` as a struct named `type_name` whose
// members are `names` (with their absence rules); read_member(i) reads member
// i's value at the reader's position, absent(i) stores its "not given".
// nullopt on success, else the plain-text refusal.
struct JsonStructSpec {
  std::string_view type_name;
  std::vector<std::string_view> names;
  std::vector<int> absence;  // 0 required, 1 optional, 2 defaulted
  std::function<bool(JsonReader&, std::size_t)> read_member;
  std::function<void(std::size_t)> absent;
};
std::optional<http::Response> read_json_struct_text(std::string_view text, const JsonStructSpec& spec);

// A struct nested in a body, read at the reader's position (object or array
// form; anything else: "invalid type: ..., expected struct {type_name}").
bool json_read_struct(JsonReader& reader, const JsonStructSpec& spec);
// A sequence whose element i is read by `element` (location "[i]").
bool json_read_sequence(JsonReader& reader, const std::function<bool(JsonReader&, std::size_t)>& element);

template <class Body>
bool json_read_nested(JsonReader& reader, Body& body, std::string_view type_name,
                      const std::vector<JsonMember<Body>>& members) {
  JsonStructSpec spec;
  spec.type_name = type_name;
  for (const auto& m : members) {
    spec.names.push_back(m.name);
    spec.absence.push_back(static_cast<int>(m.absent));
  }
  spec.read_member = [&](JsonReader& r, std::size_t i) { return members[i].read(r, body); };
  spec.absent = [&](std::size_t i) {
    if (members[i].set_absent) members[i].set_absent(body);
  };
  return json_read_struct(reader, spec);
}
// Reads `text` as one JSON value of any kind; nullopt when it is one, else
// the body reader's 400 refusal.
std::optional<http::Response> check_json_value_text(std::string_view text);

// The JSON media-type test: application/json or application/*+json, any parameters.
bool is_json_content_type(std::optional<std::string_view> content_type);

// Parses a body text into Body (default-constructed, then filled).
template <class Body>
std::expected<Body, http::Response> parse_json_body(std::string_view text, std::string_view type_name,
                                                    const std::vector<JsonMember<Body>>& members) {
  Body body{};
  JsonStructSpec spec;
  spec.type_name = type_name;
  for (const auto& m : members) {
    spec.names.push_back(m.name);
    spec.absence.push_back(static_cast<int>(m.absent));
  }
  spec.read_member = [&](JsonReader& r, std::size_t i) { return members[i].read(r, body); };
  spec.absent = [&](std::size_t i) {
    if (members[i].set_absent) members[i].set_absent(body);
  };
  if (auto refused = read_json_struct_text(text, spec)) return std::unexpected(std::move(*refused));
  return body;
}

// The whole request: content type (415), the body under kJsonBodyLimit (413
// beyond it, as every body limit answers), then parse_json_body.
http::Task<std::expected<std::string, http::Response>> read_json_body_text(http::Request& request);

template <class Body>
http::Task<std::expected<Body, http::Response>> read_json_body(http::Request& request, std::string_view type_name,
                                                               std::vector<JsonMember<Body>> members) {
  auto text = co_await read_json_body_text(request);
  if (!text) co_return std::unexpected(std::move(text).error());
  co_return parse_json_body<Body>(*text, type_name, members);
}

// ---------------------------------------------------------------------------
// Query strings
// ---------------------------------------------------------------------------

// The decoded values of the names a route knows, from the request's
// form-urlencoded query ('+' is a space, percent escapes decoded). Unknown
// names are ignored; a known name given twice refuses the request.
struct QueryValues {
  std::map<std::string, std::string, std::less<>> values;
  const std::string* get(std::string_view name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
};
// 400 "Failed to deserialize query string: {text}".
http::Response query_error_response(std::string_view text);
std::expected<QueryValues, http::Response> read_query(const http::Request& request,
                                                      std::initializer_list<std::string_view> names);
// Typed values, with the parser texts of the refusal: "cannot parse integer
// from empty string", "invalid digit found in string", "number too large to
// fit in target type", "number too small to fit in target type",
// "provided string was not `true` or `false`".
std::expected<std::uint64_t, std::string> parse_query_u64(std::string_view text);
std::expected<std::int32_t, std::string> parse_query_i32(std::string_view text);
std::expected<bool, std::string> parse_query_bool(std::string_view text);

}  // namespace zarndb::server::routes
