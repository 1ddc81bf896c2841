#pragma once
// The query record and its parts: where trees of field conditions, sort keys,
// paging, the aggregate section and the explain mode, and what a run yields.
// Plain values: copy them freely; nothing here touches stored data.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/indexing/value_bytes.h"
#include "zarndb-lib/engine/tree/file_record.h"

namespace zarndb::query {

// A where value as bytes (the one encoding: booleans one byte, numbers eight
// bytes big-endian, strings their UTF-8), with the JSON number it came from,
// so that an index can re-encode it for its own converter.
struct WhereValue {
  core::Bytes bytes;
  std::optional<indexing::Number> number;
  friend bool operator==(const WhereValue&, const WhereValue&) = default;
};

enum class FuzzyAlgorithm { EditDistance, JaroWinkler };

namespace op {
struct Eq {
  WhereValue value;
  friend bool operator==(const Eq&, const Eq&) = default;
};
struct Gt {
  WhereValue value;
  friend bool operator==(const Gt&, const Gt&) = default;
};
struct Lt {
  WhereValue value;
  friend bool operator==(const Lt&, const Lt&) = default;
};
struct Between {
  WhereValue low, high;
  friend bool operator==(const Between&, const Between&) = default;
};
struct In {
  std::vector<WhereValue> values;
  friend bool operator==(const In&, const In&) = default;
};
struct Contains {
  std::string text;
  friend bool operator==(const Contains&, const Contains&) = default;
};
struct Similar {
  std::string text;
  double threshold = 0.3;
  friend bool operator==(const Similar&, const Similar&) = default;
};
struct Phonetic {
  std::string text;
  friend bool operator==(const Phonetic&, const Phonetic&) = default;
};
struct Fuzzy {
  std::string text;
  std::optional<std::uint64_t> fuzziness;
  FuzzyAlgorithm algorithm = FuzzyAlgorithm::EditDistance;
  friend bool operator==(const Fuzzy&, const Fuzzy&) = default;
};
struct Match {
  std::string text;
  friend bool operator==(const Match&, const Match&) = default;
};
}  // namespace op

// The variant's index is the operation's number, which one message prints.
using QueryOp = std::variant<op::Eq, op::Gt, op::Lt, op::Between, op::In, op::Contains, op::Similar, op::Phonetic,
                             op::Fuzzy, op::Match>;

// "eq", "gt", ... by the operation's number.
std::string_view op_name(const QueryOp& op);
// Contains, similar, phonetic, fuzzy and match: answered by re-testing values.
bool is_text_op(const QueryOp& op);

struct FieldQuery {
  std::string field;  // a name beginning with "@" is a virtual field
  QueryOp op;
  friend bool operator==(const FieldQuery&, const FieldQuery&) = default;
};

struct QueryNode {
  enum class Kind { Field, And, Or, Not };
  Kind kind = Kind::And;
  FieldQuery field{};               // Field
  std::vector<QueryNode> children;  // And, Or; Not holds exactly one

  static QueryNode leaf(FieldQuery f) { return QueryNode{Kind::Field, std::move(f), {}}; }
  static QueryNode all_of(std::vector<QueryNode> c) { return QueryNode{Kind::And, {}, std::move(c)}; }
  static QueryNode any_of(std::vector<QueryNode> c) { return QueryNode{Kind::Or, {}, std::move(c)}; }
  static QueryNode negate(QueryNode c) {
    std::vector<QueryNode> one;
    one.push_back(std::move(c));
    return QueryNode{Kind::Not, {}, std::move(one)};
  }

  // An or or a not node anywhere in the tree.
  bool has_or_not() const;
  // A text operation on an ordinary (not "@") field anywhere in the tree.
  bool needs_fuzzy_execution() const;
  friend bool operator==(const QueryNode&, const QueryNode&) = default;
};

struct SortField {
  std::string field;
  bool descending = false;
  friend bool operator==(const SortField&, const SortField&) = default;
};

struct AggregateRequestData {
  bool count = false;
  std::vector<std::string> sum, avg, min, max, group_by;
  friend bool operator==(const AggregateRequestData&, const AggregateRequestData&) = default;
};

enum class ExplainMode { None = 0, Plan = 1, Analyze = 2 };

inline constexpr std::uint64_t kDefaultLimit = 20;

// Whether the caller may see the file at a (normalised) path. System and
// internal paths are out for every caller before this test is asked.
using VisibilityTest = std::function<bool(std::string_view path)>;

struct Query {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<QueryNode> where;  // absent: matches nothing
  std::string path;                // the query directory as the caller gave it
  std::vector<SortField> order_by;
  std::optional<std::string> after, before;
  std::optional<AggregateRequestData> aggregate;
  bool include_total = false;
  ExplainMode explain_mode = ExplainMode::None;
  // Empty: every file that is not a system or internal one.
  VisibilityTest visible;
  // Items carry only their record's path (read lightly); the caller reads
  // whole records for what it shows.
  bool paths_only = false;
};

struct QueryResultItem {
  core::Bytes hash;  // the file's path key
  tree::FileRecord record;
  double score = 1.0;
  std::vector<std::string> matched_by;
};

struct QueryResult {
  std::optional<std::uint64_t> total;
  std::vector<QueryResultItem> items;
  std::optional<std::string> next_cursor, prev_cursor;
  bool has_more = false;
  bool default_limit_hit = false;
};

// Values of min and max, and group keys, are held as compact JSON texts.
struct AggregateValues {
  std::map<std::string, double> sum, avg;
  std::map<std::string, std::string> min, max;
};

struct AggregateGroup {
  std::map<std::string, std::string> key;  // field -> JSON text of its value ("null" when none)
  std::uint64_t count = 0;
  AggregateValues values;
};

struct AggregateResult {
  std::optional<std::uint64_t> count;
  AggregateValues values;  // empty with grouping
  std::optional<std::vector<AggregateGroup>> groups;
  bool has_more = false;
  bool default_limit_hit = false;
};

// Compact JSON, keys in byte order; "count" when present, the four maps when
// not empty, "groups" when present, "has_more" always, "default_limit_hit"
// only when true; sums and averages that are not finite as null.
std::string serialize_aggregate_result(const AggregateResult& result);

struct ExplainResult {
  std::string plan;                      // JSON object text
  std::optional<std::string> execution;  // analyze only
  std::optional<std::string> items;      // analyze only
  // {"execution":..,"items":..,"plan":..} without the absent ones.
  std::string to_json() const;
};

// The result-object keys the route's select names ("@path" -> "path", ...).
std::vector<std::string> map_select_fields(const std::vector<std::string>& names);

}  // namespace zarndb::query
