// Text operations on indexed fields: candidates from the trigram, phonetic
// and string indexes and the re-test of each candidate.
#include <map>
#include <random>

#include "tests/engine/query/query_fixture.h"
#include "zarndb-lib/engine/fuzzy/phonetic.h"
#include "zarndb-lib/engine/fuzzy/string_measures.h"
#include "zarndb-lib/engine/fuzzy/unicode.h"
#include "zarndb-lib/engine/fuzzy/utf8.h"
#include "zarndb-lib/engine/query/word_codes.h"

namespace zarndb::query::testing {
namespace {

// gtest runs SetUp before each test, so each one starts from the same eight titles and may add
// files of its own. The tests query through hits() or titles(), which turn a failed query into
// data instead of stopping the test.
class FuzzyExecutionTest : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    // "title" gets all five index kinds, so each operation has the index it needs. "plain" has
    // only a string index, which lets the refusal cases ask it for a trigram or phonetic index
    // that isn't there.
    configure("/z", R"({"indexes": [{"name": "title", "type": ["trigram", "soundex", "dmetaphone", "dmetaphone_alt",
        "string"]}, {"name": "plain", "type": "string"}]})");
    int n = 0;
    for (const char* title : {"reporting tools", "helo", "Snyder", "John", "cabin", "CRAB", "bac", "Smyth"}) {
      index("/z/" + std::to_string(n++) + ".json", json{{"title", title}}.dump());
    }
  }
  struct Hit {
    std::string title;
    double score;
    std::vector<std::string> methods;
  };
  // On failure the result is one entry whose title is "error: " plus the message, with score 0 and
  // no methods. On success the title is read back from the stored document, not from the index, so
  // a hit is tied to its file.
  std::vector<Hit> hits(const std::string& where) {
    std::vector<Hit> out;
    auto items = engine().evaluate_where(query_of("/z", where));
    if (!items) return {{"error: " + items.error().message(), 0, {}}};
    for (const QueryResultItem& item : *items) {
      const json doc = json::parse(get(item.record.path));
      out.push_back({doc["title"].get<std::string>(), item.score, item.matched_by});
    }
    return out;
  }
  // Collecting into a set drops the order of hits and merges equal titles, so callers can compare
  // content without relying on ranking. An error arrives as a set of one string.
  std::set<std::string> titles(const std::string& where) {
    std::set<std::string> out;
    for (const Hit& h : hits(where)) out.insert(h.title);
    return out;
  }
};

TEST_F(FuzzyExecutionTest, ScoresAndMethods) {
  auto one = hits(R"({"field": "title", "op": "contains", "value": "report"})");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].title, "reporting tools");
  EXPECT_EQ(one[0].score, 1.0);
  EXPECT_EQ(one[0].methods, std::vector<std::string>{"trigram"});

  // "hello" is 5 bytes long, which allows one edit, and "helo" is one edit away. The score is 1 -
  // 1/max(5, 4) = 0.8.
  auto helo = hits(R"({"field": "title", "op": "fuzzy", "value": "hello"})");
  ASSERT_EQ(helo.size(), 1u);
  EXPECT_EQ(helo[0].title, "helo");
  EXPECT_DOUBLE_EQ(helo[0].score, 0.8);

  // Both names have the soundex code S536. The absence of "dmetaphone" is part of the check: only
  // the query's alternate code, not its primary one, meets a code of "Snyder".
  auto snyder = hits(R"({"field": "title", "op": "phonetic", "value": "Schneider"})");
  ASSERT_EQ(snyder.size(), 1u);
  EXPECT_EQ(snyder[0].title, "Snyder");
  EXPECT_EQ(snyder[0].methods, (std::vector<std::string>{"soundex", "dmetaphone_alt"}));

  auto smyth = hits(R"({"field": "title", "op": "phonetic", "value": "Smith"})");
  ASSERT_EQ(smyth.size(), 1u);
  EXPECT_EQ(smyth[0].methods, (std::vector<std::string>{"soundex", "dmetaphone"}));

  bool found = false;
  // Other titles may match "Jon" as well, so the loop looks for "John" alone, and the flag makes
  // the test fail if it never turns up.
  for (const Hit& h : hits(R"({"field": "title", "op": "match", "value": "Jon"})")) {
    if (h.title != "John") continue;
    found = true;
    // The edit distance alone would give 1 - 1/4 = 0.75. The phonetic methods contribute 1.0 and
    // the highest contribution becomes the score.
    EXPECT_EQ(h.score, 1.0);
    // The methods come in a fixed order, and "exact" is missing because the lowercased texts
    // differ.
    EXPECT_EQ(h.methods, (std::vector<std::string>{"trigram", "soundex", "dmetaphone", "fuzzy"}));
  }
  EXPECT_TRUE(found);
}

