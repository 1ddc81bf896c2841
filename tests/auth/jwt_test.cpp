/*
 * Checks tokens from the text encoding up: base64url, the JSON form of the claims, then the
 * manager that signs with Ed25519 and verifies. Most manager tests build a manager from a fixed
 * seed, turn claims into three dot-separated parts and read them back with verify_token_at() at
 * the fixed time kNow, so their results do not depend on the day they run. sign_raw() makes
 * validly signed tokens without the manager, which lets headers and payloads that create_token()
 * would not write reach the checks behind the signature.
 */
#include "zarndb-lib/auth/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace zarndb::auth {
namespace {

// In seconds, like iat and exp. It is both the issue time in sample_claims() and the time at which
// most tests verify.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kGoldenHeader = "eyJ0eXAiOiJKV1QiLCJhbGciOiJFZERTQSJ9";
// The full token for zero_seed() and sample_claims(). A change to the header text, the order of
// the claims or any value in sample_claims() changes it.
constexpr std::string_view kGoldenToken =
    "eyJ0eXAiOiJKV1QiLCJhbGciOiJFZERTQSJ9."
    "eyJzdWIiOiI2ZjFjMmE4ZS0zYjRkLTRlNWYtOGE5Yi0wYzFkMmUzZjRhNWIiLCJpc3MiOiJ6YXJuZGIiLCJpYXQiOjE3MDAwMDAwMDAs"
    "ImV4cCI6MTcwMDAwMzYwMH0."
    "InKswjk8y5P77jbV_zg1L0TZm4BeCqabeVFftRvCoWCWG6FR3WArVCyAOQKIAlocpcbQKkuxuIoKcv0CvRtOBg";

Seed zero_seed() { return Seed{}; }
// One repeated byte makes a seed that is the same on each run, and different bytes give tests
// different keys.
Seed seed_of(std::uint8_t b) {
  Seed s{};
  s.fill(b);
  return s;
}

// The failed expectation does not stop the function, and the result is dereferenced next, so this
// is for seeds that from_seed() accepts.
JwtManager manager_of(const Seed& seed) {
  auto m = JwtManager::from_seed(seed);
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

std::string text_of(const core::Bytes& b) { return std::string(b.begin(), b.end()); }

// Keeps empty parts: "a..b" gives "a", "" and "b", and an empty text gives one empty part. Tests
// rely on this to count the parts of a token.
std::vector<std::string> split(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = token.find('.', start);
    // Without a further dot the count is npos - start, which substr cuts to what is left. For
    // "a.b" the first pass takes one character at 0, the second everything from 2.
    parts.push_back(token.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A token over any header and payload text, signed with the seed's key the
// way a holder of the key using another library would.
std::string sign_raw(const Seed& seed, std::string_view header, std::string_view payload) {
  // The signature covers the two encoded texts and the dot between them, not the JSON itself.
  // Neither text is parsed, so "{" or "not json" can be signed too.
  std::string input = base64url_encode(core::as_bytes(header)) + "." + base64url_encode(core::as_bytes(payload));
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  // Goes in as the room in sig and comes back as the number of bytes written.
  std::size_t len = sizeof sig;
  // The digest argument is null because Ed25519 does its own hashing. For the same reason OpenSSL
  // takes the message in one EVP_DigestSign call, with no update steps.
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
  EXPECT_EQ(EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()), 1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return input + "." + base64url_encode(core::ByteView(sig, len));
}

TokenClaims sample_claims() {
  TokenClaims c;
  c.sub = "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  c.iss = "zarndb";
  c.iat = kNow;
  c.exp = kNow + 3600;
  return c;
}

TEST(Base64Url, RoundTripsEveryLength) {
  core::Bytes bytes;
  // The byte is added after the checks, so the first pass covers empty input and the last 69
  // bytes. That takes in each remainder modulo 3, and so each length of the final group.
  for (int n = 0; n < 70; ++n) {
    const std::string text = base64url_encode(bytes);
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
    auto back = base64url_decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, bytes);
    // Wraps modulo 256: n = 0 adds 250, n = 1 adds 287 - 256 = 31. As 37 is odd, no byte value
    // repeats within the 70 rounds.
    bytes.push_back(std::uint8_t(n * 37 + 250));
  }
  // The bits 11111011 11111111 split into 62, 63 and, with two zero bits added, 60. These are '-',
  // '_' and '8', so both characters that differ from standard base64 appear.
  EXPECT_EQ(base64url_encode(core::as_bytes("\xfb\xff")), "-_8");
}

TEST(Base64Url, RefusesPaddingForeignCharactersAndNonCanonicalText) {
  // "A" and "AAAAA" leave one character over, 6 bits, too few for a byte. In "AB" the second
  // character has 4 bits beyond the first byte and in "AAB" the third has 2 beyond the second
  // byte. B is 1, so an unused bit is set. If that were let through, several texts would decode to
  // the same bytes.
  for (const std::string text : {"AA==", "AAA=", "A", "AAAAA", "AB", "AAB", "+A", "/w", "A A", "AA\n", "Zg=",
                                 "eyJ0eXAiOiJKV1QiLCJhbGciOiJFZERTQSJ9="}) {
    EXPECT_FALSE(base64url_decode(text).has_value()) << text;
  }
  // The canonical neighbours of the refused "AB" and "AAB".
  EXPECT_EQ(base64url_decode("AA"), core::Bytes{0});
  EXPECT_EQ(base64url_decode("AAA"), (core::Bytes{0, 0}));
  // Empty text is valid and means no bytes, which is not the same as a refusal.
  EXPECT_EQ(base64url_decode(""), core::Bytes{});
}

TEST(TokenClaimsJson, WritesMembersInDeclarationOrderAndOnlyWhenPresent) {
  // Absent optional members are left out altogether, not written as null. The second comparison
  // sets all three and also checks that a quote inside a permission is escaped.
  TokenClaims c = sample_claims();
  EXPECT_EQ(claims_to_json(c).value(),
            R"({"sub":"6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","iss":"zarndb","iat":1700000000,"exp":1700003600})");
  c.scope = "sync";
  c.permissions = std::vector<std::string>{"a", "b\"c"};
  c.key_id = "k";
  EXPECT_EQ(claims_to_json(c).value(),
            R"({"sub":"6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","iss":"zarndb","iat":1700000000,"exp":1700003600,)"
            R"("scope":"sync","permissions":["a","b\"c"],"key_id":"k"})");
  c = sample_claims();
  // A lone 0xff byte is not valid UTF-8, so writing it is an error. Starting again from
  // sample_claims() makes sub the only difference from the claims that passed above.
  c.sub = "\xff";
  EXPECT_FALSE(claims_to_json(c).has_value());
}

TEST(TokenClaimsJson, ReadsAnyOrderNullsAsAbsentAndRefusesBadShapes) {
  // The members come in another order than they are written in, and the unknown "extra" has nested
  // values that must be skipped whole.
  auto c = claims_from_json(R"({"exp":2,"iat":1,"extra":{"x":[1]},"iss":"i","sub":"s","scope":null,"key_id":null,)"
                            R"("permissions":null})");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->sub, "s");
  EXPECT_EQ(c->iat, 1);
  EXPECT_EQ(c->exp, 2);
  EXPECT_FALSE(c->scope.has_value());
  EXPECT_FALSE(c->permissions.has_value());
  EXPECT_FALSE(c->key_id.has_value());

