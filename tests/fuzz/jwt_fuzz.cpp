// Feeds arbitrary bytes to the access-token readers: strict base64url, the
// claims JSON and the whole token check. Decoding is one-to-one (whatever
// decodes encodes back to the same text); claims (parsed, or built from the
// bytes) write back to JSON that parses equal; claims signed into a token
// verify back equal, and the same token with any one character changed is
// refused.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "zarndb-lib/auth/jwt.h"
#include "zarndb-lib/core/bytes.h"

namespace {

using namespace zarndb;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const auth::JwtManager& manager() {
  static const auth::JwtManager m = [] {
    auth::Seed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return std::move(*auth::JwtManager::from_seed(seed));
  }();
  return m;
}

void check_base64(std::string_view text, core::ByteView bytes) {
  if (auto decoded = auth::base64url_decode(text)) check(auth::base64url_encode(*decoded) == text);
  const std::string encoded = auth::base64url_encode(bytes);
  auto back = auth::base64url_decode(encoded);
  check(back && core::Bytes(bytes.begin(), bytes.end()) == *back);
}

// Claims read back from JSON, then signed and verified.
void check_token_of(const auth::TokenClaims& claims, std::size_t pick) {
  auto json = auth::claims_to_json(claims);
  if (!json) return;  // text that is not UTF-8
  auto again = auth::claims_from_json(*json);
  check(again && *again == claims);

  auto token = manager().create_token(claims);
  check(token.has_value());
  // Checked at its own expiry: never expired (kept where now - leeway fits).
  const std::int64_t now =
      std::max(claims.exp, std::numeric_limits<std::int64_t>::min() + auth::kExpiryLeewaySeconds);
  auto verified = manager().verify_token_at(*token, now);
  check(verified.has_value() == (claims.iss == auth::kTokenIssuer));
  if (!verified) return;
  check(*verified == claims);
  // Any one character changed: the strict encoding leaves no second spelling
  // of a part, so the signature or the shape no longer holds.
  const std::size_t at = pick % token->size();
  for (char c : {'A', '_', '.'}) {
    if ((*token)[at] == c) continue;
    std::string changed = *token;
    changed[at] = c;
    check(!manager().verify_token_at(changed, now));
  }
}

// Claims built from the bytes (random bytes seldom spell a JSON object).
auth::TokenClaims claims_from_bytes(std::string_view in) {
  std::size_t pos = 0;
  auto u8 = [&]() -> std::uint8_t { return pos < in.size() ? static_cast<std::uint8_t>(in[pos++]) : 0; };
  auto text = [&]() {
    const std::size_t n = std::min<std::size_t>(u8() % 24, in.size() - std::min(pos, in.size()));
    std::string out(in.substr(pos, n));
    pos += n;
    return out;
  };
  auto i64 = [&]() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(u8()) << (8 * i);
    return static_cast<std::int64_t>(v);
  };
  const std::uint8_t shape = u8();
  auth::TokenClaims c;
  c.sub = text();
  c.iss = (shape & 1) ? std::string(auth::kTokenIssuer) : text();
  c.iat = i64();
  c.exp = i64();
  if (shape & 2) c.scope = text();
  if (shape & 4) {
    c.permissions.emplace();
    for (int n = u8() % 4; n > 0; --n) c.permissions->push_back(text());
  }
  if (shape & 8) c.key_id = text();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  check_base64(text, core::ByteView(bytes, size));
  if (auto claims = auth::claims_from_json(text)) check_token_of(*claims, size);
  check_token_of(claims_from_bytes(text), size / 2);
  // Any text as a token: refused or accepted, never more.
  if (auto claims = manager().verify_token_at(text, 0)) check(claims->iss == auth::kTokenIssuer);
  return 0;
}
