// PATCH /files/{*path}: the JSON merge patch with its depth bound (the merge
// itself, the stored result, the limits and refusals, creation rights) and
// the rename it becomes for any other content type.

#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/server/file_write_fixture.h"
#include "zarndb-lib/server/routes/file_write.h"
#include "zarndb-lib/server/routes/merge_patch.h"

namespace zarndb::server::write_testing {
namespace {

using routes::MergeDepth;
using Mode = MergeDepth::Mode;

// ---------- the merge itself ----------

TEST(MergeDepthTest, DepthsMapToModesAndHugeOnesSaturate) {
  // A depth's size is held in 32 bits, so this is the largest bound a MergeDepth can carry;
  // 4294967295 is the last input that fits exactly.
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    // Empty means no depth was given, which is not the same as 0: the first merges without a
    // bound, the second replaces the whole document.
    std::optional<std::int64_t> depth;
    MergeDepth expected;
  };
  // The sign picks the mode and the magnitude becomes the bound, so 1 and -1 share the bound 1 but
  // differ in mode. The smallest 64-bit value is listed because its magnitude does not fit in a
  // signed 64-bit integer; negating it plainly would overflow before the bound could be clamped.
  const Case cases[] = {
      {std::nullopt, {Mode::Unlimited, 0}},
      {0, {Mode::WholeReplace, 0}},
      {1, {Mode::LimitedReplace, 1}},
      {-1, {Mode::LimitedIgnore, 1}},
      {4294967295, {Mode::LimitedReplace, kMax}},
      // These would wrap to 0 in 32 bits and turn into a whole replace or a no-op.
      {4294967296, {Mode::LimitedReplace, kMax}},
      {-4294967296, {Mode::LimitedIgnore, kMax}},
      {std::numeric_limits<std::int64_t>::max(), {Mode::LimitedReplace, kMax}},
      {std::numeric_limits<std::int64_t>::min(), {Mode::LimitedIgnore, kMax}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth ? std::to_string(*c.depth) : "absent");
    EXPECT_EQ(MergeDepth::from_depth(c.depth), c.expected);
  }
}

// The bound counts object levels that are merged member by member. Take {"a":{"b":1}} patched with
// {"a":{"c":2}}: depth 2 reaches inside a and keeps both members, depth 1 stops at a and takes the
// patch's object whole, and -1 stops at the same place but keeps the stored object.
TEST(JsonMergePatchTest, MergesAtEveryDepthMode) {
  struct Case {
    const char* document;
    const char* patch;
    std::optional<std::int64_t> depth;
    const char* result;
  };
  // Nulls delete only on levels that are merged. Unlimited, {"x":{"y":null,"z":1}} on an empty
  // document drops y even though x is new; at depth 1 a nested {"x":null} is copied as it is, null
  // included. Negative depths still add and delete above the bound: at -1, a is removed and b
  // added while the object c stays untouched.
  const Case cases[] = {
      {R"({"a":1,"b":{"c":2,"d":3}})", R"({"b":{"c":null,"e":4},"f":[1]})", std::nullopt,
       R"({"a":1,"b":{"d":3,"e":4},"f":[1]})"},
      {"{}", R"({"x":{"y":null,"z":1}})", std::nullopt, R"({"x":{"z":1}})"},
      {R"({"a":{"b":1}})", R"({"a":{"c":2}})", std::nullopt, R"({"a":{"b":1,"c":2}})"},
      {R"({"a":{"b":1}})", R"({"a":{"c":2}})", 2, R"({"a":{"b":1,"c":2}})"},
      {R"({"a":{"b":1}})", R"({"a":{"c":2}})", 1, R"({"a":{"c":2}})"},
      {R"({"a":{"b":1}})", R"({"a":{"c":2}})", -1, R"({"a":{"b":1}})"},
      {R"({"a":{"b":1}})", R"({"a":{"c":2}})", 0, R"({"a":{"c":2}})"},
      {R"({"a":{"b":1}})", R"({"a":{"x":null}})", 1, R"({"a":{"x":null}})"},
      {R"({"a":1,"c":{"e":2}})", R"({"a":null,"b":5,"c":{"d":1}})", -1, R"({"b":5,"c":{"e":2}})"},
      {R"({"a":{"b":{"c":1}}})", R"({"a":{"b":{"d":2}}})", 2, R"({"a":{"b":{"d":2}}})"},
      {R"({"a":{"b":{"c":1}}})", R"({"a":{"b":{"d":2}}})", -2, R"({"a":{"b":{"c":1}}})"},
      {R"({"a":{"b":{"c":1}},"x":1})", R"({"a":{"b":{"d":2},"e":3},"x":null})", -2,
       R"({"a":{"b":{"c":1},"e":3}})"},
      // Saturated depths merge as deep as any document goes, never replace whole.
      {R"({"a":{"b":1}})", R"({"a":{"c":2}})", 4294967296, R"({"a":{"b":1,"c":2}})"},
      {R"({"a":{"b":1}})", R"({"a":{"c":2}})", -4294967296, R"({"a":{"b":1,"c":2}})"},
      // A patch that is no object replaces the document in every mode.
      {R"({"a":1})", "[1,2]", std::nullopt, "[1,2]"},
      {R"({"a":1})", R"("text")", 3, R"("text")"},
      {R"({"a":1})", "null", -3, "null"},
      {"[1]", R"({"a":{"b":null}})", std::nullopt, R"({"a":{}})"},
      {R"({"a":[1,2]})", R"({"a":[3]})", std::nullopt, R"({"a":[3]})"},
      {R"({"a":"s"})", R"({"a":{"b":1}})", std::nullopt, R"({"a":{"b":1}})"},
  };
  for (const Case& c : cases) {
    // The trace names document, patch and depth together because several rows share the first two
    // and differ in depth alone.
    SCOPED_TRACE(std::string(c.document) + " + " + c.patch + " depth " +
                 (c.depth ? std::to_string(*c.depth) : "absent"));
    auto document = routes::parse_json_value(c.document).value();
    // The merge changes its first argument in place, so the document is parsed afresh for each
    // case.
    routes::json_merge_patch(document, routes::parse_json_value(c.patch).value(), MergeDepth::from_depth(c.depth));
    // Comparing text rather than values also pins the member order and the absence of spaces, so
    // the expected strings must be written compact and sorted.
    EXPECT_EQ(routes::write_json_compact(document), c.result);
  }
}

TEST(JsonMergePatchTest, TextsAreReadWithBoundedNestingAndSortedMembers) {
  // A repeated member keeps its last value: b is 1 first and 3 later, and 3 is written. The 2.5
  // shows that fractions come back unchanged as well.
  EXPECT_EQ(routes::write_json_compact(routes::parse_json_value(R"({ "b" : 1, "a" : [ 1 , 2.5 ], "b" : 3 })").value()),
            R"({"a":[1,2.5],"b":3})");
  // These two are the largest unsigned and the smallest signed 64-bit integers. Both must come
  // back digit for digit, which they would not if the reader passed them through a double.
  EXPECT_EQ(routes::write_json_compact(routes::parse_json_value("18446744073709551615").value()),
            "18446744073709551615");
  EXPECT_EQ(routes::write_json_compact(routes::parse_json_value("-9223372036854775808").value()),
            "-9223372036854775808");

  // The limit lies between 127 and 128 open brackets. The error's column is that of the bracket
  // that goes one level too deep, here the 128th character.
  const std::string deepest = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(routes::parse_json_value(deepest).has_value());
  auto too_deep = routes::parse_json_value(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 128");
  // Brackets inside strings do not count.
  EXPECT_TRUE(routes::parse_json_value("[\"" + std::string(500, '[') + "\\\"\"]").has_value());
  // Far deeper input is refused before anything recursive runs.
  EXPECT_FALSE(routes::parse_json_value(std::string(5'000'000, '[')).has_value());

  // One sample per kind of malformed text: nothing at all, an unclosed object, a trailing comma, a
  // missing colon, a cut-off literal, a second value after the first, and a byte that is not valid
  // UTF-8. Each must report a position, even the empty text.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "tru", "1 2", "\"\xff\""}) {
    SCOPED_TRACE(bad);
    auto r = routes::parse_json_value(bad);
    // This has to be an ASSERT: the next check reads error(), which is meaningful only when the
    // parse failed.
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  }
}

// ---------- the merge-patch route ----------

class PatchRouteTest : public WriteRoutesServer {};

TEST_F(PatchRouteTest, MergesIntoTheStoredDocumentAndStoresItCompactAndSorted) {
  // Stored unsorted, with extra spaces and as text/plain, so that the checks below can tell a
  // rewritten document from one left alone.
  store("docs/a.json", R"({ "b": {"d": 3, "c": 2},  "a": 1 })", std::string("text/plain"));
  const auto created = record_of("/docs/a.json")->created_at;
  // The doubled slash is deliberate: the route must normalize the path and find the file stored as
  // /docs/a.json instead of creating a second one.
  auto r = merge("docs//a.json", R"({"b":{"c":null,"e":4},"f":[1]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(content_of("/docs/a.json"), R"({"a":1,"b":{"d":3,"e":4},"f":[1]})");
  auto record = record_of("/docs/a.json");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->content_type.value_or(""), "application/json");
  // A merge into an existing file is an update, so the creation time taken before the request must
  // survive it.
  EXPECT_EQ(record->created_at, created);
  // The hash in the reply is computed over the serialized file record, not over the JSON content.
  // It is rebuilt here from the stored record, which therefore has to be read after the merge.
  const core::Bytes bytes = record->serialize(ops().digest_length()).value();
  const std::string hash = core::to_hex(tree::file_content_key(bytes, engine().hash_algorithm()).value());
  // The reply is matched as exact text, so the order of its members is part of what clients are
  // promised by this test.
  EXPECT_EQ(r.body, R"({"path":"/docs/a.json","content_type":"application/json","size":)" +
                        std::to_string(record->total_size) + R"(,"created_at":)" + std::to_string(created) +
                        R"(,"updated_at":)" + std::to_string(record->updated_at) + R"(,"hash":")" + hash + R"("})");

  // An empty patch still writes the document back compact and sorted.
  store("docs/b.json", "{ \"z\" : 1,\n \"y\" : { \"x\" : 2 } }");
  EXPECT_EQ(merge("docs/b.json", "{}").status, 200);
  EXPECT_EQ(content_of("/docs/b.json"), R"({"y":{"x":2},"z":1})");
}

TEST_F(PatchRouteTest, StatusTellsWhetherTheDocumentExisted) {
  struct Case {
    const char* path;
    // Empty means that no file is stored, while an empty string means a file of zero bytes. The
    // route tells them apart: the missing file gives 201, the empty one counts as existing and
    // gives 200, although both take the patch as if merging into an empty object.
    std::optional<std::string> stored;
    const char* patch;
    int status;
    const char* result;
  };
  // A patch of null is stored as the four-character document null; it does not delete the file.
  // The stored array gives way to the patch's object, since there are no members to merge into.
  const Case cases[] = {
      {"new.json", std::nullopt, R"({"x":{"y":null,"z":1}})", 201, R"({"x":{"z":1}})"},
      {"empty.json", std::string(), R"({"a":1})", 200, R"({"a":1})"},
      {"array.json", std::string("[1]"), R"({"a":2})", 200, R"({"a":2})"},
      {"replaced.json", std::string(R"({"a":1})"), "[1,2]", 200, "[1,2]"},
      {"nulled.json", std::string(R"({"a":1})"), "null", 200, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.stored) store(c.path, *c.stored);
    auto r = merge(c.path, c.patch);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(content_of(std::string("/") + c.path), c.result);
    EXPECT_EQ(record_of(std::string("/") + c.path)->content_type.value_or(""), "application/json");
  }
}

TEST_F(PatchRouteTest, DepthFromTheQueryString) {
  struct Case {
    const char* query;
    const char* result;
  };
  // %2B is an encoded plus sign, so that query asks for +1 and acts like depth 1. 99999999999 does
  // not fit in 32 bits and must saturate, giving a full merge. Parameters with other names are
  // ignored.
  for (const Case& c : {Case{"", R"({"a":{"b":1,"c":2}})"}, Case{"?depth=2", R"({"a":{"b":1,"c":2}})"},
                        Case{"?depth=%2B1", R"({"a":{"c":2}})"}, Case{"?depth=-1", R"({"a":{"b":1}})"},
                        Case{"?depth=0", R"({"a":{"c":2}})"}, Case{"?other=x&depth=1", R"({"a":{"c":2}})"},
                        Case{"?depth=99999999999", R"({"a":{"b":1,"c":2}})"}}) {
    SCOPED_TRACE(c.query);
    // Stored again in each round, because the previous merge has already changed the document.
    store("d.json", R"({"a":{"b":1}})");
    auto r = merge(std::string("d.json") + c.query, R"({"a":{"c":2}})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(content_of("/d.json"), c.result);
  }
}

TEST_F(PatchRouteTest, ABadDepthIsRefusedBeforeEitherMode) {
  store("d.json", R"({"a":1})");
  struct Case {
    const char* query;
    const char* text;
  };
  // The two long numbers lie one step outside the signed 64-bit range on either side. A depth that
  // is merely large is saturated, but one that cannot be read as a 64-bit integer is refused.
  const Case cases[] = {
      {"?depth=abc", "invalid digit found in string"},
      {"?depth=", "cannot parse integer from empty string"},
      {"?depth=-", "invalid digit found in string"},
      {"?depth=9223372036854775808", "number too large to fit in target type"},
      {"?depth=-9223372036854775809", "number too small to fit in target type"},
      {"?depth=1&depth=2", "duplicate field `depth`"},
  };
  for (const Case& c : cases) {
    for (const char* type : {"application/merge-patch+json", "application/json"}) {
      SCOPED_TRACE(std::string(c.query) + " as " + type);
      // The body would be accepted in both modes: as a merge it would add a member named to, as a
      // rename it would move the file. The unchanged content checked at the end therefore shows
      // that the depth was judged before either could act.
      auto r = send("PATCH", std::string("/files/d.json") + c.query, std::string(R"({"to":"/e.json"})"), std::string(type));
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, std::string("Failed to deserialize query string: ") + c.text);
    }
  }
  EXPECT_EQ(content_of("/d.json"), R"({"a":1})");
}

TEST_F(PatchRouteTest, TheMediaTypeChoosesTheMode) {
  store("m.json", R"({"a":1})");
  // The media type must match regardless of letter case, of the space before the semicolon and of
  // the parameters after it.
  auto merged = send("PATCH", "/files/m.json", std::string(R"({"b":2})"),
                     std::string("Application/Merge-Patch+JSON ; charset=utf-8"));
  EXPECT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(content_of("/m.json"), R"({"a":1,"b":2})");
  // A merge-patch body under another type is a rename without its `to`.
  auto renamed = rename("m.json", R"({"c":3})");
  EXPECT_EQ(renamed.status, 400);
  EXPECT_EQ(renamed.body,
            R"({"error":"Request must include non-empty 'to' field. Rename requires {\"to\": \"/new/path\"}"})");
  EXPECT_EQ(content_of("/m.json"), R"({"a":1,"b":2})");
}

TEST_F(PatchRouteTest, RefusalsLeaveTheStoredDocumentAsItWas) {
  store("text.json", "plain words");
  // One byte over the cap, so 10485761 bytes, the size the refusal quotes. Spaces suffice because
  // the size is judged before the content is parsed: invalid JSON would have given 415 instead of
  // 413.
  store("huge.json", std::string(routes::kMergeCap + 1, ' '));
  const auto huge_before = record_of("/huge.json")->updated_at;
  struct Case {
    const char* path;
    std::string patch;
    int status;
    // Only the beginning of the reply is compared, since the parser's own message follows the text
    // in the two 415 replies.
    std::string body;
  };
  const Case cases[] = {
      {"text.json", R"({"a":1})", 415, R"({"error":"stored file at text.json is not valid JSON: )"},
      {"huge.json", R"({"a":1})", 413,
       R"({"error":"stored file at huge.json is 10485761 bytes, exceeds 10485760 byte merge cap"})"},
      {"text.json", "{not json", 415, R"({"error":"Patch body is not valid JSON: )"},
      {"text.json", std::string(routes::kMergeCap + 1, ' '), 413,
       R"({"error":"Patch body exceeds 10485760 bytes or could not be read"})"},
      {".zarndb-config/a.json", "{}", 404, R"({"error":"Not found: .zarndb-config/a.json"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + std::string(" ") + std::to_string(c.status));
    // Sent as root so that no missing right can explain a refusal; the path under .zarndb-config
    // is answered as not found even to root.
    auto r = merge(c.path, c.patch, kRoot);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.body)) << r.body;
  }
  EXPECT_EQ(content_of("/text.json"), "plain words");
  // An unchanged update time stands in for comparing more than ten megabytes of content.
  EXPECT_EQ(record_of("/huge.json")->updated_at, huge_before);
  EXPECT_FALSE(record_of("/.zarndb-config/a.json").has_value());
}

