// Base64 in both alphabets, with and without fill (RFC 4648 test vectors).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarndb-lib/core/base64.h"

namespace zarndb::core {
namespace {

TEST(Base64, Rfc4648VectorsInBothAlphabets) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded) << plain;
    std::string unpadded = encoded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(base64_encode(as_bytes(plain), Base64Alphabet::UrlSafe, false), unpadded) << plain;
  }
  const Bytes high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64_encode(high, Base64Alphabet::UrlSafe), "-_-_");
  EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff}, Base64Alphabet::UrlSafe, true), "-_8=");
}

TEST(Base64, PaddedDecodeTakesOnlyCanonicalStandardText) {
  for (const std::string plain : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto decoded = base64_decode_padded(base64_encode(as_bytes(plain)));
    ASSERT_TRUE(decoded.has_value()) << plain;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
  EXPECT_EQ(base64_decode_padded("+/+/"), (Bytes{0xfb, 0xff, 0xbf}));
  // Unpadded, URL-safe, fill inside, stray bits, white space, too much fill.
  for (const char* bad : {"Zg", "Zm8", "-_-_", "Zg==Zg==", "Zh==", "Zm9=", "Zm9v\n", " Zm9v", "Z===", "===="}) {
    EXPECT_FALSE(base64_decode_padded(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zarndb::core
