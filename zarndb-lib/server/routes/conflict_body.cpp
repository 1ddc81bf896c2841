/*
 * Reads the body that names the side of a conflict to keep, either from text or from a whole
 * request. Both entry points hand the same one-member list to the shared JSON readers, so "pick"
 * is required either way.
 */
#include "zarndb-lib/server/routes/conflict_body.h"

#include <vector>

#include "zarndb-lib/server/routes/file_errors.h"

namespace zarndb::server::routes {

namespace {

std::vector<JsonMember<ResolveRequest>> resolve_request_members() {
  return {json_member::required("pick", &ResolveRequest::pick)};
}

}  // namespace

std::expected<ResolveRequest, http::Response> parse_resolve_request(std::string_view text) {
  return parse_json_body<ResolveRequest>(text, kResolveRequestName, resolve_request_members());
}

http::Task<std::expected<ResolveRequest, http::Response>> read_resolve_request(http::Request& request) {
  return read_json_body<ResolveRequest>(request, kResolveRequestName, resolve_request_members());
}

}  // namespace zarndb::server::routes
