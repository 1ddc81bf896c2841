#pragma once
// The query engine: evaluates where trees against a directory's field indexes
// and the records of its files, sorts, pages with cursors, aggregates and
// explains. Stateless apart from the shared cache of parsed index files
// (index_cache.h); every call reads the current indexes and records, so
// files written meanwhile may or may not be seen. Safe from many threads.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/indexing/field_index.h"
#include "zarndb-lib/engine/query/query.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::query {

using CandidateSet = indexing::HashSet;

class QueryEngine {
 public:
  explicit QueryEngine(tree::TreeHandle tree) : tree_(tree) {}

  // One page: matches (visible ones only) in one total order (sort keys,
  // then the file key), cursors, offset and limit.
  [[nodiscard]] core::Result<QueryResult> execute(const Query& query) const;
  // Every visible match, unsorted.
  [[nodiscard]] core::Result<std::vector<QueryResultItem>> evaluate_where(const Query& query) const;
  // The file keys of every visible match, unsorted: what evaluate_where
  // finds, read lightly (existence and path, not whole records).
  [[nodiscard]] core::Result<std::vector<core::Bytes>> evaluate_keys(const Query& query) const;
  [[nodiscard]] core::Result<CandidateSet> evaluate_node(const QueryNode& node, std::string_view path) const;
  // One leaf on an indexed field, or a scan for a virtual ("@") field.
  [[nodiscard]] core::Result<CandidateSet> evaluate_field(std::string_view path, const FieldQuery& field) const;
  // One text-operation leaf on an indexed field: candidates from its trigram,
  // phonetic and string indexes, each re-tested; best score first. With
  // `paths_only` the items' records hold only their path.
  [[nodiscard]] core::Result<std::vector<QueryResultItem>> evaluate_fuzzy(std::string_view path, const QueryNode& node,
                                                                          const VisibilityTest& visible = {},
                                                                          bool paths_only = false) const;
  // One text (a virtual field's value) against any operation.
  [[nodiscard]] static core::Result<bool> recheck_value(std::string_view text, const QueryOp& op);

  [[nodiscard]] core::Result<AggregateResult> aggregate(const Query& query) const;
  [[nodiscard]] core::Result<ExplainResult> explain(const Query& query) const;

 private:
  tree::TreeHandle tree_;
};

// "@created_at" / "@updated_at" against eq, gt, lt, between, in.
[[nodiscard]] core::Result<bool> match_timestamp_value(std::int64_t t, const QueryOp& op);

// Cursors: standard padded base64 of a JSON object with the item's sort
// values (one entry per sort key under "_sort", and the spelled-out values
// of virtual keys), "_hash" (its file key in hex) and "_version" (HEAD).
struct CursorPosition {
  core::Bytes hash;
  // Compact JSON of "_sort" when the cursor carries it.
  std::optional<std::string> sort_values;
};
[[nodiscard]] core::Result<CursorPosition> decode_cursor(std::string_view text);

}  // namespace zarndb::query
