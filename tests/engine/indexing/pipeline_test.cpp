/*
 * Follows documents through the indexing pipeline and compares the stored index files and logs
 * with what each configuration asks for. The first group indexes one file at a time and covers
 * replacement, document sources, value encoding and failures. The second group stores files first
 * and then lets index_directory collect and process them in batches. Its last test ties both
 * routes together by requiring the same index content from each.
 */
#include <gtest/gtest.h>

#include <regex>

#include "tests/engine/indexing/indexing_fixture.h"
#include "zarndb-lib/engine/indexing/value_bytes.h"

namespace zarndb::indexing::testing {
namespace {

class PipelineTest : public IndexingTest {
 protected:
  // An unreadable or absent log becomes an empty string, which then fails the comparison in the
  // test instead of stopping here.
  std::string log_of(const std::string& dir, const std::string& name) {
    auto content = ops().read_file(dir + "/.zarndb-logs/system/" + name);
    return content ? text_of(*content) : std::string();
  }
};

TEST_F(PipelineTest, AFieldFollowsTheDocument) {
  configure("/docs", R"({"indexes": [{"name": "title", "type": "string"}]})");
  index("/docs/a.json", R"({"title": "A"})");
  auto title = load("/docs", "title", "string");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->entries().size(), 1u);
  EXPECT_EQ(values_of("/docs", "title", "string", "/docs/a.json"), std::vector<std::string>({"A"}));

  // Indexing the same path again replaces its earlier value: one entry remains and "A" is gone.
  index("/docs/a.json", R"({"title": "B"})");
  EXPECT_EQ(values_of("/docs", "title", "string", "/docs/a.json"), std::vector<std::string>({"B"}));
  EXPECT_EQ(load("/docs", "title", "string")->entries().size(), 1u);

  index("/docs/a.json", R"({"other": 1})");
  EXPECT_TRUE(load("/docs", "title", "string")->entries().empty()) << "a removed title leaves no entry";
  EXPECT_TRUE(values_of("/docs", "title", "string", "/docs/a.json").empty());

  // Files outside the configuration's reach and internal files are left alone.
  index("/docs/sub/b.json", R"({"title": "C"})");
  // The first file lies one level too deep for a configuration without a glob, and the second sits
  // in an internal directory. Neither may add an entry to the index emptied above.
  index("/docs/.zarndb-config/c.json", R"({"title": "D"})");
  EXPECT_TRUE(load("/docs", "title", "string")->entries().empty());
}

TEST_F(PipelineTest, DocumentsFromJsonAndFromNativeParsers) {
  // 'title' and 'text' are read by name, while [0] selects the first element of a top-level array.
  // The bare string "title" is not a path and selects nothing, although a.md has such a member.
  configure("/docs", R"({"indexes": [{"name": "title", "type": "string"}, {"name": "text", "type": "string"},
                                     {"name": "first", "type": "string", "source": [0]},
                                     {"name": "bare", "type": "string", "source": "title"}]})");
  // JSON wins over the content type; a top-level array works with index sources.
  index("/docs/a.md", R"({"title": "A"})", "text/markdown");
  index("/docs/b.json", R"(["x", "y"])");
  // A scalar is no document: the text parser reads "42" as text.
  index("/docs/c.txt", "42", "text/plain");
  EXPECT_EQ(values_of("/docs", "title", "string", "/docs/a.md"), std::vector<std::string>({"A"}));
  EXPECT_EQ(values_of("/docs", "first", "string", "/docs/b.json"), std::vector<std::string>({"x"}));
  EXPECT_EQ(values_of("/docs", "text", "string", "/docs/c.txt"), std::vector<std::string>({"42"}));
  EXPECT_FALSE(load("/docs", "bare", "string")) << "a bare string source selects nothing";
}

