#pragma once
// Directory listings of the read routes: items built from stored children,
// the key-rule, hidden-entry and name filters, each child's effective
// permissions, and the sort-and-page step that makes the reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarndb-lib/auth/claims.h"
#include "zarndb-lib/engine/tree/binary_utils.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/recursive_listing.h"
#include "zarndb-lib/http/message.h"
#include "zarndb-lib/server/app_state.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_read.h"

namespace zarndb::server::routes {

// One listing item: a JSON object whose keys come out in ascending byte order.
using ListingItemJson = nlohmann::json;

ListingItemJson listing_item_from_child(const tree::DirectoryOps& ops, std::string_view dir,
                                        const tree::ChildEntry& child);
ListingItemJson listing_item_from_walk(const tree::ListingItem& entry);

// Drops items the key rules refuse for `op`; sets effective_permissions on
// the kept ones as the matching rule (or "-r--l---" for a path that leads to one).
void key_rule_filter(std::vector<ListingItemJson>& items, const std::vector<auth::KeyRule>& rules, Op op);
// Drops root entries whose path begins "/.zarndb-".
void hidden_entry_filter(std::vector<ListingItemJson>& items);
// Keeps items whose name is in the set.
void name_filter(std::vector<ListingItemJson>& items, const auth::FilteredListing& names);
// For a non-root user: the eight letters on every item that has none yet.
void effective_permissions(const AppState& state, const system::Uuid& user, std::vector<ListingItemJson>& items);

// The 200 listing reply {"items","limit","offset","total"}: directories first,
// then by `sort` ("name" unless size, created_at or updated_at), descending
// only for the exact "desc".
http::Response sort_and_page_listing(std::vector<ListingItemJson> items, std::optional<std::uint64_t> limit,
                                     std::optional<std::uint64_t> offset, const std::optional<std::string>& sort,
                                     const std::optional<std::string>& order);

struct ListingContext {
  const AppState& state;
  const auth::TokenClaims& claims;
  const auth::ActiveKeyRules* key_rules;     // nullptr: none attached
  const auth::FilteredListing* filtered;     // nullptr: none attached
};

http::Response directory_listing_response(const ListingContext& ctx, std::string_view path, const ListingQuery& q);
http::Response recursive_listing_response(const ListingContext& ctx, std::string_view path, const ListingQuery& q);

}  // namespace zarndb::server::routes
