// Text operations on indexed fields: candidates from the trigram, phonetic
// and string indexes, then a re-test of each candidate's stored values. Every
// re-test is bounded: edit distances only within their bound (banded), and
// substring tests in linear time.
#include <algorithm>
#include <functional>
#include <tuple>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/fuzzy/phonetic.h"
#include "zarndb-lib/engine/fuzzy/string_measures.h"
#include "zarndb-lib/engine/fuzzy/unicode.h"
#include "zarndb-lib/engine/fuzzy/utf8.h"
#include "zarndb-lib/engine/indexing/field_columns.h"
#include "zarndb-lib/engine/indexing/value_bytes.h"
#include "zarndb-lib/engine/query/document_table.h"
#include "zarndb-lib/engine/query/index_cache.h"
#include "zarndb-lib/engine/query/query_engine.h"
#include "zarndb-lib/engine/query/record_reads.h"
#include "zarndb-lib/engine/query/word_codes.h"
#include "zarndb-lib/engine/tree/directory_ops.h"

namespace zarndb::query {

namespace {

using core::EngineError;

std::uint64_t auto_fuzziness(std::string_view q) { return q.size() < 3 ? 0 : q.size() <= 5 ? 1 : 2; }

std::u32string lower(std::string_view text) { return fuzzy::to_lower(fuzzy::decode_utf8(text)); }

// Knuth-Morris-Pratt: linear in both texts whatever they hold.
bool contains_text(const std::u32string& haystack, const std::u32string& needle) {
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  std::vector<std::size_t> fail(needle.size(), 0);
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fail[k - 1];
    if (needle[i] == needle[k]) ++k;
    fail[i] = k;
  }
  for (std::size_t i = 0, k = 0; i < haystack.size(); ++i) {
    while (k > 0 && haystack[i] != needle[k]) k = fail[k - 1];
    if (haystack[i] == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

// The codes of one query word, packed; 0 where a code is empty or absent.
struct Codes {
  PhoneticCode soundex = 0, primary = 0, alternate = 0;
};
std::vector<Codes> codes_of(const std::vector<std::string>& words) {
  std::vector<Codes> out;
  out.reserve(words.size());
  for (const std::string& w : words) {
    const std::optional<std::string> alt = fuzzy::double_metaphone_alt(w);
    out.push_back(Codes{pack_code(fuzzy::soundex(w)), pack_code(fuzzy::double_metaphone(w)), alt ? pack_code(*alt) : 0});
  }
  return out;
}

// The first stored word whose primary or alternate code is `code`.
std::optional<std::uint32_t> first_primary_or_alternate(const WordCodes& s, PhoneticCode code) {
  if (code == 0) return std::nullopt;
  const auto a = first_word(s.primary, code), b = first_word(s.alternate, code);
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

struct Score {
  double score = 0.0;
  std::vector<std::string> methods;
};

void add_method(std::vector<std::string>& methods, std::string_view name) {
  if (std::find(methods.begin(), methods.end(), name) == methods.end()) methods.emplace_back(name);
}

// Lengths in bytes.
double edit_score(std::uint64_t e, std::size_t q, std::size_t s) {
  return 1.0 - double(e) / double(std::max<std::size_t>({q, s, 1}));
}

// The query side of a re-test, prepared once for every candidate.
struct Prepared {
  const QueryOp* op = nullptr;
  std::string text;
  std::u32string lower_text;
  std::vector<Codes> codes;
  fuzzy::TrigramQuery trigrams;
};

// At least ceil(k / 4) characters in k bytes, and a lower-case form is never shorter.
bool may_equal_lower(const Prepared& p, std::size_t bytes) { return (bytes + 3) / 4 <= p.lower_text.size(); }

// The length test edit_distance_within starts with: texts of these byte
// lengths hold character counts further apart than `bound`.
bool too_far_apart(std::size_t a, std::size_t b, std::uint64_t bound) {
  const auto fewest = [](std::size_t bytes) { return (bytes + 3) / 4; };
  const auto over = [&](std::size_t at_least, std::size_t at_most) {
    return at_least > at_most && at_least - at_most > bound;
  };
  return over(fewest(a), b) || over(fewest(b), a);
}

// A stored value's text for a re-test: its length is known, its bytes are
// read at the first test that needs them (a long value is not in the
// parsed index). A failed read leaves the text empty and keeps the error.
class StoredText {
 public:
  explicit StoredText(std::string_view held) : size_(held.size()), text_(held), read_(true) {}
  StoredText(std::size_t size, std::function<core::Result<core::Bytes>()> read)
      : size_(size), read_value_(std::move(read)) {}
  std::size_t size() const { return size_; }
  std::string_view bytes() {
    if (!read_) {
      read_ = true;
      auto bytes = read_value_();
      if (bytes) {
        owned_ = *std::move(bytes);
        text_ = core::as_chars(owned_);
      } else {
        error_ = bytes.error();
      }
    }
    return text_;
  }
  const std::optional<EngineError>& error() const { return error_; }

 private:
  std::size_t size_;
  std::string_view text_;
  bool read_ = false;
  std::function<core::Result<core::Bytes>()> read_value_;
  core::Bytes owned_;
  std::optional<EngineError> error_;
};

// The byte length of the stored text as UTF-8 (invalid sequences as U+FFFD).
std::size_t text_bytes(std::string_view s) { return core::to_utf8_lossy(s).size(); }

// `s` is the stored value (read as UTF-8 with U+FFFD for invalid
// sequences); `codes` gives its words' phonetic codes. Its bytes are asked
// for only where a test cannot be decided without them.
// `marks` may answer a match's phonetic tests at once (soundex, primary), from a code map.
template <class WordCodesOf, class TrigramCount, class Marks>
Score retest(const Prepared& p, StoredText& s, const WordCodesOf& codes, const TrigramCount& trigram_count,
             const Marks& marks) {
  // A known count of distinct trigrams may rule a similarity out unread.
  auto similarity = [&](double floor) -> std::optional<double> {
    if (const std::optional<std::size_t> n = trigram_count(); n && !p.trigrams.may_reach(*n, floor)) return std::nullopt;
    return p.trigrams.similarity_at_least(s.bytes(), floor);
  };
  Score out;
  const std::string& q = p.text;
  switch (p.op->index()) {
    case 5:  // contains
      if (contains_text(lower(s.bytes()), p.lower_text)) out = {1.0, {"trigram"}};
      break;
    case 6: {
      const double threshold = std::get<op::Similar>(*p.op).threshold;
      const std::optional<double> d = similarity(threshold);
      if (d && *d >= threshold) out = {*d, {"trigram"}};
      break;
    }
    case 8: {
      const auto& f = std::get<op::Fuzzy>(*p.op);
      if (f.algorithm == FuzzyAlgorithm::JaroWinkler) {
        const double j = fuzzy::jaro_winkler(q, s.bytes());
        const double bound =
            f.fuzziness ? 1.0 - double(*f.fuzziness) / double(std::max<std::size_t>(q.size(), 1)) : 0.8;
        if (j >= bound) out = {j, {"trigram"}};
      } else {
        const std::uint64_t allowed = f.fuzziness.value_or(auto_fuzziness(q));
        if (too_far_apart(q.size(), s.size(), allowed)) break;
        if (auto e = fuzzy::edit_distance_within(q, s.bytes(), allowed)) {
          out = {edit_score(*e, q.size(), text_bytes(s.bytes())), {"trigram"}};
        }
      }
      break;
    }
    case 7: {  // phonetic: query words outer, stored words inner, each name at its first pair
      const WordCodes& stored = codes();
      for (const Codes& qc : p.codes) {
        struct Found {
          std::uint32_t word;
          int rank;
          std::string_view name;
        };
        std::vector<Found> found;
        if (qc.soundex != 0) {
          if (auto at = first_word(stored.soundex, qc.soundex)) found.push_back({*at, 0, "soundex"});
        }
        if (auto at = first_primary_or_alternate(stored, qc.primary)) found.push_back({*at, 1, "dmetaphone"});
        if (auto at = first_primary_or_alternate(stored, qc.alternate)) found.push_back({*at, 2, "dmetaphone_alt"});
        std::sort(found.begin(), found.end(),
                  [](const Found& a, const Found& b) { return std::pair(a.word, a.rank) < std::pair(b.word, b.rank); });
        for (const Found& f : found) add_method(out.methods, f.name);
      }
      if (!out.methods.empty()) out.score = 1.0;
      break;
    }
    case 9: {  // match
      auto contribute = [&](std::string_view name, double score) {
        out.methods.emplace_back(name);
        out.score = std::max(out.score, score);
      };
      if (may_equal_lower(p, s.size()) && lower(s.bytes()) == p.lower_text) contribute("exact", 1.0);
      if (const std::optional<double> t = similarity(0.3); t && *t > 0.3) contribute("trigram", *t);
      bool soundex = false, primary = false;
      if (const std::optional<std::pair<bool, bool>> marked = marks()) {
        std::tie(soundex, primary) = *marked;
      } else {
        const WordCodes& stored = codes();
        for (const Codes& qc : p.codes) {
          soundex = soundex || (qc.soundex != 0 && first_word(stored.soundex, qc.soundex));
          // Only whether a word has the code counts here, so one table may answer.
          primary = primary || (qc.primary != 0 && (first_word(stored.primary, qc.primary) ||
                                                     first_word(stored.alternate, qc.primary)));
        }
      }
      if (soundex) contribute("soundex", 1.0);
      if (primary) contribute("dmetaphone", 1.0);
      if (!too_far_apart(q.size(), s.size(), auto_fuzziness(q))) {
        if (auto e = fuzzy::edit_distance_within(q, s.bytes(), auto_fuzziness(q))) {
          contribute("fuzzy", edit_score(*e, q.size(), text_bytes(s.bytes())));
        }
      }
      break;
    }
    default: break;
  }
  return out;
}

// A match builds an index's code map once its candidates are at least this
// share of the index's files (1 / kMapShare): encoding every value then
// costs little more than re-testing the candidates.
constexpr std::size_t kMapShare = 8;

const std::string& op_text(const QueryOp& op) {
  switch (op.index()) {
    case 5: return std::get<op::Contains>(op).text;
    case 6: return std::get<op::Similar>(op).text;
    case 7: return std::get<op::Phonetic>(op).text;
    case 8: return std::get<op::Fuzzy>(op).text;
    default: return std::get<op::Match>(op).text;
  }
}

double key_scalar(std::string_view key) { return kv::ValueConverter::trigram().to_scalar(core::as_bytes(key)); }

std::string phonetic_code(std::string_view kind, std::string_view word) {
  if (kind == "soundex") return fuzzy::soundex(word);
  if (kind == "dmetaphone") return fuzzy::double_metaphone(word);
  return fuzzy::double_metaphone_alt(word).value_or(fuzzy::double_metaphone(word));
}

// The member values of a JSON document's top-level members, as the pipeline stores them.
std::optional<core::Bytes> json_field(core::ByteView bytes, std::string_view name) {
  const std::string_view text = core::as_chars(bytes);
  if (!fuzzy::is_valid_utf8(text)) return std::nullopt;
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(name);
  if (it == doc.end()) return std::nullopt;
  return indexing::json_value_bytes(kv::ValueConverter::string(0), *it);
}

// File keys ascending, each once: views into the key tables of the indexes
// the query holds, so gathering candidates builds no set of copies.
using Keys = std::vector<core::ByteView>;

bool key_less(core::ByteView a, core::ByteView b) { return indexing::compare_keys(a, b) < 0; }

// Ascending file numbers of one index give ascending keys.
Keys keys_of(const indexing::FrozenIndex& index, const std::vector<std::uint32_t>& files) {
  Keys out;
  out.reserve(files.size());
  for (std::uint32_t f : files) out.push_back(index.file_key(f));
  return out;
}

Keys keys_at(const indexing::FrozenIndex& index, const std::vector<std::size_t>& positions) {
  std::vector<std::uint32_t> files;
  files.reserve(positions.size());
  for (std::size_t p : positions) files.push_back(index.file_of_entry(p));
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return keys_of(index, files);
}

void unite(Keys& into, const Keys& more) {
  if (more.empty()) return;
  if (into.empty()) {
    into = more;
    return;
  }
  Keys out;
  out.reserve(into.size() + more.size());
  std::set_union(into.begin(), into.end(), more.begin(), more.end(), std::back_inserter(out), key_less);
  into.swap(out);
}

}  // namespace

core::Result<std::vector<QueryResultItem>> QueryEngine::evaluate_fuzzy(std::string_view path, const QueryNode& node,
                                                                       const VisibilityTest& visible,
                                                                       bool paths_only) const {
  if (node.kind != QueryNode::Kind::Field) {
    return core::fail(EngineError::not_found("Fuzzy operations currently support single-field queries only"));
  }
  if (!is_text_op(node.field.op)) return core::fail(EngineError::not_found("Not a fuzzy operation"));
  const std::string& f = node.field.field;
  const QueryOp& op = node.field.op;
  const std::vector<std::string> query_words = words_of(op_text(op));
  const Prepared p{&op, op_text(op), lower(op_text(op)), codes_of(query_words), fuzzy::TrigramQuery(op_text(op))};

  std::vector<IndexPtr> loaded;
  Keys candidates;
  auto trigram_union = [&](const indexing::FrozenIndex& index, const std::vector<std::string>& trigrams) {
    std::vector<double> scalars;
    for (const std::string& t : trigrams) scalars.push_back(key_scalar(t));
    unite(candidates, keys_of(index, index.file_numbers_scalars(scalars)));
  };
  auto phonetic_candidates = [&]() -> core::Result<bool> {
    bool any = false;
    for (std::string_view kind : {"soundex", "dmetaphone", "dmetaphone_alt"}) {
      IndexPtr index = ZARN_TRY(load_index_at(tree_, path, f, kind, ValueForm::Short));
      if (!index) continue;
      any = true;
      loaded.push_back(index);
      for (const std::string& word : query_words) {
        const std::string code = phonetic_code(kind, word);
        if (code.empty()) continue;
        const double scalar = index->converter().to_scalar(core::as_bytes(code));
        unite(candidates, keys_of(*index, index->file_numbers_scalars(std::span<const double>(&scalar, 1))));
      }
    }
    return any;
  };

  switch (op.index()) {
    case 5:
    case 6:
    case 8: {
      IndexPtr index = ZARN_TRY(load_index_at(tree_, path, f, "trigram", ValueForm::Short));
      if (!index) {
        return core::fail(
            EngineError::not_found(fmt::format("Trigram index not found for field '{}' at '{}'", f, path)));
      }
      loaded.push_back(index);
      const std::vector<std::string> trigrams = fuzzy::extract_trigrams(p.text);
      if (op.index() != 5) {
        trigram_union(*index, trigrams);
        break;
      }
      std::vector<std::string> interior;
      for (const std::string& t : trigrams) {
        if (t.find(' ') == std::string::npos) interior.push_back(t);
      }
      if (trigrams.empty()) break;
      if (interior.empty()) {
        // Short words sit inside longer ones ("ab" in "cabin"): every file is a candidate.
        std::vector<std::uint32_t> all(index->file_count());
        for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
        candidates = keys_of(*index, all);
        break;
      }
      bool first = true;
      for (const std::string& t : interior) {
        const double scalar = key_scalar(t);
        Keys found = keys_of(*index, index->file_numbers_scalars(std::span<const double>(&scalar, 1)));
        if (first) {
          candidates = std::move(found);
          first = false;
        } else {
          Keys both;
          std::set_intersection(candidates.begin(), candidates.end(), found.begin(), found.end(),
                                std::back_inserter(both), key_less);
          candidates = std::move(both);
        }
        if (candidates.empty()) break;
      }
      break;
    }
    case 7: {
      const bool any = ZARN_TRY(phonetic_candidates());
      if (!any) {
        return core::fail(EngineError::not_found(fmt::format("No phonetic index found for field '{}' at '{}'", f, path)));
      }
      break;
    }
    default: {  // match
      IndexPtr trigram = ZARN_TRY(load_index_at(tree_, path, f, "trigram", ValueForm::Short));
      if (trigram) {
        loaded.push_back(trigram);
        trigram_union(*trigram, fuzzy::extract_trigrams(p.text));
      }
      const bool any_phonetic = ZARN_TRY(phonetic_candidates());
      (void)any_phonetic;
      IndexPtr string = ZARN_TRY(load_index_at(tree_, path, f, "string"));
      if (string) {
        loaded.push_back(string);
        unite(candidates, keys_at(*string, string->positions_exact(core::as_bytes(p.text))));
      }
      break;
    }
  }

  // A file's recorded values: from the index loaded last that holds it.
  std::vector<StoredWordCodes> kept;
  kept.reserve(loaded.size());
  for (const IndexPtr& index : loaded) kept.emplace_back(index);
  // With the file's number in that index, which its document table shares.
  struct Recorded {
    const StoredWordCodes* holder = nullptr;
    std::uint32_t file = 0;
    indexing::FrozenIndex::Values values;
  };
  auto recorded = [&](core::ByteView key) -> Recorded {
    for (std::size_t i = loaded.size(); i-- > 0;) {
      std::optional<std::uint32_t> file = loaded[i]->file_of_view(key);
      if (!file) file = loaded[i]->find_file(key);
      if (!file) continue;
      if (auto found = loaded[i]->file_values(*file); !found.empty()) return {&kept[i], *file, found};
    }
    return {};
  };

  const tree::DirectoryOps ops(tree_);
  std::vector<QueryResultItem> hits;
  hits.reserve(candidates.size());
  // Hits whose records are read after the re-tests.
  // The key is a view into the holder's key table, which `loaded` keeps.
  struct Later {
    core::ByteView key;
    std::size_t holder;  // into `loaded`
    std::uint32_t file;  // in the holder
    double score;
    std::vector<std::string> methods;
  };
  std::vector<Later> later;
  later.reserve(candidates.size());
  std::vector<Recorded> records;
  records.reserve(candidates.size());
  for (const core::ByteView key : candidates) records.push_back(recorded(key));
  // A match over a large share of an index's files answers its phonetic
  // tests from the index's code map: the files of each query code marked once.
  struct Marked {
    std::shared_ptr<const CodeMap> map;
    std::vector<std::uint8_t> soundex, primary;
  };
  std::vector<Marked> marked(loaded.size());
  if (op.index() == 9) {
    std::vector<std::size_t> share(loaded.size(), 0);
    for (const Recorded& r : records) {
      if (r.holder) ++share[std::size_t(r.holder - kept.data())];
    }
    for (std::size_t i = 0; i < loaded.size(); ++i) {
      if (share[i] == 0 || share[i] * kMapShare < loaded[i]->file_count()) continue;
      Marked& m = marked[i];
      m.map = ZARN_TRY(code_map(tree_, loaded[i]));
      if (!m.map) continue;
      m.soundex.assign(m.map->value_count(), 0);
      m.primary.assign(m.map->value_count(), 0);
      for (const Codes& qc : p.codes) {
        m.map->mark_soundex(qc.soundex, m.soundex);
        m.map->mark_primary_or_alternate(qc.primary, m.primary);
      }
    }
  }
  // Recorded values re-test before the record is read: most candidates of a
  // short text are not hits, and only hits need their record.
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const core::ByteView key = candidates[c];
    auto [holder, file, values] = records[c];
    const Marked* marks = holder ? &marked[std::size_t(holder - kept.data())] : nullptr;
    if (marks && !marks->map) marks = nullptr;
    std::optional<tree::FileRecord> record;
    std::optional<core::Bytes> file_value;
    if (holder == nullptr) {
      record = ZARN_TRY(record_by_key(tree_, key));
      if (!record || !is_visible(visible, record->path)) continue;
      auto bytes = ops.read_file(record->path);
      if (!bytes) {
        if (bytes.error().kind() == EngineError::Kind::NotFound) continue;
        return core::fail(bytes.error());
      }
      file_value = json_field(*bytes, f);
      if (!file_value) continue;
    }
    auto retest_value = [&](StoredText& text, std::size_t slot) {
      // Recorded values keep their codes beside their index; a value read from the file has its own.
      std::shared_ptr<const WordCodes> codes;
      auto codes_of_value = [&]() -> const WordCodes& {
        if (!codes && holder) codes = holder->known(slot);
        if (!codes) {
          const std::string_view v = text.bytes();
          codes = holder ? holder->of(slot, core::as_bytes(v)) : std::make_shared<const WordCodes>(word_codes_of(v));
        }
        return *codes;
      };
      auto trigram_count = [&]() -> std::optional<std::size_t> {
        if (!holder) return std::nullopt;
        if (marks) return marks->map->trigram_count(slot);
        return codes_of_value().trigram_count;
      };
      auto marked_codes = [&]() -> std::optional<std::pair<bool, bool>> {
        if (!marks) return std::nullopt;
        return std::pair<bool, bool>(marks->soundex[slot] != 0, marks->primary[slot] != 0);
      };
      return retest(p, text, codes_of_value, trigram_count, marked_codes);
    };
    // Several values (an array source): the best of them counts.
    Score best;
    if (file_value) {
      StoredText text(core::as_chars(*file_value));
      best = retest_value(text, 0);
    } else {
      const indexing::FrozenIndex& index = *loaded[std::size_t(holder - kept.data())];
      for (std::size_t i = 0; i < values.size(); ++i) {
        const std::size_t slot = values.slot(i);
        StoredText text = values.held(i) ? StoredText(core::as_chars(values[i]))
                                         : StoredText(std::size_t(values.length(i)),
                                                      [&] { return read_value(tree_, index, slot); });
        Score s = retest_value(text, slot);
        if (text.error()) return core::fail(*text.error());
        if (s.score > best.score) best = std::move(s);
      }
    }
    if (!(best.score > 0.0)) continue;
    if (!record && paths_only) {
      // Paths come from the holder's document table, all at once below.
      later.push_back(Later{key, std::size_t(holder - kept.data()), file, best.score, std::move(best.methods)});
      continue;
    }
    if (!record) {
      record = ZARN_TRY(record_of(tree_, key, paths_only));
      if (!record || !is_visible(visible, record->path)) continue;
    }
    hits.push_back(QueryResultItem{core::Bytes(key.begin(), key.end()), *std::move(record), best.score, std::move(best.methods)});
  }
  // A document table knows the paths it read before and checks liveness in
  // one storage-index snapshot: no record read per hit once it has seen them.
  std::vector<bool> done(later.size(), false);
  std::vector<std::size_t> at;
  std::vector<std::uint32_t> docs;
  std::vector<std::string> paths;
  for (std::size_t first = 0; first < later.size(); ++first) {
    if (done[first]) continue;
    const std::size_t from = later[first].holder;
    const TablePtr table = document_table(loaded[from]);
    at.clear();
    docs.clear();
    for (std::size_t i = first; i < later.size(); ++i) {
      if (later[i].holder != from) continue;
      done[i] = true;
      if (table) {
        at.push_back(i);
        docs.push_back(later[i].file);
        continue;
      }
      std::optional<tree::FileRecord> record = ZARN_TRY(record_of(tree_, later[i].key, true));
      if (!record || !is_visible(visible, record->path)) continue;
      hits.push_back(QueryResultItem{core::Bytes(later[i].key.begin(), later[i].key.end()), *std::move(record),
                                     later[i].score, std::move(later[i].methods)});
    }
    if (docs.empty()) continue;
    const std::vector<bool> live = ZARN_TRY(table->live_and_visible(tree_, docs, visible, &paths));
    for (std::size_t k = 0; k < at.size(); ++k) {
      if (!live[k]) continue;
      Later& l = later[at[k]];
      tree::FileRecord record;
      record.path = std::move(paths[k]);
      hits.push_back(QueryResultItem{core::Bytes(l.key.begin(), l.key.end()), std::move(record), l.score,
                                     std::move(l.methods)});
    }
  }
  std::sort(hits.begin(), hits.end(), [](const QueryResultItem& a, const QueryResultItem& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.hash < b.hash;
  });
  return hits;
}

core::Result<bool> QueryEngine::recheck_value(std::string_view s, const QueryOp& op) {
  auto text_of = [](const WhereValue& v) {
    const std::string_view t = core::as_chars(v.bytes);
    return fuzzy::is_valid_utf8(t) ? std::string(t) : std::string();
  };
  switch (op.index()) {
    case 0: return s == text_of(std::get<op::Eq>(op).value);
    case 1: return s > std::string_view(text_of(std::get<op::Gt>(op).value));
    case 2: return s < std::string_view(text_of(std::get<op::Lt>(op).value));
    case 3:
      return core::fail(
          EngineError::invalid_input("Operation 'Discriminant(3)' is not supported for string virtual fields"));
    case 4:
      for (const WhereValue& v : std::get<op::In>(op).values) {
        if (s == text_of(v)) return true;
      }
      return false;
    case 5: return s.find(std::get<op::Contains>(op).text) != std::string_view::npos;
    case 6: {
      const auto& sim = std::get<op::Similar>(op);
      return fuzzy::trigram_similarity(s, sim.text) >= sim.threshold;
    }
    case 7: {
      const std::string& t = std::get<op::Phonetic>(op).text;
      if (fuzzy::soundex(s) == fuzzy::soundex(t)) return true;
      const std::string primary = fuzzy::double_metaphone(t);
      if (fuzzy::double_metaphone(s) == primary) return true;
      const auto alt = fuzzy::double_metaphone_alt(s);
      return alt && *alt == primary;
    }
    case 8: {
      const auto& f = std::get<op::Fuzzy>(op);
      const std::uint64_t g = f.fuzziness.value_or(auto_fuzziness(f.text));
      if (f.algorithm == FuzzyAlgorithm::JaroWinkler) {
        return fuzzy::jaro_winkler(s, f.text) >= std::max(1.0 - 0.1 * double(g), 0.0);
      }
      return fuzzy::edit_distance_within(s, f.text, g).has_value();
    }
    default: {
      const std::string& t = std::get<op::Match>(op).text;
      return contains_text(lower(s), lower(t)) || fuzzy::trigram_similarity(s, t) >= 0.3;
    }
  }
}

}  // namespace zarndb::query
