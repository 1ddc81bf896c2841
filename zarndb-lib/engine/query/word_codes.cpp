/*
 * Turns text into phonetic codes of its words and keeps them per index in a process-wide registry
 * under one byte budget. StoredWordCodes fetches an index's slot array from the registry once,
 * then reads and fills slots through atomic pointers; the registry's mutex guards the map of
 * arrays and the byte total. CodeMapBuilder turns the direction around: it walks an index's
 * values, takes kept codes where there are some, encodes the rest itself, and builds arrays from
 * code to value numbers. code_map returns that result and keeps it beside the index. Look-ups in
 * both forms are binary searches, so tables must be sorted before use.
 */
#include "zarndb-lib/engine/query/word_codes.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/fuzzy/phonetic.h"
#include "zarndb-lib/engine/fuzzy/string_measures.h"
#include "zarndb-lib/engine/fuzzy/unicode.h"
#include "zarndb-lib/engine/fuzzy/utf8.h"

namespace zarndb::query {

// The first character takes the highest byte, so integers sort as the codes' bytes do: "R163"
// gives 0x52313633. A shorter code leaves its low bytes zero, and characters past the fourth are
// dropped. The cast to uint8_t stops a negative char from spreading its sign into the other bytes.
PhoneticCode pack_code(std::string_view code) {
  PhoneticCode out = 0;
  for (std::size_t i = 0; i < code.size() && i < 4; ++i) out |= PhoneticCode(std::uint8_t(code[i])) << (8 * (3 - i));
  return out;
}

// "route 66 b2" gives "route" and "b2". A dropped piece takes no position, so word indexes
// elsewhere count kept words, not pieces of the text.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::u32string word;
  bool alpha = false;
  auto flush = [&] {
    if (alpha) out.push_back(fuzzy::encode_utf8(word));
    word.clear();
    alpha = false;
  };
  for (char32_t c : fuzzy::decode_utf8(text)) {
    if (fuzzy::is_white_space(c)) {
      flush();
      continue;
    }
    word.push_back(c);
    alpha = alpha || fuzzy::is_alphabetic(c);
  }
  // The last word has no white space after it to flush it; after trailing space this adds nothing.
  flush();
  return out;
}

