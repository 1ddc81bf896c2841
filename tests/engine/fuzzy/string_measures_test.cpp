#include "zarndb-lib/engine/fuzzy/string_measures.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zarndb-lib/engine/fuzzy/unicode.h"
#include "zarndb-lib/engine/fuzzy/utf8.h"

namespace zarndb::fuzzy {
namespace {

using Trigrams = std::vector<std::string>;

struct PairCase {
  const char* a;
  const char* b;
  double expected;
};

TEST(JaroWinklerTest, KnownValuesAreExactAndSymmetric) {
  const PairCase cases[] = {
      {"", "", 1.0},
      {"", "abc", 0.0},
      {"abc", "xyz", 0.0},
      {"a", "a", 1.0},
      {"a", "A", 0.0},  // no case folding
      {"MARTHA", "MARHTA", 0.9611111111111111},
      {"ab", "ax", 0.7},  // prefix bonus applies below 0.7 Jaro as well
      {"DWAYNE", "DUANE", 0.8400000000000001},
      {"abcd", "abcd", 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jaro_winkler(c.a, c.b), c.expected) << c.a << " / " << c.b;
    EXPECT_EQ(jaro_winkler(c.b, c.a), c.expected) << c.b << " / " << c.a;
  }
}

TEST(JaroWinklerTest, WindowTranspositionsAndPrefixLimit) {
  // Window max(la, lb) / 2 - 1: the X of DIXON (position 2) is too far from the X of DICKSONX (7).
  EXPECT_NEAR(jaro_winkler("DIXON", "DICKSONX"), 0.8133333333333332, 1e-15);
  EXPECT_NEAR(jaro_winkler("JELLYFISH", "SMELLYFISH"), 0.8962962962962964, 1e-15);
  // Up to three characters the window is 0: only equal positions match.
  EXPECT_EQ(jaro_winkler("ab", "ba"), 0.0);
  EXPECT_EQ(jaro_winkler("abc", "bca"), 0.0);
  // Five differing matched pairs give t = 2.5, not rounded: (1 + 1 + 3.5 / 6) / 3.
  EXPECT_NEAR(jaro_winkler("abcdef", "bcafed"), (2.0 + 3.5 / 6) / 3, 1e-15);
  // The prefix counts at most four characters.
  const double jaro = (5.0 / 5 + 5.0 / 6 + 1.0) / 3;
  EXPECT_NEAR(jaro_winkler("abcde", "abcdex"), jaro + 0.4 * (1 - jaro), 1e-15);
}

TEST(JaroWinklerTest, CountsCharactersNotBytes) {
  // "é" is one character: equal to itself, and "é" vs "e" share nothing.
  EXPECT_EQ(jaro_winkler("\xC3\xA9", "\xC3\xA9"), 1.0);
  EXPECT_EQ(jaro_winkler("\xC3\xA9", "e"), 0.0);
  // "café" / "cafe": 3 matches of 4 characters each, prefix 3.
  const double jaro = (3.0 / 4 + 3.0 / 4 + 1.0) / 3;
  EXPECT_NEAR(jaro_winkler("caf\xC3\xA9", "cafe"), jaro + 0.30000000000000004 * (1 - jaro), 1e-15);
}

TEST(ExtractTrigramsTest, FramesWordsAndKeepsFirstOccurrences) {
  EXPECT_EQ(extract_trigrams("Cat"), (Trigrams{"  c", " ca", "cat", "at "}));
  EXPECT_EQ(extract_trigrams("ab ab"), (Trigrams{"  a", " ab", "ab "}));
  EXPECT_EQ(extract_trigrams("Hello, WORLD"),
            (Trigrams{"  h", " he", "hel", "ell", "llo", "lo ", "  w", " wo", "wor", "orl", "rld", "ld "}));
  EXPECT_EQ(extract_trigrams("a"), (Trigrams{"  a", " a "}));
  EXPECT_TRUE(extract_trigrams("").empty());
  EXPECT_TRUE(extract_trigrams(" ,.;-- _ '!? ").empty());
}

TEST(ExtractTrigramsTest, WordsAreAlphabeticOrNumericRuns) {
  // Digits belong to words; apostrophe, hyphen and underscore separate.
  EXPECT_EQ(extract_trigrams("r2d2"), (Trigrams{"  r", " r2", "r2d", "2d2", "d2 "}));
  EXPECT_EQ(extract_trigrams("o'k"), (Trigrams{"  o", " o ", "  k", " k "}));
  EXPECT_EQ(extract_trigrams("a-b_c"), (Trigrams{"  a", " a ", "  b", " b ", "  c", " c "}));
  // Arabic-Indic digit three (Nd) and Roman numeral one (Nl) are numeric.
  EXPECT_EQ(extract_trigrams("\xD9\xA3"), (Trigrams{"  \xD9\xA3", " \xD9\xA3 "}));
  EXPECT_EQ(extract_trigrams("\xE2\x85\xA0"), (Trigrams{"  \xE2\x85\xB0", " \xE2\x85\xB0 "}));  // lowered too
}

TEST(ExtractTrigramsTest, UsesFullUnicodeLowerCase) {
  EXPECT_EQ(extract_trigrams("\xC3\x89T\xC3\x89"),  // ÉTÉ
            (Trigrams{"  \xC3\xA9", " \xC3\xA9t", "\xC3\xA9t\xC3\xA9", "t\xC3\xA9 "}));
  // Capital sigma at the end of a word becomes the final small sigma, elsewhere the ordinary one.
  EXPECT_EQ(extract_trigrams("\xCE\x9F\xCE\xA3\xCE\x9F\xCE\xA3"),  // ΟΣΟΣ
            (Trigrams{"  \xCE\xBF", " \xCE\xBF\xCF\x83", "\xCE\xBF\xCF\x83\xCE\xBF", "\xCF\x83\xCE\xBF\xCF\x82",
                      "\xCE\xBF\xCF\x82 "}));
  // Capital I with dot above lower-cases to i and U+0307; the combining dot is not
  // alphabetic, so it ends the word.
  EXPECT_EQ(extract_trigrams("\xC4\xB0x"), (Trigrams{"  i", " i ", "  x", " x "}));
}

TEST(TrigramSimilarityTest, DiceCoefficientOfTrigramSets) {
  const PairCase cases[] = {
      {"", "", 0.0},
      {"", "abc", 0.0},
      {"abc", "abc", 1.0},
      {"hello world", "world hello", 1.0},
      {"night", "nacht", 2.0 * 2 / 12},
      {"ABC", "abc", 1.0},  // lower-cased first
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(trigram_similarity(c.a, c.b), c.expected) << c.a << " / " << c.b;
    EXPECT_DOUBLE_EQ(trigram_similarity(c.b, c.a), c.expected) << c.b << " / " << c.a;
  }
}

TEST(EditDistanceTest, OptimalStringAlignment) {
  struct Case {
    const char* a;
    const char* b;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"ab", "ba", 1},
      {"ca", "abc", 3},  // a transposed pair is not edited again (unrestricted would give 2)
      {"flaw", "lawn", 2},
      {"\xC3\xA9", "e", 1},  // one character, although two bytes
      {"kitten", "sitting", 3},
      {"abcdef", "abcdef", 0},
      {"abcd", "badc", 2},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x9C\xAC\xE6\x97\xA5", 1},  // two CJK characters swapped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edit_distance(c.a, c.b), c.expected) << c.a << " / " << c.b;
    EXPECT_EQ(edit_distance(c.b, c.a), c.expected) << c.b << " / " << c.a;
  }
}

TEST(EditDistanceTest, LongInputsDifferingEverywhere) {
  const std::string a(500, 'a'), b(700, 'b');
  EXPECT_EQ(edit_distance(a, b), 700u);
  EXPECT_EQ(edit_distance(a, a + "xyz"), 3u);
}

}  // namespace
}  // namespace zarndb::fuzzy

