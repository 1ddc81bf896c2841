#pragma once
// The stored records of authentication (API keys, refresh tokens, magic
// links) and the system-store operations on them. Making, hashing and
// checking keys and tokens belongs to the auth modules; this is where and how
// the records are kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/system/key_rule.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/system/utc_time.h"
#include "zarndb-lib/engine/system/uuid.h"

namespace zarndb::system {

// One API key at /.zarndb-system/api-keys/{key_id}. Only the hash of the key
// text is kept.
struct ApiKeyRecord {
  Uuid key_id;
  std::string key_hash;         // Argon2id PHC string of the whole key text
  std::optional<Uuid> user_id;  // nil = the root user; none = a share-link key
  UtcTime created_at;           // stored as RFC 3339 text
  bool is_revoked = false;
  std::int64_t expires_at = 0;  // ms since the Unix epoch
  std::optional<std::string> label;
  std::vector<KeyRule> rules;   // always written, [] when none

  [[nodiscard]] core::Result<core::Bytes> to_json_bytes() const;
  friend bool operator==(const ApiKeyRecord&, const ApiKeyRecord&) = default;
};

// One refresh token at /.zarndb-system/refresh-tokens/{token_hash}.
struct RefreshTokenRecord {
  std::string token_hash;
  std::string user_subject;  // user id text, or "share:" + key id
  UtcTime created_at;
  UtcTime expires_at;
  bool is_revoked = false;
  std::optional<std::string> key_id;

  [[nodiscard]] core::Result<core::Bytes> to_json_bytes() const;
  friend bool operator==(const RefreshTokenRecord&, const RefreshTokenRecord&) = default;
};

// One magic link at /.zarndb-system/magic-links/{code_hash}.
struct MagicLinkRecord {
  std::string code_hash;
  std::string email;
  UtcTime created_at;
  UtcTime expires_at;
  bool is_used = false;

  [[nodiscard]] core::Result<core::Bytes> to_json_bytes() const;
  friend bool operator==(const MagicLinkRecord&, const MagicLinkRecord&) = default;
};

namespace SystemStore {

// Typed readers ("Failed to deserialize <Type>: ..."). Each also accepts a
// JSON array of the field values in declaration order.
[[nodiscard]] core::Result<ApiKeyRecord> parse_api_key_record(core::ByteView bytes);
[[nodiscard]] core::Result<RefreshTokenRecord> parse_refresh_token_record(core::ByteView bytes);
[[nodiscard]] core::Result<MagicLinkRecord> parse_magic_link_record(core::ByteView bytes);

// --- API keys (key = hyphenated key id) ---
[[nodiscard]] core::Result<std::optional<ApiKeyRecord>> load_api_key_record(tree::TreeHandle tree,
                                                                            std::string_view key);
[[nodiscard]] core::Status store_api_key_record(tree::TreeHandle tree, const RequestContext& ctx,
                                                std::string_view key, const ApiKeyRecord& record);
[[nodiscard]] core::Result<std::vector<ApiKeyRecord>> list_api_key_records(tree::TreeHandle tree);
// Under the record's own key_id; the owner is not looked at.
[[nodiscard]] core::Status store_api_key(tree::TreeHandle tree, const RequestContext& ctx,
                                         const ApiKeyRecord& record);
[[nodiscard]] core::Status put_api_key(tree::TreeHandle tree, const RequestContext& ctx,
                                       const ApiKeyRecord& record);
[[nodiscard]] core::Result<std::optional<ApiKeyRecord>> get_api_key(tree::TreeHandle tree,
                                                                    const Uuid& key_id);
[[nodiscard]] core::Result<std::vector<ApiKeyRecord>> list_api_keys(tree::TreeHandle tree);
// Sets is_revoked and writes the record back: true; false (nothing written)
// when there is no record.
[[nodiscard]] core::Result<bool> revoke_api_key(tree::TreeHandle tree, const RequestContext& ctx,
                                                const Uuid& key_id);
// The first record (listing order) whose key id, in 32 lower-case hex
// digits, begins with `prefix`, which must be exactly 16 bytes.
[[nodiscard]] core::Result<std::optional<ApiKeyRecord>> find_api_key_by_prefix(tree::TreeHandle tree,
                                                                               std::string_view prefix);
// The loader of the API-key cache: nullopt for text that is not a UUID (in
// any accepted form) without reading; else the first record whose key_id
// field equals it.
[[nodiscard]] core::Result<std::optional<ApiKeyRecord>> load_api_key_for_cache(tree::TreeHandle tree,
                                                                               std::string_view key_id_text);

// --- refresh tokens (key = token hash) ---
[[nodiscard]] core::Result<std::optional<RefreshTokenRecord>> load_refresh_token(tree::TreeHandle tree,
                                                                                 std::string_view token_hash);
[[nodiscard]] core::Status store_refresh_token(tree::TreeHandle tree, const RequestContext& ctx,
                                               std::string_view token_hash, const RefreshTokenRecord& record);
[[nodiscard]] core::Result<bool> revoke_refresh_token(tree::TreeHandle tree, const RequestContext& ctx,
                                                      std::string_view token_hash);

// --- magic links (key = code hash) ---
[[nodiscard]] core::Result<std::optional<MagicLinkRecord>> load_magic_link(tree::TreeHandle tree,
                                                                           std::string_view code_hash);
[[nodiscard]] core::Status store_magic_link(tree::TreeHandle tree, const RequestContext& ctx,
                                            std::string_view code_hash, const MagicLinkRecord& record);
// Sets is_used and writes the record back; NotFound "magic link not found:
// <hash>" when there is none.
[[nodiscard]] core::Status mark_magic_link_used(tree::TreeHandle tree, const RequestContext& ctx,
                                                std::string_view code_hash);

}  // namespace SystemStore

}  // namespace zarndb::system
