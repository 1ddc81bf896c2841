// Parser and mapper plugins in the indexing pipeline, run through a plugin
// manager: a parser plugin mapped to a content type makes the document, a
// mapper plugin fills a field, and neither reaches the database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/engine/indexing/indexing_fixture.h"
#include "zarndb-lib/plugins/indexing_plugins.h"

namespace zarndb::plugins {
namespace {

// An unopened stream makes the first iterator equal the end one at once, so a wrong path gives
// empty bytes and no error here.
core::Bytes module_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
core::Bytes guest(const std::string& name) {
  return module_file(std::filesystem::path(ZARNDB_PLUGIN_GUESTS) / (name + ".wasm"));
}
core::Bytes wat(const std::string& name) {
  return module_file(std::filesystem::path(ZARNDB_WASM_TEST_MODULES) / (name + ".wasm"));
}

// Puts a plugin manager on the same database the indexing fixture uses, so plugins deployed
// through manager_ are the ones the indexing run can call.
class PluginIndexing : public indexing::testing::IndexingTest {
 protected:
  // Starts from the base fixture's context and only adds the plugin runner, so parser and mapper
  // calls go through manager_. It needs SetUp to have run, since manager_ is null before that.
  indexing::IndexingContext with_plugins() {
    indexing::IndexingContext c = context();
    c.plugins = indexing_plugin_runner(manager_);
    return c;
  }
  // The base set-up runs first because the manager is built from db_.
  void SetUp() override {
    IndexingTest::SetUp();
    manager_ = std::make_shared<PluginManager>(db_);
  }
  // A log that can't be read gives an empty string, so a search in it fails as an ordinary
  // expectation instead of ending the test with an exception.
  std::string log_of(const std::string& dir, const std::string& name) {
    auto content = ops().read_file(dir + "/.zarndb-logs/system/" + name);
    return content ? std::string(content->begin(), content->end()) : std::string();
  }
  std::shared_ptr<PluginManager> manager_;
};

TEST_F(PluginIndexing, ParserAndMapperPluginsFillFieldsWithoutDatabaseAccess) {
  // The second argument is the name that counts below: parsers.json refers to "csvp" and the index
  // source to "mapper", while the first argument is used by neither.
  ASSERT_TRUE(manager_->deploy_plugin("csv", "csvp", PluginType::Wasm, guest("parser"), {}, {}, {}).has_value());
  ASSERT_TRUE(manager_->deploy_plugin("m", "mapper", PluginType::Wasm, guest("mapper"), {}, {}, {}).has_value());
  put("/.zarndb-config/parsers.json", R"({"text/csv": "csvp"})", "application/json");
  // The indexes "first" and "denied" name no source, so their values come from the fields of the
  // document the parser makes. "m" is filled by the mapper, which is given the arguments [1].
  configure("/data", R"({"logging": true, "indexes": [{"name": "first", "type": "string"},
                        {"name": "denied", "type": "string"},
                        {"name": "m", "type": "string", "source": {"plugin": "mapper", "args": [1]}}]})");
  put("/data/a.csv", "alpha,beta", "text/csv");
  tree::testing::must(indexing::index_file(with_plugins(), "/data/a.csv", tree::testing::bytes_of("alpha,beta"),
                                           std::string("text/csv")));
  EXPECT_EQ(values_of("/data", "first", "string", "/data/a.csv"), std::vector<std::string>({"alpha"}));
  // The parser's refused database call doesn't fail the parse: the refusal text itself comes back
  // as a field and is indexed like any other value.
  EXPECT_EQ(values_of("/data", "denied", "string", "/data/a.csv"),
            std::vector<std::string>({"Database access not available in this plugin context"}));
  // The part after the bar is the argument list from the index configuration, so this one value
  // shows both that the mapper got its arguments and that its database call was refused.
  EXPECT_EQ(values_of("/data", "m", "string", "/data/a.csv"),
            std::vector<std::string>({"Database access not available in this plugin context|[1]"}));

  // A parser that is not deployed fails the file's parse with the host's text.
  put("/.zarndb-config/parsers.json", R"({"text/csv": "nothere"})", "application/json");
  // The call to index_file still has to succeed here; the parser's failure shows in the parsing
  // log, not in the result.
  tree::testing::must(indexing::index_file(with_plugins(), "/data/a.csv", tree::testing::bytes_of("alpha,beta"),
                                           std::string("text/csv")));
  // The line nests three messages: the file's failure, the host's "Not found" text for the parser,
  // and the manager's own "plugin not found: nothere".
  EXPECT_NE(log_of("/data", "parsing.log").find("parser 'nothere' failed for /data/a.csv: Not found: Parser "
                                                "'nothere' failed: plugin not found: nothere"),
            std::string::npos)
      << log_of("/data", "parsing.log");
}

// A parser plugin runs on its own, smaller fuel budget: a module that an
// invocation runs to its end fails the parse, and so does an endless one,
// each with the fuel text in the parsing log.
TEST_F(PluginIndexing, ParserPluginsRunOutOfFuelSooner) {
  ASSERT_TRUE(manager_->deploy_plugin("burn", "burn", PluginType::Wasm, wat("burn"), {}, {}, {}).has_value());
  ASSERT_TRUE(manager_->deploy_plugin("spin", "spin", PluginType::Wasm, wat("spin_handle"), {}, {}, {}).has_value());
  // This is the control for the loop below. It shows that the burn module works and yields a
  // "first" field when given the invocation budget, so its later failure as a parser comes from
  // the smaller budget.
  auto invoked = manager_->invoke_wasm_plugin("burn", core::as_bytes(std::string("{}")));
  ASSERT_TRUE(invoked.has_value()) << invoked.error().display();
  EXPECT_EQ(std::string(invoked->begin(), invoked->end()), R"({"first":"burnt"})");

  configure("/data", R"({"logging": true, "indexes": [{"name": "first", "type": "string"}]})");
  for (const char* parser : {"burn", "spin"}) {
    SCOPED_TRACE(parser);
    // For burn the text put together is {"text/csv": "burn"}. Each round replaces the mapping
    // before the file is indexed, so one content type serves both parsers.
    put("/.zarndb-config/parsers.json", std::string(R"({"text/csv": ")") + parser + "\"}", "application/json");
    put("/data/a.csv", "alpha,beta", "text/csv");
    tree::testing::must(indexing::index_file(with_plugins(), "/data/a.csv", tree::testing::bytes_of("alpha,beta"),
                                             std::string("text/csv")));
    // A completed burn parse would have put "burnt" here, so an empty list shows that no field of
    // the failed parse was indexed.
    EXPECT_TRUE(values_of("/data", "first", "string", "/data/a.csv").empty());
    // The parser's name is part of the text searched for, so a line left in the log by the burn
    // round can't satisfy the spin round.
    EXPECT_NE(log_of("/data", "parsing.log")
                  .find(std::string("parser '") + parser + "' failed for /data/a.csv: Not found: Parser '" + parser +
                        "' failed: plugin execution failed: WASM execution failed: fuel limit exceeded (execution too "
                        "long)"),
              std::string::npos)
        << log_of("/data", "parsing.log");
  }
}

}  // namespace
}  // namespace zarndb::plugins