namespace {

// An empty code would pack to 0, the value that stands for no code, and then match other empty
// codes.
void add(WordCodes::Table& table, std::string_view code, std::uint32_t at) {
  if (!code.empty()) table.emplace_back(pack_code(code), at);
}

// Sorted by code, the first word of each code kept.
void settle(WordCodes::Table& table) {
  // Entries arrive in word order and the stable sort keeps that order among equal codes, so unique
  // leaves the lowest index: (B,0), (A,1), (B,2) becomes (A,1), (B,0).
  std::stable_sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  table.erase(std::unique(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              table.end());
  // size_of charges capacity, so spare room would count against the budget.
  table.shrink_to_fit();
}

// The tables and what keeping them costs: the allocation's own overhead.
constexpr std::uint64_t kKeptOverhead = 16;
std::uint64_t size_of(const WordCodes& c) {
  return sizeof(WordCodes) + kKeptOverhead +
         (c.soundex.capacity() + c.primary.capacity() + c.alternate.capacity()) * sizeof(WordCodes::Table::value_type);
}

}  // namespace

// One index's kept codes, by value number; a slot once set never changes.
struct IndexCodes {
  // Atomics cannot be moved, so the array gets its full size here and does not grow; each slot
  // starts null.
  explicit IndexCodes(std::size_t values) : by_slot(values) {}
  // The slots own their tables. This runs once the last shared pointer goes, including those
  // StoredWordCodes handed out for a single slot.
  ~IndexCodes() {
    for (std::atomic<const WordCodes*>& kept : by_slot) delete kept.load();
  }
  // A copy would delete the same tables twice.
  IndexCodes(const IndexCodes&) = delete;
  IndexCodes& operator=(const IndexCodes&) = delete;
  std::vector<std::atomic<const WordCodes*>> by_slot;
  // What the kept slots have charged to the registry's total; dropping the entry subtracts it
  // again.
  std::atomic<std::uint64_t> bytes{0};
};

namespace {

// Tables of an index named by its content outlive the parse: the next parse
// of the same content (after the cache let it go) finds its codes again.
// They go once they hinder keeping others; tables of unnamed indexes go
// with their index.
class Tables {
 public:
  std::shared_ptr<IndexCodes> of(const IndexPtr& index) {
    core::MutexLock lock(mu_);
    // Unnamed tables of indexes no longer alive go first; an address reused
    // by a new index then finds no stale table.
    for (auto it = map_.begin(); it != map_.end();) {
      if (!it->second.named && it->second.owner.expired()) {
        total_ -= it->second.codes->bytes.load();
        it = map_.erase(it);
      } else {
        ++it;
      }
    }
    const bool named = !index->content_name().empty();
    // The prefixes keep a content name made of digits from meeting an address key.
    std::string key = named ? "c:" + index->content_name()
                            : "p:" + std::to_string(reinterpret_cast<std::uintptr_t>(index.get()));
    auto& entry = map_[std::move(key)];
    // A new entry has no codes yet. One with another value count is replaced, since its slot
    // numbers would not fit this index; holders of the old array keep it alive through their own
    // pointer.
    if (!entry.codes || entry.codes->by_slot.size() != index->value_count()) {
      if (entry.codes) total_ -= entry.codes->bytes.load();
      entry = Entry{index, std::make_shared<IndexCodes>(index->value_count()), named};
    }
    // A named entry may have been found through an earlier parse that is gone. Pointing it at the
    // live index stops reserve from evicting it.
    entry.owner = index;
    return entry.codes;
  }
  // Whether `bytes` more may be kept: named tables of indexes no longer
  // alive make room when needed.
  bool reserve(std::uint64_t bytes) {
    core::MutexLock lock(mu_);
    if (total_ + bytes > kWordCodeBytes) {
      // Stops as soon as there is room. Entries whose index is alive stay, so the request can
      // still be refused after the loop.
      for (auto it = map_.begin(); it != map_.end() && total_ + bytes > kWordCodeBytes;) {
        if (it->second.owner.expired()) {
          total_ -= it->second.codes->bytes.load();
          it = map_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (total_ + bytes > kWordCodeBytes) return false;
    total_ += bytes;
    return true;
  }
  // For bytes reserved but not kept. The amount must equal the one reserved, or the unsigned total
  // drifts and could wrap below zero.
  void release(std::uint64_t bytes) {
    core::MutexLock lock(mu_);
    total_ -= bytes;
  }

 private:
  struct Entry {
    // Weak, so the registry does not keep an index alive and can tell when it is gone.
    std::weak_ptr<const indexing::FrozenIndex> owner;
    std::shared_ptr<IndexCodes> codes;
    bool named = false;
  };
  core::Mutex mu_;
  std::unordered_map<std::string, Entry> map_ GUARDED_BY(mu_);
  std::uint64_t total_ GUARDED_BY(mu_) = 0;
};

Tables& tables() {
  static Tables* instance = new Tables();  // lives for the whole process
  return *instance;
}

}  // namespace

WordCodes word_codes_of(std::string_view text) {
  WordCodes out;
  const std::vector<std::string> words = words_of(text);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Clamped to fit the table's u32 entry instead of wrapping to a low index.
    const auto at = std::uint32_t(std::min<std::size_t>(i, UINT32_MAX));
    add(out.soundex, fuzzy::soundex(words[i]), at);
    add(out.primary, fuzzy::double_metaphone(words[i]), at);
    if (auto alt = fuzzy::double_metaphone_alt(words[i])) add(out.alternate, *alt, at);
  }
  settle(out.soundex);
  settle(out.primary);
  settle(out.alternate);
  // Counted over the whole text, not over the kept words.
  out.trigram_count = fuzzy::extract_trigrams(text).size();
  return out;
}

// Needs a settled table. Code 0 finds nothing, because add leaves empty codes out.
std::optional<std::uint32_t> first_word(const WordCodes::Table& table, PhoneticCode code) {
  auto it = std::lower_bound(table.begin(), table.end(), code, [](const auto& e, PhoneticCode c) { return e.first < c; });
  if (it == table.end() || it->first != code) return std::nullopt;
  return it->second;
}

StoredWordCodes::StoredWordCodes(const IndexPtr& index) : kept_(tables().of(index)) {}

// Encoding runs without a lock, so two threads may encode the same slot at once; the exchange
// below lets one keep its table and the other returns that one.
std::shared_ptr<const WordCodes> StoredWordCodes::of(std::size_t slot, core::ByteView value) const {
  IndexCodes* kept = kept_.get();
  if (slot >= kept->by_slot.size()) return std::make_shared<const WordCodes>(word_codes_of(core::as_chars(value)));
  std::atomic<const WordCodes*>& at = kept->by_slot[slot];
  // Kept codes live as long as the table, which the returned pointer shares.
  if (const WordCodes* known = at.load(std::memory_order_acquire)) return {kept_, known};
  auto codes = std::make_unique<const WordCodes>(word_codes_of(core::as_chars(value)));
  const std::uint64_t bytes = size_of(*codes);
  // With the budget used up the caller alone owns the codes; the slot stays null and a later call
  // tries again.
  if (!tables().reserve(bytes)) return std::shared_ptr<const WordCodes>(std::move(codes));
  const WordCodes* expected = nullptr;
  // The release half publishes the finished table to the acquire loads. On failure `expected`
  // holds the winner's table, and `codes` still frees the losing one.
  if (at.compare_exchange_strong(expected, codes.get(), std::memory_order_acq_rel)) {
    kept->bytes += bytes;
    return {kept_, codes.release()};
  }
  tables().release(bytes);  // another call kept it first
  return {kept_, expected};
}

// Sets marks without clearing others, so calls for several query words add up; `marks` must reach
// every value number. With codes {A, B}, start {0, 2, 3} and values {4, 7, 4}, A marks 4 and 7,
// and B marks 4.
void CodeMap::Table::mark(PhoneticCode code, std::vector<std::uint8_t>& marks) const {
  auto it = std::lower_bound(codes.begin(), codes.end(), code);
  if (code == 0 || it == codes.end() || *it != code) return;
  const std::size_t i = std::size_t(it - codes.begin());
  for (std::uint32_t k = start[i]; k < start[i + 1]; ++k) marks[values[k]] = 1;
}

std::uint64_t CodeMap::memory_bytes() const {
  auto of = [](const Table& t) {
    return t.codes.capacity() * sizeof(PhoneticCode) + (t.start.capacity() + t.values.capacity()) * sizeof(std::uint32_t);
  };
  return sizeof(CodeMap) + of(soundex_) + of(primary_) + trigram_counts_.capacity() * sizeof(std::uint32_t);
}

struct CodeMapBuilder {
  using Pairs = std::vector<std::pair<PhoneticCode, std::uint32_t>>;
  // Sorting orders pairs by code, then value, and unique drops repeats within one value. (B,4),
  // (A,7), (A,4), (A,7) becomes codes {A, B}, start {0, 2, 3}, values {4, 7, 4}.
  static void settle(Pairs& pairs, CodeMap::Table& t) {
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    t.values.reserve(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i == 0 || pairs[i].first != pairs[i - 1].first) {
        t.codes.push_back(pairs[i].first);
        t.start.push_back(std::uint32_t(i));
      }
      t.values.push_back(pairs[i].second);
    }
    // The closing bound lets mark read start[i + 1] for the last code too.
    t.start.push_back(std::uint32_t(pairs.size()));
    t.codes.shrink_to_fit();
    t.start.shrink_to_fit();
    // Swapping with an empty vector frees the buffer, which clear would keep.
    Pairs().swap(pairs);
  }
  // What the build holds, counted alive as it grows and let go at its end.
  struct Growing {
    std::uint64_t counted = 0;
    // Reserves just the growth: 100 and then 160 reserves 60 more, and a smaller figure changes
    // nothing.
    void track(std::uint64_t now) {
      if (now <= counted) return;
      reserve_alive(now - counted);
      counted = now;
    }
    // Also runs when a failed read leaves build early, so the count is returned on that path too.
    ~Growing() { release_alive(counted); }
  };
  static std::uint64_t held(const Pairs& a, const Pairs& b, std::size_t values) {
    return (a.capacity() + b.capacity()) * sizeof(Pairs::value_type) + values * sizeof(std::uint32_t);
  }
  static core::Result<std::shared_ptr<const CodeMap>> build(tree::TreeHandle tree, const IndexPtr& index) {
    const StoredWordCodes kept(index);
    auto map = std::make_unique<CodeMap>();
    map->trigram_counts_.resize(index->value_count());
    Pairs soundex, primary;
    Growing growing;
    for (std::size_t slot = 0; slot < index->value_count(); ++slot) {
      growing.track(held(soundex, primary, index->value_count()));
      // known does not compute or keep anything, so building a map charges nothing to the
      // word-code budget; codes made below go once their pairs are taken.
      std::shared_ptr<const WordCodes> codes = kept.known(slot);
      if (!codes) {
        // The range covers this slot alone, hence index 0. Bytes the parse did not hold are read
        // from the tree.
        const indexing::FrozenIndex::Values one(index.get(), slot, slot + 1);
        if (one.held(0)) {
          codes = std::make_shared<const WordCodes>(word_codes_of(core::as_chars(one[0])));
        } else {
          const core::Bytes bytes = ZARN_TRY(read_value(tree, *index, slot));
          codes = std::make_shared<const WordCodes>(word_codes_of(core::as_chars(bytes)));
        }
      }
      const auto at = std::uint32_t(slot);
      for (const auto& [code, word] : codes->soundex) soundex.emplace_back(code, at);
      for (const auto& [code, word] : codes->primary) primary.emplace_back(code, at);
      // Alternate codes join the primary ones, so one look-up answers for both.
      for (const auto& [code, word] : codes->alternate) primary.emplace_back(code, at);
      map->trigram_counts_[slot] = std::uint32_t(std::min<std::size_t>(codes->trigram_count, UINT32_MAX));
    }
    // Adds two u32 per pair for the values and start arrays, which settle fills while the pairs
    // are still held.
    growing.track(held(soundex, primary, index->value_count()) + 2 * sizeof(std::uint32_t) * (soundex.size() + primary.size()));
    settle(soundex, map->soundex_);
    settle(primary, map->primary_);
    // Counted from here until the map goes; the build's count goes with `growing`.
    const std::uint64_t size = map->memory_bytes();
    // The size is taken once and captured, so the deleter releases exactly what was reserved.
    reserve_alive(size);
    return std::shared_ptr<const CodeMap>(map.release(), [size](const CodeMap* m) {
      delete m;
      release_alive(size);
    });
  }
};

core::Result<std::shared_ptr<const CodeMap>> code_map(tree::TreeHandle tree, const IndexPtr& index) {
  // The cast is unchecked: it relies on an index's derived object being a CodeMap.
  if (auto kept = derived_of(index)) return std::static_pointer_cast<const CodeMap>(kept);
  // A value number must fit the map's u32 entries.
  if (index->value_count() >= UINT32_MAX) return std::shared_ptr<const CodeMap>();
  std::shared_ptr<const CodeMap> map = ZARN_TRY(CodeMapBuilder::build(tree, index));
  keep_derived(index, map, map->memory_bytes());
  return map;
}

// Null both for a slot out of range and for one not kept yet. A returned pointer shares ownership
// of the whole slot array.
std::shared_ptr<const WordCodes> StoredWordCodes::known(std::size_t slot) const {
  IndexCodes* kept = kept_.get();
  if (slot >= kept->by_slot.size()) return nullptr;
  if (const WordCodes* codes = kept->by_slot[slot].load(std::memory_order_acquire)) return {kept_, codes};
  return nullptr;
}

}  // namespace zarndb::query
