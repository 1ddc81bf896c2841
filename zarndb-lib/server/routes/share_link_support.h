#pragma once
// The pieces of share links that are plain functions of their inputs: the
// glob of a shared path, the preset labels, and the selection and display of
// share-link keys in the listing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/system/auth_records.h"
#include "zarndb-lib/engine/system/key_rule.h"

namespace zarndb::server::routes {

// The path with every character the rule matcher treats specially
// ("\", "*", "?", "[", "]", "{", "}", "," and "!") behind a "\".
std::string escape_glob(std::string_view path);
// The inverse: each "\" dropped and the character after it kept.
std::string unescape_glob(std::string_view glob);

// The rule glob of a normalized path: everything below a directory
// ("/docs/**", "/**" for the root), the escaped path itself for anything else.
std::string share_link_glob(std::string_view normalized, bool directory);

// "View only", "Can edit", "Full access" for the presets "-r--l---",
// "crudl---" and "crudlify" (letters as granted), "Custom" otherwise.
std::string share_link_preset_label(std::string_view permissions);

// The records with no user, not revoked and expiring after now, in order.
std::vector<system::ApiKeyRecord> active_share_link_keys(std::vector<system::ApiKeyRecord> keys, std::int64_t now_ms);
// The records with a granting rule whose glob starts with `path`, or whose
// directory (the glob less its trailing "/**" and "**", unescaped) is a prefix
// of it; bytes are compared, no segment boundary is needed.
std::vector<system::ApiKeyRecord> filter_keys_by_rule_path(std::vector<system::ApiKeyRecord> keys,
                                                           std::string_view path);
// The directories of the granting "**" rules, unescaped; file rules give none.
std::vector<std::string> share_link_rule_paths(const std::vector<system::KeyRule>& rules);
// One listing entry: created_at (RFC 3339, "+00:00"), expires_at, key_id,
// label (or null), paths, permissions (the first rule's, "--------" without).
nlohmann::json share_link_list_entry_json(const system::ApiKeyRecord& record);

}  // namespace zarndb::server::routes
