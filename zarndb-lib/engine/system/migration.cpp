/*
 * Moves records out of old system directories and deletes spent refresh tokens and magic links.
 * Both jobs list a directory first and then work through the names one at a time, but they treat
 * trouble differently: the move stops at the first error, while the cleanup skips a record it
 * cannot read, parse or delete. The cleanup judges both kinds of record against one start moment,
 * then logs and counts what it removed.
 */
#include "zarndb-lib/engine/system/migration.h"

#include <string>

#include "zarndb-lib/engine/system/auth_records.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/metrics/metrics.h"

namespace zarndb::system {

namespace SystemStore {

namespace {

// Deletes each readable record of `directory` for which `spent` holds;
// returns how many deletions succeeded.
template <class R, class Spent>
core::Result<std::uint64_t> remove_spent(tree::TreeHandle tree, const RequestContext& ctx,
                                         std::string_view directory, RecordReader<R> reader, Spent spent) {
  // The names are collected before the first deletion, so removing records does not disturb the
  // loop.
  std::vector<std::string> names = ZARN_TRY(list_names(tree, directory));
  std::uint64_t removed = 0;
  for (const std::string& name : names) {
    const std::string path = record_path(directory, name);
    core::Result<std::optional<core::Bytes>> bytes = read_raw(tree, path);
    // Two separate cases: the read failed, or it succeeded and found no record.
    if (!bytes || !*bytes) continue;
    core::Result<R> record = reader(**bytes);
    // A record that does not parse is kept, since nothing shows that it is spent.
    if (!record || !spent(*record)) continue;
    core::Result<bool> deleted = delete_raw(tree, ctx, path);
    // A record that was already gone by now is not counted.
    if (deleted && *deleted) ++removed;
  }
  return removed;
}

}  // namespace

core::Status migrate_system_paths(tree::TreeHandle tree) {
  const RequestContext ctx = RequestContext::system();
  ZARN_TRY(migrate_system_dir(tree, ctx, kLegacyApiKeysDir, kApiKeysDir));
  return migrate_system_dir(tree, ctx, kLegacySyncDir, kSyncPeersDir);
}

core::Status migrate_system_dir(tree::TreeHandle tree, const RequestContext& ctx, std::string_view old_dir,
                                std::string_view new_dir) {
  std::vector<std::string> names = ZARN_TRY(list_names(tree, old_dir));
  if (names.empty()) return {};
  logging::info(kSystemStoreLogTarget, "Migrating system path entries",
                {logging::field("old_path", old_dir), logging::field("new_path", new_dir),
                 logging::field("entry_count", names.size())});
  for (const std::string& name : names) {
    const std::string old_path = record_path(old_dir, name);
    const std::string new_path = record_path(new_dir, name);
    // The entry at the new path wins and is never overwritten. The old one is not deleted either,
    // so later runs list it and skip it again.
    std::optional<core::Bytes> existing = ZARN_TRY(read_raw(tree, new_path));
    if (existing) {
      logging::info(kSystemStoreLogTarget, "Entry already exists at new path, skipping",
                    {logging::field("old", old_path), logging::field("new", new_path)});
      continue;
    }
    std::optional<core::Bytes> bytes = ZARN_TRY(read_raw(tree, old_path));
    // Listed a moment ago but gone (or a directory): nothing sound to move.
    if (!bytes) return core::fail(core::EngineError::not_found(old_path));
    // The copy is written before the old entry is deleted: a failure in between leaves the record
    // in both places, whereas the reverse order could lose it.
    ZARN_TRY(write_raw(tree, ctx, new_path, *bytes, kOctetStreamContentType));
    const bool deleted = ZARN_TRY(delete_raw(tree, ctx, old_path));
    if (!deleted) return core::fail(core::EngineError::not_found(old_path));
    logging::info(kSystemStoreLogTarget, "Migrated system entry",
                  {logging::field("old", old_path), logging::field("new", new_path)});
  }
  return {};
}

core::Result<CleanupCounts> cleanup_expired_tokens(tree::TreeHandle tree, const RequestContext& ctx) {
  // The time is taken once, so a record that expires while the cleanup runs is left for a later
  // one.
  return cleanup_expired_tokens(tree, ctx, utc_now());
}

core::Result<CleanupCounts> cleanup_expired_tokens(tree::TreeHandle tree, const RequestContext& ctx,
                                                   UtcTime start) {
  CleanupCounts counts;
  // If this listing fails, the magic links are not touched and neither counter moves.
  counts.tokens_cleaned = ZARN_TRY(remove_spent<RefreshTokenRecord>(
      tree, ctx, kRefreshTokensDir, parse_refresh_token_record,
      [start](const RefreshTokenRecord& r) { return r.is_revoked || r.expires_at < start; }));
  counts.links_cleaned = ZARN_TRY(remove_spent<MagicLinkRecord>(
      tree, ctx, kMagicLinksDir, parse_magic_link_record,
      [start](const MagicLinkRecord& r) { return r.is_used || r.expires_at < start; }));
  if (counts.tokens_cleaned > 0 || counts.links_cleaned > 0) {
    logging::info(kSystemStoreLogTarget, "Cleaned up expired tokens and used/expired magic links",
                  {logging::field("tokens_cleaned", counts.tokens_cleaned),
                   logging::field("links_cleaned", counts.links_cleaned)});
  }
  // Both counters are updated even when nothing was removed, then by zero; only the log line
  // depends on the counts.
  metrics::counter(kCleanupTokensMetric).increment(static_cast<double>(counts.tokens_cleaned));
  metrics::counter(kCleanupLinksMetric).increment(static_cast<double>(counts.links_cleaned));
  return counts;
}

}  // namespace SystemStore

}  // namespace zarndb::system
