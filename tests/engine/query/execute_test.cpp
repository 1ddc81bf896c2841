// Execution: one total order, pages with cursors, offset and limit, totals
// that count only what the caller may see, and the cursor texts.
#include <bit>
#include <cmath>

#include "tests/engine/query/query_fixture.h"
#include "zarndb-lib/core/base64.h"
#include "zarndb-lib/engine/storage/storage_engine.h"

namespace zarndb::query::testing {
namespace {

// The helpers store numbered files under /p with one indexed key each, so that expected pages can
// be written as ranges of file numbers.
class PagingTest : public QueryTest {
 protected:
  // The root hash in hex is what a cursor records as its _version.
  core::Bytes engine_head() { return tree().engine().head_hash(); }
  // `count` files /p/fNNN whose key is `key_of_file(i)`.
  void files(int count, const std::function<std::uint64_t(int)>& key_of_file) {
    std::vector<std::pair<std::string, std::vector<core::Bytes>>> values;
    for (int i = 1; i <= count; ++i) {
      const std::string path = fmt::format("/p/f{:03}", i);
      put(path, "x");
      values.push_back({path, {be64(key_of_file(i))}});
    }
    build_index("/p", "k", kv::ValueConverter::u64(0, 1000), values);
  }
  Query sorted(std::optional<std::uint64_t> limit = std::nullopt) {
    // The condition leaves out a key of 0, so the key functions passed to files() must return at
    // least 1 for every file to match.
    Query q = query_of("/p", R"({"field": "k", "op": "gt", "value": 0})");
    q.order_by = {{"k", false}};
    q.limit = limit;
    return q;
  }
  // Both ends are included: range(21, 40) is twenty paths.
  static std::vector<std::string> range(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(fmt::format("/p/f{:03}", i));
    return out;
  }
};

TEST_F(PagingTest, PagesForwardAndBackWithCursors) {
  // With the default page of 20, 45 files make pages of 20, 20 and 5, so there is a first, a
  // middle and a short last page to check.
  files(45, [](int i) { return std::uint64_t(i); });
  Query q = sorted();
  q.include_total = true;
  const QueryResult first = must(engine().execute(q));
  EXPECT_EQ(paths_of(first), range(1, 20));
  EXPECT_TRUE(first.has_more);
  EXPECT_TRUE(first.default_limit_hit);
  // The total covers all matches and is not cut to the page.
  EXPECT_EQ(first.total, 45u);
  ASSERT_TRUE(first.next_cursor);
  EXPECT_FALSE(first.prev_cursor);

  q.after = first.next_cursor;
  const QueryResult second = must(engine().execute(q));
  EXPECT_EQ(paths_of(second), range(21, 40));
  EXPECT_TRUE(second.next_cursor && second.prev_cursor);

  q.after = second.next_cursor;
  const QueryResult third = must(engine().execute(q));
  EXPECT_EQ(paths_of(third), range(41, 45));
  EXPECT_FALSE(third.has_more);
  EXPECT_FALSE(third.next_cursor);
  // The last page still leads back: its prev_cursor stands at f041, the first item on the page.
  ASSERT_TRUE(third.prev_cursor);

  // Before gives the `limit` items just before its item.
  Query back = sorted();
  back.before = third.prev_cursor;
  const QueryResult previous = must(engine().execute(back));
  EXPECT_EQ(paths_of(previous), range(21, 40));
  EXPECT_TRUE(previous.has_more && previous.prev_cursor && previous.next_cursor);
  // Now the cursor stands at f021, and the twenty items before it are the first page again.
  back.before = previous.prev_cursor;
  EXPECT_EQ(paths_of(must(engine().execute(back))), range(1, 20));

  // The page is as long as the default one, but default_limit_hit is reported only when the caller
  // gave no limit.
  Query explicit_limit = sorted(20);
  EXPECT_FALSE(must(engine().execute(explicit_limit)).default_limit_hit);
  // Without items there is nothing for a cursor to point at, so both are absent even though
  // has_more is true.
  const QueryResult none = must(engine().execute(sorted(0)));
  EXPECT_TRUE(none.items.empty() && none.has_more && !none.next_cursor && !none.prev_cursor);

  Query offset = sorted(5);
  offset.offset = 5;
  const QueryResult skipped = must(engine().execute(offset));
  EXPECT_EQ(paths_of(skipped), range(6, 10));
  EXPECT_TRUE(skipped.prev_cursor);
  // The offset is counted from the cursor and not from the start: after f020, five are skipped and
  // the page begins at f026.
  offset.after = first.next_cursor;
  EXPECT_EQ(paths_of(must(engine().execute(offset))), range(26, 30));
  // An offset past the end gives an empty last page, not an error.
  offset.offset = 1000;
  const QueryResult beyond = must(engine().execute(offset));
  EXPECT_TRUE(beyond.items.empty());
  EXPECT_FALSE(beyond.has_more);

  Query descending = sorted(3);
  descending.order_by[0].descending = true;
  EXPECT_EQ(paths_of(must(engine().execute(descending))), (std::vector<std::string>{"/p/f045", "/p/f044", "/p/f043"}));
}

TEST_F(PagingTest, EqualKeysComeOnceAcrossPagesWhileFilesGo) {
  // Every key is 7, so only the tie-break can keep the pages apart. A cursor that held nothing but
  // the sort value would repeat or skip files.
  files(200, [](int) { return std::uint64_t(7); });
  std::vector<std::string> seen;
  std::set<std::string> deleted;
  Query q = sorted(7);
  // 200 files in pages of 7 take 29 pages; the bound of 100 only stops the loop if the cursors
  // never came to an end.
  for (int page = 0; page < 100; ++page) {
    const QueryResult r = must(engine().execute(q));
    for (const std::string& p : paths_of(r)) seen.push_back(p);
    if (!r.next_cursor) break;
    // Set before the deletions below, so that the look-ahead starts from this cursor and the walk
    // then resumes from an item that is gone.
    q.after = r.next_cursor;
    if (page == 3) {
      // A file of the next page, and the cursor's own item, go meanwhile.
      const QueryResult next = must(engine().execute(q));
      ASSERT_FALSE(next.items.empty());
      deleted.insert(next.items.back().record.path);
      deleted.insert(r.items.back().record.path);
      for (const std::string& p : deleted) must(ops().delete_file(ctx_, p));
    }
  }
  std::set<std::string> unique(seen.begin(), seen.end());
  EXPECT_EQ(unique.size(), seen.size()) << "a file came twice";
  // The cursor's item had already been seen when it was deleted and still counts; the last item of
  // the next page is deleted before it is delivered, which leaves 199 of 200.
  EXPECT_EQ(seen.size(), 199u) << "every file once, less the one deleted before its page";
  for (const std::string& p : range(1, 200)) {
    if (!deleted.contains(p)) {
      EXPECT_TRUE(unique.contains(p)) << p;
    }
  }
}

TEST_F(PagingTest, OrderIsTotalByTypeWithNanLast) {
  // The file f1 holds NaN, which has no place in numeric comparison, so the sort needs a rule of
  // its own for it.
  const double values[] = {2.0, std::nan(""), -1.5, 10.0};
  std::vector<std::pair<std::string, std::vector<core::Bytes>>> f64, i64;
  for (int i = 0; i < 4; ++i) {
    const std::string path = fmt::format("/s/f{}", i);
    put(path, "x");
    f64.push_back({path, {be64(std::bit_cast<std::uint64_t>(values[i]))}});
  }
  // This file has no value for d but does have one for i, so the query matches it and the sort on
  // d must place a missing value.
  put("/s/none", "x");
  build_index("/s", "d", kv::ValueConverter::f64(-100, 100), f64);
  i64 = {{"/s/f0", {be64(std::uint64_t(-1))}}, {"/s/f1", {be64(5)}}, {"/s/f2", {be64(std::uint64_t(-7))}},
         {"/s/f3", {be64(0)}}, {"/s/none", {be64(1)}}};
  build_index("/s", "i", kv::ValueConverter::i64(-10, 10), i64);
  auto order = [&](const std::string& field, bool descending) {
    // The range takes in every value of i, so all five files match and only the sort differs
    // between the calls.
    Query q = query_of("/s", R"({"field": "i", "op": "between", "value": -100, "value2": 100})");
    q.order_by = {{field, descending}};
    return paths_of(must(engine().execute(q)));
  };
  EXPECT_EQ(order("d", false), (std::vector<std::string>{"/s/none", "/s/f2", "/s/f0", "/s/f3", "/s/f1"}));
  // Descending order reverses the numbers and moves the missing value from first to just before
  // the end, but NaN stays last in both directions.
  EXPECT_EQ(order("d", true), (std::vector<std::string>{"/s/f3", "/s/f0", "/s/f2", "/s/none", "/s/f1"}));
  EXPECT_EQ(order("i", false), (std::vector<std::string>{"/s/f2", "/s/f0", "/s/f3", "/s/none", "/s/f1"}));
  // Ties of every key: the file key decides, so two runs agree.
  EXPECT_EQ(order("@score", false), order("@filename", true));

  // The only index on w is a trigram one, which does not keep order and so cannot serve a sort.
  build_index("/s", "w", kv::ValueConverter::trigram(), {{"/s/f0", {core::to_bytes("x")}}});
  Query bad = query_of("/s", R"({"field": "i", "op": "between", "value": -100, "value2": 100})");
  bad.order_by = {{"w", false}};
  EXPECT_EQ(engine().execute(bad).error().message(),
            "Not found: Cannot sort by field 'w' \u2014 no order-preserving index found. Use a string, numeric, or "
            "timestamp index type.");
  bad.where = query_of("/s", R"({"field": "i", "op": "eq", "value": 99})").where;
  EXPECT_TRUE(engine().execute(bad)) << "nothing matched: nothing to sort";
}

TEST_F(PagingTest, VisibilityComesBeforeEveryCount) {
  files(45, [](int i) { return std::uint64_t(i); });
  Query q = sorted();
  q.include_total = true;
  // The last character is tested as a character code. Since '0' is 48, an odd digit has an odd
  // code, so this keeps the odd-numbered files.
  q.visible = [](std::string_view path) { return path.back() % 2 == 1; };  // odd numbers only
  const QueryResult r = must(engine().execute(q));
  // Of the numbers 1 to 45, 23 are odd. Counting the hidden files as well would give 45 and tell
  // the caller that they exist.
  EXPECT_EQ(r.total, 23u);
  EXPECT_EQ(r.items.size(), 20u);
  EXPECT_TRUE(r.has_more);
  q.after = r.next_cursor;
  const QueryResult rest = must(engine().execute(q));
  // The first page ended at f039, the twentieth odd number, which leaves three.
  EXPECT_EQ(paths_of(rest), (std::vector<std::string>{"/p/f041", "/p/f043", "/p/f045"}));
  EXPECT_FALSE(rest.has_more);
}

TEST_F(PagingTest, CursorTexts) {
  auto b64 = [](std::string_view text) { return core::base64_encode(core::as_bytes(text)); };
  // The rows go through the decoding steps in order: base64 symbols, padding and length, then the
  // JSON object and its _hash, then the hex. In "QR==" the last symbol carries bits beyond the one
  // byte it completes, and 82 is the code of 'R'. "zz" has an even length so that it passes the
  // digit count and fails on the character.
  const std::pair<std::string, std::string> cases[] = {
      {"!!!!", "JSON parse error: Invalid cursor: Invalid symbol 33, offset 0."},
      {"QUJD=", "JSON parse error: Invalid cursor: Invalid padding"},
      {"QUJDR", "JSON parse error: Invalid cursor: Invalid input length: 5"},
      {"QR==", "JSON parse error: Invalid cursor: Invalid last symbol 82, offset 1."},
      {b64("[]"), "JSON parse error: Cursor missing _hash"},
      {b64(R"({"_hash": 5})"), "JSON parse error: Cursor missing _hash"},
      {b64(R"({"_hash": "abc"})"), "JSON parse error: Invalid cursor hash: Odd number of digits"},
      {b64(R"({"_hash": "zz"})"), "JSON parse error: Invalid cursor hash: Invalid character 'z' at position 0"},
  };
  for (const auto& [cursor, text] : cases) EXPECT_EQ(decode_cursor(cursor).error().message(), text) << cursor;
  // Only the start is compared, because the rest of the message depends on the JSON parser.
  EXPECT_TRUE(decode_cursor(b64("{")).error().message().starts_with("JSON parse error: Invalid cursor JSON: "));

  put("/c/.zarndb-config/x", "x");
  put("/c/a/b.txt", std::string(10, 'x'));
  put("/c/a/c.txt", std::string(11, 'x'));
  // Both files have the title 1, so only @size separates them: b.txt with 10 bytes comes before
  // c.txt with 11. With a limit of 1 a second page remains, and so there is a cursor to take
  // apart.
  build_index("/c", "title", kv::ValueConverter::u64(0, 10), {{"/c/a/b.txt", {be64(1)}}, {"/c/a/c.txt", {be64(1)}}});
  Query q = query_of("/c", R"({"field": "title", "op": "eq", "value": 1})");
  q.order_by = {{"@size", false}, {"title", false}};
  q.limit = 1;
  const QueryResult r = must(engine().execute(q));
  ASSERT_TRUE(r.next_cursor);
  // The cursor object: the virtual key's value, the file key, the sort values, HEAD.
  std::string decoded;
  // Each symbol adds six bits, and a byte is taken off the top whenever eight are waiting, so four
  // symbols yield three bytes. Older bits simply shift out of the unsigned accumulator.
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : *r.next_cursor) {
    if (c == '=') break;
    const auto at = std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c);
    acc = (acc << 6) | std::uint32_t(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      decoded.push_back(char((acc >> bits) & 0xff));
    }
  }
  const json object = json::parse(decoded);
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  // Only the virtual sort key appears under its own name; the indexed title is found in _sort
  // alone.
  EXPECT_EQ(keys, (std::vector<std::string>{"@size", "_hash", "_sort", "_version"}));
  EXPECT_EQ(object["@size"], 10);
  EXPECT_EQ(object["_version"], core::to_hex(engine_head()));
  const CursorPosition position = must(decode_cursor(*r.next_cursor));
  // The cursor names the last item of its page, here the only one.
  EXPECT_EQ(position.hash, key_of("/c/a/b.txt"));
  const json sort = json::parse(*position.sort_values);
  // The sort values follow the order_by list: the size as a number, then the title's eight stored
  // bytes as hex, so 1 becomes sixteen digits.
  EXPECT_EQ(sort, json::parse(R"([10, "0000000000000001"])"));
}

}  // namespace
}  // namespace zarndb::query::testing
