#pragma once
// Access tokens: compact JWS (header.payload.signature, each strict base64url)
// signed with Ed25519. The header is always {"typ":"JWT","alg":"EdDSA"}.
//
// A JwtManager is built once from a 32-byte seed and never changes: any
// number of threads sign and verify with one manager at once, without locks.
// Two managers made from the same seed sign and verify identically.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zarndb-lib/auth/claims.h"
#include "zarndb-lib/core/bytes.h"

namespace zarndb::auth {

inline constexpr std::string_view kTokenIssuer = "zarndb";
inline constexpr std::string_view kSyncScope = "sync";
inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;
// Accepted lateness of `exp` against the wall clock.
inline constexpr std::int64_t kExpiryLeewaySeconds = 60;
// The fixed header, as signed.
inline constexpr std::string_view kTokenHeaderJson = R"({"typ":"JWT","alg":"EdDSA"})";

using Seed = std::array<std::uint8_t, kSeedSize>;

// The text in double quotes, escaped as a string literal (\" \\ \n \r \t \0,
// other control characters as \u{..}): the debug form of texts in messages.
std::string quote_debug(std::string_view text);

// The error of building a manager from a seed.
struct JwtKeyError {
  std::string message;
  // JwtKeyError("<message, escaped as a string literal>")
  std::string debug() const;
};

// Base64 with the URL-safe alphabet and no padding. Decoding is strict:
// "=" and every character outside the alphabet are refused, and so is a text
// whose unused low bits of the last character are not zero (each byte string
// has exactly one accepted encoding).
std::string base64url_encode(core::ByteView bytes);
std::optional<core::Bytes> base64url_decode(std::string_view text);

// The payload JSON: sub, iss, iat, exp, then scope, permissions and key_id
// only when present. Fails only for text that is not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> claims_to_json(const TokenClaims& claims);
// A JSON object with the members in any order; unknown members are ignored,
// null optional members read as absent; a repeated member, a missing
// sub/iss/iat/exp or a wrongly typed member fails.
[[nodiscard]] std::expected<TokenClaims, std::string> claims_from_json(std::string_view json);

class JwtManager {
 public:
  // JwtKeyError "expected 32-byte Ed25519 seed" unless exactly 32 bytes.
  [[nodiscard]] static std::expected<JwtManager, JwtKeyError> from_seed(core::ByteView seed);
  // A fresh seed from the OS random source; the process stops if the key
  // cannot be made.
  static JwtManager generate();

  JwtManager(JwtManager&&) noexcept;
  JwtManager& operator=(JwtManager&&) noexcept;
  JwtManager(const JwtManager&) = delete;
  JwtManager& operator=(const JwtManager&) = delete;
  ~JwtManager();

  // Signs the claims exactly as given (deterministic: same seed and claims,
  // same token). The error is the signing facility's text.
  [[nodiscard]] std::expected<std::string, std::string> create_token(const TokenClaims& claims) const;

  // Checks, in order: shape, header, alg "EdDSA", signature, claims,
  // expiry (exp >= now - 60), issuer "zarndb", no string/array `aud`.
  // `nbf` is not checked and `iat` is not compared with the clock. The
  // error names the failed step; it is for logs, never for clients.
  [[nodiscard]] std::expected<TokenClaims, std::string> verify_token(std::string_view token) const;
  // As verify_token with "now" given in whole seconds since the Unix epoch.
  [[nodiscard]] std::expected<TokenClaims, std::string> verify_token_at(std::string_view token,
                                                                        std::int64_t now_s) const;

  const Seed& seed_bytes() const { return seed_; }
  const std::array<std::uint8_t, kPublicKeySize>& public_key() const { return public_key_; }

 private:
  struct Keys;
  JwtManager(Seed seed, std::unique_ptr<Keys> keys, std::array<std::uint8_t, kPublicKeySize> public_key);

  Seed seed_{};
  std::unique_ptr<Keys> keys_;  // OpenSSL key handles, read-only after construction
  std::array<std::uint8_t, kPublicKeySize> public_key_{};
};

}  // namespace zarndb::auth