TEST_F(PipelineTest, ValueBytesFollowTheConverter) {
  configure("/v", R"({"indexes": [
      {"name": "n", "type": ["u8", "u16", "u32", "u64", "i64", "f64", "timestamp", "string"]},
      {"name": "neg", "type": ["u64", "i64"]},
      {"name": "frac", "type": ["u32", "f64"]},
      {"name": "flag", "type": "string"}, {"name": "none", "type": "string"}, {"name": "list", "type": "string"},
      {"name": "@size", "type": ["u32", "f64", "u64"]}]})");
  // This text is 94 bytes long, which is where the @size rows get 5e.
  index("/v/a.json", R"({"n": 300, "neg": -5, "frac": 2.75, "flag": true, "none": null, "list": [1, {"b": 2, "a": 1}]})");
  struct Case {
    std::string field;
    std::string kind;
    std::string hex;
  };
  // Numbers are stored big-endian in the width of the converter: 300 is 012c as u16 but saturates
  // to ff as u8. Out of range below, -5 becomes 0 as u64, and 2.75 is cut to 2 as u32. The string
  // converter keeps JSON types apart: a number becomes eight integer bytes, true one byte, null no
  // bytes, and a list compact JSON with sorted keys.
  const Case cases[] = {
      {"n", "u8", "ff"},  // saturated in its own width
      {"n", "u16", "012c"},
      {"n", "u32", "0000012c"},
      {"n", "u64", "000000000000012c"},
      {"n", "i64", "000000000000012c"},
      {"n", "f64", "4072c00000000000"},
      {"n", "timestamp", "000000000000012c"},
      {"n", "string", "000000000000012c"},
      {"neg", "u64", "0000000000000000"},
      {"neg", "i64", "fffffffffffffffb"},
      {"frac", "u32", "00000002"},
      {"frac", "f64", "4006000000000000"},
      {"flag", "string", "01"},
      {"none", "string", ""},
      {"list", "string", core::to_hex(core::as_bytes(R"([1,{"a":1,"b":2}])"))},
      {"@size", "u32", "0000005e"},
      {"@size", "f64", "4057800000000000"},
      {"@size", "u64", "000000000000005e"},
  };
  for (const Case& c : cases) {
    const auto values = values_of("/v", c.field, c.kind, "/v/a.json");
    // Null must still yield one value, an empty one. The assertion also guards the access to
    // values[0] below.
    ASSERT_EQ(values.size(), 1u) << c.field << "." << c.kind;
    EXPECT_EQ(core::to_hex(core::as_bytes(values[0])), c.hex) << c.field << "." << c.kind;
  }
}

TEST_F(PipelineTest, FailuresGoToTheLogs) {
  // Mixes one good field with three that cannot be indexed: an unknown converter, a mapper that
  // needs a plugin manager, and an unknown virtual field. A failing field must not stop the ones
  // after it.
  configure("/docs", R"({"logging": true, "indexes": [{"name": "x", "type": "nosuch"}, {"name": "y", "type": "string"},
                        {"name": "m", "type": "string", "source": {"plugin": "mapper"}},
                        {"name": "@path", "type": "string"}]})");
  index("/docs/a.md", R"({"x": 1, "y": "kept", "m": 2})", "text/markdown");
  const std::string log = log_of("/docs", "indexing.log");
  // The pattern is matched against the whole log, so it fixes the order of the two warnings and
  // shows that @path is passed over without one.
  const std::regex line(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ WARN  field 'x' indexing failed for /docs/a\.md: Corrupt entry at offset 0: Unknown converter type: 'nosuch'\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ WARN  field 'm' indexing failed for /docs/a\.md: Not found: Plugin manager required for mapper\n$)");
  EXPECT_TRUE(std::regex_match(log, line)) << log;
  EXPECT_EQ(values_of("/docs", "y", "string", "/docs/a.md"), std::vector<std::string>({"kept"}));
  EXPECT_FALSE(load("/docs", "@path", "string")) << "an unknown virtual field indexes nothing";

  // With no content type and bytes that are not JSON, no parser can be chosen, and that goes to
  // parsing.log instead of indexing.log.
  index("/docs/b.bin", "\x01\x02", std::nullopt);
  // A configured parser takes precedence over reading the content as JSON. The next document is
  // valid JSON, yet it yields no values because the named parser fails.
  configure("/docs", R"({"logging": true, "parser": "absent", "indexes": [{"name": "y", "type": "string"}]})");
  index("/docs/a.md", R"({"y": "gone"})", "text/markdown");
  const std::string parsing = log_of("/docs", "parsing.log");
  // Searches for single lines, because the log holds entries from both runs and each starts with a
  // time stamp.
  EXPECT_NE(parsing.find(" WARN  no parser available for /docs/b.bin\n"), std::string::npos) << parsing;
  EXPECT_NE(parsing.find(" WARN  parser 'absent' failed for /docs/a.md: Not found: Plugin manager required for "
                         "parser invocation\n"),
            std::string::npos)
      << parsing;
  EXPECT_TRUE(values_of("/docs", "y", "string", "/docs/a.md").empty()) << "a failed parse still removes the file";
}

