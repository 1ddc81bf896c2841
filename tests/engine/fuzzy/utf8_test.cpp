#include "zarndb-lib/engine/fuzzy/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "zarndb-lib/engine/fuzzy/unicode.h"

namespace zarndb::fuzzy {
namespace {

TEST(Utf8Test, StrictDecodingRejectsEveryMalformedForm) {
  const std::string invalid[] = {
      "\x80",              // lone continuation byte
      "\xC0\xAF",          // overlong "/"
      "\xC1\xBF",          // overlong
      "\xE0\x80\xAF",      // overlong three-byte form
      "\xF0\x80\x80\xAF",  // overlong four-byte form
      "\xED\xA0\x80",      // surrogate U+D800
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // invalid lead byte
      "\xE2\x82",          // truncated
      "a\xC3",             // truncated at the end
      "\xC3\x28",          // bad continuation
  };
  for (const auto& s : invalid) {
    EXPECT_FALSE(decode_utf8_strict(s).has_value());
    EXPECT_FALSE(is_valid_utf8(s));
  }
  const auto ok = decode_utf8_strict("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::u32string{U'a', 0xE9, 0x20AC, 0x1F600}));
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));  // U+10FFFF
}

TEST(Utf8Test, LossyDecodingReplacesMaximalInvalidSubparts) {
  // A truncated three-byte sequence is one replacement; the byte that broke it starts anew.
  EXPECT_EQ(decode_utf8("\xE2\x82" "a"), (std::u32string{kReplacementChar, U'a'}));
  EXPECT_EQ(decode_utf8("\xC0\xAF"), (std::u32string{kReplacementChar, kReplacementChar}));
  EXPECT_EQ(decode_utf8("\xED\xA0\x80"), (std::u32string(3, kReplacementChar)));
}

TEST(Utf8Test, EncodeRoundTrips) {
  const std::string text = "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(encode_utf8(decode_utf8(text)), text);
  std::string out;
  append_utf8(out, 0xD800);
  EXPECT_EQ(out, "\xEF\xBF\xBD");
}

TEST(UnicodeTest, PropertiesAndCaseMappings) {
  EXPECT_TRUE(is_alphabetic(U'\u00E9'));
  EXPECT_TRUE(is_alphabetic(U'\u0345'));   // a combining mark that is Alphabetic
  EXPECT_FALSE(is_alphabetic(U'\u0301'));  // combining acute is not
  EXPECT_TRUE(is_alphabetic(U'\u4E2D'));
  EXPECT_TRUE(is_numeric(U'\u00BD'));      // No
  EXPECT_FALSE(is_alphabetic(U'_'));
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_TRUE(is_white_space(U'\u0085'));
  EXPECT_FALSE(is_white_space(U'\u200B'));  // zero-width space is not White_Space
  EXPECT_EQ(to_lower(U"A\u00C9\u0130\u1E9E\u0410\U00010400"), U"a\u00E9i\u0307\u00DF\u0430\U00010428");
  // Capital sigma: final only after a cased letter and before none.
  EXPECT_EQ(to_lower(U"\u03A3"), U"\u03C3");
  EXPECT_EQ(to_lower(U"A\u03A3"), U"a\u03C2");
  EXPECT_EQ(to_lower(U"A\u03A3B"), U"a\u03C3b");
  EXPECT_EQ(to_lower(U"A\u03A3'"), U"a\u03C2'");  // the apostrophe is case-ignorable
  std::string upper;
  for (char32_t c : U"a\u00DF\u00E9\uFB03\u0131") append_upper_ascii_letters(upper, c);
  EXPECT_EQ(upper, "ASSFFII");
}

}  // namespace
}  // namespace zarndb::fuzzy