  // Only a part of the error text is matched, so the rest of the wording may change without
  // breaking a row.
  struct Case {
    std::string json, error_part;
  };
  // 9223372036854775808 is 2^63, one more than an int64 can hold, and has to be refused rather
  // than wrapped or rounded. The array row has the right values in the right order and still
  // fails, since only an object is taken. A repeated member is an error even where the last value
  // could have won.
  const std::vector<Case> refused = {
      {R"({"sub":"s","iss":"i","iat":1})", "missing field `exp`"},
      {R"({"sub":"s","iss":"i","exp":1})", "missing field `iat`"},
      {R"({"iss":"i","iat":1,"exp":1})", "missing field `sub`"},
      {R"({"sub":"s","sub":"t","iss":"i","iat":1,"exp":1})", "duplicate field `sub`"},
      {R"({"sub":"s","iss":"i","iat":1.5,"exp":1})", "floating point"},
      {R"({"sub":"s","iss":"i","iat":"1","exp":1})", "expected i64"},
      {R"({"sub":"s","iss":"i","iat":1,"exp":9223372036854775808})", "expected i64"},
      {R"({"sub":"s","iss":["i"],"iat":1,"exp":1})", "invalid type"},
      {R"({"sub":"s","iss":"i","iat":1,"exp":1,"permissions":[1]})", "invalid type"},
      {R"(["s","i",1,1])", "struct TokenClaims"},
      {R"({"sub":"s")", "invalid JSON"},
  };
  for (const Case& r : refused) {
    auto result = claims_from_json(r.json);
    // Fatal, because the next line reads error(), which is there only after a refusal.
    ASSERT_FALSE(result.has_value()) << r.json;
    EXPECT_NE(result.error().find(r.error_part), std::string::npos) << r.json << " -> " << result.error();
  }
}

