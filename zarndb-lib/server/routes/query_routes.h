#pragma once
// POST /files/query: a structured query over one directory's field indexes,
// answered with a page of files, aggregate values or the query plan.
// POST /files/search: one text or field condition over every indexed
// directory below a path, answered with one ranked page of hits. On both,
// what the caller may not read is left out before anything is counted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes {

http::Task<http::Response> query_handler(AppState state, http::Request& request);
http::Task<http::Response> search_handler(AppState state, http::Request& request);

// A page holds at most this many hits, whatever the request asks for.
inline constexpr std::uint64_t kMaxSearchLimit = 1000;

// Progress of a running reindex task whose path is a byte prefix of the
// queried one: the reply's "meta" (each key only when the value is known).
struct ReindexProgress {
  std::optional<double> fraction;
  std::optional<std::uint64_t> eta_ms;
  std::optional<std::uint64_t> indexed;
  std::optional<std::uint64_t> total;
  std::optional<std::int64_t> stale_since;
};
// The task queue's answer for a queried path. The queue is not part of the
// state yet, so no reindex is ever found; the queue answers here once it is.
std::optional<ReindexProgress> reindex_progress_for_path(const AppState& state, std::string_view path);
// {"reindexing":..,"reindexing_eta":..,...}, keys in byte order.
std::string reindex_meta_json(const ReindexProgress& progress);

}  // namespace zarndb::server::routes
