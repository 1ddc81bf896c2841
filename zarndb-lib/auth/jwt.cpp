/*
 * Issues and checks Ed25519-signed access tokens and converts their claims to and from JSON. A
 * JwtManager is built through from_seed or generate, which both end in build, and from then on its
 * key is only read. Signing runs from claims_to_json through base64url to the signature.
 * Verification runs the other way in verify_token_at: split, header, signature, and only then
 * claims, expiry, issuer and audience. parse_json_strict and claims_from_value serve both that
 * path and claims_from_json, so the two accept the same claims and word their errors alike.
 */
#include "zarndb-lib/auth/jwt.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarndb-lib/core/base64.h"
#include "zarndb-lib/core/random.h"

namespace zarndb::auth {

using nlohmann::json;

namespace {

// Gives the 6-bit value of a URL-safe base64 character, or -1 for anything else, padding '='
// included.
int alphabet_index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Takes the oldest queued OpenSSL error and drops the rest, so call it directly after the failing
// call. Without the clearing, a leftover entry would be reported as the cause of some later
// failure on the same thread.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Frees the digest context on every return path of signing and verifying.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// JSON text to a value; a member repeated within one object is refused, as
// is anything that is not one JSON value.
std::expected<json, std::string> parse_json_strict(std::string_view text) {
  // One set of member names for each object still open, innermost last. The same name may
  // therefore recur at another level: {"a":{"a":1}} passes, while {"a":1,"a":2} gives "duplicate
  // field `a`".
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        // insert reports false for a name already seen in this object; only the first such name is
        // kept for the message.
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    // The callback only observes. Returning false would make the parser drop the element from the
    // result.
    return true;
  };
  json value;
  // A syntax error throws before the duplicate test below is reached, so it wins over a repeated
  // member.
  try {
    value = json::parse(text.begin(), text.end(), callback);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("invalid JSON: ") + e.what());
  }
  if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
  return value;
}

// Describes a value for error messages: scalars with their content, arrays and objects by kind
// only. Callers pass parsed values, whose strings the parser has already checked as UTF-8, so dump
// does not throw here.
std::string type_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + type_of(v) + ", expected " + std::string(expected);
}

// The parser stores non-negative integers as unsigned and negative ones as signed, and
// is_number_integer is true for both, hence the two branches. 9223372036854775807 is accepted, one
// more is an invalid value, and 1.0 is a float and so an invalid type.
std::expected<std::int64_t, std::string> read_i64(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::int64_t(u);
    return std::unexpected("invalid value: integer `" + v.dump() + "`, expected i64");
  }
  return std::unexpected(invalid_type(v, "i64"));
}

// Reads the members in a fixed order and stops at the first bad one, so the same input gives the
// same error whatever order its members are in.
std::expected<TokenClaims, std::string> claims_from_value(const json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct TokenClaims"));
  TokenClaims c;
  auto string_member = [&](const char* name, std::string& out) -> std::expected<void, std::string> {
    auto it = v.find(name);
    if (it == v.end()) return std::unexpected(std::string("missing field `") + name + "`");
    if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
    out = it->get<std::string>();
    return {};
  };
  auto int_member = [&](const char* name, std::int64_t& out) -> std::expected<void, std::string> {
    auto it = v.find(name);
    if (it == v.end()) return std::unexpected(std::string("missing field `") + name + "`");
    auto n = read_i64(*it);
    if (!n) return std::unexpected(n.error());
    out = *n;
    return {};
  };
  auto optional_string = [&](const char* name,
                             std::optional<std::string>& out) -> std::expected<void, std::string> {
    auto it = v.find(name);
    // Absent and null both leave the optional empty; any other type than a string is still an
    // error.
    if (it == v.end() || it->is_null()) return {};
    if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
    out = it->get<std::string>();
    return {};
  };
  if (auto r = string_member("sub", c.sub); !r) return std::unexpected(r.error());
  if (auto r = string_member("iss", c.iss); !r) return std::unexpected(r.error());
  if (auto r = int_member("iat", c.iat); !r) return std::unexpected(r.error());
  if (auto r = int_member("exp", c.exp); !r) return std::unexpected(r.error());
  if (auto r = optional_string("scope", c.scope); !r) return std::unexpected(r.error());
  // An empty array yields a present but empty list, which claims_to_json writes back as []. A
  // single element that is not a string fails the whole claims.
  if (auto it = v.find("permissions"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(invalid_type(*it, "a sequence"));
    std::vector<std::string> list;
    for (const json& p : *it) {
      if (!p.is_string()) return std::unexpected(invalid_type(p, "a string"));
      list.push_back(p.get<std::string>());
    }
    c.permissions = std::move(list);
  }
  if (auto r = optional_string("key_id", c.key_id); !r) return std::unexpected(r.error());
  return c;
}

// Quotes and escapes through the JSON library, which throws for text that is not UTF-8;
// claims_to_json turns that into its error.
std::string json_string(const std::string& s) { return json(s).dump(); }

}  // namespace

