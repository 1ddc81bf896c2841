/*
 * Builds JSON refusals for handlers and layers. The other builders all end in error_json, so the
 * shape of the body is decided there alone.
 */
#include "zarndb-lib/server/errors.h"

#include <nlohmann/json.hpp>

namespace zarndb::server {

std::string error_json(std::string_view message, std::optional<std::string_view> code) {
  nlohmann::ordered_json body;
  body["error"] = std::string(message);
  // The ordered type keeps insertion order, so "code" follows "error" in the text.
  if (code) body["code"] = std::string(*code);
  // The default error handler would throw on invalid UTF-8.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

http::Response error_response(int status, std::string_view message, std::optional<std::string_view> code) {
  return http::Response::json(status, error_json(message, code));
}

http::Response not_implemented(std::string_view what) {
  return error_response(501, std::string(what) + " is not available yet", "NOT_IMPLEMENTED");
}

http::Response body_error_response(http::BodyError error, std::uint64_t limit) {
  switch (error) {
    case http::BodyError::TooLarge:
      return error_response(413, "Request body exceeds the limit of " + std::to_string(limit) + " bytes");
    // Both leave the switch for the 400 below, which names the cause.
    case http::BodyError::Aborted:
    case http::BodyError::Protocol:
      break;
  }
  return error_response(400, "Request body could not be read: " + std::string(http::body_error_text(error)));
}

}  // namespace zarndb::server
