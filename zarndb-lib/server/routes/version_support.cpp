/*
 * Supplies the steps that handlers share around snapshots and backup files: refusing callers other
 * than root, saving HEAD under an automatic name before it moves, emptying caches afterwards, and
 * handing out file paths in a private directory beside the database. The functions keep no state
 * of their own and work on the AppState or storage engine passed in. The safety snapshot has to
 * come before HEAD moves and the cache clearing after it, or entries cached in between would still
 * describe the old tree. Preparing the backup directory deletes its contents, so it must run
 * before requests put files there.
 */
#include "zarndb-lib/server/routes/version_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "zarndb-lib/auth/request_caches.h"
#include "zarndb-lib/core/random.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/engine/system/uuid.h"

namespace zarndb::server::routes {

namespace {

constexpr int kSafetySnapshotAttempts = 10;
constexpr int kTempNameAttempts = 100;

// Splits the clock's milliseconds into whole seconds for gmtime_r and a remainder for the
// fraction: 1500 ms gives "1970-01-01 00:00:01.500". tm counts years from 1900 and months from 0,
// hence the two offsets.
std::string utc_time_with_ms(const core::Clock& clock) {
  const auto ms = static_cast<std::int64_t>(clock.now_ms());
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// Six picks from 62 characters give about 56.8 billion names; a clash is still possible, so
// backup_temp_path tries again when a name exists.
std::string random_name_part() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (int i = 0; i < 6; ++i) out.push_back(kAlphabet[core::random_u64() % kAlphabet.size()]);
  return out;
}

}  // namespace

http::Response json_reply(int status, const Json& body) {
  return http::Response::json(status, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<http::Response> require_root_user(const auth::TokenClaims& claims, std::string_view refusal) {
  const std::optional<system::Uuid> user = system::Uuid::parse(claims.sub);
  if (!user) return json_reply(403, Json{{"error", "Invalid user ID"}});
  // Root is the nil UUID, so a well-formed id of another user gets the caller's own refusal text.
  if (!user->is_nil()) return json_reply(403, Json{{"error", std::string(refusal)}});
  return std::nullopt;
}

events::RequestContext caller_context(const AppState& state, const auth::TokenClaims& claims) {
  return events::RequestContext{claims.sub, state.event_bus};
}

versions::VersionManager version_manager(const AppState& state) {
  return versions::VersionManager(state.database->tree());
}

// The "auto-" prefix covers the names take_safety_snapshot builds, so a client cannot occupy one.
// Only the start of the name counts: "my-auto-1" is allowed.
bool is_reserved_version_name(std::string_view name) {
  return name.starts_with("_zarndb_") || name.starts_with("auto-");
}

core::Result<std::string> take_safety_snapshot(const AppState& state, const events::RequestContext& ctx,
                                               std::string_view action,
                                               std::map<std::string, std::string> metadata,
                                               const core::Clock& clock) {
  // Overrides a "type" the caller may have set; the map came by value, so the caller's own copy
  // stays as it was.
  metadata["type"] = "auto";
  const std::string base = fmt::format("auto-pre-{} {}", action, utc_time_with_ms(clock));
  versions::VersionManager manager = version_manager(state);
  core::EngineError last = core::EngineError::io("no attempt made");
  // Any error leads to the next attempt, not just a taken name. The clock was read once, so all
  // attempts share one timestamp and differ only in the suffix.
  for (int attempt = 1; attempt <= kSafetySnapshotAttempts; ++attempt) {
    const std::string name = attempt == 1 ? base : fmt::format("{}-{}", base, attempt);
    auto made = manager.create_snapshot(ctx, name, metadata);
    // An existing snapshot that pins HEAD already holds what moves away.
    if (made) return made->info.name;
    last = made.error();
  }
  return core::fail(last);
}

void clear_caches_after_head_move(const AppState& state) {
  system::clear_after_snapshot_restore(state.database->system(), state.group_cache.get(),
                                       state.api_key_cache.get());
  if (state.account_status) state.account_status->clear();
  state.database->tree().state().dir_cache.clear();
}

std::filesystem::path backup_directory(const storage::StorageEngine& engine) {
  std::filesystem::path dir = engine.path();
  // Appending with += extends the file name, where /= would name a child: "data.db" becomes
  // "data.db.backup-tmp" next to the database.
  dir += ".backup-tmp";
  return dir;
}

std::error_code prepare_backup_directory(const storage::StorageEngine& engine) {
  const std::filesystem::path dir = backup_directory(engine);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ec;
  // create_directories obeys the umask and leaves an existing directory's mode alone, so the mode
  // is set explicitly in both cases.
  if (::chmod(dir.c_str(), 0700) != 0) return std::error_code(errno, std::generic_category());
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    // A failed removal is dropped so that one stuck entry does not keep the others from being
    // deleted.
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
  return ec;
}

std::expected<std::filesystem::path, std::error_code> backup_temp_path(const storage::StorageEngine& engine,
                                                                      std::string_view prefix) {
  const std::filesystem::path dir = backup_directory(engine);
  // The directory may have been removed since start-up; it comes back private.
  if (!std::filesystem::is_directory(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec);
    ::chmod(dir.c_str(), 0700);
  }
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const std::filesystem::path path = dir / fmt::format("{}-{}.zarndb", prefix, random_name_part());
    // O_EXCL makes the existence test and the creation one step. A taken name leads to another
    // random one; a different error, such as a full disk, ends the search at once.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    ::close(fd);
    ::unlink(path.c_str());
    return path;
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace zarndb::server::routes
