#pragma once
// GET /blobs/{hex_hash}: one stored entry by its key. POST /files/fetch: many
// whole files in one JSON reply under a byte budget.
//
// Batch fetch content encoding: a file whose bytes are valid UTF-8 comes back
// as its text in "content"; any other file comes back with "content" holding
// the standard padded base64 of its bytes and an extra member
// "encoding":"base64", so binary content is never altered silently.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/auth/claims.h"
#include "zarndb-lib/http/message.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes {

inline constexpr std::size_t kMaxFetchPaths = 10000;
inline constexpr std::uint64_t kMaxFetchBytes = 268435456;  // 256 MiB of stored sizes

http::Task<http::Response> get_blob(AppState state, http::Request& request);
http::Task<http::Response> batch_fetch(AppState state, http::Request& request);

// The read check of one normalized path for the batch fetch.
bool batch_fetch_can_read(const AppState& state, const auth::TokenClaims& claims,
                          const auth::ActiveKeyRules* key_rules, std::string_view normalized);

}  // namespace zarndb::server::routes
