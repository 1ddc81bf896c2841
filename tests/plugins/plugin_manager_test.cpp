// The plugin manager on a real database: records read, listed, deployed and
// removed; the module cache compiling once per module and running a record
// replaced by any writer at the next call; invocation's errors and metrics;
// and the built-ins' installation table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/metrics/metrics.h"
#include "zarndb-lib/plugins/builtin_plugins.h"
#include "zarndb-lib/plugins/plugin_manager.h"

namespace zarndb::plugins {
namespace {

using Kind = PluginError::Kind;
using tree::testing::must;

// Reads in binary mode so that no byte of the module is translated. A file that can't be opened
// gives empty bytes rather than an error.
core::Bytes module_file(const std::string& dir, const std::string& name) {
  std::ifstream in(std::filesystem::path(dir) / (name + ".wasm"), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
core::Bytes wat(const std::string& name) { return module_file(ZARNDB_WASM_TEST_MODULES, name); }
core::Bytes text_bytes(const std::string& s) { return core::Bytes(s.begin(), s.end()); }

// Holds one manager for the length of a test. gtest builds a new fixture object for each test, so
// cached modules and the compile count start afresh every time.
class PluginManagerTest : public tree::testing::TreeTest {
 protected:
  // Built at the first use rather than in the constructor, because it takes db_. Later calls
  // return the same manager, so its cache and compile count carry over from step to step within a
  // test.
  PluginManager& manager() {
    if (!manager_) manager_.emplace(db_);
    return *manager_;
  }
  // Uses the path as the name too. A failed deployment is recorded without stopping the test and
  // gives back a default record; the streamed error is read only when the check fails, as gtest
  // evaluates it only then.
  PluginRecord deploy(const std::string& path, core::Bytes bytes, PluginType type = PluginType::Wasm,
                      std::optional<std::string> version = std::nullopt, std::optional<std::string> id = std::nullopt) {
    auto r = manager().deploy_plugin(path, path, type, std::move(bytes), version, std::nullopt, id);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : PluginRecord{};
  }
  // Folds output and error into one string, so a single comparison checks either. The "error: "
  // prefix keeps a failure from passing for module output.
  std::string invoke_text(const std::string& path, const std::string& request) {
    auto r = manager().invoke_wasm_plugin(path, core::as_bytes(request));
    if (!r) return "error: " + r.error().display();
    return std::string(r->begin(), r->end());
  }
  std::optional<PluginManager> manager_;
};

TEST_F(PluginManagerTest, RecordsDeployListAndRemove) {
  // An absent record is a success that holds nothing; errors are kept for records that exist but
  // can't be read, as with "broken" below.
  EXPECT_EQ(manager().get_plugin("none").value(), std::nullopt);
  EXPECT_TRUE(manager().list_plugins()->empty());

  const PluginRecord first = deploy("tools/echo", wat("echo_own"), PluginType::Wasm, "1.0.0");
  // No id was passed, so the manager made this one.
  EXPECT_EQ(first.plugin_id.size(), 36u);
  EXPECT_EQ(first.created_at, first.updated_at);
  EXPECT_EQ(first.checksum, plugin_checksum(wat("echo_own")));
  // Reads the store directly, past the manager, to show that the bytes kept are exactly the JSON
  // text of the record that was returned.
  auto stored = system::SystemStore::read_plugin_entry(tree(), "tools/echo");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(std::string((*stored)->begin(), (*stored)->end()), plugin_record_to_json(first));

  // A second deployment keeps the identity and the first time, and nothing else.
  const PluginRecord second = deploy("tools/echo", text_bytes("not a module"), PluginType::Native);
  EXPECT_EQ(second.plugin_id, first.plugin_id);
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_GT(second.updated_at, first.updated_at);
  // The first deployment's "1.0.0" is not carried over: a version left out is cleared.
  EXPECT_FALSE(second.version.has_value());
  // An id passed explicitly wins over the one kept from the earlier deployments.
  EXPECT_EQ(deploy("tools/echo", wat("echo_own"), PluginType::Wasm, std::nullopt, "other").plugin_id, "other");

  // a/b and a::b share one storage location.
  deploy("a::b", wat("echo_own"));
  // Only the lookup treats the two spellings alike. The record keeps its path as it was deployed,
  // so asking for a/b returns a record that says a::b.
  EXPECT_EQ(manager().get_plugin("a/b").value()->path, "a::b");

  // The module is compiled as a check before anything is stored, so the refusal leaves no record
  // at "x".
  auto invalid = manager().deploy_plugin("x", "x", PluginType::Wasm, text_bytes("nope"), {}, {}, {});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind, Kind::InvalidPlugin);
  EXPECT_TRUE(invalid.error().text.starts_with("WASM validation failed: failed to compile WASM module: "));
  EXPECT_EQ(manager().get_plugin("x").value(), std::nullopt);

  auto listed = manager().list_plugins();
  ASSERT_TRUE(listed.has_value());
  // The two are tools/echo, whose three deployments overwrote one record, and a::b. The refused
  // "x" adds nothing.
  EXPECT_EQ(listed->size(), 2u);

  // The value tells whether there was something to remove, so removing twice gives true and then
  // false, with no error.
  EXPECT_EQ(manager().remove_plugin("tools/echo").value(), true);
  EXPECT_EQ(manager().remove_plugin("tools/echo").value(), false);

  // One unreadable record fails the whole listing; reading it names the reader's message.
  must(system::SystemStore::store_plugin_entry(tree(), events::RequestContext::system(), "broken",
                                               core::as_bytes(std::string("{\"name\":1}"))));
  EXPECT_TRUE(manager().list_plugins().error().display().starts_with("storage error: deserialization failed: "));
  EXPECT_EQ(manager().get_plugin("broken").error().kind, Kind::StorageError);
}

// Values absent from the stored text are filled in on the record handed out, while the store keeps
// its text as it was.
TEST_F(PluginManagerTest, StoredRecordsWithoutChecksumOrUpdateTime) {
  const std::string text =
      R"({"plugin_id":"p","name":"n","path":"old","plugin_type":"wasm","wasm_bytes":[0,97,115,109,1,0,0,0],)"
      R"("created_at":"2025-01-15T12:00:00Z","checksum":""})";
  must(system::SystemStore::store_plugin_entry(tree(), events::RequestContext::system(), "old", core::as_bytes(text)));
  auto a = manager().get_plugin("old").value();
  auto b = manager().get_plugin("old").value();
  ASSERT_TRUE(a && b);
  // The manager fills the empty checksum from the bytes. The parser alone doesn't:
  // plugin_record_from_json leaves a missing checksum empty.
  EXPECT_EQ(a->checksum, plugin_checksum(a->wasm_bytes));
  EXPECT_NE(a->updated_at, b->updated_at);  // the time of each reading
  auto stored = must(system::SystemStore::read_plugin_entry(tree(), "old"));
  EXPECT_EQ(std::string(stored->begin(), stored->end()), text);  // not rewritten
}

TEST_F(PluginManagerTest, ModulesCompileOncePerModuleAndFollowTheStoredRecord) {
  deploy("p", wat("echo_own"));
  EXPECT_EQ(invoke_text("p", "hello"), "hello");
  EXPECT_EQ(invoke_text("p", "again"), "again");
  // One deployment and two calls add up to a single counted compilation, so the second call ran
  // the cached module.
  EXPECT_EQ(manager().compile_count(), 1u);

  // A record written by another writer (an import, a pull) runs at the next call.
  PluginRecord replaced = *manager().get_plugin("p").value();
  // The checksum is computed again along with the bytes, so the record written below is consistent
  // in itself, as another writer's would be.
  replaced.wasm_bytes = wat("counter");
  replaced.checksum = plugin_checksum(replaced.wasm_bytes);
  // This goes around deploy_plugin, so nothing tells the manager of the change; it has to notice
  // the new record by itself at the next call.
  must(system::SystemStore::store_plugin_entry(tree(), events::RequestContext::system(), "p",
                                               core::as_bytes(plugin_record_to_json(replaced))));
  // Only the difference matters: the old module would have echoed "hello", so any other answer
  // shows that the replacement ran.
  EXPECT_NE(invoke_text("p", "hello"), "hello");
  EXPECT_EQ(manager().compile_count(), 2u);

  deploy("p", wat("echo_own"));
  EXPECT_EQ(invoke_text("p", "back"), "back");
  // These bytes were compiled once before, yet the count rises from 2 to 3: a module that was
  // replaced at its path is not kept for a later return.
  EXPECT_EQ(manager().compile_count(), 3u);

  // Failed loads compile, log and count each time.
  const double before = metrics::counter_value("zarndb_plugin_errors_total", {{"error_type", "load_failed"}});
  for (int i = 0; i < 2; ++i) {
    // Takes the bytes directly, so no record named "junk" has to exist. A Wasm deployment of such
    // bytes would be refused before any load.
    auto r = manager().load_module("junk", text_bytes("junk"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("plugin execution failed: failed to load WASM module: "));
  }
  EXPECT_EQ(metrics::counter_value("zarndb_plugin_errors_total", {{"error_type", "load_failed"}}), before + 2);
}

TEST_F(PluginManagerTest, InvocationErrorsAndMetrics) {
  EXPECT_EQ(invoke_text("missing", ""), "error: plugin not found: missing");
  // A Rule record may hold any text. It deploys without complaint and is refused only when
  // invoked, by its type.
  deploy("r", text_bytes("rule text"), PluginType::Rule);
  EXPECT_EQ(invoke_text("r", ""), "error: invalid plugin: plugin at 'r' is not a WASM plugin");

  // This module never returns, so the call gets past the lookup and type checks and fails inside
  // the run, where the metrics are kept.
  deploy("spin", wat("spin_handle"));
  const double calls = metrics::counter_value("zarndb_plugin_invocations_total");
  const double errors = metrics::counter_value("zarndb_plugin_errors_total", {{"error_type", "execution_failed"}});
  const auto samples = metrics::sample_count("zarndb_plugin_duration_seconds");
  EXPECT_EQ(invoke_text("spin", ""),
            "error: plugin execution failed: WASM execution failed: fuel limit exceeded (execution too long)");
  // A run that fails still counts as an invocation and gives a duration sample, besides raising
  // the error counter.
  EXPECT_EQ(metrics::counter_value("zarndb_plugin_invocations_total"), calls + 1);
  EXPECT_EQ(metrics::counter_value("zarndb_plugin_errors_total", {{"error_type", "execution_failed"}}), errors + 1);
  EXPECT_EQ(metrics::sample_count("zarndb_plugin_duration_seconds"), samples + 1);
  // Refusals before the run count nothing.
  EXPECT_EQ(invoke_text("missing", ""), "error: plugin not found: missing");
  // Still one more than at the start: that one is the spin call, and the refused call added none.
  EXPECT_EQ(metrics::counter_value("zarndb_plugin_invocations_total"), calls + 1);
}

// A quick call is made only over a cached record and module; one not made,
// or past its bounds, leaves no line, count or sample behind, so the full
// call that follows is the only one seen.
TEST_F(PluginManagerTest, AQuickCallIsSeenOnlyWhenItIsMade) {
  deploy("echo", wat("echo_own"));
  deploy("burn", wat("burn"));
  const QuickCallLimits limits;
  const std::string request = "{\"arguments\":[],\"metadata\":{}}";
  // The result has two layers. The outer one is empty when the quick call was not made or went
  // past its limits, which leaves the work to the full call; otherwise the inner one holds the
  // output or the error.
  auto quick = [&](const std::string& path) {
    return manager().try_quick_invoke_with_auth(path, core::as_bytes(request), db_, std::nullopt, nullptr, nullptr,
                                                limits);
  };
  // Passes the same request and the same remaining arguments as the quick call, so a difference
  // between the two comes from the route taken and not from the input.
  auto full = [&](const std::string& path) {
    return manager().invoke_wasm_plugin_with_auth(path, core::as_bytes(request), db_, std::nullopt, nullptr, nullptr);
  };
  // A snapshot of every trace a call can leave here: the log lines for its start and its end, the
  // invocation counter and the number of duration samples.
  struct Seen {
    std::size_t started, done;
    double calls;
    std::uint64_t samples;
  };
  // The log lines are counted from this object, so it has to exist before the first call whose
  // traces are compared.
  logging::Capture capture;
  auto seen = [&] {
    return Seen{capture.count("invoke_wasm_plugin_with_auth"), capture.count("Plugin invoked with context"),
                metrics::counter_value("zarndb_plugin_invocations_total"),
                metrics::sample_count("zarndb_plugin_duration_seconds")};
  };
  // All four traces must move by the same amount: 0 when nothing may be seen, 1 for a single
  // finished call. A run that logged its start and then gave up would raise one and not the other.
  auto expect_seen = [&](const Seen& before, std::size_t more) {
    const Seen now = seen();
    EXPECT_EQ(now.started, before.started + more);
    EXPECT_EQ(now.done, before.done + more);
    EXPECT_EQ(now.calls, before.calls + static_cast<double>(more));
    EXPECT_EQ(now.samples, before.samples + more);
  };

  // Nothing parsed or compiled yet for the new records.
  Seen before = seen();
  EXPECT_FALSE(quick("echo").has_value());
  EXPECT_FALSE(quick("burn").has_value());
  expect_seen(before, 0);
  const auto echoed = full("echo");
  ASSERT_TRUE(echoed.has_value());
  // Both full calls are needed to fill the cache. Without this one, the quick call to burn further
  // down would come back empty for want of a cached module, and would say nothing about fuel.
  ASSERT_TRUE(full("burn").has_value());

  // Taken again because the two full calls raised the counts.
  before = seen();
  auto again = quick("echo");
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->has_value());
  // The quick route must give the very bytes the full route gave for the same request.
  EXPECT_EQ(**again, *echoed);
  expect_seen(before, 1);
  // Past the quick fuel.
  before = seen();
  // The module is cached and has just finished under the full budget, so only the quick limits can
  // stop it here.
  EXPECT_FALSE(quick("burn").has_value());
  expect_seen(before, 0);
  // A refusal is the full call's, and counts as little.
  auto missing = quick("missing");
  ASSERT_TRUE(missing.has_value());
  ASSERT_FALSE(missing->has_value());
  EXPECT_EQ(missing->error().kind, Kind::NotFound);
  // A replaced record is read again, so its first call is a full one.
  deploy("echo", wat("echo_imported"));
  EXPECT_FALSE(quick("echo").has_value());
}

TEST_F(PluginManagerTest, BuiltinsInstallOnceAndFollowTheUpgradeTable) {
  auto first = install_builtin_plugins(manager());
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].path, "extract");
  EXPECT_EQ((*first)[1].plugin_id, "/org/zarndev/zarndb/plugins/jq");
  EXPECT_EQ((*first)[0].created_at, (*first)[0].updated_at);
  // The returned list holds only what this run installed, so with both built-ins in place it is
  // empty.
  EXPECT_TRUE(install_builtin_plugins(manager())->empty());