std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be escaped as control
    // characters. As unsigned they pass through unchanged, which keeps UTF-8 text whole.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string JwtKeyError::debug() const { return "JwtKeyError(" + quote_debug(message) + ")"; }

std::string base64url_encode(core::ByteView bytes) {
  return core::base64_encode(bytes, core::Base64Alphabet::UrlSafe, false);
}

std::optional<core::Bytes> base64url_decode(std::string_view text) {
  // A remainder of one character carries only six bits, which cannot make a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  core::Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    const int idx = alphabet_index(ch);
    if (idx < 0) return std::nullopt;
    // acc is never reset. Old bits shift out at the top, and at most the low 12 bits still matter.
    // For "QQ" (16, 16) acc becomes 1040: the upper 8 of 12 bits give 65, 'A', and the low four
    // are zero. "QR" gives 1041, leaves a 1 behind and is refused.
    acc = (acc << 6) | std::uint32_t(idx);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(std::uint8_t((acc >> bits) & 0xff));
    }
  }
  // Bits left over must be zero: otherwise two texts would decode alike.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// The text is assembled by hand to fix the member order, since a json object would sort its
// members by name. The signature covers these bytes, so changing the order changes every new
// token.
std::expected<std::string, std::string> claims_to_json(const TokenClaims& c) {
  try {
    std::string out = "{\"sub\":" + json_string(c.sub) + ",\"iss\":" + json_string(c.iss) +
                      ",\"iat\":" + std::to_string(c.iat) + ",\"exp\":" + std::to_string(c.exp);
    if (c.scope) out += ",\"scope\":" + json_string(*c.scope);
    if (c.permissions) out += ",\"permissions\":" + json(*c.permissions).dump();
    if (c.key_id) out += ",\"key_id\":" + json_string(*c.key_id);
    out += '}';
    return out;
  } catch (const json::exception& e) {
    return std::unexpected(std::string("failed to write claims: ") + e.what());
  }
}

// Checks structure only: no signature, expiry or issuer is looked at here.
std::expected<TokenClaims, std::string> claims_from_json(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return std::unexpected(value.error());
  return claims_from_value(*value);
}

// Sole owner of the OpenSSL key. It must stay behind the unique_ptr, because a copy would free the
// same key twice.
struct JwtManager::Keys {
  EVP_PKEY* key = nullptr;  // private and public halves
  ~Keys() { EVP_PKEY_free(key); }
};

namespace {

// Derives the key and its public half from the seed, then hands both to make, which takes
// ownership of the key. The callback is needed because Keys and the constructor are private to
// JwtManager, and a lambda inside from_seed may use them.
std::expected<JwtManager, JwtKeyError> build(const Seed& seed, auto make) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (key == nullptr) return std::unexpected(JwtKeyError{"failed to encode key: " + openssl_error_text()});
  std::array<std::uint8_t, kPublicKeySize> pub{};
  // Passed in as the buffer's capacity and overwritten with the length written, hence the second
  // comparison below.
  std::size_t pub_len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &pub_len) != 1 || pub_len != pub.size()) {
    EVP_PKEY_free(key);
    return std::unexpected(JwtKeyError{"failed to encode key: " + openssl_error_text()});
  }
  return make(key, pub);
}

}  // namespace

JwtManager::JwtManager(Seed seed, std::unique_ptr<Keys> keys, std::array<std::uint8_t, kPublicKeySize> public_key)
    : seed_(seed), keys_(std::move(keys)), public_key_(public_key) {}
// Defaulted here and not in the header, because destroying Keys needs its full definition. A
// moved-from manager has no keys_ and must not sign or verify; its seed_ array is copied by the
// move and stays until its own destructor wipes it.
JwtManager::JwtManager(JwtManager&&) noexcept = default;
JwtManager& JwtManager::operator=(JwtManager&&) noexcept = default;
JwtManager::~JwtManager() {
  // The seed is a secret: do not leave it in freed memory.
  OPENSSL_cleanse(seed_.data(), seed_.size());
}

std::expected<JwtManager, JwtKeyError> JwtManager::from_seed(core::ByteView seed_bytes) {
  if (seed_bytes.size() != kSeedSize) return std::unexpected(JwtKeyError{"expected 32-byte Ed25519 seed"});
  Seed seed{};
  std::copy(seed_bytes.begin(), seed_bytes.end(), seed.begin());
  // From this call on, the Keys object frees the key.
  return build(seed, [&](EVP_PKEY* key, const std::array<std::uint8_t, kPublicKeySize>& pub) {
    auto keys = std::make_unique<Keys>();
    keys->key = key;
    return JwtManager(seed, std::move(keys), pub);
  });
}

JwtManager JwtManager::generate() {
  Seed seed{};
  core::random_fill(seed);
  auto manager = from_seed(seed);
  // Wiped before the result is examined, so both the success and the abort path are covered.
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!manager) {
    std::fputs("failed to encode Ed25519 key to PKCS#8 DER\n", stderr);
    std::abort();
  }
  // The move is required: *manager is an lvalue and JwtManager cannot be copied.
  return std::move(*manager);
}

