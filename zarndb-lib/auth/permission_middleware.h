#pragma once
// The permission layer, right after authentication. For requests naming a
// database path (/files/{path} and /links/{path}, less the endpoints that
// name their paths in the body or query) it refuses system paths, checks the
// caller's API key and its path rules, and asks the permission resolver, with
// a fallback that lets users browse towards what is shared with them. On
// every other protected route it checks the caller's key and hands its rules
// on. Every request of a deactivated user is refused.
//
// Leaves ActiveKeyRules and FilteredListing (claims.h) for the handlers.

#include <optional>
#include <string>
#include <string_view>

#include "zarndb-lib/engine/system/permissions.h"
#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::storage {
class StorageEngine;
}

namespace zarndb::auth {

inline constexpr std::string_view kPermissionLogTarget = "zarndb::auth::permission_middleware";

// Whether the layer judges the request's path itself (see above).
bool is_guarded_path(std::string_view path);

// Configure for a write to a ".zarndb-permissions" file or to anything at or
// under a ".zarndb-config" folder, Deploy for a ".zarndb-functions" file;
// nullopt otherwise. `path` is a database path with or without its leading "/".
std::optional<system::CrudlifyOp> special_write_op(std::string_view path);

// The operation a request needs, from its method and the relative path
// (the database path without its leading "/"). The engine serves only the
// existence test of a PUT.
system::CrudlifyOp op_for_request(std::string_view method, std::string_view relative,
                                  storage::StorageEngine& engine);

http::Middleware permission_middleware(const server::AppState& state);

}  // namespace zarndb::auth
