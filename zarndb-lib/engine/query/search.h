#pragma once
// Global search: one text or one field condition over every indexed
// directory at or below a path. Each directory is asked on its own (one
// match query per fuzzy-capable field, or the one condition); the hits are
// merged to one per file path, ranked by score and paged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/query/query.h"
#include "zarndb-lib/engine/query/query_engine.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::query {

inline constexpr std::string_view kQueryDurationHistogram = "zarndb_query_duration_seconds";

struct SearchHit {
  std::string path;
  double score = 0.0;
  std::vector<std::string> matched_by;  // never empty: the searched field when the query named no method
  std::string source;                   // the indexed directory whose query produced the hit
  std::uint64_t size = 0;
  std::optional<std::string> content_type;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
};

struct GlobalSearchResult {
  std::uint64_t total_count = 0;  // distinct visible paths before paging
  std::vector<SearchHit> results;
  bool has_more = false;
};

struct GlobalSearch {
  std::string path;  // the base, as the caller gave it
  std::optional<std::string> query;
  // With `query`: a hit must also satisfy it in its own directory.
  std::optional<FieldQuery> where;
  std::optional<std::uint64_t> limit;  // 20 when absent
  std::optional<std::uint64_t> offset;
  // Hits the caller may not read are dropped before anything is merged or
  // counted. Empty: every file that is not a system or internal one.
  VisibilityTest visible;
};

[[nodiscard]] core::Result<GlobalSearchResult> global_search(tree::TreeHandle tree, const GlobalSearch& search);

// One query's items (at most its limit, 20 when it has none); its duration
// goes into the query-duration histogram when it succeeds.
[[nodiscard]] core::Result<std::vector<QueryResultItem>> timed_query(const QueryEngine& engine, const Query& query);

SearchHit make_search_hit(QueryResultItem item, std::string_view directory, std::string_view field);

// The fields that index stems give a trigram or phonetic index, each once,
// in order of first appearance ("title.trigram" -> "title").
std::vector<std::string> fuzzy_capable_fields(const std::vector<std::string>& stems);

// Best score first (a NaN after every number), then path by bytes.
bool ranks_before(const SearchHit& a, const SearchHit& b);

}  // namespace zarndb::query
