/*
 * Turns a where tree into one list of documents in file-key order: leaves look up index positions,
 * and the inner nodes merge their children's lists linearly. A node that cannot be answered makes
 * the whole result nullopt, while a failed lookup is returned as an error. Matches hold plain
 * table pointers, so the evaluator collects the owning pointers in the result as it goes. Liveness
 * and visibility are tested after the merging, on the final list. documents_in() then carries that
 * list over to another field's table, again relying on the key order.
 */
#include "zarndb-lib/engine/query/column_matches.h"

#include <algorithm>
#include <fmt/format.h>

#include "zarndb-lib/engine/query/record_reads.h"

namespace zarndb::query {

namespace {

using core::EngineError;
using Matches = std::vector<ColumnMatch>;

// Lists may mix documents of different tables, whose numbers cannot be compared with each other,
// so order and equality go by file key.
int compare(const ColumnMatch& a, const ColumnMatch& b) { return indexing::compare_keys(a.key(), b.key()); }

// Ascending documents of a table, each once.
Matches matches_of(const DocumentTable& table, std::vector<std::size_t> positions) {
  const indexing::FieldColumns& columns = table.columns();
  Matches out;
  // Few hits are sorted, many are marked in a byte per document and read back by a full scan. With
  // 1600 documents, 99 positions take the sorting way (1584 < 1600) and 100 take the scan.
  if (positions.size() * 16 < columns.size()) {
    std::vector<std::uint32_t> docs;
    docs.reserve(positions.size());
    for (std::size_t p : positions) docs.push_back(columns.document_of_entry(p));
    std::sort(docs.begin(), docs.end());
    // A file with several matching entries appears several times among the positions; the merges
    // below need it once.
    docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
    out.reserve(docs.size());
    for (std::uint32_t d : docs) out.push_back(ColumnMatch{&table, d});
    return out;
  }
  std::vector<std::uint8_t> marked(columns.size(), 0);
  for (std::size_t p : positions) marked[columns.document_of_entry(p)] = 1;
  for (std::uint32_t d = 0; d < columns.size(); ++d) {
    if (marked[d] != 0) out.push_back(ColumnMatch{&table, d});
  }
  return out;
}

// Advances the side with the smaller key and keeps a match when both keys are equal. The kept
// entry is a's, so the result refers to a's table.
Matches intersect(const Matches& a, const Matches& b) {
  Matches out;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const int c = compare(a[i], b[j]);
    if (c < 0) {
      ++i;
    } else if (c > 0) {
      ++j;
    } else {
      out.push_back(a[i]);
      ++i;
      ++j;
    }
  }
  return out;
}

Matches unite(const Matches& a, const Matches& b) {
  Matches out;
  out.reserve(std::max(a.size(), b.size()));
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // A used-up side counts as larger, so the rest of the other is copied. For keys 1, 3 and 2, 3
    // this yields 1, 2, 3: on the tie a's entry is pushed and b's is skipped.
    const int c = i == a.size() ? 1 : j == b.size() ? -1 : compare(a[i], b[j]);
    if (c <= 0) out.push_back(a[i++]);
    if (c >= 0) {
      if (c > 0) out.push_back(b[j]);
      ++j;
    }
  }
  return out;
}

// Since both lists ascend, j moves forward across the whole loop and does not restart for each
// element of a.
Matches subtract(const Matches& a, const Matches& b) {
  Matches out;
  std::size_t j = 0;
  for (const ColumnMatch& m : a) {
    while (j < b.size() && compare(b[j], m) < 0) ++j;
    if (j < b.size() && compare(b[j], m) == 0) continue;
    out.push_back(m);
  }
  return out;
}

class Evaluator {
 public:
  Evaluator(tree::TreeHandle tree, std::string_view path, std::vector<TablePtr>& tables)
      : tree_(tree), path_(path), tables_(tables) {}