namespace zarndb::fuzzy {
namespace {

// Texts where lower-casing needs context or changes lengths, invalid UTF-8,
// and texts long enough for the early stop.
std::vector<std::string> tricky_texts() {
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "word" + std::to_string(i % 37) + " ";
  return {"",
          "hello world",
          "World, hello!",
          "ΟΔΟΣ ΣΟΦΙΑ ΑΣ'Β Σ",
          "ΑΣ.. x",
          "İstanbul Ǆemal",
          "ab\xff\xfe cd \xe2\x82",
          "x1 2y 33 ___ a",
          "hello " + long_text,
          long_text + "hello"};
}

TEST(LowerStreamTest, EqualsTheWholeTextMapping) {
  for (const std::string& text : tricky_texts()) {
    std::u32string streamed;
    LowerStream lower(text);
    char32_t out[2];
    while (const std::size_t n = lower.next(out)) streamed.append(out, n);
    EXPECT_EQ(streamed, to_lower(decode_utf8(text))) << text;
  }
}

// The prepared similarity gives the plain one whenever it reaches the floor,
// and never a value at or above the floor that the plain one does not reach.
TEST(TrigramQueryTest, AgreesWithTrigramSimilarityAtEveryFloor) {
  const std::vector<std::string> texts = tricky_texts();
  for (const std::string& a : texts) {
    const TrigramQuery query(a);
    for (const std::string& b : texts) {
      const double plain = trigram_similarity(a, b);
      for (double floor : {0.0, 0.05, 0.3, 0.5, 1.0}) {
        const std::optional<double> got = query.similarity_at_least(b, floor);
        if (plain >= floor) {
          ASSERT_TRUE(got) << a << " | " << b << " @ " << floor;
          EXPECT_EQ(*got, plain) << a << " | " << b;
        } else {
          EXPECT_TRUE(!got || *got == plain) << a << " | " << b << " @ " << floor;
        }
      }
    }
  }
}

TEST(EditDistanceTest, BoundedDistanceRefusesFarLengthsLikeTheFullTable) {
  const std::vector<std::string> texts = {"", "a", "ab", "éé", "ééé", "helo", "hello", "\xff\xff\xff\xff", "日本語",
                                          "日本", std::string(40, 'x')};
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      const std::uint64_t full = edit_distance(a, b);
      for (std::uint64_t bound : {0ull, 1ull, 2ull, 5ull, ~0ull}) {
        const auto within = edit_distance_within(a, b, bound);
        if (full <= bound) {
          EXPECT_EQ(within, full) << a << " | " << b << " @ " << bound;
        } else {
          EXPECT_FALSE(within) << a << " | " << b << " @ " << bound;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zarndb::fuzzy
