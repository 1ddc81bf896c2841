#pragma once
// Phonetic codes of the words of stored values. A text's codes are computed
// once and kept beside the parsed index that holds the text, so a phonetic
// or match re-test costs a few lookups instead of encoding every word again.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/query/index_cache.h"

namespace zarndb::query {

// A code of at most four characters packed into one integer; 0 for the empty code.
using PhoneticCode = std::uint32_t;
PhoneticCode pack_code(std::string_view code);

// The text split at white space, keeping pieces with a letter.
std::vector<std::string> words_of(std::string_view text);

struct WordCodes {
  // (code, index of the first word that has it), sorted by code; empty codes left out.
  using Table = std::vector<std::pair<PhoneticCode, std::uint32_t>>;
  Table soundex, primary, alternate;
  // The text's distinct trigrams: with many, no similarity can reach a bound.
  std::size_t trigram_count = 0;
};
// The codes of a text's words; invalid UTF-8 is read with U+FFFD.
WordCodes word_codes_of(std::string_view text);
// The first word with `code` in the table.
std::optional<std::uint32_t> first_word(const WordCodes::Table& table, PhoneticCode code);

// Kept tables hold at most this much in all; past it, codes are computed per call.
inline constexpr std::uint64_t kWordCodeBytes = 256ull << 20;

struct IndexCodes;

// The codes of the stored values of one index, by value number: each
// computed at its first use and kept while the index lives.
// Safe on any thread.
class StoredWordCodes {
 public:
  explicit StoredWordCodes(const IndexPtr& index);
  // The codes of the index's value number `slot` (Values::slot), `value` its bytes.
  std::shared_ptr<const WordCodes> of(std::size_t slot, core::ByteView value) const;
  // The kept codes of `slot`; null when none are kept yet.
  std::shared_ptr<const WordCodes> known(std::size_t slot) const;

 private:
  std::shared_ptr<IndexCodes> kept_;
};

// The word codes of every value of one index turned around: for each code,
// the values with a word of it. A match over many candidates then looks each
// query word up once instead of searching each candidate's codes.
class CodeMap {
 public:
  // Sets marks[v] for every value v with a word whose soundex code is `code`.
  void mark_soundex(PhoneticCode code, std::vector<std::uint8_t>& marks) const { soundex_.mark(code, marks); }
  // The same for a word whose primary or alternate code is `code`.
  void mark_primary_or_alternate(PhoneticCode code, std::vector<std::uint8_t>& marks) const {
    primary_.mark(code, marks);
  }
  std::size_t value_count() const { return trigram_counts_.size(); }
  // The value's distinct trigrams (WordCodes::trigram_count).
  std::size_t trigram_count(std::size_t slot) const { return trigram_counts_[slot]; }
  std::uint64_t memory_bytes() const;

 private:
  friend struct CodeMapBuilder;
  struct Table {
    std::vector<PhoneticCode> codes;   // sorted, distinct
    std::vector<std::uint32_t> start;  // code i's values are values[start[i], start[i + 1])
    std::vector<std::uint32_t> values;
    void mark(PhoneticCode code, std::vector<std::uint8_t>& marks) const;
  };
  Table soundex_, primary_;
  std::vector<std::uint32_t> trigram_counts_;
};

// The code map of `index`, built at its first use (values the parse left out
// are read from `tree`) and kept beside the index while the cache keeps it;
// null when its value numbers do not fit u32 entries.
[[nodiscard]] core::Result<std::shared_ptr<const CodeMap>> code_map(tree::TreeHandle tree, const IndexPtr& index);

}  // namespace zarndb::query