  // nullopt: not covered here.
  core::Result<std::optional<Matches>> node(const QueryNode& n) {
    switch (n.kind) {
      case QueryNode::Kind::Field: return field(n.field);
      case QueryNode::Kind::And: {
        // Empty until the first child is done, so the first set is taken as it is instead of being
        // intersected with nothing. The remaining children are evaluated even when the running set
        // is already empty, so their errors and uncovered nodes still show.
        std::optional<Matches> running;
        for (const QueryNode& child : n.children) {
          std::optional<Matches> set = ZARN_TRY(node(child));
          if (!set) return std::optional<Matches>();
          running = running ? intersect(*running, *set) : *std::move(set);
        }
        return std::optional<Matches>(running ? *std::move(running) : Matches{});
      }
      case QueryNode::Kind::Or: {
        Matches out;
        for (const QueryNode& child : n.children) {
          std::optional<Matches> set = ZARN_TRY(node(child));
          if (!set) return std::optional<Matches>();
          out = unite(out, *set);
        }
        return std::optional<Matches>(std::move(out));
      }
      case QueryNode::Kind::Not: {
        std::optional<Matches> excluded = ZARN_TRY(node(n.children.front()));
        if (!excluded) return std::optional<Matches>();
        // Every file of any of the directory's indexes that has an entry there.
        const std::vector<IndexPtr> indexes = ZARN_TRY(load_directory_indexes(tree_, path_));
        Matches all;
        for (const IndexPtr& index : indexes) {
          const DocumentTable* table = keep(index);
          if (table == nullptr) return std::optional<Matches>();
          std::vector<std::size_t> positions(index->entry_count());
          // Lists all entry positions, 0 to entry_count() - 1, so matches_of() returns each
          // document that has an entry in this index.
          for (std::size_t p = 0; p < positions.size(); ++p) positions[p] = p;
          all = unite(all, matches_of(*table, std::move(positions)));
        }
        return std::optional<Matches>(subtract(all, *excluded));
      }
    }
    return std::optional<Matches>(Matches{});
  }

 private:
  // Owning the table in tables_ keeps the plain pointers inside the matches valid after the
  // evaluator is gone. Null means the index has no document form, and callers then give up on the
  // whole tree.
  const DocumentTable* keep(const IndexPtr& index) {
    TablePtr table = document_table(index);
    if (!table) return nullptr;
    tables_.push_back(table);
    return table.get();
  }

  core::Result<std::optional<Matches>> field(const FieldQuery& fq) {
    // Fields starting with @ and operators past the fifth alternative are not covered. The cases
    // below follow the order of the operator variant: Eq, Gt, Lt, Between, In.
    if (fq.field.starts_with('@') || fq.op.index() > 4) return std::optional<Matches>();
    IndexPtr index = ZARN_TRY(load_index(tree_, path_, fq.field));
    if (!index) {
      return core::fail(
          EngineError::not_found(fmt::format("Index not found for field '{}' at path '{}'", fq.field, path_)));
    }
    const DocumentTable* table = keep(index);
    if (table == nullptr) return std::optional<Matches>();
    const indexing::FrozenIndex& i = table->index();
    const kv::ValueConverter& conv = i.converter();
    std::vector<std::size_t> positions;
    switch (fq.op.index()) {
      case 0: positions = i.positions_exact(value_for(conv, std::get<op::Eq>(fq.op).value)); break;
      case 1: positions = ZARN_TRY(i.positions_gt(value_for(conv, std::get<op::Gt>(fq.op).value))); break;
      case 2: positions = ZARN_TRY(i.positions_lt(value_for(conv, std::get<op::Lt>(fq.op).value))); break;
      case 3: {
        const auto& b = std::get<op::Between>(fq.op);
        positions = ZARN_TRY(i.positions_range(value_for(conv, b.low), value_for(conv, b.high)));
        break;
      }
      default:
        // The hits of the listed values are simply appended, unsorted and possibly repeated;
        // matches_of() puts them in order and removes duplicates.
        for (const WhereValue& v : std::get<op::In>(fq.op).values) {
          const std::vector<std::size_t> more = i.positions_exact(value_for(conv, v));
          positions.insert(positions.end(), more.begin(), more.end());
        }
    }
    return std::optional<Matches>(matches_of(*table, std::move(positions)));
  }

