#pragma once
// The permission layer, right after authentication. For requests naming a
// database path (auth::is_guarded_path) it refuses system paths, checks the
// caller's API key and its path rules, and asks the permission resolver, with
// a fallback that lets users browse towards what is shared with them. On
// every other protected route it checks the caller's key and hands its rules
// on. Every request of a deactivated user is refused. Its decisions are
// auth's (access_decisions.h); this is the request glue.
//
// Leaves ActiveKeyRules and FilteredListing (auth/claims.h) for the handlers.

#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server {

http::Middleware permission_middleware(const AppState& state);

}  // namespace zarndb::server
