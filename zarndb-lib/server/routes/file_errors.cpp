/*
 * Builds the replies routes send on refusal or failure and turns query text into typed values. An
 * engine error is first reduced to a status, and both its code and how much of its text the client
 * sees follow from that status, so the three stay consistent. Query handling runs in two steps:
 * read_query splits and decodes the pairs a route knows, then the parse_query functions convert
 * single values and return their refusal as plain text rather than as a response. The functions
 * share no mutable state, so no call order is needed beyond reading before parsing.
 */
#include "zarndb-lib/server/routes/file_errors.h"

#include <charconv>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/system/uuid.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/errors.h"

namespace zarndb::server::routes {

namespace {

using Kind = core::EngineError::Kind;

// Indent -1 gives compact output, and the replace handler writes U+FFFD for invalid UTF-8. The
// library's default handler would throw instead, for example on a path holding arbitrary bytes.
std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Accepts either letter case; -1 marks a character that is not a hex digit, which form_decode uses
// to detect a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: '+' is a space, %XX a byte; a broken escape stays as written.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // The decoded byte goes straight to the output and is not examined again, so "%2B" yields a
      // literal '+' and not a space.
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      // Only the '%' of a broken escape is copied here; the characters after it go through the
      // loop as usual, so "%+1" becomes "% 1".
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// ---------- error body ----------

std::string serialize_error_response(const ErrorResponse& body) { return error_json(body.error, body.code); }

http::Response error_json_response(const ErrorResponse& body) {
  return http::Response::json(200, serialize_error_response(body));
}

http::Response error_reply(int status, std::string message) {
  http::Response r = error_json_response(ErrorResponse::make(std::move(message)));
  // error_json_response starts at 200, so the status must be replaced before returning.
  r.status = status;
  return r;
}

http::Response not_found_reply(std::string_view path) { return error_reply(404, "Not found: " + std::string(path)); }

int engine_error_status(const core::EngineError& error) {
  switch (error.kind()) {
    case Kind::NotFound:
      return 404;
    case Kind::AlreadyExists:
      return 409;
    case Kind::RangeQueryNotSupported:
    case Kind::JsonParseError:
    case Kind::ReservedUserId:
    case Kind::UnsafeQueryField:
    case Kind::InvalidInput:
    case Kind::CyclicSymlink:
    case Kind::SymlinkDepthExceeded:
      return 400;
    // Internal kinds are listed rather than caught by a default, which lets a compiler's switch
    // warning point out a newly added kind. They leave the switch and become 500.
    case Kind::IoError:
    case Kind::InvalidMagic:
    case Kind::InvalidEntryVersion:
    case Kind::InvalidEntryType:
    case Kind::InvalidHashAlgorithm:
    case Kind::CorruptEntry:
    case Kind::UnexpectedEof:
    case Kind::PatchDatabase:
      break;
  }
  return 500;
}

std::string_view engine_error_code(const core::EngineError& error) {
  switch (engine_error_status(error)) {
    case 404:
      return "NOT_FOUND";
    case 409:
      return "ALREADY_EXISTS";
    case 400:
      return "INVALID_INPUT";
    default:
      return "INTERNAL_ERROR";
  }
}

std::string engine_error_message(std::string_view context, const core::EngineError& error) {
  // Must come before the general case: this kind maps to 400 and would otherwise expose
  // error.text() in place of the fixed wording.
  if (error.is(Kind::ReservedUserId)) return std::string(context) + ": cannot use the root user ID";
  if (engine_error_status(error) == 500) return std::string(context);
  return std::string(context) + ": " + error.text();
}

http::Response engine_error_response(std::string_view context, const core::EngineError& error) {
  ErrorResponse body{engine_error_message(context, error), std::string(engine_error_code(error))};
  http::Response r = error_json_response(body);
  r.status = engine_error_status(error);
  return r;
}

http::Response task_failure_response(std::string_view operation, std::string_view reason,
                                     std::string_view answer_prefix) {
  // The reason is written only to the log; the client sees just the prefix and a generic text.
  logging::error(kEngineRoutesLogTarget, std::string(operation) + " task panicked: " + std::string(reason));
  return error_reply(500, std::string(answer_prefix) + ": internal task error");
}

std::optional<http::Response> require_root(const auth::TokenClaims& claims) {
  auto uuid = system::Uuid::parse(claims.sub);
  // A subject that isn't a UUID, such as a share's, is refused here with its own message, before
  // the root test.
  if (!uuid) return error_reply(403, "Invalid user identity: token 'sub' claim is not a valid UUID");
  if (uuid->is_nil()) return std::nullopt;
  return error_reply(403, "root access required. This endpoint is restricted to the root user");
}

// ---------- metadata body ----------

std::string serialize_file_metadata(const FileMetadataResponse& body) {
  nlohmann::ordered_json j;
  j["path"] = body.path;
  // A missing content type is still written, as null, while a missing hash drops its key. The
  // ordered_json type keeps the insertion order of the keys.
  j["content_type"] = body.content_type ? nlohmann::ordered_json(*body.content_type) : nlohmann::ordered_json();
  j["size"] = body.size;
  j["created_at"] = body.created_at;
  j["updated_at"] = body.updated_at;
  if (body.hash) j["hash"] = *body.hash;
  return dump(j);
}

http::Response file_metadata_response(int status, const FileMetadataResponse& body) {
  return http::Response::json(status, serialize_file_metadata(body));
}

// ---------- query strings ----------

http::Response query_error_response(std::string_view text) {
  return http::Response::text(400, "Failed to deserialize query string: " + std::string(text));
}

std::expected<QueryValues, http::Response> read_query(const http::Request& request,
                                                      std::initializer_list<std::string_view> names) {
  QueryValues out;
  std::string_view q = request.query;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    // Splitting happens on the raw text and decoding afterwards, so an escaped "%26" or "%3D"
    // stays part of a name or value.
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    // Only the first '=' separates: "a=b=c" gives "b=c". A name without '=' is present with an
    // empty value, which differs from being absent.
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    bool known = false;
    for (std::string_view n : names) known = known || n == name;
    if (!known) continue;
    // Names are compared after decoding, so "a=1&%61=2" counts as a duplicate of "a". Repeated
    // unknown names were already skipped above.
    if (out.values.contains(name)) return std::unexpected(query_error_response("duplicate field `" + name + "`"));
    out.values.emplace(std::move(name), std::move(value));
  }
  return out;
}

std::expected<std::uint64_t, std::string> parse_query_u64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  // A value from read_query has had '+' turned into a space, so a sign reaches this point only if
  // sent as "%2B". A '-' fails as an invalid digit.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t v = 0;
  // All characters are checked before any arithmetic, so a long number with a stray letter reports
  // the bad digit rather than overflow.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
  }
  for (char c : digits) {
    const std::uint64_t d = std::uint64_t(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With v =
    // 1844674407370955161, a next digit of 5 gives exactly the maximum and passes, while 6 lowers
    // the bound to 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      return std::unexpected(std::string("number too large to fit in target type"));
    v = v * 10 + d;
  }
  return v;
}

std::expected<std::int32_t, std::string> parse_query_i32(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
  }
  // Past 2^31 the value no longer fits either way; stop growing it there.
  std::int64_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    // The bound is 2147483648, one above the positive maximum, because that magnitude is still
    // valid when negative. Stopping early leaves v incomplete but already out of range for both
    // signs, so the checks below still refuse it.
    if (v > std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1) break;
  }
  if (negative) {
    // Negating in 64 bits is what allows "-2147483648" to pass; "-2147483649" is refused.
    if (-v < std::numeric_limits<std::int32_t>::min())
      return std::unexpected(std::string("number too small to fit in target type"));
    return static_cast<std::int32_t>(-v);
  }
  if (v > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(std::string("number too large to fit in target type"));
  return static_cast<std::int32_t>(v);
}

// Matches exactly and case-sensitively: "1", "True" and the empty value of a bare name are all
// refused.
std::expected<bool, std::string> parse_query_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::unexpected(std::string("provided string was not `true` or `false`"));
}

}  // namespace zarndb::server::routes
