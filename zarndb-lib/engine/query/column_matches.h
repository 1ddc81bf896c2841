#pragma once
// Where evaluation over the by-document layout of the indexes: each leaf's
// lookup marks documents instead of filling a hash set, and/or/not merge
// lists sorted by file key, and existence and visibility are checked in one
// pass in key order. The same files as the general evaluator, for trees of
// lookups on indexed fields; trees it does not cover are left to that one.
#include <optional>
#include <vector>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/query/document_table.h"
#include "zarndb-lib/engine/query/query.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::query {

// One matching file: its document in the table of the index that found it.
struct ColumnMatch {
  const DocumentTable* table = nullptr;
  std::uint32_t doc = 0;
  core::ByteView key() const { return table->columns().key(doc); }
};

struct ColumnMatches {
  std::vector<ColumnMatch> matches;  // ascending by file key, each file once
  std::vector<TablePtr> tables;      // keep the matches' tables alive
};

// Every live, visible match of the query's where tree; nullopt when the tree
// holds a virtual field, a text operation or an index without a layout. The
// general evaluator's errors, in its order.
[[nodiscard]] core::Result<std::optional<ColumnMatches>> column_matches(tree::TreeHandle tree, const Query& query);

// The document of each match's file in `table`, or FieldColumns::kNoValue:
// one merge of the two key orders.
std::vector<std::uint32_t> documents_in(const DocumentTable& table, const std::vector<ColumnMatch>& matches);

}  // namespace zarndb::query