TEST_F(FuzzyExecutionTest, CandidatesAndRefusals) {
  // No interior trigram: every file of the index is a candidate ("ab" in "cabin").
  EXPECT_EQ(titles(R"({"field": "title", "op": "contains", "value": "ab"})"), (std::set<std::string>{"cabin", "CRAB"}));
  // An empty set also shows that the query was accepted, since a refusal would have put an "error:
  // " string in it.
  EXPECT_TRUE(titles(R"({"field": "title", "op": "contains", "value": "!!"})").empty());
  EXPECT_TRUE(titles(R"({"field": "title", "op": "contains", "value": ""})").empty());
  // Within the distance but without a shared trigram, "bac" is never a candidate.
  EXPECT_TRUE(titles(R"({"field": "title", "op": "fuzzy", "value": "abc"})").empty());
  // Swapping the words leaves the similarity at 0.9 or above, because trigrams are taken word by
  // word and word order hardly counts.
  EXPECT_EQ(titles(R"({"field": "title", "op": "similar", "value": "tools reporting", "threshold": 0.9})"),
            std::set<std::string>{"reporting tools"});
  // A match on a field with no index at all answers with no files, unlike the operations on
  // "plain" below, which are refused with an error.
  EXPECT_TRUE(titles(R"({"field": "nothing", "op": "match", "value": "x"})").empty());

  const std::pair<const char*, const char*> refusals[] = {
      {R"({"and": [{"field": "title", "op": "fuzzy", "value": "x"}, {"field": "title", "op": "eq", "value": "x"}]})",
       "error: Not found: Fuzzy operations currently support single-field queries only"},
      {R"({"not": {"field": "title", "op": "contains", "value": "x"}})",
       "error: Not found: Fuzzy operations currently support single-field queries only"},
      {R"({"field": "plain", "op": "contains", "value": "x"})",
       "error: Not found: Trigram index not found for field 'plain' at '/z'"},
      {R"({"field": "plain", "op": "phonetic", "value": "x"})",
       "error: Not found: No phonetic index found for field 'plain' at '/z'"},
  };
  for (const auto& [where, text] : refusals) EXPECT_EQ(titles(where), std::set<std::string>{text}) << where;
  // evaluate_fuzzy is called directly here, so the refusal of an eq leaf comes from that method
  // itself.
  EXPECT_EQ(engine().evaluate_fuzzy("/z", QueryNode::leaf({"title", op::Eq{}})).error().message(),
            "Not found: Not a fuzzy operation");
}

TEST_F(FuzzyExecutionTest, ReTestsTakeTheBestValueAndStayLinear) {
  // A file with several values counts by its best one.
  build_index("/m", "t", kv::ValueConverter::trigram(),
              {{"/m/a", {core::to_bytes("zzzz"), core::to_bytes("reporting")}}, {"/m/b", {core::to_bytes("zzzz")}}});
  // build_index writes only the index, so the files must be stored separately for hits to have a
  // record. Their bodies are "{}", so the text that matches can only come from the indexed values.
  put("/m/a", "{}");
  put("/m/b", "{}");
  auto items = engine().evaluate_where(query_of("/m", R"({"field": "t", "op": "contains", "value": "port"})"));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].record.path, "/m/a");

  // A megabyte of text: the substring test and the bounded distance stay linear.
  std::string big;
  while (big.size() < (1u << 20)) big += "lorem ipsum dolor sit amet ";
  // The filler ends in a space, so "Jon" stays a word of its own and gets its own phonetic codes.
  index("/z/big.json", json{{"title", big + "Jon"}}.dump());
  bool seen = false;
  for (const Hit& h : hits(R"({"field": "title", "op": "match", "value": "Jon"})")) {
    if (h.title.size() > 1000) {
      seen = true;
      // The filler's trigrams push the similarity below the limit and its length puts the edit
      // distance out of reach, so only the per-word phonetic methods remain.
      EXPECT_EQ(h.methods, (std::vector<std::string>{"soundex", "dmetaphone"}));
    }
  }
  EXPECT_TRUE(seen);
  // This re-tests one value directly, without an index or a candidate step. The query differs in
  // case from the text, and one agreeing method is enough for a match.
  EXPECT_TRUE(QueryEngine::recheck_value(big, op::Match{"AMET LOREM"}).value());
}


