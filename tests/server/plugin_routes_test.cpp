// The /plugins routes against a real server: listing, deployment, removal
// and invocation with their refusals; the document a plugin is handed and
// every way its answer becomes the reply; the route permission check; the
// built-ins installed at start; and a redeployment under concurrent calls.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/server/app_fixture.h"
#include "tests/server/file_manage_fixture.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/metrics/metrics.h"
#include "zarndb-lib/plugins/plugin_manager.h"
#include "zarndb-lib/server/routes/plugin_routes.h"

namespace zarndb::server::testing {
namespace {

using nlohmann::json;
using Op = routes::Op;

// Binary mode keeps module bytes unchanged. A file that cannot be opened yields an empty string,
// not an error.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
std::filesystem::path guest(const std::string& name) {
  return std::filesystem::path(ZARNDB_PLUGIN_GUESTS) / (name + ".wasm");
}
// Two module directories are in use, each named by a macro the build must define as a string
// literal. From this one the tests take echo_own and spin_handle, from the other the answer guest.
std::filesystem::path wat(const std::string& name) {
  return std::filesystem::path(ZARNDB_WASM_TEST_MODULES) / (name + ".wasm");
}

class PluginRoutes : public FileManageServer {
 protected:
  // Each call writes a new file, so a body sent earlier is not overwritten. Binary mode matters
  // because bodies may hold arbitrary bytes.
  std::filesystem::path body_file(const std::string& body) {
    const auto file = dir_.file("plugin-body-" + std::to_string(body_counter_++));
    std::ofstream(file, std::ios::binary) << body;
    return file;
  }
  // The other request helpers end here. Without a body no data option is passed at all, which
  // differs from a body file of length 0. The target is used as written, so callers encode a slash
  // inside a plugin name themselves, as in tools%2Fecho.
  http::testing::CurlResult send(const std::string& method, const std::string& target,
                                 const std::optional<std::filesystem::path>& body, const std::string& sub = "",
                                 const std::string& rules = "") {
    std::string args = "--http1.1 -X " + method + identity(sub, rules);
    if (body) args += " --data-binary @'" + body->string() + "'";
    return http::testing::run_curl(args + " '" + url(target) + "'");
  }
  http::testing::CurlResult put(const std::string& target, const std::filesystem::path& module,
                                const std::string& sub = "", const std::string& rules = "") {
    return send("PUT", target, module, sub, rules);
  }
  http::testing::CurlResult invoke(const std::string& name, const std::string& body, const std::string& sub = "",
                                   const std::string& rules = "") {
    return send("POST", "/plugins/" + name + "/invoke", body_file(body), sub, rules);
  }
  // Gives back a marker text when the reply is not an object or has no error member, so a
  // comparison fails with the real body in its message instead of an exception.
  static std::string error_of(const http::testing::CurlResult& r) {
    const json j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error", std::string("<no error member>")) : "<not json: " + r.body + ">";
  }
  // ASSERT leaves just this helper: the test is marked failed, but the calling test goes on with
  // its next line.
  void deploy_ok(const std::string& name, const std::filesystem::path& module) {
    const auto r = put("/plugins/" + name, module);
    ASSERT_EQ(r.status, 200) << r.body;
  }
};

TEST_F(PluginRoutes, BuiltinsAreListedAfterTheFirstStartAndNotRedeployedAtTheNext) {
  const auto r = send("GET", "/plugins", std::nullopt);
  ASSERT_EQ(r.status, 200) << r.body;
  const json listed = json::parse(r.body);
  // Fatal, since the checks below index both entries. The list is in path order, extract before
  // jq.
  ASSERT_EQ(listed["items"].size(), 2u);
  EXPECT_EQ(listed["items"][0]["path"], "extract");
  EXPECT_EQ(listed["items"][1]["path"], "jq");
  EXPECT_EQ(listed["items"][1]["plugin_id"], "/org/zarndev/zarndb/plugins/jq");
  EXPECT_EQ(listed["items"][1]["version"], "0.1.0");
  EXPECT_EQ(listed["items"][1]["author"], "ZarnDB");
  EXPECT_EQ(listed["items"][1]["plugin_type"], "wasm");
  // The first 22 bytes of the raw text show that author is the first key written. The parsed value
  // cannot show this, because it sorts its keys itself.
  EXPECT_EQ(r.body.substr(0, 22), R"({"items":[{"author":"Z)");

  // Another assembly over the same database finds them up to date.
  server_.reset();
  // The test framework calls SetUp once per test, so the second start is made by hand after the
  // first server and its assembly are gone.
  app_.reset();
  SetUp();
  const json again = json::parse(send("GET", "/plugins", std::nullopt).body);
  // A start that stored the built-ins again would show in updated_at; equal times mean the stored
  // records were left alone.
  EXPECT_EQ(again["items"][1]["updated_at"], listed["items"][1]["updated_at"]);
  EXPECT_EQ(again["items"][0]["updated_at"], listed["items"][0]["updated_at"]);
}

TEST_F(PluginRoutes, DeployAndRemoveAnswers) {
  const auto first = put("/plugins/p?version=1.0&author=me&name=Shown", wat("echo_own"));
  ASSERT_EQ(first.status, 200) << first.body;
  const json s1 = json::parse(first.body);
  EXPECT_EQ(s1["name"], "Shown");
  EXPECT_EQ(s1["version"], "1.0");
  // A second deployment to the same path keeps plugin_id and created_at but takes its other fields
  // from the new request: the version is now null, not "1.0", and an empty name is stored as
  // empty.
  const json s2 = json::parse(put("/plugins/p?name=", wat("echo_own")).body);
  EXPECT_EQ(s2["name"], "");
  EXPECT_EQ(s2["plugin_id"], s1["plugin_id"]);
  EXPECT_EQ(s2["created_at"], s1["created_at"]);
  EXPECT_EQ(s2["version"], nullptr);
  // The encoded slash stays inside one path segment and is decoded afterwards, so this plugin is
  // tools/jq and the built-in jq is untouched. It stays deployed for the size check near the end.
  EXPECT_EQ(json::parse(put("/plugins/tools%2Fjq", wat("echo_own")).body)["path"], "tools/jq");

  struct Case {
    std::string target;
    std::string body;  // "@module" sends a compiled module
    int status;
    std::string error;
  };
  // The rows also fix the order of the checks: a bad type with an empty body reports the type.
  // Types are case-sensitive, and an empty type is refused, not taken as the default. The row with
  // an empty error text checks just the status.
  const std::vector<Case> cases = {
      {"/plugins/q?plugin_type=WASM", "@module", 400, "Invalid plugin type: unknown plugin type: WASM"},
      {"/plugins/q?plugin_type=", "@module", 400, "Invalid plugin type: unknown plugin type: "},
      {"/plugins/q?plugin_type=x", "", 400, "Invalid plugin type: unknown plugin type: x"},
      {"/plugins/q", "", 400, "Plugin body must not be empty"},
      {"/plugins/q?name=a&name=b", "@module", 400, ""},
      {"/plugins/a::b", "@module", 400, "Invalid plugin path: a::b"},
      {"/plugins/q", "not a module", 400, "Invalid plugin: WASM validation failed: failed to compile WASM module: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const auto body = c.body == "@module" ? wat("echo_own") : body_file(c.body);
    const auto r = put(c.target, body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_TRUE(error_of(r).starts_with(c.error)) << error_of(r);
    }
  }

  // For the native type the bytes are stored without WASM validation. The refusal comes at the
  // call and is a 500.
  ASSERT_EQ(put("/plugins/n?plugin_type=native", body_file("any bytes")).status, 200);
  const auto native = invoke("n", "");
  EXPECT_EQ(native.status, 500);
  EXPECT_EQ(error_of(native), "Plugin invocation failed: invalid plugin: plugin at 'n' is not a WASM plugin");

  const auto removed = send("DELETE", "/plugins/p", std::nullopt);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, R"({"path":"p","removed":true})");
  // Removing twice is no silent success: the second call finds nothing and answers 404. A
  // malformed path, as in the next request, is 400 before it comes to that.
  const auto again = send("DELETE", "/plugins/p", std::nullopt);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(error_of(again), "Plugin not found: p");
  EXPECT_EQ(send("DELETE", "/plugins/a::b", std::nullopt).status, 400);
  EXPECT_EQ(error_of(invoke("missing", "")), "Plugin not found: missing");

  // 1048577 is 1024 * 1024 + 1, one byte more than 1 MiB. Deployment and invocation both refuse it
  // with 413.
  const std::string big(1048577, 'x');
  EXPECT_EQ(put("/plugins/big", body_file(big)).status, 413);
  EXPECT_EQ(invoke("tools%2Fjq", big).status, 413);
}

TEST_F(PluginRoutes, ThePluginRequestDocument) {
  deploy_ok("tools%2Fecho", guest("answer"));
  // An empty body: the guest answers the whole document it was handed.
  const auto r = invoke("tools%2Fecho", "");
  ASSERT_EQ(r.status, 200) << r.body;
  const json doc = json::parse(r.body);
  EXPECT_EQ(doc["arguments"], json::array());
  // Both path members hold the decoded name: the request said tools%2Fecho, the plugin sees
  // tools/echo.
  EXPECT_EQ(doc["metadata"], json({{"name", "tools/echo"}, {"path", "/plugins/tools/echo"},
                                   {"plugin_path", "tools/echo"}}));
  // Stands for compact JSON. It works because no value in this document contains a space.
  EXPECT_EQ(r.body.find(' '), std::string::npos);
  // The guest's document has no status_code, so it is not read as a reply description but sent as
  // plain bytes with this default type. The two headers below keep a browser from running the
  // bytes as a page of this origin or guessing another type.
  EXPECT_EQ(*r.header("content-type"), "application/octet-stream");
  EXPECT_EQ(*r.header("content-security-policy"), "sandbox");
  EXPECT_EQ(*r.header("x-content-type-options"), "nosniff");

  deploy_ok("echo", wat("echo_own"));
  // The body arrives as an array of byte values, not as text: "hi" is 104 and 105. This module
  // answers its whole request even when there is a body.
  EXPECT_EQ(json::parse(invoke("echo", "hi").body)["arguments"], json({104, 105}));
}

TEST_F(PluginRoutes, AnswersBecomeReplies) {
  deploy_ok("a", guest("answer"));
  // The answer guest returns the body it is sent, so each answer text is posted as the request
  // body. The defaults on the last two members let rows leave them out.
  struct Case {
    std::string answer;
    int status;
    std::string content_type;
    std::string body;  // "=" : the answer itself
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::vector<std::string> absent = {};
  };
  // Two kinds of bad status differ. 0, 99, 1000 and 65535 still count as a reply description: the
  // body "b" is sent with status 200. 65536, -1 and "200" do not fit the field, so the whole
  // answer text is the body. The same happens without headers, with a header value that is no
  // string, with a repeated status_code and with text after the object. The array form lists
  // status, body, content type and headers in that order.
  const std::vector<Case> cases = {
      {R"({"status_code":201,"body":"ok","headers":{}})", 201, "application/octet-stream", "ok"},
      {R"({"status_code":200,"body":"p","content_type":"text/html","headers":{"X-Trace":"1","ETag":"abc","Location":"/x","Content-Type":"text/x","Set-Cookie":"a=b","etag-extra":"e","varyx":"v","xa":"no"}})",
       200, "text/html", "p", {{"x-trace", "1"}, {"etag", "abc"}, {"etag-extra", "e"}, {"varyx", "v"}},
       {"location", "set-cookie", "xa"}},
      {R"({"status_code":999,"body":"b","headers":{}})", 999, "application/octet-stream", "b"},
      {R"({"status_code":0,"body":"b","headers":{}})", 200, "application/octet-stream", "b"},
      {R"({"status_code":99,"body":"b","headers":{}})", 200, "application/octet-stream", "b"},
      {R"({"status_code":1000,"body":"b","headers":{}})", 200, "application/octet-stream", "b"},
      {R"({"status_code":65535,"body":"b","headers":{}})", 200, "application/octet-stream", "b"},
      {R"({"status_code":65536,"body":"b","headers":{}})", 200, "application/octet-stream", "="},
      {R"({"status_code":-1,"body":"b","headers":{}})", 200, "application/octet-stream", "="},
      {R"({"status_code":"200","body":"b","headers":{}})", 200, "application/octet-stream", "="},
      {R"({"status_code":200,"body":"b"})", 200, "application/octet-stream", "="},
      {R"({"status_code":200,"body":"b","headers":{"x-n":1}})", 200, "application/octet-stream", "="},
      {R"({"status_code":200,"status_code":201,"body":"b","headers":{}})", 200, "application/octet-stream", "="},
      {R"({"status_code":200,"body":"b","headers":{}} x)", 200, "application/octet-stream", "="},
      {R"({"status_code":200,"body":"b","content_type":null,"headers":{}})", 200, "application/octet-stream", "b"},
      {R"([202,"x",null,{}])", 202, "application/octet-stream", "x"},
      {R"({"status_code":200,"body":"b","content_type":"a\nb","headers":{}})", 500, "text/plain; charset=utf-8",
       "Failed to build response"},
      {R"({"status_code":200,"body":"b","headers":{"x-a":"1\r\n2"}})", 500, "text/plain; charset=utf-8",
       "Failed to build response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto r = invoke("a", c.answer);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("content-type").value_or(""), c.content_type);
    // "=" means that the answer was not taken as a reply description and must come back byte for
    // byte.
    EXPECT_EQ(r.body, c.body == "=" ? c.answer : c.body);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(r.header(name).value_or("<none>"), value) << name;
    for (const std::string& name : c.absent) EXPECT_FALSE(r.header(name).has_value()) << name;
  }
  // Answers a client cannot see as such: an interim status and no bytes at all.
  const std::string interim = R"({"status_code":100,"body":"","headers":{}})";
  // An interim status is not the final answer to an HTTP client, which goes on waiting for one, so
  // the function is called directly here.
  EXPECT_EQ(routes::plugin_answer_reply(core::as_bytes(interim)).status, 100);
  const http::Response nothing = routes::plugin_answer_reply({});
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(nothing.headers.get("content-type").value_or(""), "application/octet-stream");
  EXPECT_TRUE(body_empty(nothing));
}

TEST_F(PluginRoutes, TheRoutePermissionCheck) {
  deploy_ok("p", guest("answer"));
  // Without "i" on the invoke path: refused before the plugin runs.
  grant({});
  // Each grant call replaces the earlier grants, so the empty list leaves this user without
  // rights. The guest would have answered "x".
  EXPECT_EQ(error_of(invoke("p", "x", kUserSub)), "Permission denied");
  grant({{kUserSub, "/plugins", {Op::Index}}});
  EXPECT_EQ(invoke("p", "x", kUserSub).body, "x");
  // A key scoped elsewhere refuses the route whatever the user may do.
  EXPECT_EQ(invoke("p", "x", kUserSub, "/docs/**=crudlify").status, 403);
  // Rules carry one place per letter of crudlify, and "i" is the sixth. The key's rules and the
  // user's grants must both allow the call: the line above fails on the key although the user
  // still has the grant.
  EXPECT_EQ(invoke("p", "x", kUserSub, "/plugins/**=-----i--").body, "x");

  // A deployment needs "c" for a new plugin and "u" over a stored one,
  // checked before the kind and the body.
  grant({{kUserSub, "/plugins", {Op::Create}}});
  // p is already stored, so "c" is not enough. The body is empty on purpose: were it looked at
  // first, the answer would be 400 with another text.
  EXPECT_EQ(error_of(put("/plugins/p", body_file(""), kUserSub)), "Permission denied");
  EXPECT_EQ(put("/plugins/fresh", wat("echo_own"), kUserSub).status, 200);
  // The same request as the line above, now refused because that one created the plugin and this
  // one would need "u".
  EXPECT_EQ(put("/plugins/fresh", wat("echo_own"), kUserSub).status, 403);
  grant({});
  EXPECT_EQ(error_of(put("/plugins/q?plugin_type=bad", body_file(""), kUserSub)), "Permission denied");
  grant({{kUserSub, "/plugins", {Op::Update}}});
  EXPECT_EQ(put("/plugins/fresh", wat("echo_own"), kUserSub).status, 200);
  // "u" does not include removal; the plugin must survive this call, since the one with "d" below
  // removes it.
  EXPECT_EQ(error_of(send("DELETE", "/plugins/fresh", std::nullopt, kUserSub)), "Permission denied");
  grant({{kUserSub, "/plugins", {Op::Delete}}});
  EXPECT_EQ(send("DELETE", "/plugins/fresh", std::nullopt, kUserSub).status, 200);
  // The root user is never refused by this check.
  grant({});
  EXPECT_EQ(invoke("p", "y").body, "y");
  // A subject that is no user holds no letter.
  EXPECT_EQ(invoke("p", "y", "share:abc").status, 403);
}

TEST_F(PluginRoutes, InvocationsStartedAfterARedeploymentRunTheNewModule) {
  deploy_ok("r", wat("echo_own"));
  std::atomic<bool> deployed{false};
  std::atomic<int> stale{0}, fresh{0}, calls{0};
  std::vector<std::thread> clients;
  // Four clients make 12 calls each, 48 in all. They share just the counters and the flag, which
  // are atomic.
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 12; ++i) {
        // Read before the call starts. A call already under way during the redeployment may answer
        // from either module, so it must not count as stale; reading the flag after the reply
        // would blame such calls.
        const bool after = deployed.load();
        const auto r = invoke("r", "new");
        calls.fetch_add(1);
        // The answer guest answers "new"; the echo module its whole request.
        if (after && r.body != "new") stale.fetch_add(1);
        if (r.body == "new") fresh.fetch_add(1);
      }
    });
  }
  while (calls.load() < 8) std::this_thread::yield();
  // Runs after at least 8 calls have finished, while the clients go on. The flag is set once the
  // deployment has been answered, which is the moment from which old answers are wrong. A failed
  // deployment returns from the helper alone, so the threads below are still joined.
  deploy_ok("r", guest("answer"));
  deployed.store(true);
  for (auto& c : clients) c.join();
  EXPECT_EQ(stale.load(), 0);
  // Keeps the check above from passing emptily: at least one call must have reached the new
  // module.
  EXPECT_GT(fresh.load(), 0);

  // A record written through the system store runs at the next call too.
  auto record = app_->router.state.plugin_manager->get_plugin("r").value();
  ASSERT_TRUE(record);
  const std::string echo = file_text(wat("echo_own"));
  record->wasm_bytes = core::Bytes(echo.begin(), echo.end());
  // The checksum is computed again from the new bytes, so that record and module agree. Storing
  // the record directly goes around the plugin manager, which must notice the change by itself at
  // the next call.
  record->checksum = plugins::plugin_checksum(record->wasm_bytes);
  ASSERT_TRUE(system::SystemStore::store_plugin_entry(tree(), events::RequestContext::system(), "r",
                                                      core::as_bytes(plugins::plugin_record_to_json(*record))));
  // The echo module answers its whole request document, which is never the bare text "new".
  EXPECT_NE(invoke("r", "new").body, "new");
}

TEST_F(PluginRoutes, FuelExhaustionAnswers500AndCountsTheCallAndTheError) {
  deploy_ok("spin", wat("spin_handle"));
  // The counters belong to the process and may already have counted other calls, so the test
  // compares differences, not totals.
  const double calls = metrics::counter_value("zarndb_plugin_invocations_total");
  const double errors = metrics::counter_value("zarndb_plugin_errors_total", {{"error_type", "execution_failed"}});
  const auto r = invoke("spin", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(error_of(r), "Plugin invocation failed: plugin execution failed: WASM execution failed: fuel limit "
                         "exceeded (execution too long)");
  // A call that runs out of fuel counts once as an invocation and once as an error of type
  // execution_failed.
  EXPECT_EQ(metrics::counter_value("zarndb_plugin_invocations_total"), calls + 1);
  EXPECT_EQ(metrics::counter_value("zarndb_plugin_errors_total", {{"error_type", "execution_failed"}}), errors + 1);
  // The server stays responsive after the spent call.
  deploy_ok("echo", wat("echo_own"));
  EXPECT_EQ(invoke("echo", "after").status, 200);
}

}  // namespace
}  // namespace zarndb::server::testing
