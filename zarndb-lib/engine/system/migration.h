#pragma once
// Maintenance of the system store that walks whole directories: the move of
// records from the directory names of older releases (run at every open of
// the database, before anything else uses the store) and the removal of
// spent refresh tokens and magic links (run by the "cleanup" task and its
// route only).

#include <cstdint>
#include <string_view>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/system/utc_time.h"

namespace zarndb::system {

inline constexpr std::string_view kCleanupTokensMetric = "zarndb_cleanup_tokens_total";
inline constexpr std::string_view kCleanupLinksMetric = "zarndb_cleanup_links_total";

struct CleanupCounts {
  std::uint64_t tokens_cleaned = 0;
  std::uint64_t links_cleaned = 0;
  friend bool operator==(const CleanupCounts&, const CleanupCounts&) = default;
};

namespace SystemStore {

// Moves /.zarndb-system/apikeys/* to /.zarndb-system/api-keys/ and then
// /.zarndb-system/cluster/sync/* to /.zarndb-system/sync-peers/, as user
// "system" without an event bus. The first error stops it (the opening
// routine then stops with "failed to run system path migration"). Running
// it again continues where an interrupted run stopped.
[[nodiscard]] core::Status migrate_system_paths(tree::TreeHandle tree);

// Moves every entry of `old_dir` to `new_dir` under the same name, bytes
// copied unparsed with content type application/octet-stream; an entry whose
// new path is taken stays where it is. A missing old directory is success.
[[nodiscard]] core::Status migrate_system_dir(tree::TreeHandle tree, const RequestContext& ctx,
                                              std::string_view old_dir, std::string_view new_dir);

// Deletes refresh tokens that are revoked or expired and magic links that are
// used or expired (expired: expires_at strictly before the moment the cleanup
// began). Per-record failures are skipped; a listing error other than
// NotFound ends the run. Logs a summary when anything was removed and adds
// both counts to the cleanup counters.
[[nodiscard]] core::Result<CleanupCounts> cleanup_expired_tokens(tree::TreeHandle tree,
                                                                 const RequestContext& ctx);
// The same with the start moment given (tests).
[[nodiscard]] core::Result<CleanupCounts> cleanup_expired_tokens(tree::TreeHandle tree,
                                                                 const RequestContext& ctx, UtcTime start);

}  // namespace SystemStore

}  // namespace zarndb::system