TEST(JwtManagerTest, SeedMustBeExactly32Bytes) {
  for (std::size_t n : {0u, 1u, 31u, 33u, 64u}) {
    // Parentheses matter: this is n bytes of value 7, where braces would make a list of two
    // elements.
    core::Bytes seed(n, 7);
    auto m = JwtManager::from_seed(seed);
    ASSERT_FALSE(m.has_value()) << n;
    EXPECT_EQ(m.error().message, "expected 32-byte Ed25519 seed");
    // debug() wraps the message in the type name and quotes. The provider's message about a
    // corrupt seed contains this very form.
    EXPECT_EQ(m.error().debug(), "JwtKeyError(\"expected 32-byte Ed25519 seed\")");
  }
  auto m = JwtManager::from_seed(zero_seed());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->seed_bytes(), zero_seed());
}

TEST(JwtManagerTest, ZeroSeedGivesTheKnownPublicKeyAndGoldenToken) {
  // The parts are compared before the whole token, so a failure shows whether the key, the header,
  // the payload or the signature moved.
  const JwtManager m = manager_of(zero_seed());
  // RFC 8032 key derivation of the all-zero seed.
  EXPECT_EQ(core::to_hex(m.public_key()), "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29");

  const std::string token = m.create_token(sample_claims()).value();
  const std::vector<std::string> parts = split(token);
  // Fatal, because parts is indexed below.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], kGoldenHeader);
  EXPECT_EQ(text_of(*base64url_decode(parts[0])), R"({"typ":"JWT","alg":"EdDSA"})");
  EXPECT_EQ(text_of(*base64url_decode(parts[1])),
            R"({"sub":"6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","iss":"zarndb","iat":1700000000,"exp":1700003600})");
  EXPECT_EQ(base64url_decode(parts[2])->size(), kSignatureSize);
  EXPECT_EQ(token, std::string(kGoldenToken));
  // Ed25519 is deterministic: the token is fixed by the seed and the claims.
  EXPECT_EQ(token, manager_of(zero_seed()).create_token(sample_claims()).value());
}

