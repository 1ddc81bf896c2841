#pragma once
// What the version, backup and maintenance routes share: JSON replies, their
// root check, the caller's write context, the safety snapshot taken before
// HEAD moves, the emptying of every cache once it has, and the private
// directory of backup files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "zarndb-lib/auth/claims.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/versions/version_manager.h"
#include "zarndb-lib/http/message.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::storage {
class StorageEngine;
}

namespace zarndb::server::routes {

using Json = nlohmann::json;

// Bytes that are not UTF-8 are replaced rather than failing the reply.
http::Response json_reply(int status, const Json& body);

// nullopt for the root user; else 403 "Invalid user ID" (no UUID) or 403
// `refusal` (another user).
std::optional<http::Response> require_root_user(const auth::TokenClaims& claims, std::string_view refusal);

events::RequestContext caller_context(const AppState& state, const auth::TokenClaims& claims);
versions::VersionManager version_manager(const AppState& state);

// The names a client may not give a snapshot or fork.
bool is_reserved_version_name(std::string_view name);

// A snapshot of HEAD named "auto-pre-{action} {UTC time with milliseconds}",
// then with "-2" to "-10" while a name is taken; the name it was made under,
// or the last attempt's error. When a snapshot pins HEAD already none is
// made and that snapshot's name is the answer.
core::Result<std::string> take_safety_snapshot(const AppState& state, const events::RequestContext& ctx,
                                               std::string_view action, std::map<std::string, std::string> metadata,
                                               const core::Clock& clock = core::system_clock());

// HEAD moved: the permission, index-configuration, grants, group, API-key
// and account caches and the directory cache are emptied.
void clear_caches_after_head_move(const AppState& state);

// --- backup files ---

inline constexpr std::int64_t kExportRemovalDelaySeconds = 300;

// "{database}.backup-tmp": the directory, mode 0700, that export, diff and
// import files live in while a request uses them.
std::filesystem::path backup_directory(const storage::StorageEngine& engine);
// Makes the directory (0700) and removes whatever an earlier run left in it.
std::error_code prepare_backup_directory(const storage::StorageEngine& engine);
// A free path "{prefix}-XXXXXX.zarndb" in the directory: created exclusively,
// then removed again, so that the writer can create it itself.
std::expected<std::filesystem::path, std::error_code> backup_temp_path(const storage::StorageEngine& engine,
                                                                      std::string_view prefix);

}  // namespace zarndb::server::routes
