// Base64 in both alphabets, with and without fill (RFC 4648 test vectors).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarndb-lib/core/base64.h"

namespace zarndb::core {
namespace {

TEST(Base64, Rfc4648VectorsInBothAlphabets) {
  // RFC 4648 vectors run from zero to six bytes, so each remainder modulo three occurs and the
  // fill takes its three possible widths: none, "=" and "==".
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded) << plain;
    // These vectors contain no symbol that differs between the two alphabets, so stripping the
    // fill is enough to get the URL-safe expectation.
    std::string unpadded = encoded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(base64_encode(as_bytes(plain), Base64Alphabet::UrlSafe, false), unpadded) << plain;
  }
  // Regrouped into six bits, the 24 bits give 62, 63, 62, 63, exactly the two values on which the
  // alphabets disagree. Without the last byte the groups are 62, 63 and 60 (four bits plus two
  // zeros), hence "-_8=".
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

// The first fault found names the text: a bad symbol anywhere comes before
// a length or fill fault, whatever group it sits in.
TEST(Base64, PaddedDecodeFailuresNameTheFirstFault) {
  // Numbers in the messages are decimal character codes: 10 is a newline, 42 is '*', 61 is '='. In
  // "Zm9=" the '9' stands for 61, binary 111101, whose low two bits belong to no output byte and
  // must be zero, so that symbol is refused. Five characters leave one symbol with only six bits,
  // which can't form a byte.
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm9vZm9vZm9v*g", "Invalid symbol 42, offset 12."},
      {std::string(400, 'A') + "-AAA", "Invalid symbol 45, offset 400."},
      {"Z=m9", "Invalid symbol 61, offset 1."},
      {"Zm9vZ", "Invalid input length: 5"},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9*Zg=", "Invalid symbol 42, offset 3."},
  };
  for (const auto& [text, message] : cases) {
    auto decoded = base64_decode_padded(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), message) << text;
  }
}

TEST(Base64, EncodesIntoACallersBufferAsTheStringForm) {
  // Lengths 0 to 7 meet each remainder modulo three at least twice.
  for (std::size_t n = 0; n < 8; ++n) {
    Bytes data;
    // The cast wraps modulo 256: the first byte is 240, the second 277 - 256 = 21.
    for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<std::uint8_t>(0xf0 + i * 37));
    // One guard character on either side of the output. '#' is in neither alphabet, so a write
    // outside base64_padded_size(n) changes the comparison; for n = 0 the two guards must remain
    // as "##".
    std::string out(base64_padded_size(n) + 2, '#');
    base64_encode_padded_to(data, out.data() + 1);
    EXPECT_EQ(out, "#" + base64_encode(data) + "#") << n;
  }
}

}  // namespace
}  // namespace zarndb::core