TEST_F(PatchRouteTest, APatchBodyOfExactlyTheCapIsRead) {
  std::string patch = R"({"pad":")";
  // The opening text is 8 bytes and the closing quote and brace take 2, which leaves 10485760 - 8
  // - 2 = 10485750 letters of padding.
  patch += std::string(routes::kMergeCap - patch.size() - 2, 'p');
  patch += "\"}";
  ASSERT_EQ(patch.size(), routes::kMergeCap);
  auto r = merge("cap.json", patch);
  EXPECT_EQ(r.status, 201) << r.body.substr(0, 200);
  // The patch is already compact and has one member, so the stored document is exactly as long as
  // the patch.
  EXPECT_EQ(record_of("/cap.json")->total_size, routes::kMergeCap);
}

TEST_F(PatchRouteTest, AStoredFileWhoseChunkIsGoneIsAnErrorNotAnEmptyDocument) {
  // A record naming a chunk that was never stored.
  store("base.json", R"({"keep":true})");
  auto record = *record_of("/base.json");
  record.chunk_hashes = {core::Bytes(32, 0xab)};
  // Writing the record directly skips the storing of content, which is how the file comes to exist
  // without its chunk.
  ASSERT_TRUE(ops().store_file_from_record(test_context(), "/broken.json", record).has_value());
  auto r = merge("broken.json", R"({"a":1})");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_TRUE(r.body.starts_with(R"({"error":"Merge-patch failed: Chunk not found: )")) << r.body;
  // Had the failed read been taken for an empty document, the merge would have stored {"a":1} and
  // replaced these hashes.
  EXPECT_EQ(record_of("/broken.json")->chunk_hashes, record.chunk_hashes);
}

TEST_F(PatchRouteTest, CreatingADocumentNeedsTheCreateRight) {
  // Alice may update under /docs but not create there; under /open she may create and update, and
  // has no read right.
  grant({{kAlice, "/docs", {Op::Read, Op::Update, Op::List}}, {kAlice, "/open", {Op::Create, Op::Update}}});
  store("docs/a.json", R"({"a":1})");
  EXPECT_EQ(merge("docs/a.json", R"({"b":2})", kAlice).status, 200);
  EXPECT_EQ(content_of("/docs/a.json"), R"({"a":1,"b":2})");

  auto refused = merge("docs/new.json", R"({"b":2})", kAlice);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"Permission denied"})");
  EXPECT_FALSE(record_of("/docs/new.json").has_value());

  EXPECT_EQ(merge("open/new.json", R"({"b":2})", kAlice).status, 201);
  EXPECT_EQ(content_of("/open/new.json"), R"({"b":2})");
  // A key without `c` cannot create either, even for the root user.
  auto keyed = merge("other.json", "{}", kRoot, "**=-ru-----");
  // The key's rule covers all paths and holds r and u, with a dash where c would stand.
  EXPECT_EQ(keyed.status, 403);
  EXPECT_FALSE(record_of("/other.json").has_value());
}

