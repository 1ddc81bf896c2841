/*
 * Scores how alike two texts are, by matching characters, shared trigrams or edit steps. The
 * functions work on decoded characters, not bytes, and trigrams are taken from lower-cased words.
 * TrigramQuery prepares one text once as a sorted set of packed trigrams, then streams other texts
 * against it and gives up when a floor is out of reach. edit_distance_within follows the same
 * recurrence as edit_distance but fills just a diagonal band, so a change to the edit rules has to
 * be made in both.
 */
#include "zarndb-lib/engine/fuzzy/string_measures.h"

#include <algorithm>
#include <unordered_set>

#include "zarndb-lib/engine/fuzzy/unicode.h"
#include "zarndb-lib/engine/fuzzy/utf8.h"

namespace zarndb::fuzzy {

double jaro_winkler(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = decode_utf8(a_text);
  const std::u32string b = decode_utf8(b_text);
  const std::size_t la = a.size(), lb = b.size();
  if (la == 0) return lb == 0 ? 1.0 : 0.0;
  if (lb == 0) return 0.0;

  const std::size_t longer = std::max(la, lb);
  // Matches may lie at most this far apart: six characters give 2, and short words give 0, meaning
  // the same position.
  const std::size_t window = longer / 2 >= 1 ? longer / 2 - 1 : 0;
  std::vector<bool> a_matched(la, false), b_matched(lb, false);
  std::size_t m = 0;
  for (std::size_t i = 0; i < la; ++i) {
    const std::size_t from = i > window ? i - window : 0;
    // lb is not 0 here, so lb - 1 cannot wrap. When a is much longer than b, `from` can pass `to`
    // and the loop does not run.
    const std::size_t to = std::min(lb - 1, i + window);
    for (std::size_t k = from; k <= to; ++k) {
      if (!b_matched[k] && b[k] == a[i]) {
        a_matched[i] = b_matched[k] = true;
        ++m;
        break;
      }
    }
  }
  if (m == 0) return 0.0;

  std::size_t differing = 0;
  for (std::size_t i = 0, k = 0; i < la; ++i) {
    // Pairs the matched characters of both texts in order. Both sides have m flags set, so the
    // search for the next one in b ends inside it.
    if (!a_matched[i]) continue;
    while (!b_matched[k]) ++k;
    if (a[i] != b[k]) ++differing;
    ++k;
  }
  const double md = double(m);
  // Two characters out of order make one transposition: MARTHA and MARHTA have m = 6 and t = 1, so
  // jaro is 0.944, and the shared prefix of three lifts it to 0.961.
  const double t = double(differing) / 2.0;
  const double jaro = (md / double(la) + md / double(lb) + (md - t) / md) / 3.0;

  std::size_t prefix = 0;
  while (prefix < 4 && prefix < la && prefix < lb && a[prefix] == b[prefix]) ++prefix;
  const double weight = double(prefix) * 0.1;
  return jaro + weight * (1.0 - jaro);
}

std::vector<std::string> extract_trigrams(std::string_view text) {
  const std::u32string lower = to_lower(decode_utf8(text));
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::u32string framed;
  std::size_t i = 0;
  const auto in_word = [](char32_t c) { return is_alphabetic(c) || is_numeric(c); };
  while (i < lower.size()) {
    if (!in_word(lower[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < lower.size() && in_word(lower[end])) ++end;
    // Two spaces before and one after mark the word's edges, so even a single letter gives
    // trigrams: "cat" yields "  c", " ca", "cat" and "at ".
    framed.assign(U"  ");
    framed.append(lower, i, end - i);
    framed.push_back(U' ');
    for (std::size_t k = 0; k + 3 <= framed.size(); ++k) {
      std::string trigram = encode_utf8(std::u32string_view(framed).substr(k, 3));
      if (seen.insert(trigram).second) out.push_back(std::move(trigram));
    }
    i = end;
  }
  return out;
}

double trigram_similarity(std::string_view a, std::string_view b) {
  const std::vector<std::string> ta = extract_trigrams(a);
  const std::vector<std::string> tb = extract_trigrams(b);
  // Two texts without words score 0, not 1; the test also avoids dividing zero by zero.
  if (ta.empty() && tb.empty()) return 0.0;
  const std::unordered_set<std::string> sb(tb.begin(), tb.end());
  std::size_t common = 0;
  for (const std::string& t : ta) common += sb.count(t);
  // Twice the shared count over both sizes: "cat" and "car" share 2 of 4 trigrams each, so 4 / 8 =
  // 0.5.
  return 2.0 * double(common) / double(ta.size() + tb.size());
}

namespace {

// Three characters (21 bits each) in one integer: equal integers, equal trigrams.
std::uint64_t packed(char32_t a, char32_t b, char32_t c) {
  return (std::uint64_t(a) << 42) | (std::uint64_t(b) << 21) | std::uint64_t(c);
}

// Calls `emit` with each trigram of the text, as extract_trigrams frames the
// words, repeats included, until `emit` returns false.
template <class Emit>
void each_trigram(std::string_view text, const Emit& emit) {
  const auto in_word = [](char32_t c) { return is_alphabetic(c) || is_numeric(c); };
  LowerStream lower(text);
  char32_t out[2];
  char32_t p0 = U' ', p1 = U' ';
  bool inside = false;
  while (const std::size_t n = lower.next(out)) {
    for (std::size_t i = 0; i < n; ++i) {
      const char32_t c = out[i];
      if (in_word(c)) {
        // Two spaces stand in for the leading frame, so a new word never forms trigrams with the
        // end of the previous one.
        if (!inside) p0 = p1 = U' ';
        inside = true;
        if (!emit(packed(p0, p1, c))) return;
        p0 = p1;
        p1 = c;
      } else if (inside) {
        inside = false;
        if (!emit(packed(p0, p1, U' '))) return;
      }
    }
  }
  // A word that runs to the end of the text has met no separator, so its closing trigram is still
  // due.
  if (inside) emit(packed(p0, p1, U' '));
}

}  // namespace

TrigramQuery::TrigramQuery(std::string_view text) {
  each_trigram(text, [&](std::uint64_t t) {
    trigrams_.push_back(t);
    return true;
  });
  // Sorted for the binary search, and free of repeats because the scores use the size as the
  // number of distinct trigrams.
  std::sort(trigrams_.begin(), trigrams_.end());
  trigrams_.erase(std::unique(trigrams_.begin(), trigrams_.end()), trigrams_.end());
}

namespace {

// A set of packed trigrams (never 0: every trigram holds a letter, digit or
// space), open addressing: a long text's first words cost no allocation each.
class PackedSet {
 public:
  // Whether t was new.
  bool insert(std::uint64_t t) {
    // Growing first keeps at least half the slots empty, which guarantees that probing ends, and
    // gives the initially empty table its first slots.
    if (2 * (size_ + 1) > slots_.size()) grow();
    if (!place(slots_, t)) return false;
    ++size_;
    return true;
  }
  std::size_t size() const { return size_; }

 private:
  static bool place(std::vector<std::uint64_t>& slots, std::uint64_t t) {
    // The mask works as a modulo because the slot count is a power of two: 128, then doubled.
    const std::size_t mask = slots.size() - 1;
    // The upper half of the product is used because its low bits depend on the low bits of t
    // alone, that is on the last character.
    for (std::size_t i = std::size_t((t * 0x9E3779B97F4A7C15ull) >> 32) & mask;; i = (i + 1) & mask) {
      if (slots[i] == t) return false;
      if (slots[i] == 0) {
        slots[i] = t;
        return true;
      }
    }
  }
  void grow() {
    std::vector<std::uint64_t> bigger(slots_.empty() ? 128 : 2 * slots_.size(), 0);
    for (std::uint64_t t : slots_) {
      if (t != 0) place(bigger, t);
    }
    slots_ = std::move(bigger);
  }
  std::vector<std::uint64_t> slots_;
  std::size_t size_ = 0;
};

}  // namespace

bool TrigramQuery::may_reach(std::size_t count, double floor) const {
  const std::size_t ta = trigrams_.size();
  // Assumes all ta trigrams are shared, the best case: ta = 4 and count = 12 reach at most 8 / 16
  // = 0.5. Two empty sides pass, as similarity_at_least answers 0.0 for them.
  return !(2.0 * double(ta) / double(ta + count) < floor) || (ta == 0 && count == 0);
}

// Absence means the floor cannot be reached. A returned score may still lie below it, because the
// scan tests the upper bound, not the score. With ta = 4 and a floor of 0.8 it stops at the
// seventh distinct trigram, where 8 / 11 is 0.73.
std::optional<double> TrigramQuery::similarity_at_least(std::string_view b, double floor) const {
  const std::size_t ta = trigrams_.size();
  PackedSet seen;
  std::size_t common = 0;
  bool out_of_reach = false;
  each_trigram(b, [&](std::uint64_t t) {
    if (!seen.insert(t)) return true;
    if (std::binary_search(trigrams_.begin(), trigrams_.end(), t)) ++common;
    // The overlap is at most ta: this bound only falls as b's trigrams grow.
    out_of_reach = 2.0 * double(ta) / double(ta + seen.size()) < floor;
    return !out_of_reach;
  });
  if (out_of_reach) return std::nullopt;
  if (ta == 0 && seen.size() == 0) return 0.0;
  return 2.0 * double(common) / double(ta + seen.size());
}

std::uint64_t edit_distance(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = decode_utf8(a_text);
  const std::u32string b = decode_utf8(b_text);
  const std::size_t n = a.size(), m = b.size();
  if (n == 0) return m;
  if (m == 0) return n;
  // Rows i-2, i-1 and i of the full table are all the recurrence reads.
  std::vector<std::uint64_t> before(m + 1), prev(m + 1), cur(m + 1);
  // Row 0: reaching the first j characters of b from nothing takes j insertions.
  for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= m; ++j) {
      const std::uint64_t substitution = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      std::uint64_t d = std::min({prev[j] + 1, cur[j - 1] + 1, substitution});
      // Swapping two neighbours costs one step, but a swapped pair cannot be edited again: "ca" to
      // "ac" is 1, "ca" to "abc" is 3.
      if (i >= 2 && j >= 2 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d = std::min(d, before[j - 2] + 1);
      cur[j] = d;
    }
    // After both swaps `before` and `prev` hold rows i-1 and i, and `cur` is the oldest buffer,
    // ready to be overwritten. The result is therefore read from `prev`.
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  return prev[m];
}

std::optional<std::uint64_t> edit_distance_within(std::string_view a_text, std::string_view b_text,
                                                  std::uint64_t bound) {
  // A text of k bytes holds between ceil(k / 4) and k characters: lengths
  // that far apart need no decoding.
  const auto fewest = [](std::size_t bytes) { return (bytes + 3) / 4; };
  const auto too_far = [&](std::size_t at_least, std::size_t at_most) {
    return at_least > at_most && at_least - at_most > bound;
  };
  // With a bound of 2, a text of 20 bytes has at least 5 characters and one of 2 bytes at most 2,
  // so the pair is rejected here.
  if (too_far(fewest(a_text.size()), b_text.size()) || too_far(fewest(b_text.size()), a_text.size())) {
    return std::nullopt;
  }
  const std::u32string a = decode_utf8(a_text);
  const std::u32string b = decode_utf8(b_text);
  const std::size_t n = a.size(), m = b.size();
  const std::uint64_t gap = n > m ? n - m : m - n;
  // An insertion or deletion changes the length by one, so the distance is never below the gap.
  if (gap > bound) return std::nullopt;
  if (n == 0 || m == 0) return gap;
  // Also ensures that bound + 1 below cannot wrap.
  if (bound >= std::max(n, m)) return edit_distance(a_text, b_text);  // no distance exceeds the longer length
  // Cells outside |i - j| <= bound cost more than the bound: they hold `far`.
  const std::uint64_t far = bound + 1;
  const std::size_t k = std::size_t(std::min<std::uint64_t>(bound, std::max(n, m)));
  std::vector<std::uint64_t> before(m + 1, far), prev(m + 1, far), cur(m + 1, far);
  for (std::size_t j = 0; j <= std::min(m, k); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    // The band for this row: with k = 2, row 5 covers columns 3 to 7, cut off at m.
    const std::size_t lo = i > k ? i - k : 1;
    const std::size_t hi = std::min(m, i + k);
    // The buffer still holds an older row, and the first cell of the band reads its left
    // neighbour.
    if (lo > 1) cur[lo - 1] = far;
    cur[0] = i <= k ? i : far;
    std::uint64_t row_min = cur[0];
    for (std::size_t j = lo; j <= hi; ++j) {
      const std::uint64_t substitution = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      std::uint64_t d = std::min({prev[j] + 1, cur[j - 1] + 1, substitution});
      if (i >= 2 && j >= 2 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d = std::min(d, before[j - 2] + 1);
      cur[j] = std::min(d, far);
      row_min = std::min(row_min, cur[j]);
    }
    // The next row's band reaches one column further and reads this cell as the one above.
    if (hi < m) cur[hi + 1] = far;
    // Later rows cannot drop back within the bound: ordinary steps never lower a cost, and a swap
    // starts from row i-1, whose cells are then at least `bound`, and adds one.
    if (row_min > bound) return std::nullopt;
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  // The row test passes if some cell is low enough; the answer is the cell in column m, which may
  // still be over.
  if (prev[m] > bound) return std::nullopt;
  return prev[m];
}

}  // namespace zarndb::fuzzy
