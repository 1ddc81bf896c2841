/*
 * Answers character-property questions and maps case for single code points by searching sorted
 * range tables, with plain arithmetic for ASCII letters and digits. Lower-casing goes through
 * lower_one, which tries the multi-character table before the run table; capital sigma is decided
 * apart because its form depends on its neighbours. The whole-text to_lower looks at those
 * neighbours in both directions, while LowerStream carries the backward half as a flag and scans
 * ahead only when it meets a sigma.
 */
#include "zarndb-lib/engine/fuzzy/unicode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "zarndb-lib/core/utf8.h"

namespace zarndb::fuzzy {
namespace {

struct CodeRange {
  char32_t first, last;
};
// Code points first, first + stride, ... up to last map to themselves + delta.
struct LowerRun {
  char32_t first, last;
  std::int32_t delta;
  std::uint8_t stride;
};
// Each entry yields exactly two characters: lower_one copies both slots and returns 2.
struct LowerMulti {
  char32_t from;
  char32_t to[2];
};
struct UpperAscii {
  char32_t from;
  const char* letters;
};

#include "zarndb-lib/engine/fuzzy/unicode_tables.inc"

// The table must be sorted by `first` without overlaps: the range just before the first one
// starting after c is then the only one that can hold it. With ranges 10-20 and 30-40, c = 25
// lands on the first, whose end 20 rules it out.
template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) {
  const CodeRange* end = table + N;
  const CodeRange* it = std::upper_bound(table, end, c, [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != table && c <= std::prev(it)->last;
}

// Simple lower-case mapping; c itself when it has none.
char32_t lower_simple(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const LowerRun* end = std::end(kLowerRuns);
  const LowerRun* it =
      std::upper_bound(std::begin(kLowerRuns), end, c, [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (it == std::begin(kLowerRuns)) return c;
  const LowerRun& run = *std::prev(it);
  // Inside a run, code points off the stride keep their value. With first 0x100, stride 2 and
  // delta 1, 0x102 becomes 0x103 but 0x101 stays.
  if (c > run.last || (c - run.first) % run.stride != 0) return c;
  return char32_t(std::int64_t(c) + run.delta);
}

constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char32_t kSmallSigma = 0x3C3;
constexpr char32_t kFinalSigma = 0x3C2;

// Final_Sigma context: a cased letter before (skipping case-ignorables) and
// none after.
bool is_final_sigma(std::u32string_view text, std::size_t i) {
  bool cased_before = false;
  // The test-then-decrement form visits i - 1 down to 0 without wrapping the unsigned index, and
  // does nothing when i is 0.
  for (std::size_t k = i; k-- > 0;) {
    if (is_case_ignorable(text[k])) continue;
    cased_before = is_cased(text[k]);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t k = i + 1; k < text.size(); ++k) {
    if (is_case_ignorable(text[k])) continue;
    return !is_cased(text[k]);
  }
  return true;
}

}  // namespace

bool is_alphabetic(char32_t c) {
  // Setting bit 0x20 folds capitals onto small letters; the neighbours '@' and '[' become 0x60 and
  // 0x7B, just outside 'a' to 'z'.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return in_ranges(kAlphabetic, c);
}
bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return in_ranges(kNumeric, c);
}
bool is_white_space(char32_t c) { return in_ranges(kWhiteSpace, c); }
bool is_cased(char32_t c) { return in_ranges(kCased, c); }
bool is_case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, c); }

namespace {

// The lower-case form of a character other than the capital sigma.
std::size_t lower_one(char32_t c, char32_t (&out)[2]) {
  if (c >= 0x80) {
    const LowerMulti* m =
        std::find_if(std::begin(kLowerMulti), std::end(kLowerMulti), [c](const LowerMulti& e) { return e.from == c; });
    if (m != std::end(kLowerMulti)) {
      out[0] = m->to[0];
      out[1] = m->to[1];
      return 2;
    }
  }
  out[0] = lower_simple(c);
  return 1;
}

char32_t decoded_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const core::Utf8Step step = core::decode_utf8_at(text, pos);
  length = step.length;
  return step.ok() ? step.value : core::kReplacementChar;
}

}  // namespace

std::u32string to_lower(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  char32_t lowered[2];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c == kCapitalSigma) {
      out.push_back(is_final_sigma(text, i) ? kFinalSigma : kSmallSigma);
      continue;
    }
    // The length argument is evaluated before append runs, so `lowered` is already filled when it
    // is read.
    out.append(lowered, lower_one(c, lowered));
  }
  return out;
}

// Starts at pos_, which next() has already moved past the sigma, and leaves pos_ alone, so the
// characters scanned here are decoded again later.
bool LowerStream::final_sigma_follows() const {
  if (!cased_before_) return false;
  std::size_t length = 0;
  for (std::size_t k = pos_; k < text_.size(); k += length) {
    const char32_t c = decoded_at(text_, k, length);
    if (is_case_ignorable(c)) continue;
    return !is_cased(c);
  }
  return true;
}

std::size_t LowerStream::next(char32_t (&out)[2]) {
  if (pos_ >= text_.size()) return 0;
  std::size_t length = 0;
  const char32_t c = decoded_at(text_, pos_, length);
  pos_ += length;
  std::size_t n = 1;
  if (c == kCapitalSigma) {
    out[0] = final_sigma_follows() ? kFinalSigma : kSmallSigma;
  } else {
    n = lower_one(c, out);
  }
  // ASCII from a table: the property searches cost more than the rest.
  static const std::array<std::int8_t, 0x80> ascii = [] {
    std::array<std::int8_t, 0x80> t{};  // -1 case-ignorable, 1 cased, 0 neither
    for (char32_t a = 0; a < 0x80; ++a) t[a] = is_case_ignorable(a) ? -1 : is_cased(a) ? 1 : 0;
    return t;
  }();
  if (c < 0x80) {
    // Updated only after the sigma decision, so a sigma sees just what precedes it. Case-ignorable
    // characters leave the flag as it was; a space clears it.
    if (ascii[c] >= 0) cased_before_ = ascii[c] == 1;
  } else if (!is_case_ignorable(c)) {
    cased_before_ = is_cased(c);
  }
  return n;
}

void append_upper_ascii_letters(std::string& out, char32_t c) {
  if (c < 0x80) {
    if (c >= 'a' && c <= 'z') out.push_back(char(c - 32));
    else if (c >= 'A' && c <= 'Z') out.push_back(char(c));
    return;
  }
  for (const UpperAscii& e : kUpperAscii) {
    if (e.from == c) {
      out.append(e.letters);
      return;
    }
  }
}

}  // namespace zarndb::fuzzy