// The re-tests as first written (whole-text similarity, every word encoded
// per candidate): the engine's answers must stay exactly these.
struct Reference {
  // The codes of one word. The alternate is empty as an optional when the word has no second code,
  // which is different from holding an empty string.
  struct Codes {
    std::string soundex, primary;
    std::optional<std::string> alternate;
  };
  static std::vector<Codes> codes(const std::string& text) {
    std::vector<Codes> out;
    for (const std::string& w : words_of(text)) {
      out.push_back({fuzzy::soundex(w), fuzzy::double_metaphone(w), fuzzy::double_metaphone_alt(w)});
    }
    return out;
  }
  // The query's primary code may meet either code of the stored word. Without the check for an
  // empty code, two words that both encode to nothing would count as sounding alike.
  static bool primary_meets(const Codes& q, const Codes& s) {
    return !q.primary.empty() && (q.primary == s.primary || (s.alternate && q.primary == *s.alternate));
  }
  // A query word without an alternate code never meets through this road, even if the stored word
  // has one.
  static bool alternate_meets(const Codes& q, const Codes& s) {
    return q.alternate && !q.alternate->empty() &&
           (*q.alternate == s.primary || (s.alternate && *q.alternate == *s.alternate));
  }
  static std::u32string lower(const std::string& t) { return fuzzy::to_lower(fuzzy::decode_utf8(t)); }
  // The distance is divided by the longer length in bytes. The 1 in the maximum keeps two empty
  // texts from dividing by zero.
  static double edit_score(std::uint64_t e, const std::string& q, const std::string& s) {
    return 1.0 - double(e) / double(std::max<std::size_t>({q.size(), s.size(), 1}));
  }
  // Score and methods of stored text s (valid UTF-8) for one operation.
  static std::pair<double, std::vector<std::string>> retest(const QueryOp& op, const std::string& s) {
    std::pair<double, std::vector<std::string>> out{0.0, {}};
    // Several word pairs can agree by the same method, so each name is added once, in the order
    // first found. That order matters because the test compares the method lists as vectors.
    auto add = [&](const char* name) {
      if (std::find(out.second.begin(), out.second.end(), name) == out.second.end()) out.second.push_back(name);
    };
    if (const auto* sim = std::get_if<op::Similar>(&op)) {
      const double d = fuzzy::trigram_similarity(sim->text, s);
      if (d >= sim->threshold) out = {d, {"trigram"}};
    } else if (const auto* f = std::get_if<op::Fuzzy>(&op)) {
      // The limits count bytes, not letters: "helo" has 4 and allows one edit, while a five-letter
      // Greek word has 10 and allows two. An explicit fuzziness overrides them.
      const std::uint64_t allowed = f->fuzziness.value_or(f->text.size() < 3 ? 0 : f->text.size() <= 5 ? 1 : 2);
      const std::uint64_t e = fuzzy::edit_distance(f->text, s);
      if (e <= allowed) out = {edit_score(e, f->text, s), {"trigram"}};
    } else if (const auto* ph = std::get_if<op::Phonetic>(&op)) {
      const std::vector<Codes> stored = codes(s);
      for (const Codes& qc : codes(ph->text)) {
        for (const Codes& sc : stored) {
          if (!qc.soundex.empty() && qc.soundex == sc.soundex) add("soundex");
          if (primary_meets(qc, sc)) add("dmetaphone");
          if (alternate_meets(qc, sc)) add("dmetaphone_alt");
        }
      }
      if (!out.second.empty()) out.first = 1.0;
    } else {
      // std::get throws for any operation other than Match, so retest must be given one of the
      // four text operations.
      const std::string& q = std::get<op::Match>(op).text;
      // Each method that agrees is listed, but the score is the maximum of their scores, not a
      // sum.
      auto contribute = [&](const char* name, double score) {
        out.second.push_back(name);
        out.first = std::max(out.first, score);
      };
      if (lower(s) == lower(q)) contribute("exact", 1.0);
      if (const double t = fuzzy::trigram_similarity(q, s); t > 0.3) contribute("trigram", t);
      // The flags are gathered over all word pairs and reported after the loop, so "soundex" comes
      // before "dmetaphone" whichever pair agreed first.
      bool soundex = false, primary = false;
      const std::vector<Codes> stored = codes(s);
      for (const Codes& qc : codes(q)) {
        for (const Codes& sc : stored) {
          soundex = soundex || (!qc.soundex.empty() && qc.soundex == sc.soundex);
          primary = primary || primary_meets(qc, sc);
        }
      }
      if (soundex) contribute("soundex", 1.0);
      if (primary) contribute("dmetaphone", 1.0);
      const std::uint64_t allowed = q.size() < 3 ? 0 : q.size() <= 5 ? 1 : 2;
      if (const std::uint64_t e = fuzzy::edit_distance(q, s); e <= allowed) contribute("fuzzy", edit_score(e, q, s));
    }
    return out;
  }
};

