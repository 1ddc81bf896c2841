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

core::Bytes guest(const std::string& name) {
  std::ifstream in(std::filesystem::path(ZARNDB_PLUGIN_GUESTS) / (name + ".wasm"), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PluginIndexing : public indexing::testing::IndexingTest {
 protected:
  indexing::IndexingContext with_plugins() {
    indexing::IndexingContext c = context();
    c.plugins = indexing_plugin_runner(manager_);
    return c;
  }
  void SetUp() override {
    IndexingTest::SetUp();
    manager_ = std::make_shared<PluginManager>(db_);
  }
  std::string log_of(const std::string& dir, const std::string& name) {
    auto content = ops().read_file(dir + "/.zarndb-logs/system/" + name);
    return content ? std::string(content->begin(), content->end()) : std::string();
  }
  std::shared_ptr<PluginManager> manager_;
};

TEST_F(PluginIndexing, ParserAndMapperPluginsFillFieldsWithoutDatabaseAccess) {
  ASSERT_TRUE(manager_->deploy_plugin("csv", "csvp", PluginType::Wasm, guest("parser"), {}, {}, {}).has_value());
  ASSERT_TRUE(manager_->deploy_plugin("m", "mapper", PluginType::Wasm, guest("mapper"), {}, {}, {}).has_value());
  put("/.zarndb-config/parsers.json", R"({"text/csv": "csvp"})", "application/json");
  configure("/data", R"({"logging": true, "indexes": [{"name": "first", "type": "string"},
                        {"name": "denied", "type": "string"},
                        {"name": "m", "type": "string", "source": {"plugin": "mapper", "args": [1]}}]})");
  put("/data/a.csv", "alpha,beta", "text/csv");
  tree::testing::must(indexing::index_file(with_plugins(), "/data/a.csv", tree::testing::bytes_of("alpha,beta"),
                                           std::string("text/csv")));
  EXPECT_EQ(values_of("/data", "first", "string", "/data/a.csv"), std::vector<std::string>({"alpha"}));
  EXPECT_EQ(values_of("/data", "denied", "string", "/data/a.csv"),
            std::vector<std::string>({"Database access not available in this plugin context"}));
  EXPECT_EQ(values_of("/data", "m", "string", "/data/a.csv"),
            std::vector<std::string>({"Database access not available in this plugin context|[1]"}));

  // A parser that is not deployed fails the file's parse with the host's text.
  put("/.zarndb-config/parsers.json", R"({"text/csv": "nothere"})", "application/json");
  tree::testing::must(indexing::index_file(with_plugins(), "/data/a.csv", tree::testing::bytes_of("alpha,beta"),
                                           std::string("text/csv")));
  EXPECT_NE(log_of("/data", "parsing.log").find("parser 'nothere' failed for /data/a.csv: Not found: Parser "
                                                "'nothere' failed: plugin not found: nothere"),
            std::string::npos)
      << log_of("/data", "parsing.log");
}

}  // namespace
}  // namespace zarndb::plugins
