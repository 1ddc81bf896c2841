// The strict UTF-8 decoder: every boundary of the well-formed ranges, and the
// overlong, surrogate, out-of-range and truncated sequences on either side.

#include "zarndb-lib/core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace zarndb::core {
namespace {

using Status = Utf8Step::Status;

// For a failed step, length is the number of bytes to treat as one error, not the length the lead
// byte promised. E1 80 7F gives 2: the first two bytes could begin a character and 7F breaks it
// off, so decoding resumes at 7F.
struct StepCase {
  std::string bytes;
  Status status;
  char32_t value;      // when Ok
  std::size_t length;  // of the step at index 0
};

TEST(Utf8Test, OneStepAtEveryBoundary) {
  // Some lead bytes narrow the range of the second byte: E0 needs A0 or above and F0 needs 90 or
  // above, to shut out overlong forms; ED stops at 9F, before the surrogates, and F4 at 8F, to end
  // at U+10FFFF. A second byte outside its range gives length 1. Incomplete means the input ended
  // while the bytes so far were still well formed.
  const StepCase cases[] = {
      // One byte.
      {std::string("\x00", 1), Status::Ok, 0x00, 1},
      {"\x7F", Status::Ok, 0x7F, 1},
      // Stray continuation bytes and lead bytes that never start a sequence.
      {"\x80", Status::Invalid, 0, 1},
      {"\xBF", Status::Invalid, 0, 1},
      {"\xC0\x80", Status::Invalid, 0, 1},  // overlong NUL
      {"\xC1\xBF", Status::Invalid, 0, 1},  // overlong U+007F
      {"\xF5\x80\x80\x80", Status::Invalid, 0, 1},
      {"\xFF", Status::Invalid, 0, 1},
      // Two bytes.
      {"\xC2\x80", Status::Ok, 0x80, 2},
      {"\xDF\xBF", Status::Ok, 0x7FF, 2},
      {"\xC2\x7F", Status::Invalid, 0, 1},
      {"\xC2\xC0", Status::Invalid, 0, 1},
      {"\xC2", Status::Incomplete, 0, 1},
      // Three bytes.
      {"\xE0\xA0\x80", Status::Ok, 0x800, 3},
      {"\xE0\x9F\xBF", Status::Invalid, 0, 1},  // overlong U+07FF
      {"\xED\x9F\xBF", Status::Ok, 0xD7FF, 3},
      {"\xED\xA0\x80", Status::Invalid, 0, 1},  // U+D800
      {"\xED\xBF\xBF", Status::Invalid, 0, 1},  // U+DFFF
      {"\xEE\x80\x80", Status::Ok, 0xE000, 3},
      {"\xEF\xBF\xBF", Status::Ok, 0xFFFF, 3},
      {"\xE1\x80\x7F", Status::Invalid, 0, 2},
      {"\xE1\x80", Status::Incomplete, 0, 2},
      {"\xE0", Status::Incomplete, 0, 1},
      // Four bytes.
      {"\xF0\x90\x80\x80", Status::Ok, 0x10000, 4},
      {"\xF0\x8F\xBF\xBF", Status::Invalid, 0, 1},  // overlong U+FFFF
      {"\xF4\x8F\xBF\xBF", Status::Ok, 0x10FFFF, 4},
      {"\xF4\x90\x80\x80", Status::Invalid, 0, 1},  // U+110000
      {"\xF1\x80\x80\xC0", Status::Invalid, 0, 3},
      {"\xF1\x80\x80", Status::Incomplete, 0, 3},
      {"\xF1", Status::Incomplete, 0, 1},
  };
  for (const auto& c : cases) {
    std::string hex;
    // Despite the name, the trace lists decimal values. Going through unsigned char keeps bytes
    // from 0x80 up from printing as negative numbers where char is signed.
    for (unsigned char b : c.bytes) hex += " " + std::to_string(b);
    SCOPED_TRACE(hex);
    const Utf8Step step = decode_utf8_at(c.bytes, 0);
    EXPECT_EQ(step.status, c.status);
    EXPECT_EQ(step.length, c.length);
    if (c.status == Status::Ok) {
      EXPECT_EQ(step.value, c.value);
      std::string round;
      // Encoding the value must give back the very same bytes, which holds only if the decoder
      // accepts the shortest form alone.
      append_utf8(round, c.value);
      EXPECT_EQ(round, c.bytes);
    }
  }
}

TEST(Utf8Test, StrictLossyAndDescribedForms) {
  // Both optionals are empty for valid input. Otherwise first_error is the byte index where the
  // first bad sequence starts, not the index of the byte that broke it.
  struct Case {
    std::string bytes;
    std::u32string lossy;
    std::optional<std::size_t> first_error;
    std::optional<std::string> description;
  };
  // The number of replacements follows the step lengths. ED A0 80 gives three, because A0 can't
  // follow ED and the two remaining bytes are then strays, while E1 80 before 'z' is one cut
  // sequence and gives one. Input that ends inside a sequence is described as incomplete, without
  // a byte count.
  const Case cases[] = {
      {"", U"", std::nullopt, std::nullopt},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00E9\u20AC\U0001F600", std::nullopt, std::nullopt},
      {"ab\xFF", U"ab\uFFFD", 2, "invalid utf-8 sequence of 1 bytes from index 2"},
      // One replacement per maximal invalid subpart, decoding resumes after it.
      {"\xE1\x80z", U"\uFFFDz", 0, "invalid utf-8 sequence of 2 bytes from index 0"},
      {"x\xF1\x80\x80", U"x\uFFFD", 1, "incomplete utf-8 byte sequence from index 1"},
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", 0, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\xAF.", U"\uFFFD\uFFFD.", 0, "invalid utf-8 sequence of 1 bytes from index 0"},
      // Errors past the eight-byte ASCII runs, and a cut sequence followed by a new character.
      {"plain ascii text, long enough for the wide path", U"plain ascii text, long enough for the wide path",
       std::nullopt, std::nullopt},
      {"abcdefghij\x80", U"abcdefghij\uFFFD", 10, "invalid utf-8 sequence of 1 bytes from index 10"},
      {"0123456789abcdef\xFF" "0123456789", U"0123456789abcdef\uFFFD0123456789", 16,
       "invalid utf-8 sequence of 1 bytes from index 16"},
      {"a\xF0\x9F\x98" "b", U"a\uFFFDb", 1, "invalid utf-8 sequence of 3 bytes from index 1"},
      {"ab\xF0\x9F\x98", U"ab\uFFFD", 2, "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.lossy);
    EXPECT_EQ(first_utf8_error(c.bytes), c.first_error);
    EXPECT_EQ(describe_utf8_error(c.bytes), c.description);
    // Validity, the error index and strict decoding must agree on every case, so callers can use
    // whichever check suits them.
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.first_error);
    const auto strict = decode_utf8_strict(c.bytes);
    EXPECT_EQ(strict.has_value(), !c.first_error);
    if (strict) {
      // On valid input the lossy decoder has nothing to replace, so both decoders share one
      // expected string.
      EXPECT_EQ(*strict, c.lossy);
    }
    // The direct byte-to-byte repair must match decoding with replacements and encoding the
    // result.
    EXPECT_EQ(to_utf8_lossy(c.bytes), encode_utf8(c.lossy));
  }
}

TEST(Utf8Test, EncodingReplacesWhatIsNoScalar) {
  // A surrogate and a value above U+10FFFF each become U+FFFD, encoded as EF BF BD. The final "a"
  // is a separate literal because 'a' is a hex digit and would otherwise be read as part of the
  // \xBD escape.
  EXPECT_EQ(encode_utf8(std::u32string{0xD800, 0x110000, U'a'}), "\xEF\xBF\xBD\xEF\xBF\xBD" "a");
}

}  // namespace
}  // namespace zarndb::core