// The signature checks out with an independent verifier.
TEST(JwtManagerTest, SignatureVerifiesWithOpensslCommand) {
  // The exit status of the shell tells whether the command exists. Without it the test is skipped
  // and does not fail.
  if (std::system("openssl version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  const JwtManager m = manager_of(zero_seed());
  const std::string token = m.create_token(sample_claims()).value();
  // The last dot parts the signed text from its signature. The header and payload, with their own
  // dot, are the message.
  const std::size_t last = token.rfind('.');

  zarndb::testing::TempDir dir;
  {
    // SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte prefix, then the key.
    core::Bytes der = *core::from_hex("302a300506032b6570032100");
    // The result is 12 + 32 = 44 bytes. public_key() is called twice, so both calls must refer to
    // the same array for begin() and end() to form a range.
    der.insert(der.end(), m.public_key().begin(), m.public_key().end());
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete on disk before the command reads them.
    std::ofstream(dir / "pub.der", std::ios::binary).write(reinterpret_cast<const char*>(der.data()), der.size());
    std::ofstream(dir / "msg", std::ios::binary) << token.substr(0, last);
    const core::Bytes sig = *base64url_decode(token.substr(last + 1));
    std::ofstream(dir / "sig", std::ios::binary).write(reinterpret_cast<const char*>(sig.data()), sig.size());
    // The signed text with one character more. It must fail under the same signature, which shows
    // that a zero status from run() means something.
    std::ofstream(dir / "bad", std::ios::binary) << token.substr(0, last) << "x";
  }
  auto run = [&](const std::string& msg) {
    // -rawin hands the command the message itself and not a digest of it. The exit status is zero
    // only when the signature verifies.
    const std::string cmd = "openssl pkeyutl -verify -pubin -keyform DER -inkey " + (dir / "pub.der").string() +
                            " -rawin -in " + (dir / msg).string() + " -sigfile " + (dir / "sig").string() +
                            " > /dev/null 2>&1";
    return std::system(cmd.c_str());
  };
  EXPECT_EQ(run("msg"), 0);
  EXPECT_NE(run("bad"), 0);
}

TEST(JwtManagerTest, SameSeedVerifiesOtherSeedDoesNot) {
  const JwtManager a = manager_of(seed_of(1));
  // Built from the seed that a reports, so this also shows that seed_bytes() is enough to restore
  // a manager.
  const JwtManager a2 = manager_of(a.seed_bytes());
  const JwtManager b = manager_of(seed_of(2));
  TokenClaims c = sample_claims();
  c.key_id = "8f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  c.scope = "sync";
  const std::string token = a.create_token(c).value();
  auto verified = a2.verify_token_at(token, kNow);
  ASSERT_TRUE(verified.has_value()) << verified.error();
  // Compares whole claims, so the optional key_id and scope must survive the trip, and permissions
  // must stay absent.
  EXPECT_EQ(*verified, c);
  EXPECT_FALSE(b.verify_token_at(token, kNow).has_value());

  const JwtManager g1 = JwtManager::generate();
  const JwtManager g2 = JwtManager::generate();
  EXPECT_NE(g1.seed_bytes(), g2.seed_bytes());
}

TEST(JwtManagerTest, VerifyUsesTheWallClock) {
  const JwtManager m = manager_of(seed_of(3));
  // verify_token() takes no time argument, so the claims have to be set around the real clock. The
  // margins, 100 s ahead and an hour past, are wide enough that a slow run or the 60 s leeway does
  // not change the result.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  TokenClaims c = sample_claims();
  c.iat = now;
  c.exp = now + 100;
  EXPECT_TRUE(m.verify_token(m.create_token(c).value()).has_value());
  c.exp = now - 3600;
  EXPECT_FALSE(m.verify_token(m.create_token(c).value()).has_value());
}

// Tokens signed with the right key whose contents must still be refused (or
// accepted), each built from its own header and payload text.
TEST(JwtManagerTest, VerificationTable) {
  // The same seed signs and verifies, so each signature is good and a row's result depends on its
  // header and payload alone.
  const Seed seed = seed_of(9);
  const JwtManager m = manager_of(seed);
  const std::string header(kTokenHeaderJson);
  // iss is raw JSON, quotes included, so that a row can pass an array. extra goes in after exp and
  // must begin with its own comma: payload(",\"aud\":5") ends in "exp":1700000010,"aud":5}.
  auto payload = [](std::string extra, std::int64_t exp = kNow + 10, std::string iss = "\"zarndb\"") {
    return R"({"sub":"s","iss":)" + iss + R"(,"iat":)" + std::to_string(kNow) + R"(,"exp":)" + std::to_string(exp) +
           extra + "}";
  };
  struct Case {
    std::string name, header, payload;
    bool accepted;
  };
  // A token is still good when exp is exactly 60 s past and refused at 61. An audience given as a
  // string or an array, even an empty one, is refused, while other types count as no audience. In
  // "duplicate exp" the first value has expired and the second has not, so a parser that let the
  // last one win would accept it. Of the header only alg decides, and its case matters.
  const std::vector<Case> cases = {
      {"plain", header, payload(""), true},
      {"exp 60 s ago (leeway)", header, payload("", kNow - 60), true},
      {"exp 61 s ago", header, payload("", kNow - 61), false},
      {"nbf in the future is not checked", header, payload(R"(,"nbf":9999999999)"), true},
      {"aud string", header, payload(R"(,"aud":"x")"), false},
      {"aud array of strings", header, payload(R"(,"aud":["x","y"])"), false},
      {"aud empty array", header, payload(R"(,"aud":[])"), false},
      {"aud number is ignored", header, payload(R"(,"aud":5)"), true},
      {"aud object is ignored", header, payload(R"(,"aud":{"a":1})"), true},
      {"iss other case", header, payload("", kNow + 10, "\"ZARNDB\""), false},
      {"iss array", header, payload("", kNow + 10, "[\"zarndb\"]"), false},
      {"iss foreign", header, payload("", kNow + 10, "\"other\""), false},
      {"missing iat", header, R"({"sub":"s","iss":"zarndb","exp":9999999999})", false},
      {"iat not an integer", header, R"({"sub":"s","iss":"zarndb","iat":1.0,"exp":9999999999})", false},
      {"missing sub", header, R"({"iss":"zarndb","iat":1,"exp":9999999999})", false},
      {"duplicate exp", header, payload(R"(,"exp":9999999999)", kNow - 1000), false},
      {"unknown member dropped", header, payload(R"(,"role":"admin")"), true},
      {"scope null", header, payload(R"(,"scope":null)"), true},
      {"payload not an object", header, R"(["s"])", false},
      {"payload not JSON", header, "not json", false},
      {"alg HS256", R"({"typ":"JWT","alg":"HS256"})", payload(""), false},
      {"alg none", R"({"typ":"JWT","alg":"none"})", payload(""), false},
      {"alg lower case", R"({"typ":"JWT","alg":"eddsa"})", payload(""), false},
      {"no alg", R"({"typ":"JWT"})", payload(""), false},
      {"alg not a string", R"({"typ":"JWT","alg":1})", payload(""), false},
      {"other header members are not compared", R"({"alg":"EdDSA","kid":"k","typ":"JOSE"})", payload(""), true},
      {"header not JSON", "{", payload(""), false},
      {"duplicate alg", R"({"alg":"EdDSA","alg":"EdDSA"})", payload(""), false},
  };
  for (const Case& c : cases) {
    const std::string token = sign_raw(seed, c.header, c.payload);
    auto result = m.verify_token_at(token, kNow);
    // Not fatal, so one run reports each row that fails. The error text is read only for a token
    // that was refused.
    EXPECT_EQ(result.has_value(), c.accepted) << c.name << (result ? "" : ": " + result.error());
  }

  // The table shows only that such a payload is accepted. This looks at the claims: a null scope
  // must come out as absent, not as an empty string.
  auto dropped = m.verify_token_at(sign_raw(seed, header, payload(R"(,"scope":null,"role":"admin")")), kNow);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_FALSE(dropped->scope.has_value());
}

TEST(JwtManagerTest, TamperedAndMalformedTextsAreRefused) {
  const JwtManager m = manager_of(seed_of(5));
  const std::string token = m.create_token(sample_claims()).value();
  // The untouched token passes at this time, so the refusals below come from the changes made to
  // it.
  ASSERT_TRUE(m.verify_token_at(token, kNow).has_value());
  const std::vector<std::string> p = split(token);

  TokenClaims other = sample_claims();
  other.sub = "00000000-0000-0000-0000-000000000000";
  // A payload that the same key did sign, with another sub. Only its pairing with the first
  // token's signature is wrong.
  const std::string forged_payload = split(m.create_token(other).value())[1];

  std::string flipped_sig = p[2];
  // Picks a letter that differs from the one there. This character carries six bits of the
  // signature, so the decoded bytes do change.
  flipped_sig[5] = flipped_sig[5] == 'A' ? 'B' : 'A';
  // The last of the 86 signature characters carries 4 unused bits: setting
  // one leaves the decoded bytes alone but makes the text non-canonical.
  std::string noncanonical_sig = p[2];
  const int last = std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
                       .find(noncanonical_sig.back());
  // 64 bytes are 512 bits: 85 characters hold 510 and the last holds 2. Its index in canonical
  // text is therefore a multiple of 16, and | 1 gives a different character each time, such as 32
  // 'g' to 33 'h'.
  noncanonical_sig.back() = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[last | 1];

  struct Case {
    std::string name, text;
  };
  // The padding and non-canonical rows would decode to the original bytes in a lenient decoder, so
  // they check that one token has just one accepted text. The cut signature is 80 characters, 60
  // bytes instead of 64. The row with two dots alone has the right number of parts, all empty.
  const std::vector<Case> cases = {
      {"payload swapped", p[0] + "." + forged_payload + "." + p[2]},
      {"signature changed", p[0] + "." + p[1] + "." + flipped_sig},
      {"signature non-canonical", p[0] + "." + p[1] + "." + noncanonical_sig},
      {"signature cut", p[0] + "." + p[1] + "." + p[2].substr(0, 80)},
      {"signature empty", p[0] + "." + p[1] + "."},
      {"padding on header", p[0] + "=." + p[1] + "." + p[2]},
      {"padding on payload", p[0] + "." + p[1] + "=." + p[2]},
      {"padding on signature", p[0] + "." + p[1] + "." + p[2] + "=="},
      {"one dot", p[0] + "." + p[1]},
      {"no dot", p[0]},
      {"four parts", p[0] + "." + p[0] + "." + p[1] + "." + p[2]},
      {"standard alphabet", p[0] + "." + p[1] + "+." + p[2]},
      {"empty", ""},
      {"dots only", ".."},
  };
  for (const Case& c : cases) EXPECT_FALSE(m.verify_token_at(c.text, kNow).has_value()) << c.name;
}

TEST(JwtManagerTest, SignsAndVerifiesFromManyThreadsAtOnce) {
  // One const manager serves all threads without a lock in the test, so signing and verifying must
  // not share changeable state unguarded.
  const JwtManager m = manager_of(seed_of(6));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        TokenClaims c = sample_claims();
        // Each token has a sub of its own, so a result mixed up between threads is not counted as
        // good.
        c.sub = "user-" + std::to_string(t) + "-" + std::to_string(i);
        auto v = m.verify_token_at(m.create_token(c).value(), kNow);
        if (v && v->sub == c.sub) good.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads of 50 rounds. The joins come first, so the count is final.
  EXPECT_EQ(good.load(), 400);
}

TEST(QuoteDebug, EscapesLikeAStringLiteral) {
  EXPECT_EQ(quote_debug("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  // The length is passed because the literal would otherwise end at its zero byte, leaving just
  // "n".
  EXPECT_EQ(quote_debug(std::string("n\0l", 3)), "\"n\\0l\"");
}

}  // namespace
}  // namespace zarndb::auth
