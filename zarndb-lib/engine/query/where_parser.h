#pragma once
// Where trees from JSON. One parser serves both roads: the query route's
// (nesting limit 32) and the plugin host's (limit 127, the body reader's own
// bound). Errors are the plain message texts a client sees.
#include <cstddef>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "zarndb-lib/engine/query/query.h"

namespace zarndb::query {

inline constexpr std::size_t kRouteWhereDepth = 32;
inline constexpr std::size_t kPluginWhereDepth = 127;

template <class T>
using Parsed = std::expected<T, std::string>;

// `depth` is the node's own depth (0 at the top); a node below `max_depth`
// fails with "Query nesting too deep (max {max_depth} levels). Simplify the where clause".
Parsed<QueryNode> parse_where_node(const nlohmann::json& node, std::size_t depth, std::size_t max_depth);
inline Parsed<QueryNode> parse_route_where_clause(const nlohmann::json& node, std::size_t depth) {
  return parse_where_node(node, depth, kRouteWhereDepth);
}
inline Parsed<QueryNode> parse_where_clause(const nlohmann::json& node) {
  return parse_where_node(node, 0, kPluginWhereDepth);
}
Parsed<FieldQuery> parse_where_leaf(const nlohmann::json& object);
// Booleans, numbers and strings; "Unsupported value type: {json}" otherwise.
Parsed<WhereValue> where_value_to_bytes(const nlohmann::json& value);

// An And with no children is no where tree at all.
std::optional<QueryNode> drop_empty_and(QueryNode node);

// The plugin query JSON ("Missing 'path' in query"; keys of another type count as absent).
Parsed<Query> parse_query_json(const nlohmann::json& json);
// The same from text; text that is not JSON fails with "Invalid query JSON: {reason}".
Parsed<Query> parse_query_json_text(std::string_view text);

}  // namespace zarndb::query