// ---------- the rename mode ----------

class RenameRouteTest : public WriteRoutesServer {};

TEST_F(RenameRouteTest, MovesAFileOrASymlinkWhateverTheBodyForm) {
  struct Case {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
  };
  const Case cases[] = {
      {"json object", std::string("application/json"), R"({"to":"archive/a.txt","other":1})"},
      {"no content type", std::nullopt, R"({"to":"archive/b.txt"})"},
      {"array form", std::string("text/plain"), R"(["/archive/c.txt"])"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = "docs/" + std::to_string(n++) + ".txt";
    store(from, "content " + from, std::string("text/x-note"));
    auto r = send("PATCH", "/files/" + from, c.body, c.content_type);
    ASSERT_EQ(r.status, 200) << r.body;
    // The expected destination is taken from the request itself: the first element of the array
    // form, or the to member of the object form.
    const std::string to = nlohmann::json::parse(c.body).is_array() ? nlohmann::json::parse(c.body)[0].get<std::string>()
                                                                     : nlohmann::json::parse(c.body)["to"].get<std::string>();
    // Destinations may be given without a leading slash; archive/a.txt has to land at, and be
    // reported as, /archive/a.txt.
    const std::string to_normalized = tree::normalize_path(to);
    EXPECT_EQ(r.body, R"({"entry_type":"file","from":"/)" + from + R"(","to":")" + to_normalized + "\"}");
    EXPECT_FALSE(record_of("/" + from).has_value());
    EXPECT_EQ(content_of(to_normalized), "content " + from);
    EXPECT_EQ(record_of(to_normalized)->content_type.value_or(""), "text/x-note");
  }

  store("docs/target.txt", "t");
  ASSERT_TRUE(ops().create_symlink(test_context(), "/docs/link", "/docs/target.txt").has_value());
  auto r = rename("docs/link", R"({"to":"/moved/link"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"entry_type":"symlink","from":"/docs/link","to":"/moved/link"})");
  // Two layers are opened here: value() unwraps the outcome of the lookup, and the optional inside
  // it tells whether a link exists at that path.
  auto moved = ops().get_symlink("/moved/link").value();
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->target, "/docs/target.txt");
  EXPECT_EQ(content_of("/docs/target.txt"), "t");  // the link moved, not its target
}

