#pragma once
// Fuzzy string measures over UTF-8 text. Every length, position and distance
// counts Unicode scalar values, not bytes; invalid UTF-8 is read with U+FFFD
// in place of each bad sequence. Pure functions: no state, safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarndb::fuzzy {

// Jaro-Winkler similarity in [0, 1]; case-sensitive. The common-prefix bonus
// (up to four characters) applies at every Jaro value.
double jaro_winkler(std::string_view a, std::string_view b);

// The distinct trigrams of the lower-cased text, in order of first occurrence.
// Words are runs of alphabetic or numeric characters, each framed as two
// spaces, the word, one space. No word gives an empty list.
std::vector<std::string> extract_trigrams(std::string_view text);

// Dice coefficient of the two texts' trigram sets; 0.0 when both are empty.
double trigram_similarity(std::string_view a, std::string_view b);

// One side of trigram_similarity, prepared once to compare with many texts.
class TrigramQuery {
 public:
  explicit TrigramQuery(std::string_view text);
  // trigram_similarity(text, b) whenever that is at least `floor`; otherwise
  // nullopt or a value below `floor`. Reading b stops once its distinct
  // trigrams are so many that no overlap could reach `floor`, so a long b
  // costs only its first words.
  std::optional<double> similarity_at_least(std::string_view b, double floor) const;
  // Whether a text with `count` distinct trigrams could reach `floor`.
  bool may_reach(std::size_t count, double floor) const;

 private:
  std::vector<std::uint64_t> trigrams_;  // sorted, distinct
};

// Optimal string alignment distance: insertions, deletions, substitutions and
// adjacent transpositions cost 1; a transposed pair is not edited again.
// Time O(n * m).
std::uint64_t edit_distance(std::string_view a, std::string_view b);

// edit_distance when it is at most `bound`, else nullopt. Time
// O(min(n, m) * bound): texts whose lengths differ by more than the bound are
// refused at once, and only the diagonal band of width 2 * bound + 1 is filled.
std::optional<std::uint64_t> edit_distance_within(std::string_view a, std::string_view b, std::uint64_t bound);

}  // namespace zarndb::fuzzy