std::string text_of(const QueryOp& op) {
  return std::visit(
      [](const auto& o) -> std::string {
        // The requires test lets the visitor compile for operations that have no text member.
        if constexpr (requires { o.text; }) return o.text;
        return "";
      },
      op);
}

// Generated texts (short and long, mixed case, Greek capital sigmas, a dotted
// capital I, look-alike names) against the reference: every hit carries the
// reference's score and methods, and where every file is a candidate (each
// text holds a word starting with the query's first letter) the hits are
// exactly the files the reference accepts. Some texts are longer than a
// parsed index holds: in /e (no string index, so even a match re-tests
// values of the trigram and phonetic indexes) they are read from the index
// file's chunks when a test needs their bytes.
TEST_F(FuzzyExecutionTest, ReTestsAnswerAsTheWholeTextReference) {
  // The fixed seed produces the same texts on each run, so a failure can be repeated.
  std::mt19937_64 rng(5);
  const std::vector<std::string> words = {"Schneider", "Snyder", "smith", "Smyth", "john", "Jon", "jonas", "report",
                                          "reporting", "ΣΟΦΙΑ", "ΟΔΟΣ", "İstanbul", "istanbul", "schmidt", "zqxjkv",
                                          "zebra", "SKSJ", "sax", "hello", "helo", "a", "ab", "x1", "Ǆemal", "tools"};
  std::vector<std::pair<std::string, std::string>> files;  // path, text
  for (int i = 0; i < 120; ++i) {
    std::string text;
    // Files 0, 30, 60 and 90 get 15000 words, the other multiples of ten get 400, and the rest one
    // to six.
    const int count = i % 30 == 0 ? 15000 : i % 10 == 0 ? 400 : 1 + int(rng() % 6);
    for (int k = 0; k < count; ++k) text += (k ? " " : "") + words[rng() % words.size()];
    // These one-letter words give the text the opening trigrams of many queries, which makes it a
    // candidate. Files with a number divisible by four go without, so non-candidates occur too.
    if (i % 4 != 0) text += " s j h r z ω σ i";
    // A long text's first and last words are its own: a read of the wrong bytes misses them.
    if (count > 1000) text = "Kowalski " + text + " Xavier";
    files.emplace_back("/d/f" + std::to_string(i), text);
  }
  // Texts of a single word give "exact" matches a chance, for example "JON" for the query "jon".
  for (const char* t : {"JON", "helo", "Smyth", "ΣΟΦΙΑ"}) files.emplace_back(std::string("/d/") + t, t);
  std::size_t long_texts = 0;
  for (const auto& [path, text] : files) long_texts += text.size() > kHeldValueBytes;
  // Guards the setup: without texts above the held size, the reads from the index file would go
  // untested.
  ASSERT_GE(long_texts, 2u);
  for (const std::string dir : {"/d", "/e"}) {
    std::vector<std::pair<std::string, std::vector<core::Bytes>>> values;
    for (const auto& [path, text] : files) {
      // substr(2) cuts off "/d", so "/d/f7" becomes "/e/f7" in the second directory.
      values.push_back({dir + path.substr(2), {core::to_bytes(text)}});
      put(dir + path.substr(2), "{}");
    }
    for (auto converter : {kv::ValueConverter::trigram(), kv::ValueConverter::phonetic(kv::PhoneticAlgorithm::Soundex),
                           kv::ValueConverter::phonetic(kv::PhoneticAlgorithm::DoubleMetaphone),
                           kv::ValueConverter::phonetic(kv::PhoneticAlgorithm::DoubleMetaphoneAlt),
                           kv::ValueConverter::string(0)}) {
      if (dir == "/e" && converter.tag() == kv::ConverterTag::String) continue;
      build_index(dir, "t", converter, values);
    }
  }
  // The long texts stay out of the parsed trigram index.
  const IndexPtr trigram = must(load_index_at(tree(), "/e", "t", "trigram", ValueForm::Short));
  EXPECT_FALSE(trigram->holds_every_value());
  // If the parsed index takes less memory than the texts alone, it can't be holding all of them.
  std::uint64_t text_bytes = 0;
  for (const auto& [path, text] : files) text_bytes += text.size();
  EXPECT_LT(trigram->memory_bytes(), text_bytes);
  // "Kowalsky" and "xavier" aim at the first and last words of the long texts, while a threshold
  // of 0.0 accepts any similarity.
  const std::vector<QueryOp> ops = {
      op::Match{"jon"},      op::Match{"Schneider"}, op::Match{"zqxjkv"},       op::Match{"smith tools"},
      op::Match{"σοφια"},    op::Match{"istanbul"},  op::Phonetic{"Schneider"}, op::Phonetic{"Smith Jon"},
      op::Phonetic{"SKSJ"},  op::Similar{"reporting tools", 0.2}, op::Similar{"hello", 0.0},
      op::Fuzzy{"helo", std::nullopt, FuzzyAlgorithm::EditDistance}, op::Fuzzy{"smyth", 2, FuzzyAlgorithm::EditDistance},
      op::Phonetic{"Kowalsky"}, op::Match{"xavier"}};
  for (const std::string dir : {"/d", "/e"}) {
  for (const QueryOp& op : ops) {
    auto items = engine().evaluate_fuzzy(dir, QueryNode::leaf({"t", op}));
    ASSERT_TRUE(items) << items.error().message();
    std::map<std::string, std::pair<double, std::vector<std::string>>> got;
    // Hits from both directories are keyed under "/d", so one set of reference answers serves for
    // both.
    for (const QueryResultItem& item : *items) got["/d" + item.record.path.substr(2)] = {item.score, item.matched_by};
    std::map<std::string, std::pair<double, std::vector<std::string>>> want;
    for (const auto& [path, text] : files) {
      auto r = Reference::retest(op, text);
      // A similarity of 0 passes the 0.0 threshold in the reference, but a file scoring 0 isn't
      // expected as a hit.
      if (r.first > 0.0) want[path] = r;
    }
    // This direction catches wrong hits, scores and methods, but not missing files; the trigram
    // check below covers those.
    for (const auto& [path, result] : got) {
      ASSERT_TRUE(want.contains(path)) << path;
      EXPECT_EQ(result, want[path]) << path;
    }
    // The query's first trigram ("  j") makes a file a candidate of the trigram roads.
    if (!std::holds_alternative<op::Phonetic>(op)) {
      const std::string first = fuzzy::extract_trigrams(text_of(op)).front();
      for (const auto& [path, text] : files) {
        const std::vector<std::string> held = fuzzy::extract_trigrams(text);
        if (std::find(held.begin(), held.end(), first) != held.end()) {
          // A file holding this trigram is certain to be re-tested, so engine and reference must
          // agree on both acceptance and rejection.
          EXPECT_EQ(got.contains(path), want.contains(path)) << path;
        }
      }
    }
    // With no hits the loop over got would pass without checking anything, so each operation must
    // find at least one file.
    EXPECT_FALSE(got.empty()) << dir << " " << text_of(op);
  }
  }
}

}  // namespace
}  // namespace zarndb::query::testing