TEST_F(RenameRouteTest, RefusalsAndEngineErrors) {
  store("docs/a.txt", "a");
  store("archive/a.txt", "already there");
  make_dir("docs/dir");
  struct Case {
    const char* name;
    std::string from;
    std::string body;
    int status;
    std::string reply;
    bool prefix_only = false;
  };
  const std::string missing_to = R"({"error":"Request must include non-empty 'to' field. Rename requires {\"to\": \"/new/path\"}"})";
  // A refused system destination is reported under the source's name, so the reply does not repeat
  // the destination. The same-path row needs normalization to be caught, as /docs/./a.txt equals
  // the source only once the dot is removed. A directory is answered like a missing file, with
  // NOT_FOUND.
  const Case cases[] = {
      {"empty object", "docs/a.txt", "{}", 400, missing_to},
      {"null to", "docs/a.txt", R"({"to":null})", 400, missing_to},
      {"empty to", "docs/a.txt", R"({"to":""})", 400, missing_to},
      {"number to", "docs/a.txt", R"({"to":5})", 400, R"({"error":"Rename body must be JSON {\"to\": ...}: )", true},
      {"not json", "docs/a.txt", "{\"to\":", 400, R"({"error":"Rename body must be JSON {\"to\": ...}: )", true},
      {"twice", "docs/a.txt", R"({"to":"/x","to":"/y"})", 400,
       R"({"error":"Rename body must be JSON {\"to\": ...}: duplicate field `to`)", true},
      {"too long", "docs/a.txt", R"({"to":"/b.txt","pad":")" + std::string(65537, 'p') + "\"}", 400,
       R"({"error":"Rename request body too large or unreadable"})"},
      {"system destination", "docs/a.txt", R"({"to":"/.zarndb-system/x"})", 404,
       R"({"error":"Not found: docs/a.txt"})"},
      {"system source", ".zarndb-config/x", R"({"to":"/b.txt"})", 404, R"({"error":"Not found: .zarndb-config/x"})"},
      {"same path", "docs/a.txt", R"({"to":"/docs/./a.txt"})", 400,
       R"({"error":"Rename failed: Source and destination paths are the same","code":"INVALID_INPUT"})"},
      {"directory", "docs/dir", R"({"to":"/elsewhere"})", 404,
       R"({"error":"Rename failed: /docs/dir","code":"NOT_FOUND"})"},
      {"existing destination", "docs/a.txt", R"({"to":"archive/a.txt"})", 409,
       R"({"error":"Rename failed: /archive/a.txt","code":"ALREADY_EXISTS"})"},
      {"missing source", "docs/none.txt", R"({"to":"/b.txt"})", 404,
       R"({"error":"Rename failed: /docs/none.txt","code":"NOT_FOUND"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rename(c.from, c.body, kRoot);
    EXPECT_EQ(r.status, c.status);
    if (c.prefix_only) {
      EXPECT_TRUE(r.body.starts_with(c.reply)) << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply);
    }
  }
  // All cases share this source, so a single rename that wrongly went through would also spoil the
  // later rows and the size check below.
  EXPECT_EQ(content_of("/docs/a.txt"), "a");
  EXPECT_EQ(content_of("/archive/a.txt"), "already there");
  EXPECT_TRUE(dir_exists("/docs/dir"));
  // A body of exactly 65,536 bytes is read.
  std::string exact = R"({"to":"/exact.txt","pad":")";
  // The text so far is 26 bytes and the ending takes 2, so 65536 - 26 - 2 = 65508 letters fill the
  // body to the limit.
  exact += std::string(65536 - exact.size() - 2, 'p') + "\"}";
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(rename("docs/a.txt", exact).status, 200);
  EXPECT_EQ(content_of("/exact.txt"), "a");
}

