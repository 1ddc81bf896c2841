// The measures against an independent implementation (Debian's
// python3-jellyfish) on generated words, and the bounded edit distance
// against the full one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "zarndb-lib/engine/fuzzy/phonetic.h"
#include "zarndb-lib/engine/fuzzy/string_measures.h"

namespace zarndb::fuzzy {
namespace {

// Words over a small alphabet so that pairs share letters, prefixes and
// transpositions often.
std::vector<std::string> generated_words(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const std::string letters = "aabcdeeilmnorstuyAEKS";
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string w;
    const std::size_t n = 1 + rng() % 9;
    for (std::size_t k = 0; k < n; ++k) w.push_back(letters[rng() % letters.size()]);
    // Every other word is a small edit of the one before it.
    if (i % 2 == 1 && !out.empty()) {
      w = out.back();
      const std::size_t at = rng() % w.size();
      switch (rng() % 3) {
        case 0: w[at] = letters[rng() % letters.size()]; break;
        case 1: w.erase(at, 1); break;
        default:
          if (at + 1 < w.size()) std::swap(w[at], w[at + 1]);
      }
      if (w.empty()) w = "a";
    }
    out.push_back(w);
  }
  return out;
}

struct Reference {
  std::string soundex;
  double jaro = 0, jaro_winkler = 0;
  std::uint64_t damerau = 0, levenshtein = 0;
};

TEST(ReferenceMeasures, AgreeWithJellyfish) {
  const std::vector<std::string> words = generated_words(2000, 7);
  zarndb::testing::TempDir dir;
  const auto input = dir.file("pairs.txt");
  {
    std::ofstream out(input);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) out << words[i] << '\t' << words[i + 1] << '\n';
  }
  const std::string script =
      "import sys, warnings\n"
      "warnings.simplefilter('ignore')\n"
      "import jellyfish as j\n"
      "for line in open(sys.argv[1]):\n"
      "    a, b = line.rstrip('\\n').split('\\t')\n"
      "    print(j.soundex(a), repr(j.jaro_similarity(a, b)), repr(j.jaro_winkler_similarity(a, b)),\n"
      "          j.damerau_levenshtein_distance(a, b), j.levenshtein_distance(a, b))\n";
  const auto script_file = dir.file("reference.py");
  std::ofstream(script_file) << script;
  const std::string command = "/usr/bin/python3 '" + script_file.string() + "' '" + input.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  ASSERT_EQ(::pclose(pipe), 0) << "python3-jellyfish is needed (scripts/install-deps.sh): " << output.substr(0, 400);

  std::istringstream lines(output);
  std::size_t i = 0, bonus_compared = 0, halves = 0;
  for (Reference r; lines >> r.soundex >> r.jaro >> r.jaro_winkler >> r.damerau >> r.levenshtein; ++i) {
    ASSERT_LT(i + 1, words.size());
    const std::string& a = words[i];
    const std::string& b = words[i + 1];
    EXPECT_EQ(soundex(a), r.soundex) << a;
    // The reference withholds the prefix bonus below a Jaro of 0.7; ours gives
    // it always. It also halves an odd count of differing pairs with integer
    // division, where ours keeps the half: then its Jaro is higher by exactly
    // 1 / (6 m) for the m matched characters.
    if (r.jaro > 0.7) {
      const double ours = jaro_winkler(a, b);
      std::size_t p = 0;
      while (p < 4 && p < a.size() && p < b.size() && a[p] == b[p]) ++p;
      const double w = 0.1 * double(p);
      const double our_jaro = (ours - w) / (1.0 - w);
      if (std::fabs(ours - r.jaro_winkler) > 1e-12) {
        const double gap = r.jaro - our_jaro;
        const double m = std::round(1.0 / (6.0 * gap));
        EXPECT_TRUE(gap > 0 && m >= 1 && m <= double(std::min(a.size(), b.size())) &&
                    std::fabs(gap - 1.0 / (6.0 * m)) < 1e-12)
            << a << " / " << b << ": " << ours << " vs " << r.jaro_winkler;
        EXPECT_NEAR(r.jaro + w * (1.0 - r.jaro), r.jaro_winkler, 1e-12) << a << " / " << b;
        ++halves;
      }
      ++bonus_compared;
    }
    // Ours is the restricted (optimal string alignment) distance: between the two.
    const std::uint64_t d = edit_distance(a, b);
    EXPECT_GE(d, r.damerau) << a << " / " << b;
    EXPECT_LE(d, r.levenshtein) << a << " / " << b;
  }
  EXPECT_EQ(i + 1, words.size()) << "every pair answered";
  EXPECT_GT(bonus_compared, words.size() / 4);
  EXPECT_LT(halves, bonus_compared / 2) << "most pairs agree exactly";
}

TEST(BoundedEditDistance, AgreesWithTheFullDistanceWithinItsBound) {
  const std::vector<std::string> words = generated_words(3000, 11);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& a = words[i];
    const std::string& b = words[i + 1];
    const std::uint64_t full = edit_distance(a, b);
    for (std::uint64_t bound : {0u, 1u, 2u, 3u, 5u, 20u}) {
      const auto within = edit_distance_within(a, b, bound);
      if (full <= bound) {
        EXPECT_EQ(within, full) << a << " / " << b << " bound " << bound;
      } else {
        EXPECT_FALSE(within) << a << " / " << b << " bound " << bound;
      }
    }
  }
  EXPECT_EQ(edit_distance_within("ca", "abc", 3), 3u);
  EXPECT_EQ(edit_distance_within("", "abc", 3), 3u);
  EXPECT_FALSE(edit_distance_within("", "abc", 2));
  EXPECT_EQ(edit_distance_within("h\xc3\xa9llo", "hello", 1), 1u) << "characters, not bytes";
  EXPECT_EQ(edit_distance_within("abc", "abc", ~std::uint64_t(0)), 0u);
  // Lengths that differ beyond the bound cost nothing, however long the text.
  EXPECT_FALSE(edit_distance_within("Jon", std::string(1 << 20, 'x'), 2));
}

}  // namespace
}  // namespace zarndb::fuzzy