TEST(ParserMemoryLimit, Table) {
  struct Case {
    std::optional<std::string> text;
    std::uint64_t bytes;
  };
  // The default is 268435456 (256 MiB) and the cap 1073741824 (1 GiB). Known suffixes are kb, mb
  // and gb in either case, with spaces allowed: 64 * 1048576 = 67108864. An unknown suffix, a sign
  // of minus, a fraction or a number too large to read gives the default, whereas a readable but
  // excessive one such as "4096mb" is cut to the cap. Zero is kept as zero.
  const Case cases[] = {
      {std::nullopt, 268435456},   {"64mb", 67108864},    {" 64 MB ", 67108864}, {"512kb", 524288},
      {"0kb", 0},                  {"xgb", 1073741824},   {"xmb", 268435456},    {"512m", 268435456},
      {"lots", 268435456},         {"2 GiB", 268435456},  {"1048576", 1048576},  {"+5", 5},
      {"-5", 268435456},           {"1.5", 268435456},    {"", 268435456},       {"2gb", 1073741824},
      {"99999999999999999999", 268435456},  {"4096mb", 1073741824}, {"9999999999999999kb", 1073741824},
      {"5000000000", 1073741824},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_memory_limit(c.text), c.bytes) << c.text.value_or("(absent)");
}

// ---------- whole-directory runs ----------

