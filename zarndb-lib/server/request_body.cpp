/*
 * Reads or drains a request body under request.body_limit. Both helpers turn a failure into a
 * finished response that the caller can return as it is.
 */
#include "zarndb-lib/server/request_body.h"

#include "zarndb-lib/server/errors.h"

namespace zarndb::server {

http::Task<std::expected<core::Bytes, http::Response>> read_whole_body(http::Request& request) {
  auto body = co_await request.read_body();
  if (!body) co_return std::unexpected(body_error_response(body.error(), request.body_limit));
  co_return std::move(*body);
}

http::Task<std::optional<http::Response>> discard_body(http::Request& request) {
  const std::uint64_t limit = request.body_limit;
  // Refuses an oversized declared length before reading anything.
  if (auto declared = request.body->declared_length(); declared && *declared > limit) {
    co_return body_error_response(http::BodyError::TooLarge, limit);
  }
  std::uint64_t seen = 0;
  for (;;) {
    auto piece = co_await request.body->next();
    if (!piece) co_return body_error_response(piece.error(), limit);
    // An empty piece marks the end of the body.
    if (!*piece) co_return std::nullopt;
    seen += (*piece)->size();
    // Counts what arrives, since a body may declare no length. Exactly the limit still passes.
    if (seen > limit) co_return body_error_response(http::BodyError::TooLarge, limit);
  }
}

}  // namespace zarndb::server
