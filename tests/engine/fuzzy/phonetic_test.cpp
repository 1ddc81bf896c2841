#include "zarndb-lib/engine/fuzzy/phonetic.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zarndb::fuzzy {
namespace {

struct CodeCase {
  const char* word;
  const char* code;
};

TEST(SoundexTest, KnownCodes) {
  const CodeCase cases[] = {
      {"Robert", "R163"},
      {"Rupert", "R163"},
      {"robert", "R163"},
      {"Ashcraft", "A261"},  // H does not separate S and C
      {"Tymczak", "T522"},   // vowels (and Y) do separate equal digits
      {"Pfister", "P236"},   // the first letter's digit counts as the previous one
      {"Honeyman", "H555"},
      {"Lee", "L000"},
      {"O'Brien", "O165"},
      {"Stra\xC3\x9F" "e", "S362"},  // Straße: ß upper-cases to SS
      {"Jos\xC3\xA9", "J200"},        // José: É is not A-Z and is dropped
      {"Gutierrez", "G362"},
      {"Jackson", "J250"},
      {"Washington", "W252"},
      {"Lloyd", "L300"},
      {"Van Dyke", "V532"},  // several words are coded as one
      {"\xEF\xAC\x81sh", "F200"},  // the ligature fi upper-cases to FI
      {"", ""},
      {"123", ""},
      {"\xC3\xA9\xC3\xA9", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(soundex(c.word), c.code) << c.word;
}

TEST(DoubleMetaphoneTest, KnownCodes) {
  const CodeCase cases[] = {
      {"Thompson", "0MPS"}, {"Knight", "NT"},   {"Smith", "SM0"},    {"Philip", "FLP"},
      {"Jackson", "JKKN"},  {"Xavier", "KSFR"}, {"Wright", "RT"},    {"Eggs", "AS"},
      {"Accent", "AKSN"},   {"Judge", "JJ"},    {"Nation", "NXN"},   {"Caesar", "KSR"},
      {"Box", "PKS"},       {"Church", "XRX"},  {"Agnes", "AS"},     {"Aeon", "N"},
      {"William", "ALM"},   {"W", ""},          {"123", ""},         {"", ""},
      {"Schmidt", "XMTT"},  {"Schneider", "XNTR"}, {"Snyder", "SNTR"},
      // X writes KS, but never past four characters.
      {"Maxx", "MKS"},      {"Alex", "ALKS"},   {"Abcx", "APKK"},
      {"thompson", "0MPS"},  // case does not matter
  };
  for (const auto& c : cases) EXPECT_EQ(double_metaphone(c.word), c.code) << c.word;
}

TEST(DoubleMetaphoneTest, LetterRulesByContext) {
  const CodeCase cases[] = {
      {"Ghost", "KST"},    // GH at the start is K
      {"Hugh", "H"},       // GH after a vowel is silent
      {"Gnome", "NM"},     // GN at the start skips the G
      {"Ginger", "JNJR"},  // G before E, I or Y is J
      {"Biggie", "P"},     // GG inside a word: both skipped
      {"Ggi", "K"},        // GG at the start: one K for both
      {"Edge", "AJ"},      // DG before E is J
      {"Sean", "XN"},      // S before E or I, then O or A, is X
      {"Session", "SSN"},  // a doubled S is coded once, so SIO is not reached
      {"Ahh", "A"},        // H not before a vowel is silent
      {"Ohio", "A"},       // H between vowels is silent
      {"Wyatt", "AT"},     // W, Y before a vowel are A; Y is no vowel for W
      {"Zizz", "SS"},
      {"Quick", "KKK"},    // CK: the K after C skips the next letter
      {"Bach", "PX"},
      {"Cyan", "SN"},
  };
  for (const auto& c : cases) EXPECT_EQ(double_metaphone(c.word), c.code) << c.word;
}

TEST(DoubleMetaphoneAltTest, OnlyWordsBeginningWithSch) {
  EXPECT_EQ(double_metaphone_alt("Schmidt"), std::optional<std::string>("SMTT"));
  EXPECT_EQ(double_metaphone_alt("Schneider"), std::optional<std::string>("SNTR"));
  EXPECT_EQ(double_metaphone_alt("schneider"), std::optional<std::string>("SNTR"));
  EXPECT_EQ(double_metaphone_alt("Schneider"), std::optional<std::string>(double_metaphone("Snyder")));
  EXPECT_EQ(double_metaphone_alt("Smith"), std::nullopt);
  EXPECT_EQ(double_metaphone_alt("Church"), std::nullopt);
  EXPECT_EQ(double_metaphone_alt("Sch"), std::optional<std::string>("S"));
  EXPECT_EQ(double_metaphone_alt(""), std::nullopt);
  EXPECT_EQ(double_metaphone_alt("123"), std::nullopt);
}

}  // namespace
}  // namespace zarndb::fuzzy
