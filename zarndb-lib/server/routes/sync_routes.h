#pragma once
// The cluster's sync routes: the two data exchanges a pulling node makes
// (POST /sync/diff, POST /sync/chunks: public, their callers identified by
// sync_auth) and the root's manual trigger (POST /sync/trigger).

#include <expected>

#include "zarndb-lib/engine/replication/sync_serve.h"
#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes {

// Sorts the caller of a data route from its Authorization header alone: a
// peer (authentication disabled, or the nil subject with scope "sync"), root
// (the nil subject otherwise) or a user with its key's rules. The refusal is
// the complete reply.
std::expected<replication::SyncCaller, http::Response> sync_auth(const AppState& state,
                                                                  const http::Request& request);

http::Task<http::Response> sync_diff_handler(AppState state, http::Request& request);
http::Task<http::Response> sync_chunks_handler(AppState state, http::Request& request);
http::Task<http::Response> trigger_sync_handler(AppState state, http::Request& request);

}  // namespace zarndb::server::routes