  const BuiltinPlugin& jq = builtin_plugins()[1];
  const core::Bytes module(jq.module.begin(), jq.module.end());
  // One record to be found at the built-in's path. Where same_bytes is false the record carries
  // the echo module instead of the built-in's, and replaced tells whether the installer must
  // overwrite it.
  struct Case {
    const char* what;
    std::optional<std::string> id;  // nullopt: the built-in's
    PluginType type;
    std::optional<std::string> version;
    bool same_bytes;
    bool replaced;
  };
  // Against the built-in's 0.1.0, a record with its id and a different module is replaced when its
  // version is absent, unparsable, equal or lower, as 0.1.0-rc.1 is. The versions 0.1.1 and
  // 0.1.0+1 sort higher and are kept, and so is a different module under another id.
  const std::vector<Case> cases = {
      {"user module, no version", std::nullopt, PluginType::Wasm, std::nullopt, false, true},
      {"user module, unparsable version", std::nullopt, PluginType::Wasm, "latest", false, true},
      {"user module, equal version", std::nullopt, PluginType::Wasm, "0.1.0", false, true},
      {"user module, pre-release", std::nullopt, PluginType::Wasm, "0.1.0-rc.1", false, true},
      {"user module, newer patch", std::nullopt, PluginType::Wasm, "0.1.1", false, false},
      {"user module, build metadata", std::nullopt, PluginType::Wasm, "0.1.0+1", false, false},
      {"other id, other module", "mine", PluginType::Wasm, "0.1.0", false, false},
      {"same bytes as native", std::nullopt, PluginType::Native, "0.1.0", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case deploys over whatever the previous one left at "jq", so the type, bytes, version
    // and id are all given anew.
    auto r = manager().deploy_plugin("jq", "jq", c.type, c.same_bytes ? module : wat("echo_own"), c.version,
                                     std::string("ZarnDB"), c.id.value_or(std::string(jq.plugin_id)));
    ASSERT_TRUE(r.has_value());
    const std::string before_checksum = r->checksum;
    auto installed = install_builtin_plugins(manager());
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(installed->size(), c.replaced ? 1u : 0u);
    auto now = manager().get_plugin("jq").value();
    ASSERT_TRUE(now);
    // The checksum alone would not do: in the last case the bytes already match before the
    // installer runs, and only the type changing from Native to Wasm shows the replacement.
    EXPECT_EQ(now->checksum == plugin_checksum(module) && now->plugin_type == PluginType::Wasm, c.replaced);
    // Holds in both outcomes: a kept record is untouched, and a replacement keeps the first
    // deployment's time.
    EXPECT_EQ(now->created_at, r->created_at);
  }
  // Another id with the built-in's very module, version, author and name is taken over.
  ASSERT_TRUE(manager().deploy_plugin("jq", "jq", PluginType::Wasm, module, "0.1.0", "ZarnDB", "mine").has_value());
  ASSERT_EQ(install_builtin_plugins(manager())->size(), 1u);
  EXPECT_EQ(manager().get_plugin("jq").value()->plugin_id, jq.plugin_id);

  // An unreadable record at the first built-in's path ends the run before the second.
  must(system::SystemStore::store_plugin_entry(tree(), events::RequestContext::system(), "extract",
                                               core::as_bytes(std::string("[]"))));
  // With "jq" gone, a run that went on past the first built-in would install it again. That it is
  // still absent at the end shows where the run stopped.
  ASSERT_TRUE(manager().remove_plugin("jq").value());
  auto failed = install_builtin_plugins(manager());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().display().starts_with("storage error: deserialization failed: "));
  EXPECT_EQ(manager().get_plugin("jq").value(), std::nullopt);
}

}  // namespace
}  // namespace zarndb::plugins