// Signs the encoded "header.payload" text, not the raw JSON, and appends the signature as the
// third part.
std::expected<std::string, std::string> JwtManager::create_token(const TokenClaims& claims) const {
  auto payload = claims_to_json(claims);
  if (!payload) return std::unexpected(payload.error());
  std::string input = base64url_encode(core::as_bytes(kTokenHeaderJson));
  input += '.';
  input += base64url_encode(core::as_bytes(*payload));

  // A fresh context per call keeps signing state out of the manager, which is what lets threads
  // share one.
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing. It also works only in one
  // shot, so the whole input goes to a single EVP_DigestSign call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, keys_->key) != 1)
    return std::unexpected("failed to start signing: " + openssl_error_text());
  std::array<std::uint8_t, kSignatureSize> sig{};
  std::size_t sig_len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &sig_len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1 ||
      sig_len != sig.size())
    return std::unexpected("failed to sign: " + openssl_error_text());
  input += '.';
  input += base64url_encode(sig);
  return input;
}

std::expected<TokenClaims, std::string> JwtManager::verify_token(std::string_view token) const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return verify_token_at(token, now.count());
}

std::expected<TokenClaims, std::string> JwtManager::verify_token_at(std::string_view token,
                                                                    std::int64_t now_s) const {
  // Splits from the right, so surplus dots end up in the header part: "a.b.c.d" gives header
  // "a.b", which then fails decoding because '.' is outside the alphabet.
  const std::size_t last_dot = token.rfind('.');
  if (last_dot == std::string_view::npos) return std::unexpected("malformed token: expected three parts");
  const std::string_view signing_input = token.substr(0, last_dot);
  const std::string_view signature_part = token.substr(last_dot + 1);
  const std::size_t middle_dot = signing_input.rfind('.');
  if (middle_dot == std::string_view::npos) return std::unexpected("malformed token: expected three parts");
  const std::string_view header_part = signing_input.substr(0, middle_dot);
  const std::string_view payload_part = signing_input.substr(middle_dot + 1);

  auto header_bytes = base64url_decode(header_part);
  if (!header_bytes) return std::unexpected("invalid header encoding");
  auto header = parse_json_strict(core::as_chars(*header_bytes));
  if (!header) return std::unexpected("invalid header: " + header.error());
  if (!header->is_object()) return std::unexpected("invalid header: " + invalid_type(*header, "struct Header"));
  auto alg = header->find("alg");
  if (alg == header->end()) return std::unexpected("invalid header: missing field `alg`");
  if (!alg->is_string()) return std::unexpected("invalid header: " + invalid_type(*alg, "an algorithm name"));
  // The algorithm is fixed: the header value is only compared and never selects how the signature
  // is checked.
  if (alg->get<std::string>() != "EdDSA") return std::unexpected("invalid algorithm: " + alg->dump());

  auto signature = base64url_decode(signature_part);
  if (!signature) return std::unexpected("invalid signature encoding");
  if (signature->size() != kSignatureSize) return std::unexpected("invalid signature");
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, keys_->key) != 1)
    return std::unexpected("failed to start verification: " + openssl_error_text());
  // Verifies the text exactly as received; re-encoding the parsed parts could produce different
  // bytes.
  const int verified = EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                                        reinterpret_cast<const unsigned char*>(signing_input.data()),
                                        signing_input.size());
  // Zero means a mismatch and a negative value an error; both give the same answer. The queue is
  // cleared so that this failure does not show up in a later openssl_error_text.
  if (verified != 1) {
    ERR_clear_error();
    return std::unexpected("invalid signature");
  }

  // The payload is decoded only once the signature holds, so every claims error below concerns a
  // payload signed with this key.
  auto payload_bytes = base64url_decode(payload_part);
  if (!payload_bytes) return std::unexpected("invalid payload encoding");
  auto payload = parse_json_strict(core::as_chars(*payload_bytes));
  if (!payload) return std::unexpected("invalid claims: " + payload.error());
  auto claims = claims_from_value(*payload);
  if (!claims) return std::unexpected("invalid claims: " + claims.error());

  // With exp 1000 the token still passes at 1060 and is expired at 1061.
  if (claims->exp < now_s - kExpiryLeewaySeconds) return std::unexpected("token expired");
  if (claims->iss != kTokenIssuer) return std::unexpected("invalid issuer");
  // Looks at the raw payload, since TokenClaims has no audience. A string or an array made up only
  // of strings is refused, and so is an empty array; an `aud` of another shape is ignored.
  if (auto aud = payload->find("aud"); aud != payload->end()) {
    bool names_audience = aud->is_string();
    if (aud->is_array()) {
      names_audience = true;
      for (const json& a : *aud) names_audience = names_audience && a.is_string();
    }
    if (names_audience) return std::unexpected("invalid audience");
  }
  return std::move(*claims);
}

}  // namespace zarndb::auth