TEST_F(RenameRouteTest, TheDestinationNeedsTheCreateRight) {
  grant({{kAlice, "/docs", {Op::Read, Op::Update, Op::List}}, {kAlice, "/mine", {Op::Create}}});
  store("docs/a.txt", "a");
  auto refused = rename("docs/a.txt", R"({"to":"/elsewhere/a.txt"})", kAlice);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"Permission denied"})");
  EXPECT_EQ(content_of("/docs/a.txt"), "a");
  EXPECT_FALSE(record_of("/elsewhere/a.txt").has_value());

  // Key rules are judged first: the first matching rule decides.
  auto by_rule = rename("docs/a.txt", R"({"to":"/mine/a.txt"})", kAlice, "/mine/**=-r------;**=crudl---");
  // The first rule matches /mine/a.txt and lacks c, so the broader second rule, which has it, is
  // not consulted. Alice's own create grant on /mine does not help either; the same rename without
  // key rules succeeds below.
  EXPECT_EQ(by_rule.status, 403);
  EXPECT_EQ(content_of("/docs/a.txt"), "a");

  auto moved = rename("docs/a.txt", R"({"to":"/mine/a.txt"})", kAlice);
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(content_of("/mine/a.txt"), "a");

  // A share key is judged by its rules alone; a subject that is no identity is refused.
  store("docs/b.txt", "b");
  EXPECT_EQ(rename("docs/b.txt", R"({"to":"/shared/b.txt"})", "share:k1", "/shared/**=c-------").status, 200);
  // The first rename has already moved docs/b.txt away, so a 403 here instead of a 404 shows that
  // the destination's create right is checked before the source is looked up.
  EXPECT_EQ(rename("docs/b.txt", R"({"to":"/docs/c.txt"})", "share:k1", "/shared/**=c-------").status, 403);
  store("docs/d.txt", "d");
  auto invalid = rename("docs/d.txt", R"({"to":"/e.txt"})", "alice");
  EXPECT_EQ(invalid.status, 403);
  EXPECT_EQ(content_of("/docs/d.txt"), "d");
}

}  // namespace
}  // namespace zarndb::server::write_testing