class DirectoryRunTest : public IndexingTest {
 protected:
  void SetUp() override {
    // Must run first, since configure() writes into the database that the base class sets up.
    IndexingTest::SetUp();
    configure("/docs", R"({"glob": "**/*", "indexes": [{"name": "title", "type": "string"}, {"name": "@size", "type": "u64"}]})");
  }
};

TEST_F(DirectoryRunTest, FilesChosenAndOrdered) {
  put("/docs/b.json", R"({"title": "b"})");
  put("/docs/a.json", R"({"title": "a"})");
  put("/docs/docs/c.json", R"({"title": "c"})");
  put("/docs/.zarndb-logs/x.json", R"({"title": "x"})");
  put("/other/d.json", R"({"title": "d"})");
  const IndexConfig with_glob = must(parse_index_config(core::as_bytes(R"({"glob": "docs/*", "indexes": []})")));
  EXPECT_EQ(files_to_index(tree(), "/docs/", with_glob).value(), std::vector<std::string>({"/docs/docs/c.json"}));
  const IndexConfig own = must(parse_index_config(core::as_bytes(R"({"indexes": []})")));
  // b.json was stored first, so this order shows that the list is sorted by path. Resuming after a
  // given path relies on it.
  EXPECT_EQ(files_to_index(tree(), "/docs", own).value(),
            std::vector<std::string>({"/docs/a.json", "/docs/b.json"}));
  EXPECT_EQ(files_to_index(tree(), "/nowhere", own).error(), "cannot list directory /nowhere: Not found: /nowhere");

  // The message names the configuration file as well as the cause, so a caller can report it
  // unchanged.
  EXPECT_EQ(index_directory(context(), "/other").error(),
            "cannot read index config at /other/.zarndb-config/indexes.json: Not found: "
            "/other/.zarndb-config/indexes.json");
  configure("/other", "{");
  EXPECT_TRUE(index_directory(context(), "/other").error().starts_with(
      "cannot parse index config at /other/.zarndb-config/indexes.json: JSON parse error:"));
}

TEST_F(DirectoryRunTest, BatchesOfFiftyReportAndResume) {
  // The padded numbers make path order equal numeric order, so f099 is the hundredth file. The 120
  // files split into batches of 50, 50 and 20.
  for (int i = 0; i < 120; ++i) put(fmt::format("/docs/f{:03}.json", i), fmt::format(R"({{"title": "t{}"}})", i));
  std::vector<BatchProgress> reports;
  DirectoryRunOptions options;
  options.after_batch = [&](const BatchProgress& p) {
    reports.push_back(p);
    // The report is added before the count is tested, so the run stops after its second batch, at
    // 100 files.
    return reports.size() == 2 ? AfterBatch::Stop : AfterBatch::Continue;
  };
  auto stopped = index_directory(context(), "/docs", options);
  // Stopping on request counts as success and is told apart by the 'stopped' flag.
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(stopped->stopped);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].processed, 50u);
  EXPECT_EQ(reports[0].total, 120u);
  EXPECT_EQ(reports[1].last_path, "/docs/f099.json");
  // Both finished batches are already written when the run stops, so stopping loses no completed
  // work.
  EXPECT_EQ(load("/docs", "title", "string")->raw_values().size(), 100u);

  reports.clear();
  // The named path itself is skipped. The total then counts the 20 remaining files, not all 120,
  // and they fit into one batch with one report.
  options.resume_after = "/docs/f099.json";
  options.after_batch = [&](const BatchProgress& p) {
    reports.push_back(p);
    return AfterBatch::Continue;
  };
  auto resumed = index_directory(context(), "/docs", options);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->total, 20u);
  EXPECT_EQ(resumed->processed, 20u);
  ASSERT_EQ(reports.size(), 1u);
  // Resuming adds to the existing index: 100 files from the first run plus 20 make 120, and f042
  // keeps its value.
  EXPECT_EQ(load("/docs", "title", "string")->raw_values().size(), 120u);
  EXPECT_EQ(values_of("/docs", "title", "string", "/docs/f042.json"), std::vector<std::string>({"t42"}));
}

TEST_F(DirectoryRunTest, ARunEqualsOneFileAtATime) {
  // With i % 7 the 60 files share seven titles, so the comparison covers values held by several
  // files. Sixty files also span two batches.
  for (int i = 0; i < 60; ++i) put(fmt::format("/docs/f{:02}.json", i), fmt::format(R"({{"title": "t{}"}})", i % 7));
  ASSERT_TRUE(index_directory(context(), "/docs"));
  // Kept in memory as bytes, because the stored index is deleted before the second pass.
  const core::Bytes batched = must(load("/docs", "title", "string")->to_bytes(32));
  configure("/docs", R"({"glob": "**/*", "indexes": [{"name": "title", "type": "string"}, {"name": "@size", "type": "u64"}]})");
  // Without this the second pass would start from the batched index, and the comparison could
  // succeed on what was left over.
  must(ops().delete_file(ctx_, "/docs/.zarndb-indexes/title.string.idx"));
  for (int i = 0; i < 60; ++i) {
    const std::string path = fmt::format("/docs/f{:02}.json", i);
    must(index_file(context(), path, must(ops().read_file(path)), std::string("application/json")));
  }
  auto single = load("/docs", "title", "string");
  // Decoded with the same 32 that was passed to to_bytes.
  FieldIndex again = must(FieldIndex::from_bytes(batched, 32));
  // Compares decoded values and the number of entries, not raw bytes, so the two routes may differ
  // in layout.
  EXPECT_EQ(single->raw_values(), again.raw_values());
  EXPECT_EQ(single->entries().size(), again.entries().size());
}

}  // namespace
}  // namespace zarndb::indexing::testing
