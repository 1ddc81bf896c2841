// Where evaluation: leaves on indexed fields through the lookups, virtual
// fields by scanning the directory's files, and the set algebra of and, or
// and not.
#include <algorithm>
#include <fmt/format.h>

#include "zarndb-lib/engine/query/index_cache.h"
#include "zarndb-lib/engine/query/query_engine.h"
#include "zarndb-lib/engine/query/record_reads.h"
#include "zarndb-lib/engine/storage/path_keys.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/engine/tree/recursive_listing.h"

namespace zarndb::query {

namespace {

using core::EngineError;

// Separates a directory that isn't there, which evaluate_field answers with an empty set, from
// listing errors it must pass on.
bool is_not_found(const EngineError& e) { return e.kind() == EngineError::Kind::NotFound; }

// Names an operation by its position in the QueryOp variant, so a Between, at index 3 in the
// switches below, reads as Discriminant(3) in the error text.
std::string discriminant(const QueryOp& op) { return fmt::format("Discriminant({})", op.index()); }

// Loads eight bytes without looking at the length, so callers check that the value is exactly 8
// bytes long first, as both matchers below do.
std::uint64_t be_u64(const core::Bytes& v) { return core::load_u64be(v.data()); }

// Picks the test evaluate_field runs on a record: text goes to recheck_value, a size to the
// unsigned match_size, a timestamp to the signed match_timestamp_value.
enum class VirtualKind { Text, Size, Timestamp };
struct VirtualField {
  std::string_view name;
  VirtualKind kind;
};
// A name added here also needs its value supplied elsewhere: in virtual_text for a Text kind, or
// in the choice of `t` in evaluate_field for a Timestamp. Without that, virtual_text falls through
// to the hash and `t` to updated_at. The error text for unknown fields lists these names by hand
// too.
constexpr VirtualField kVirtualFields[] = {
    {"@path", VirtualKind::Text},      {"@filename", VirtualKind::Text},       {"@extension", VirtualKind::Text},
    {"@content_type", VirtualKind::Text}, {"@size", VirtualKind::Size},       {"@created_at", VirtualKind::Timestamp},
    {"@updated_at", VirtualKind::Timestamp}, {"@hash", VirtualKind::Text},
};

// Takes the name after the last slash and the extension after that name's last dot:
// "/a.d/x.tar.gz" gives "x.tar.gz" and "gz", while "/a.d/readme" gives an empty extension because
// the dot in the directory isn't looked at. A field not tested for by name ends at the last line,
// so @hash yields the hex of the first chunk hash, or empty text for a file without chunks.
std::string virtual_text(std::string_view field, const tree::FileRecord& record) {
  const std::string& path = record.path;
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (field == "@path") return path;
  if (field == "@filename") return name;
  if (field == "@extension") {
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
  }
  if (field == "@content_type") return record.content_type.value_or("");
  return record.chunk_hashes.empty() ? std::string() : core::to_hex(record.chunk_hashes.front());
}

// Compares unsigned, with operands read as 8-byte big-endian numbers. An operand of another length
// behaves as 0: Eq then matches empty files, Lt matches nothing, and a Between with such a low
// bound is open at the bottom. The case numbers are positions in QueryOp, so reordering the
// variant's alternatives would break this switch and the two others like it.
core::Result<bool> match_size(std::uint64_t s, const QueryOp& op) {
  auto as_u64 = [](const WhereValue& v) -> std::optional<std::uint64_t> {
    if (v.bytes.size() == 8) return be_u64(v.bytes);
    return std::nullopt;
  };
  switch (op.index()) {
    case 0: return s == as_u64(std::get<op::Eq>(op).value).value_or(0);
    case 1: return s > as_u64(std::get<op::Gt>(op).value).value_or(0);
    case 2: {
      const auto v = as_u64(std::get<op::Lt>(op).value);
      return v && s < *v;
    }
    // Both ends are inclusive: a range of 10 to 20 matches sizes 10 and 20.
    case 3: {
      const auto& b = std::get<op::Between>(op);
      const auto low = as_u64(b.low);
      return (!low || *low <= s) && s <= as_u64(b.high).value_or(0);
    }
    case 4:
      for (const WhereValue& v : std::get<op::In>(op).values) {
        if (s == as_u64(v).value_or(0)) return true;
      }
      return false;
    default:
      return core::fail(EngineError::invalid_input(
          fmt::format("Operation '{}' is not supported for numeric virtual fields", discriminant(op))));
  }
}

}  // namespace

// Like match_size but signed, so that times below zero order correctly: eight 0xFF bytes are read
// as -1 and sort before 0. An operand that isn't 8 bytes long counts as 0, and both ends of a
// Between are inclusive.
core::Result<bool> match_timestamp_value(std::int64_t t, const QueryOp& op) {
  auto as_i64 = [](const WhereValue& v) -> std::int64_t {
    return v.bytes.size() == 8 ? static_cast<std::int64_t>(be_u64(v.bytes)) : 0;
  };
  switch (op.index()) {
    case 0: return t == as_i64(std::get<op::Eq>(op).value);
    case 1: return t > as_i64(std::get<op::Gt>(op).value);
    case 2: return t < as_i64(std::get<op::Lt>(op).value);
    case 3: {
      const auto& b = std::get<op::Between>(op);
      return as_i64(b.low) <= t && t <= as_i64(b.high);
    }
    case 4:
      for (const WhereValue& v : std::get<op::In>(op).values) {
        if (t == as_i64(v)) return true;
      }
      return false;
    default:
      return core::fail(EngineError::invalid_input(
          fmt::format("Operation '{}' is not supported for numeric virtual fields", discriminant(op))));
  }
}

// Answers one leaf as a set of file keys. A virtual field needs no index, but costs a recursive
// listing plus a read and decode of each listed file that isn't filtered out. Any other field is
// answered from its index alone, without reading file records; visibility is left to the callers
// further down.
core::Result<CandidateSet> QueryEngine::evaluate_field(std::string_view path, const FieldQuery& fq) const {
  if (fq.field.starts_with('@')) {
    const VirtualField* vf = nullptr;
    for (const VirtualField& v : kVirtualFields) {
      if (v.name == fq.field) vf = &v;
    }
    if (vf == nullptr) {
      return core::fail(EngineError::invalid_input(fmt::format(
          "Unknown virtual field '{}'. Supported: @path, @filename, @extension, @content_type, @size, @created_at, "
          "@updated_at, @hash",
          fq.field)));
    }
    const tree::DirectoryOps ops(tree_);
    CandidateSet out;
    auto listed = tree::list_directory_recursive(ops, path, -1, std::nullopt, std::nullopt);
    if (!listed) {
      // A missing directory holds no files, so it gives an empty answer and not an error.
      if (is_not_found(listed.error())) return out;
      return core::fail(listed.error());
    }
    for (const tree::ListingItem& item : *listed) {
      if (item.entry_type != 2) continue;
      // Index files, configurations and logs are nobody's query results.
      if (tree::is_system_path(item.path) || tree::is_internal_path(item.path)) continue;
      // The set must hold file keys of the same form as the index lookups return, since
      // evaluate_node intersects and subtracts sets from both kinds of leaf.
      auto key = storage::file_path_key(tree::normalize_path(item.path), ops.hash_algorithm());
      if (!key) return core::fail(key.error());
      auto entry = tree_.engine().get_entry(*key);
      // A file whose entry can't be looked up is passed over, while a record that is found but
      // doesn't decode fails the whole query in the next step.
      if (!entry || !*entry) continue;
      tree::FileRecord record =
          ZARN_TRY(tree::FileRecord::deserialize((*entry)->value, ops.digest_length(), (*entry)->header.entry_version));
      // Computed for whichever field is asked, but used just by the Timestamp branch; there,
      // anything other than @created_at means updated_at.
      const std::int64_t t =
          static_cast<std::int64_t>(fq.field == "@created_at" ? record.created_at : record.updated_at);
      const core::Result<bool> tested = vf->kind == VirtualKind::Text   ? recheck_value(virtual_text(fq.field, record), fq.op)
                                        : vf->kind == VirtualKind::Size ? match_size(record.total_size, fq.op)
                                                                        : match_timestamp_value(t, fq.op);
      const bool hit = ZARN_TRY(tested);
      if (hit) out.insert(*std::move(key));
    }
    return out;
  }

  IndexPtr index = ZARN_TRY(load_index(tree_, path, fq.field));
  // A null index without an error means the field isn't indexed at this path. It is reported,
  // since an empty set would look like a query without matches.
  if (!index) {
    return core::fail(EngineError::not_found(fmt::format("Index not found for field '{}' at path '{}'", fq.field, path)));
  }
  // Operands go through the index's own converter before the lookup, so that they are compared in
  // the form that index works with.
  const kv::ValueConverter& c = index->converter();
  switch (fq.op.index()) {
    case 0: return index->files_exact(value_for(c, std::get<op::Eq>(fq.op).value));
    case 1: return index->files_gt(value_for(c, std::get<op::Gt>(fq.op).value));
    case 2: return index->files_lt(value_for(c, std::get<op::Lt>(fq.op).value));
    case 3: {
      const auto& b = std::get<op::Between>(fq.op);
      return index->files_range(value_for(c, b.low), value_for(c, b.high));
    }
    // In is the union of one exact lookup per value; a file matching several of the values stays
    // in the set once.
    case 4: {
      CandidateSet out;
      for (const WhereValue& v : std::get<op::In>(fq.op).values) out.merge(index->files_exact(value_for(c, v)));
      return out;
    }
    // evaluate_where and evaluate_keys send a tree with such operations to evaluate_fuzzy before
    // it gets here.
    default:
      return core::fail(EngineError::not_found("Fuzzy operations should use the recheck execution path"));
  }
}

// Evaluates the tree bottom up, each node returning a full set of keys. The first error in a child
// ends the evaluation.
core::Result<CandidateSet> QueryEngine::evaluate_node(const QueryNode& node, std::string_view path) const {
  switch (node.kind) {
    case QueryNode::Kind::Field: return evaluate_field(path, node.field);
    case QueryNode::Kind::And: {
      CandidateSet running;
      bool first = true;
      for (const QueryNode& child : node.children) {
        CandidateSet set = ZARN_TRY(evaluate_node(child, path));
        // The first child's set is taken whole. Intersecting it with the initially empty `running`
        // would make every And empty.
        if (first) {
          running = std::move(set);
          first = false;
          continue;
        }
        // Walks the smaller set and probes the larger, so 3 keys against 10,000 take 3 probes
        // whichever side they come from.
        const CandidateSet& small = set.size() < running.size() ? set : running;
        const CandidateSet& large = set.size() < running.size() ? running : set;
        CandidateSet both;
        for (const core::Bytes& k : small) {
          if (large.contains(k)) both.insert(k);
        }
        running = std::move(both);
      }
      return running;
    }
    case QueryNode::Kind::Or: {
      CandidateSet out;
      for (const QueryNode& child : node.children) {
        CandidateSet set = ZARN_TRY(evaluate_node(child, path));
        out.merge(set);
      }
      return out;
    }
    // The complement is taken within the files listed by the directory's indexes, so a file in
    // none of them isn't returned. With indexes listing {A, B} and {B, C} and a child matching
    // {B}, the result is {A, C}. The node must have a child, as front() is called unchecked.
    case QueryNode::Kind::Not: {
      const CandidateSet excluded = ZARN_TRY(evaluate_node(node.children.front(), path));
      const std::vector<IndexPtr> indexes = ZARN_TRY(load_directory_indexes(tree_, path));
      CandidateSet out;
      for (const IndexPtr& index : indexes) {
        for (const core::Bytes& hash : index->entry_files()) {
          if (!excluded.contains(hash)) out.insert(hash);
        }
      }
      return out;
    }
  }
  return CandidateSet{};
}

// Turns matching keys into items with their records, dropping keys without a record and paths the
// query may not see. A query without a where condition gives no items rather than all files.
// Matches found here score 1.0; fuzzy ones come complete from evaluate_fuzzy.
core::Result<std::vector<QueryResultItem>> QueryEngine::evaluate_where(const Query& query) const {
  std::vector<QueryResultItem> items;
  if (!query.where) return items;
  if (query.where->needs_fuzzy_execution()) {
    return evaluate_fuzzy(query.path, *query.where, query.visible, query.paths_only);
  }
  CandidateSet keys = ZARN_TRY(evaluate_node(*query.where, query.path));
  items.reserve(keys.size());
  while (!keys.empty()) {
    // Each key moves into its item: no copy per match.
    core::Bytes key = std::move(keys.extract(keys.begin()).value());
    std::optional<tree::FileRecord> record = ZARN_TRY(record_of(tree_, key, query.paths_only));
    if (!record || !is_visible(query.visible, record->path)) continue;
    items.push_back(QueryResultItem{std::move(key), *std::move(record), 1.0, {}});
  }
  return items;
}

// The same matches as evaluate_where, but keys alone: it looks up just the path of each key, which
// is what the visibility test needs. The two loops must filter alike, or the two calls would
// disagree on what matches.
core::Result<std::vector<core::Bytes>> QueryEngine::evaluate_keys(const Query& query) const {
  std::vector<core::Bytes> keys;
  if (!query.where) return keys;
  if (query.where->needs_fuzzy_execution()) {
    std::vector<QueryResultItem> items = ZARN_TRY(evaluate_fuzzy(query.path, *query.where, query.visible, true));
    keys.reserve(items.size());
    for (QueryResultItem& item : items) keys.push_back(std::move(item.hash));
    return keys;
  }
  CandidateSet found = ZARN_TRY(evaluate_node(*query.where, query.path));
  keys.reserve(found.size());
  while (!found.empty()) {
    core::Bytes key = std::move(found.extract(found.begin()).value());
    std::optional<std::string> path = ZARN_TRY(path_by_key(tree_, key));
    if (!path || !is_visible(query.visible, *path)) continue;
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace zarndb::query
