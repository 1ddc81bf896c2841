#pragma once
// API keys: "zarn_k_" + the first 16 hex digits of the key id (simple form)
// + "_" + 64 hex digits of 32 random bytes, 88 characters in all. Only an
// Argon2id PHC string of the whole text is stored (in an ApiKeyRecord).
//
// Hashing costs 19,456 KiB and two passes, so every hash and verification
// holds one of a bounded number of slots (a counting semaphore): memory and
// CPU spent on sign-ins stay bounded however many arrive. Request handlers
// use the *_async forms, which run on the hashing threads of their own and
// never occupy an I/O thread or a thread of the general blocking pool while
// they wait for a slot.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/system/auth_records.h"
#include "zarndb-lib/engine/system/system_handle.h"
#include "zarndb-lib/engine/system/uuid.h"
#include "zarndb-lib/http/message.h"

namespace zarndb::auth {

inline constexpr std::string_view kApiKeyPrefix = "zarn_k_";
inline constexpr std::size_t kApiKeyIdPartLength = 16;
inline constexpr std::size_t kApiKeySecretBytes = 32;
inline constexpr std::size_t kApiKeyLength = 88;

// Argon2id parameters of every hash made here.
inline constexpr std::uint32_t kArgon2MemoryKiB = 19456;
inline constexpr std::uint32_t kArgon2Passes = 2;
inline constexpr std::uint32_t kArgon2Lanes = 1;
inline constexpr std::size_t kArgon2SaltBytes = 16;
inline constexpr std::size_t kArgon2OutputBytes = 32;

inline constexpr std::string_view kRootKeyLabel = "root-bootstrap";
inline constexpr std::int64_t kRootKeyLifetimeMs = 63'072'000'000;  // 730 days

struct ParsedApiKey {
  std::string key_id_prefix;  // the 16 characters after "zarn_k_"
  std::string full_key;       // the whole text as presented
};

// Never fails (a failing random source stops the process).
std::string generate_api_key(const system::Uuid& key_id);

// Checks only the prefix, the separator and the length of the key-id part:
// "API key missing zarn_k_ prefix", "API key missing key_id separator",
// "key_id prefix must be 16 hex chars, got <n>".
[[nodiscard]] std::expected<ParsedApiKey, std::string> parse_api_key(std::string_view text);

// $argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>; the error is libargon2's text.
[[nodiscard]] std::expected<std::string, std::string> hash_api_key(std::string_view text);
// Algorithm, version and parameters come from the stored string, so argon2i
// and argon2d strings and other parameters verify too. A string that is not
// a PHC string is an error, not false.
[[nodiscard]] std::expected<bool, std::string> verify_api_key(std::string_view text, std::string_view phc);

// The same, off the calling thread: on the hashing threads, at most
// max_concurrent_hashes() at once; a waiting call holds no thread.
http::Task<std::expected<std::string, std::string>> hash_api_key_async(std::string text);
http::Task<std::expected<bool, std::string>> verify_api_key_async(std::string text, std::string phc);

// The bound on hashes computed at once (process-wide), and the highest
// number seen at once since the last reset (for tests and diagnostics).
std::size_t max_concurrent_hashes();
std::size_t peak_concurrent_hashes();
void reset_peak_concurrent_hashes();

// SHA-256 as 64 lower-case hex digits; names refresh-token and magic-link
// records.
std::string sha256_hex(core::ByteView bytes);
inline std::string sha256_hex(std::string_view text) { return sha256_hex(core::as_bytes(text)); }

// Whether `text` is a key of the root user of this database (revocation and
// expiry are not looked at). Errors: the parse message, "failed to read api
// key record: ...", "no api key found matching the provided key", "hash
// verification failed: ...".
[[nodiscard]] std::expected<bool, std::string> find_api_key_by_plaintext(tree::TreeHandle tree,
                                                                         std::string_view text);

// The one expiry rule of API keys: expired from the millisecond of
// `expires_at` on.
inline bool api_key_expired(const system::ApiKeyRecord& record, std::int64_t now_ms) {
  return record.expires_at <= now_ms;
}

// Whether the database holds any API key record: any file in the key
// directory counts, one that does not read as a record too. Replaceable in
// tests.
using ApiKeyPresence = std::function<core::Result<bool>(tree::TreeHandle)>;
[[nodiscard]] core::Result<bool> has_any_api_key(tree::TreeHandle tree);

// Makes the root key of a database that holds no API key record at all and
// returns its text (the only copy); nullopt when any record exists. A failed
// listing is returned as the error: a database whose keys cannot be read
// never gets a second root key. Hashing failures are IoError "failed to hash
// root API key: ...". Runs at start-up, before requests are served.
[[nodiscard]] core::Result<std::optional<std::string>> bootstrap_root_key(tree::TreeHandle tree);
[[nodiscard]] core::Result<std::optional<std::string>> bootstrap_root_key(tree::TreeHandle tree,
                                                                          const ApiKeyPresence& presence);

}  // namespace zarndb::auth
