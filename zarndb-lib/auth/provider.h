#pragma once
// AuthProvider: where the server finds, stores, lists and revokes API keys,
// and the signing key it obtains at start. One provider per server, shared by
// every request; all operations are callable from any thread.
//
//   disabled       DisabledAuthProvider  random seed per process, no key records
//   self           StoreAuthProvider     the served database's system store
//   identity file  StoreAuthProvider     a second database opened by
//                                        open_identity_provider
//
// In identity-file mode key records live only in the identity database, so
// every key lookup (the token exchange, the API-key cache, the refresh route)
// goes through the provider: get_api_key, or key_database() for loaders that
// take an engine.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/auth/jwt.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/system/auth_records.h"
#include "zarndb-lib/engine/system/uuid.h"

namespace zarndb::database {
class Database;
}

namespace zarndb::auth {

class AuthProviderError {
 public:
  enum class Kind { Storage, Disabled, Other };

  static AuthProviderError storage(core::EngineError e);
  static AuthProviderError disabled();
  static AuthProviderError other(std::string message);

  Kind kind() const { return kind_; }
  // Storage only.
  const core::EngineError& engine_error() const { return *engine_error_; }
  // "system storage error: <engine error>", "auth disabled", or the message.
  std::string message() const;

 private:
  Kind kind_ = Kind::Other;
  std::optional<core::EngineError> engine_error_;
  std::string text_;
};

template <class T>
using ProviderResult = std::expected<T, AuthProviderError>;

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;

  // The record whose key id (32 lower-case hex digits) begins with the
  // 16-character prefix; nullopt when none.
  [[nodiscard]] virtual ProviderResult<std::optional<system::ApiKeyRecord>> find_api_key_by_prefix(
      std::string_view prefix) const = 0;
  virtual const JwtManager& jwt_manager() const = 0;
  // Refuses the root user's id (ReservedUserId), storing nothing.
  [[nodiscard]] virtual ProviderResult<void> store_user_api_key(const system::ApiKeyRecord& record) const = 0;
  // Stores any record, the root user's included.
  [[nodiscard]] virtual ProviderResult<void> store_api_key(const system::ApiKeyRecord& record) const = 0;
  [[nodiscard]] virtual ProviderResult<std::vector<system::ApiKeyRecord>> list_api_keys() const = 0;
  // true when a record was revoked, false when none has that id.
  [[nodiscard]] virtual ProviderResult<bool> revoke_api_key(const system::Uuid& key_id) const = 0;
  virtual bool is_enabled() const = 0;

  // The record with this key id; nullopt when none.
  [[nodiscard]] virtual ProviderResult<std::optional<system::ApiKeyRecord>> get_api_key(
      const system::Uuid& key_id) const = 0;
  // The database that holds the key records; null when there is none
  // (disabled).
  virtual std::shared_ptr<database::Database> key_database() const = 0;
};

// Authentication off: every prefix finds a synthetic root record with an
// empty hash (so no presented key ever verifies), nothing is stored.
class DisabledAuthProvider final : public AuthProvider {
 public:
  DisabledAuthProvider();  // JwtManager::generate
  explicit DisabledAuthProvider(JwtManager manager);

  ProviderResult<std::optional<system::ApiKeyRecord>> find_api_key_by_prefix(std::string_view prefix) const override;
  const JwtManager& jwt_manager() const override { return manager_; }
  ProviderResult<void> store_user_api_key(const system::ApiKeyRecord& record) const override;
  ProviderResult<void> store_api_key(const system::ApiKeyRecord& record) const override;
  ProviderResult<std::vector<system::ApiKeyRecord>> list_api_keys() const override;
  ProviderResult<bool> revoke_api_key(const system::Uuid& key_id) const override;
  bool is_enabled() const override { return false; }
  ProviderResult<std::optional<system::ApiKeyRecord>> get_api_key(const system::Uuid& key_id) const override;
  std::shared_ptr<database::Database> key_database() const override { return nullptr; }

 private:
  JwtManager manager_;
};

// Key records and the signing seed in one database's system store; writes run
// as the system user without an event bus.
class StoreAuthProvider final : public AuthProvider {
 public:
  // Reads the "jwt_signing_key" config value, or makes and stores a new seed
  // when there is none. A stored seed is never replaced. The error is the
  // whole fatal start-up message: "fatal: unable to load or create JWT
  // signing key during initialization: \"<cause>\"".
  [[nodiscard]] static std::expected<std::shared_ptr<StoreAuthProvider>, std::string> open(
      std::shared_ptr<database::Database> database);

  ProviderResult<std::optional<system::ApiKeyRecord>> find_api_key_by_prefix(std::string_view prefix) const override;
  const JwtManager& jwt_manager() const override { return manager_; }
  ProviderResult<void> store_user_api_key(const system::ApiKeyRecord& record) const override;
  ProviderResult<void> store_api_key(const system::ApiKeyRecord& record) const override;
  ProviderResult<std::vector<system::ApiKeyRecord>> list_api_keys() const override;
  ProviderResult<bool> revoke_api_key(const system::Uuid& key_id) const override;
  bool is_enabled() const override { return true; }
  ProviderResult<std::optional<system::ApiKeyRecord>> get_api_key(const system::Uuid& key_id) const override;
  std::shared_ptr<database::Database> key_database() const override { return database_; }

  StoreAuthProvider(JwtManager manager, std::shared_ptr<database::Database> database);

 private:
  JwtManager manager_;
  std::shared_ptr<database::Database> database_;
};

// Held across every read-modify-write of an API-key record (the providers'
// revocations, the label change of the key routes), so that one such change
// never writes back a record read before another one was stored: a
// revocation cannot be undone by a concurrent relabelling. One lock for all
// key databases of the process; each hold is one read and one write.
core::Mutex& api_key_update_mutex();

inline constexpr std::string_view kSeedFatalPrefix =
    "fatal: unable to load or create JWT signing key during initialization";

struct IdentityProvider {
  std::shared_ptr<StoreAuthProvider> provider;  // holds the identity database open
  std::optional<std::string> root_key;          // made just now; shown once
};

struct IdentityProviderError {
  std::string message;
  // The signing seed could not be loaded or made: `message` is the whole
  // fatal seed message, not one to put behind the identity-file prefix.
  bool seed_failure = false;
};

// Opens the identity database at `path` (creating missing directories and
// the database itself), builds a StoreAuthProvider over it and bootstraps its
// root key. Errors: "Failed to create identity directory: ...", "Failed to
// create identity file: ...", "Failed to open identity file: ...", "Failed to
// bootstrap root key: ...", or the seed failure.
[[nodiscard]] std::expected<IdentityProvider, IdentityProviderError> open_identity_provider(
    const std::filesystem::path& path);

}  // namespace zarndb::auth
