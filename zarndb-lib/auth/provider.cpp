/*
 * Answers API-key lookups and changes, with fixed replies when authentication is off or from a
 * database's system store. The store-backed provider hands its record operations to SystemStore
 * and turns engine errors into AuthProviderError through wrap. Its signing seed is settled in
 * StoreAuthProvider::open, which loads or first writes it; the constructor does neither.
 * open_identity_provider chains the steps for a separate database: directory, database, seed, then
 * root key.
 */
#include "zarndb-lib/auth/provider.h"

#include <limits>
#include <system_error>
#include <utility>

#include "zarndb-lib/auth/api_key.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/system/utc_time.h"

namespace zarndb::auth {

namespace {

using system::ApiKeyRecord;
namespace SystemStore = system::SystemStore;

// The void branch is needed because a Result<void> has no value to move out; the empty braces
// build a success. Taking r by value lets its error or value be moved on.
template <class T>
ProviderResult<T> wrap(core::Result<T> r) {
  if (!r) return std::unexpected(AuthProviderError::storage(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Puts the cause of a failed read, parse or write of the seed into one complete message, so
// callers add no prefix of their own.
std::string seed_fatal(const std::string& cause) { return std::string(kSeedFatalPrefix) + ": " + quote_debug(cause); }

}  // namespace

// The one factory that fills engine_error_, so engine_error() may be called only when kind() is
// Storage; for the other kinds the optional is empty.
AuthProviderError AuthProviderError::storage(core::EngineError e) {
  AuthProviderError err;
  err.kind_ = Kind::Storage;
  err.engine_error_ = std::move(e);
  return err;
}
AuthProviderError AuthProviderError::disabled() {
  AuthProviderError err;
  err.kind_ = Kind::Disabled;
  return err;
}
AuthProviderError AuthProviderError::other(std::string message) {
  AuthProviderError err;
  err.kind_ = Kind::Other;
  err.text_ = std::move(message);
  return err;
}

std::string AuthProviderError::message() const {
  switch (kind_) {
    case Kind::Storage:
      return "system storage error: " + engine_error_->message();
    case Kind::Disabled:
      return "auth disabled";
    case Kind::Other:
      break;
  }
  return text_;
}

// --- disabled ---

DisabledAuthProvider::DisabledAuthProvider() : manager_(JwtManager::generate()) {}
DisabledAuthProvider::DisabledAuthProvider(JwtManager manager) : manager_(std::move(manager)) {}

ProviderResult<std::optional<ApiKeyRecord>> DisabledAuthProvider::find_api_key_by_prefix(std::string_view) const {
  // An empty hash verifies nothing, so no key text is ever accepted.
  ApiKeyRecord record;
  record.key_id = system::Uuid::nil();
  record.key_hash.clear();
  record.user_id = system::Uuid::nil();
  record.created_at = system::utc_now();
  record.is_revoked = false;
  // The largest value keeps this record from looking expired at any real time.
  record.expires_at = std::numeric_limits<std::int64_t>::max();
  return std::optional<ApiKeyRecord>(std::move(record));
}
ProviderResult<void> DisabledAuthProvider::store_user_api_key(const ApiKeyRecord&) const { return {}; }
ProviderResult<void> DisabledAuthProvider::store_api_key(const ApiKeyRecord&) const { return {}; }
ProviderResult<std::vector<ApiKeyRecord>> DisabledAuthProvider::list_api_keys() const {
  return std::vector<ApiKeyRecord>{};
}
ProviderResult<bool> DisabledAuthProvider::revoke_api_key(const system::Uuid&) const { return false; }
// An empty optional inside a success means "no such record", which callers must tell apart from a
// provider error.
ProviderResult<std::optional<ApiKeyRecord>> DisabledAuthProvider::get_api_key(const system::Uuid&) const {
  return std::optional<ApiKeyRecord>{};
}

// --- store ---

StoreAuthProvider::StoreAuthProvider(JwtManager manager, std::shared_ptr<database::Database> database)
    : manager_(std::move(manager)), database_(std::move(database)) {}

std::expected<std::shared_ptr<StoreAuthProvider>, std::string> StoreAuthProvider::open(
    std::shared_ptr<database::Database> database) {
  // The result has two layers: an error means the read failed, an empty optional that no seed is
  // stored. A failed read must stop here; taken for a missing seed, it would lead to a new one
  // being written over a seed that may still exist.
  auto stored = SystemStore::read_config_value(database->tree(), system::kJwtSigningKeyName);
  if (!stored) return std::unexpected(seed_fatal("Failed to read JWT signing key config: " + stored.error().message()));
  if (*stored) {
    auto manager = JwtManager::from_seed(**stored);
    if (!manager) {
      // Replacing it would invalidate every token and refresh token in the
      // cluster; the operator decides.
      return std::unexpected(seed_fatal(
          std::string("JWT signing key is present at ") + std::string(system::kConfigDir) + "/" +
          std::string(system::kJwtSigningKeyName) + " but failed to parse: " + manager.error().debug() +
          ". This indicates corruption. Refusing to regenerate the key automatically — doing so would "
          "invalidate every outstanding JWT and refresh token in the cluster. If you intend to reset the "
          "signing key, run emergency-reset (which also wipes /.zarndb-system/refresh-tokens) or remove the "
          "corrupt config entry manually before restart."));
    }
    return std::make_shared<StoreAuthProvider>(std::move(*manager), std::move(database));
  }
  JwtManager manager = JwtManager::generate();
  // Persisted before the provider exists, so no token is signed with a seed that the next start
  // could not load.
  auto written = SystemStore::write_config_value(database->tree(), events::RequestContext::system(),
                                                 system::kJwtSigningKeyName, manager.seed_bytes());
  if (!written) return std::unexpected(seed_fatal("failed to persist JWT signing key: " + written.error().message()));
  return std::make_shared<StoreAuthProvider>(std::move(manager), std::move(database));
}

ProviderResult<std::optional<ApiKeyRecord>> StoreAuthProvider::find_api_key_by_prefix(std::string_view prefix) const {
  return wrap(SystemStore::find_api_key_by_prefix(database_->tree(), prefix));
}
// Only the nil id is turned away, before the store is touched; a record without a user_id goes
// through.
ProviderResult<void> StoreAuthProvider::store_user_api_key(const ApiKeyRecord& record) const {
  if (record.user_id && record.user_id->is_nil())
    return std::unexpected(AuthProviderError::storage(core::EngineError::reserved_user_id()));
  return wrap(SystemStore::store_api_key(database_->tree(), events::RequestContext::system(), record));
}
ProviderResult<void> StoreAuthProvider::store_api_key(const ApiKeyRecord& record) const {
  return wrap(SystemStore::store_api_key(database_->tree(), events::RequestContext::system(), record));
}
ProviderResult<std::vector<ApiKeyRecord>> StoreAuthProvider::list_api_keys() const {
  return wrap(SystemStore::list_api_key_records(database_->tree()));
}
ProviderResult<bool> StoreAuthProvider::revoke_api_key(const system::Uuid& key_id) const {
  // Held until the wrapped result is built, so the store's read and write of the record fall
  // within one hold.
  core::MutexLock lock(api_key_update_mutex());
  return wrap(SystemStore::revoke_api_key(database_->tree(), events::RequestContext::system(), key_id));
}
ProviderResult<std::optional<ApiKeyRecord>> StoreAuthProvider::get_api_key(const system::Uuid& key_id) const {
  return wrap(SystemStore::get_api_key(database_->tree(), key_id));
}

core::Mutex& api_key_update_mutex() {
  // A function-local static is built on first use, thread-safely, so the mutex is ready whatever
  // the initialisation order of other globals.
  static core::Mutex mu;
  return mu;
}

// --- identity file ---

std::expected<IdentityProvider, IdentityProviderError> open_identity_provider(const std::filesystem::path& path) {
  auto fail = [](std::string message) { return std::unexpected(IdentityProviderError{std::move(message), false}); };
  std::error_code ec;
  const std::filesystem::path parent = path.parent_path();
  // Looks at the entry itself without following a symbolic link, so a dangling link counts as
  // present and is opened, not created. A status error counts as absent.
  auto present = [&ec](const std::filesystem::path& p) {
    const std::filesystem::file_status st = std::filesystem::symlink_status(p, ec);
    return !ec && st.type() != std::filesystem::file_type::not_found;
  };
  // A bare file name has an empty parent path and needs no directory.
  if (!parent.empty() && !present(parent)) {
    ec.clear();
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail("Failed to create identity directory: " + ec.message());
  }

  // The system store writes below the root: the open makes sure it exists.
  auto opened = present(path) ? database::Database::open(path) : database::Database::create(path);
  if (!opened) {
    // The wording follows the step the error reports, not the function called above: a failure in
    // a step other than Create reads "Failed to open identity file".
    const bool created = opened.error().step == database::OpenError::Step::Create;
    return fail(std::string(created ? "Failed to create identity file: " : "Failed to open identity file: ") +
                opened.error().error.message());
  }
  std::shared_ptr<database::Database> database = std::move(*opened);

  auto provider = StoreAuthProvider::open(database);
  if (!provider) return std::unexpected(IdentityProviderError{std::move(provider.error()), true});

  // Runs after the seed step: the text of a new root key is handed out once, and a seed failure
  // after making it would lose that text.
  auto root_key = bootstrap_root_key(database->tree());
  if (!root_key) return fail("Failed to bootstrap root key: " + root_key.error().message());
  return IdentityProvider{std::move(*provider), std::move(*root_key)};
}

}  // namespace zarndb::auth