  tree::TreeHandle tree_;
  std::string_view path_;
  std::vector<TablePtr>& tables_;
};

}  // namespace

core::Result<std::optional<ColumnMatches>> column_matches(tree::TreeHandle tree, const Query& query) {
  ColumnMatches out;
  // A query without a where tree gets an empty list, not nullopt, so the caller sees zero matches
  // and does not fall back to the general evaluator.
  if (!query.where) return std::optional<ColumnMatches>(std::move(out));
  if (query.where->needs_fuzzy_execution()) return std::optional<ColumnMatches>();
  Evaluator evaluator(tree, query.path, out.tables);
  std::optional<Matches> found = ZARN_TRY(evaluator.node(*query.where));
  if (!found) return std::optional<ColumnMatches>();
  // Existence and visibility, table by table (most trees have one), keeping key order.
  std::vector<bool> keep(found->size(), false);
  std::vector<std::size_t> at;
  std::vector<std::uint32_t> docs;
  std::vector<bool> done(found->size(), false);
  for (std::size_t first = 0; first < found->size(); ++first) {
    if (done[first]) continue;
    const DocumentTable* table = (*found)[first].table;
    at.clear();
    docs.clear();
    // Gathers the remaining matches of the same table in list order, so docs ascends as the
    // liveness check prefers. The positions in at lead the answers back to their places in the
    // full list.
    for (std::size_t i = first; i < found->size(); ++i) {
      if ((*found)[i].table != table) continue;
      at.push_back(i);
      docs.push_back((*found)[i].doc);
      done[i] = true;
    }
    const std::vector<bool> kept = ZARN_TRY(table->live_and_visible(tree, docs, query.visible));
    for (std::size_t k = 0; k < at.size(); ++k) keep[at[k]] = kept[k];
  }
  out.matches.reserve(found->size());
  for (std::size_t i = 0; i < found->size(); ++i) {
    if (keep[i]) out.matches.push_back((*found)[i]);
  }
  return std::optional<ColumnMatches>(std::move(out));
}

// Walks matches and table together, both in key order, and keeps a cursor so that no search starts
// over from the beginning. Matches without a document here keep kNoValue.
std::vector<std::uint32_t> documents_in(const DocumentTable& table, const std::vector<ColumnMatch>& matches) {
  const indexing::FieldColumns& columns = table.columns();
  std::vector<std::uint32_t> out(matches.size(), indexing::FieldColumns::kNoValue);
  std::uint32_t cursor = 0;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const ColumnMatch& m = matches[i];
    if (m.table == &table) {
      out[i] = m.doc;
      cursor = m.doc;
      continue;
    }
    const core::ByteView key = m.key();
    // Keys in this table share one length, so a key of another length cannot be in it; the cursor
    // stays where it was.
    if (key.size() != columns.key_length()) continue;
    // Galloping from the last position: both lists ascend.
    std::uint32_t lo = cursor, step = 1, hi = cursor;
    // Doubles the stride until it reaches a key that is not smaller, then searches the last gap.
    // From cursor 0 towards document 10 of a large table it probes 0, 1, 3, 7 and 15, leaving 8 to
    // 15 for the binary search.
    while (hi < columns.size() && indexing::compare_keys(columns.key(hi), key) < 0) {
      lo = hi + 1;
      // The addition is done in 64 bits so that a large stride cannot wrap around before it is
      // capped at the table size.
      hi = std::uint32_t(std::min<std::uint64_t>(columns.size(), std::uint64_t(hi) + step));
      step *= 2;
    }
    hi = std::min(hi, columns.size());
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      if (indexing::compare_keys(columns.key(mid), key) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // Even without a hit, lo is the first document not below this key, so the next, larger key can
    // start there.
    cursor = lo;
    if (lo < columns.size() && indexing::compare_keys(columns.key(lo), key) == 0) out[i] = lo;
  }
  return out;
}

}  // namespace zarndb::query
