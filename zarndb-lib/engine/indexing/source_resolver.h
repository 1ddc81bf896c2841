#pragma once
// Selects the values of one index field from a file's JSON document by a
// source path: keys, array indexes, "" for every member, "/re/flags" for the
// members whose key (or element whose text) matches. Patterns run on RE2, so
// a user's expression never takes time beyond linear in the text.
#include <nlohmann/json_fwd.hpp>
#include <vector>

namespace zarndb::indexing {

// Copies of the selected values, in selection order; never fails.
std::vector<nlohmann::json> resolve_source(const nlohmann::json& document, const nlohmann::json& segments);

}  // namespace zarndb::indexing
