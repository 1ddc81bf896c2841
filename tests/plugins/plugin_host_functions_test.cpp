// The file, query and aggregate host functions as a plugin sees them: a
// proxy guest hands each function its arguments and answers the host's
// answer, under callers of different rights on a real database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/engine/system/records_fixture.h"
#include "zarndb-lib/core/base64.h"
#include "zarndb-lib/engine/indexing/field_index.h"
#include "zarndb-lib/engine/indexing/index_store.h"
#include "zarndb-lib/engine/storage/path_keys.h"
#include "zarndb-lib/engine/system/group.h"
#include "zarndb-lib/engine/system/permissions.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/engine/system/user.h"
#include "zarndb-lib/plugins/wasm_runtime.h"

namespace zarndb::plugins {
namespace {

using nlohmann::json;
using system::testing::must;

constexpr const char* kRoot = "00000000-0000-0000-0000-000000000000";

// Reads a whole module into memory. A file that cannot be opened yields empty bytes and no error
// here; the failure then shows up when the module is compiled.
core::Bytes module_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The request document of an invocation whose body is `body`.
std::string request_for(const std::string& body) {
  // The body travels as an array of decimal byte values: "hi" becomes
  // {"arguments":[104,105],"metadata":{}}.
  std::string out = "{\"arguments\":[";
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (i > 0) out += ',';
    // The cast matters where char is signed: the byte 0xc3 would otherwise be written as -61
    // instead of 195.
    out += std::to_string(static_cast<unsigned char>(body[i]));
  }
  return out + "],\"metadata\":{}}";
}

// The tests reach the host functions through a real guest. call() wraps a function name and its
// arguments into a request, the proxy module looks the name up and calls the host, and the host's
// JSON comes back for comparison. Alice's rights come from two links, on /drop and /mine;
// elsewhere she has none.
class HostFunctions : public system::testing::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    must(system::SystemStore::create_user(tree(), ctx_, alice_));
    const std::string personal = system::personal_group_name(alice_.user_id);
    // On /drop alice may create and list but not read, update or delete. This is what makes a
    // second write to the same path fail.
    must(system::SystemStore::store_path_permissions(
        sys(), ctx_, "/drop", system::PathPermissions{{system::PermissionLink{personal, "c---l---", "--------", {}, {}, {}}}}));
    must(system::SystemStore::store_path_permissions(
        sys(), ctx_, "/mine", system::PathPermissions{{system::PermissionLink{personal, "crudl---", "--------", {}, {}, {}}}}));
    auto compiled = compile_plugin_module(module_file(std::filesystem::path(ZARNDB_PLUGIN_GUESTS) / "proxy.wasm"),
                                          kPluginMemoryLimit, kPluginFuel);
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
    // with an empty module.
    ASSERT_TRUE(compiled.has_value()) << compiled.error().message();
    proxy_ = *compiled;
  }

  std::string alice() const { return alice_.user_id.to_string(); }

  // The host's answer to `fn` with `args`, called by `user` (nullopt: no context at all).
  json call(const std::optional<std::string>& user, const std::string& fn, const json& args,
            std::shared_ptr<events::EventBus> bus = nullptr) {
    const std::string body = json{{"fn", fn}, {"args", args}}.dump();
    const std::string request = request_for(body);
    // Without a user the plugin runs through call_plugin, which is given no database, caller or
    // caches. With one, the context carries the caller but no API key, so the user's own
    // permissions decide.
    auto answer = user ? call_plugin_with_context(proxy_, core::as_bytes(request), db_,
                                                  events::RequestContext{*user, bus, std::nullopt}, groups_, api_keys_)
                       : call_plugin(proxy_, core::as_bytes(request));
    // The streamed message is evaluated only when the check fails, so error() is not called on an
    // answer that holds a value.
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    if (!answer) return json();
    // Parsing is told not to throw: an answer that is not JSON becomes a discarded value, which
    // fails the comparison in the test instead of ending it with an exception.
    return json::parse(std::string(answer->begin(), answer->end()), nullptr, false);
  }
  // An object without "error" gives "", which stands for success. Anything that is not an object
  // is put in angle brackets, so a null answer reads "<null>" and cannot pass for success or for
  // an expected message.
  static std::string error(const json& j) { return j.is_object() ? j.value("error", "") : "<" + j.dump() + ">"; }

  system::User alice_ = system::User::make("alice", std::nullopt);
  std::shared_ptr<system::GroupsOfUserCache> groups_ = std::make_shared<system::GroupsOfUserCache>();
  std::shared_ptr<system::ApiKeyCache> api_keys_ = std::make_shared<system::ApiKeyCache>();
  WasmPluginModule proxy_;
};

TEST_F(HostFunctions, EveryFunctionWithoutDatabaseAccess) {
  for (const char* fn : {"zarndb_read_file", "zarndb_write_file", "zarndb_delete_file", "zarndb_file_metadata",
                         "zarndb_list_directory", "zarndb_extract_file", "zarndb_query", "zarndb_aggregate"}) {
    // One set of arguments serves all eight functions and holds what each of them asks for, so the
    // answer cannot be a complaint about a missing argument.
    const json args = {{"path", "/a"}, {"data", ""}, {"mode", "lines"}, {"aggregate", {{"count", true}}}};
    EXPECT_EQ(error(call(std::nullopt, fn, args)), "Database access not available in this plugin context") << fn;
  }
}

TEST_F(HostFunctions, ReadWriteDeleteMetadataAndList) {
  put("/mine/empty", "");
  must(ops().store_file(ctx_, "/mine/typed.txt", core::as_bytes(std::string("hello")), std::string("text/plain")));
  must(ops().create_directory(ctx_, "/mine/sub"));

  EXPECT_EQ(call(kRoot, "zarndb_read_file", {{"path", "/mine/typed.txt"}}),
            json({{"content_type", "text/plain"}, {"data", core::base64_encode(core::as_bytes(std::string("hello")))},
                  {"size", 5}}));
  // The answer's text is made by hand: a content type that needs escaping.
  const std::string odd_type = "text/plain; name=\"a b\"";
  must(ops().store_file(ctx_, "/mine/odd.txt", core::as_bytes(std::string("h\"i")), odd_type));
  EXPECT_EQ(call(kRoot, "zarndb_read_file", {{"path", "/mine/odd.txt"}}),
            json({{"content_type", odd_type}, {"data", core::base64_encode(core::as_bytes(std::string("h\"i")))},
                  {"size", 3}}));
  // The path has no leading slash and still reaches /mine/empty. An empty file is a normal answer
  // with empty data and size 0, not an error.
  const json empty = call(kRoot, "zarndb_read_file", {{"path", "mine/empty"}});
  EXPECT_EQ(empty["data"], "");
  EXPECT_EQ(empty["size"], 0);
  EXPECT_TRUE(error(call(kRoot, "zarndb_read_file", {{"path", "/mine/none"}})).starts_with("Read failed: "));
  // A path of the wrong JSON type is treated as if it were absent.
  EXPECT_EQ(error(call(kRoot, "zarndb_read_file", {{"path", 7}})), "Missing 'path' argument");

  struct Write {
    std::string user;
    std::string path;
    json data;
    std::string error;  // "" when stored
  };
  const std::string b64 = core::base64_encode(core::as_bytes(std::string("new")));
  // The rows run in order and the second depends on the first: /drop/a exists by then, so writing
  // it needs the update right. Data is decoded before rights are checked, which is why "!!!!" on a
  // forbidden path reports the decoding error and valid data there reports the refusal. In "bmW="
  // the W has the value 22, binary 010110, and its last two bits fall outside the decoded bytes;
  // they must be zero, so the symbol is refused.
  const std::vector<Write> writes = {
      {alice(), "/drop/a", b64, ""},
      {alice(), "/drop/a", b64, "Permission denied: /drop/a"},  // "c" alone cannot overwrite
      {alice(), "/elsewhere", "!!!!", "Base64 decode failed: Invalid symbol 33, offset 0."},
      {alice(), "/elsewhere", "bmV3", "Permission denied: /elsewhere"},
      {alice(), "/drop/b", "bmV", "Base64 decode failed: Invalid padding"},
      {alice(), "/drop/b", "bmW=", "Base64 decode failed: Invalid last symbol 87, offset 2."},
      {alice(), "/drop/b", "b", "Base64 decode failed: Invalid input length: 1"},
      {alice(), "/drop/b", 5, "Missing 'data' argument"},
      {alice(), "/.zarndb-system/x", b64, "Permission denied: /.zarndb-system/x"},
      {alice(), "/mine/.zarndb-permissions", b64, "Permission denied: /mine/.zarndb-permissions"},
      {"system", "/.zarndb-system/x", b64, ""},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.path + " as " + w.user);
    // The content type is a number on purpose: a value of the wrong type is ignored, and the write
    // still succeeds. The size of 3 counts the decoded bytes of "new", not the base64 text.
    const json answer = call(w.user, "zarndb_write_file", {{"path", w.path}, {"data", w.data}, {"content_type", 5}});
    if (w.error.empty()) {
      EXPECT_EQ(answer, json({{"ok", true}, {"size", 3}}));
    } else {
      EXPECT_EQ(error(answer), w.error);
    }
  }
  // Reading through the engine shows that the decoded bytes were stored, not the base64 text.
  EXPECT_EQ(must(ops().read_file("/drop/a")), core::Bytes({'n', 'e', 'w'}));

  const json meta = call(kRoot, "zarndb_file_metadata", {{"path", "/mine/empty"}});
  EXPECT_EQ(meta["content_type"], "application/octet-stream");  // detected at the store
  EXPECT_EQ(meta["path"], "/mine/empty");
  // Metadata is for files, so a directory counts as not found. The message repeats the path as the
  // plugin gave it, without the leading slash that the access refusals add.
  EXPECT_EQ(error(call(kRoot, "zarndb_file_metadata", {{"path", "mine/sub"}})), "File not found: mine/sub");

  const json listed = call(alice(), "zarndb_list_directory", {{"path", "/mine"}});
  ASSERT_TRUE(listed["entries"].is_array()) << listed.dump();
  std::map<std::string, std::string> types;
  // Collecting the entries by name makes the checks independent of the listing order. A name that
  // is absent yields an empty type below and fails its check.
  for (const json& e : listed["entries"]) types[e["name"]] = e["type"];
  EXPECT_EQ(types["sub"], "directory");
  EXPECT_EQ(types["typed.txt"], "file");

  // A delete is the caller's: its event names the caller.
  auto bus = std::make_shared<events::EventBus>();
  // The subscription has to exist before the delete, or the event would be published with nobody
  // to receive it.
  auto subscription = bus->subscribe();
  EXPECT_EQ(call(alice(), "zarndb_delete_file", {{"path", "/mine/typed.txt"}}, bus), json({{"ok", true}}));
  std::optional<events::EngineEvent> deleted;
  // Other events may be queued as well, so the loop drains the queue and keeps the deletion.
  while (auto e = subscription->try_recv()) {
    if (e->event_type == "entries_deleted") deleted = *e;
  }
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->user_id, alice());
  // Alice still has the delete right on this path, so the second attempt passes the access check
  // and fails in the engine. On /drop/a it is the right itself that is missing.
  EXPECT_TRUE(error(call(alice(), "zarndb_delete_file", {{"path", "/mine/typed.txt"}})).starts_with("Delete failed: "));
  EXPECT_EQ(error(call(alice(), "zarndb_delete_file", {{"path", "/drop/a"}})), "Permission denied: /drop/a");
}

TEST_F(HostFunctions, ExtractCases) {
  put("/mine/lf", "a\nb\nc", "text/plain");
  // This file mixes line endings: "\r\n" counts as one ending and a lone "\r" as another, so its
  // lines are "a\r\n", "b\r" and "c".
  put("/mine/cr", "a\r\nb\rc");
  // The accented letter takes two bytes, so the text has 5 characters in 6 bytes, and counting
  // bytes instead of characters would give other results.
  put("/mine/chars", "h\xc3\xa9llo");
  put("/mine/bad", "ok\xff");
  struct Case {
    std::string path;
    json args;
    std::string text;   // expected text, or
    std::string error;  // the expected error
    bool truncated = false;
  };
  // Lines count from 1 with the end included and keep their terminators; characters count from 0
  // with the end left out, so 1 to 3 gives two characters. A start past the last line gives empty
  // text. A negative start or a max_bytes that is a string is ignored. With max_bytes 2, "h" takes
  // one byte and the next letter would make three, so the cut falls before it. A missing file is
  // reported ahead of a bad mode, and invalid UTF-8 is refused even when the requested range ends
  // before it.
  const std::vector<Case> cases = {
      {"/mine/lf", {{"mode", "lines"}, {"start", 2}, {"end", 2}}, "b\n", ""},
      {"/mine/lf", {{"mode", "lines"}, {"start", 3}}, "c", ""},
      {"/mine/lf", {{"mode", "lines"}, {"start", 5}}, "", ""},
      {"/mine/lf", {{"mode", "lines"}, {"start", 0}}, "", "Line ranges are 1-based; start must be at least 1"},
      {"/mine/lf", {{"mode", "lines"}, {"start", 3}, {"end", 2}}, "", "Range end must be greater than or equal to start"},
      {"/mine/lf", {{"mode", "lines"}, {"start", -3}, {"end", 1}}, "a\n", ""},
      {"/mine/cr", {{"mode", "lines"}, {"start", 1}, {"end", 1}}, "a\r\n", ""},
      {"/mine/cr", {{"mode", "lines"}, {"start", 2}, {"end", 2}}, "b\r", ""},
      {"/mine/cr", {{"mode", "lines"}, {"start", 3}}, "c", ""},
      {"/mine/chars", {{"mode", "chars"}, {"start", 1}, {"end", 3}}, "\xc3\xa9l", ""},
      {"/mine/chars", {{"mode", "chars"}, {"start", 2}, {"end", 2}}, "", ""},
      {"/mine/chars", {{"mode", "chars"}, {"max_bytes", 2}}, "h", "", true},
      {"/mine/chars", {{"mode", "chars"}, {"max_bytes", "2"}}, "h\xc3\xa9llo", ""},
      {"/mine/chars", {{"mode", "chars"}, {"max_bytes", 0}}, "", "Invalid max_bytes: must be between 1 and 16777216"},
      {"/mine/chars", {{"mode", "chars"}, {"max_bytes", 16777217}}, "", "Invalid max_bytes: must be between 1 and 16777216"},
      {"/mine/chars", {{"mode", "Lines"}}, "", "Unsupported extract mode; expected 'lines' or 'chars'"},
      {"/mine/none", {{"mode", "Lines"}}, "", "File not found: /mine/none"},
      {"/mine/chars", json::object(), "", "Missing 'mode' argument"},
      {"/mine/bad", {{"mode", "chars"}, {"end", 1}}, "", "Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"/elsewhere", {{"mode", "chars"}}, "", "Permission denied: /elsewhere"},
  };
  for (const Case& c : cases) {
    json args = c.args;
    args["path"] = c.path;
    SCOPED_TRACE(args.dump());
    const json answer = call(alice(), "zarndb_extract_file", args);
    // Empty text is also a valid result, so the error column decides which kind of answer a row
    // expects.
    if (!c.error.empty()) {
      EXPECT_EQ(error(answer), c.error);
      continue;
    }
    // The defaults are chosen to fail: an answer without "text" or "truncated" cannot match the
    // expected value by accident.
    EXPECT_EQ(answer.value("text", "<none>"), c.text) << answer.dump();
    EXPECT_EQ(answer.value("truncated", !c.truncated), c.truncated);
  }
  // The exact text also fixes how ignored bounds are reported: the start of -3 comes back as null,
  // not as the number given. source_size is the size of the whole file.
  const json full = call(alice(), "zarndb_extract_file", {{"path", "/mine/lf"}, {"mode", "lines"}, {"start", -3}});
  EXPECT_EQ(full.dump(), R"({"content_type":"text/plain","end":null,"mode":"lines","source_size":5,"start":null,)"
                         R"("text":"a\nb\nc","truncated":false})");
}

TEST_F(HostFunctions, AggregateIsForRootAndSystemOnly) {
  must(ops().create_directory(ctx_, "/mine/q"));
  const json query = {{"path", "/mine/q"}, {"aggregate", {{"count", true}}}};
  EXPECT_EQ(error(call(alice(), "zarndb_aggregate", query)), "Aggregate host function requires root or system context");
  // These calls pin the order of the checks. A missing section is reported first, then a path
  // alice cannot read, and the demand for root or system comes last, as in the call above, where
  // her rights on /mine were sufficient.
  EXPECT_EQ(error(call(alice(), "zarndb_aggregate", {{"path", "/mine/q"}})), "Missing 'aggregate' section in query");
  EXPECT_EQ(error(call(alice(), "zarndb_aggregate", {{"path", "/elsewhere"}, {"aggregate", {{"count", true}}}})),
            "Permission denied: /elsewhere");
  EXPECT_EQ(error(call(kRoot, "zarndb_query", json::object())), "Missing 'path' in query");
  EXPECT_EQ(error(call(alice(), "zarndb_query", {{"path", "/elsewhere"}})), "Permission denied: /elsewhere");
}

// 50 files match, 30 of them readable by the caller: the page and its
// counts hold readable matches only.
TEST_F(HostFunctions, QueryCountsAndPagesReadableMatchesOnly) {
  const std::string personal = system::personal_group_name(alice_.user_id);
  // The second flag string takes rights away: alice's read right from /mine is withdrawn below
  // /mine/x, while /mine/r keeps it.
  must(system::SystemStore::store_path_permissions(
      sys(), ctx_, "/mine/x", system::PathPermissions{{system::PermissionLink{personal, "--------", "-r------", {}, {}, {}}}}));
  // The index is filled by hand. The files hold just "x", so the matches come from these entries
  // and not from file contents.
  indexing::FieldIndex index("k", kv::ValueConverter::u64(0, 10));
  core::Bytes one(8);
  // The key must have the form the index uses for unsigned integers, eight bytes with the highest
  // first, so that the query value 1 finds it.
  core::store_u64be(one.data(), 1);
  for (int i = 0; i < 50; ++i) {
    // Files 0 to 29 go to the readable directory and 30 to 49 to the withdrawn one, which gives 30
    // readable matches out of 50.
    const std::string path = (i < 30 ? "/mine/r/f" : "/mine/x/f") + std::to_string(i);
    put(path, "x");
    index.insert(one, *storage::file_path_key(path, 1));
  }
  index.rebuild_buckets();
  must(indexing::IndexStore(tree()).save_index("/mine", index));

  // The limit of 20 lies below the 30 readable matches. If unreadable rows were removed after
  // paging, the page could come out short, and a total taken before filtering would be 50.
  const json query = {{"path", "/mine"},
                      {"where", {{"field", "k"}, {"op", "eq"}, {"value", 1}}},
                      {"include_total", true},
                      {"limit", 20}};
  const json page = call(alice(), "zarndb_query", query);
  ASSERT_TRUE(page["items"].is_array()) << page.dump();
  EXPECT_EQ(page["items"].size(), 20u);
  for (const json& item : page["items"]) EXPECT_TRUE(item["path"].get<std::string>().starts_with("/mine/r/")) << item;
  EXPECT_EQ(page["total"], 30);
  EXPECT_EQ(page["has_more"], true);
  // Root reads all 50.
  const json all = call(kRoot, "zarndb_query", query);
  // Root's total shows that the index does match all 50 files, so alice's 30 are the result of
  // filtering.
  EXPECT_EQ(all["total"], 50);
  EXPECT_EQ(all["items"].size(), 20u);
}

// A quick call answers as the full call does while it stays within its
// bounds; past them it ends as NotQuick before it acts (nothing written,
// nothing deleted), so the full call can be made after it.
TEST_F(HostFunctions, AQuickCallReadsWithinItsBoundsAndDoesNothingElse) {
  // The two sizes lie on either side of the quick bounds: 1000 bytes are answered, 70 * 1024 =
  // 71680 bytes are not.
  must(ops().store_file(ctx_, "/mine/small.txt", core::as_bytes(std::string(1000, 's')), std::string("text/plain")));
  must(ops().store_file(ctx_, "/mine/large.txt", core::as_bytes(std::string(70 * 1024, 'l')), std::nullopt));
  const QuickCallLimits limits;
  struct Case {
    std::string fn;
    json args;
    bool quick;  // answered within the bounds
  };
  // A read that fails because the file is missing still counts as a quick answer. Metadata and
  // listing are not quick although they change nothing.
  const std::vector<Case> cases = {
      {"zarndb_read_file", {{"path", "/mine/small.txt"}}, true},
      {"zarndb_read_file", {{"path", "/mine/none"}}, true},
      {"zarndb_read_file", {{"path", "/mine/large.txt"}}, false},
      {"zarndb_write_file", {{"path", "/mine/new.txt"}, {"data", core::base64_encode(core::as_bytes(std::string("n")))}},
       false},
      {"zarndb_delete_file", {{"path", "/mine/small.txt"}}, false},
      {"zarndb_file_metadata", {{"path", "/mine/small.txt"}}, false},
      {"zarndb_list_directory", {{"path", "/mine"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fn + " " + c.args.dump());
    const std::string request = request_for(json{{"fn", c.fn}, {"args", c.args}}.dump());
    // Root is the caller, so a refusal cannot come from missing rights and must come from the
    // limits passed last.
    auto quick = call_plugin_with_context(proxy_, core::as_bytes(request), db_,
                                          events::RequestContext{kRoot, nullptr, std::nullopt}, groups_, api_keys_, {},
                                          &limits);
    if (!c.quick) {
      ASSERT_FALSE(quick.has_value());
      EXPECT_EQ(quick.error().kind, WasmRuntimeError::Kind::NotQuick);
      // Both files are checked after each call that was not quick: the write must not have created
      // new.txt, and the delete must have left small.txt in place.
      EXPECT_FALSE(exists("/mine/new.txt"));
      EXPECT_TRUE(exists("/mine/small.txt"));
      continue;
    }
    ASSERT_TRUE(quick.has_value()) << quick.error().message();
    // The same request is made again without limits, and both answers must be equal, error answers
    // included.
    EXPECT_EQ(json::parse(std::string(quick->begin(), quick->end())), call(kRoot, c.fn, c.args));
  }

  // Past its fuel, or logging (the line would be written twice), or with a
  // request longer than it takes, the call is not quick either.
  const std::string small = request_for("x");
  for (const char* name : {"burn", "log"}) {
    SCOPED_TRACE(name);
    auto module = compile_plugin_module(
        module_file(std::filesystem::path(ZARNDB_WASM_TEST_MODULES) / (std::string(name) + ".wasm")),
        kPluginMemoryLimit, kPluginFuel);
    ASSERT_TRUE(module.has_value());
    auto quick = call_plugin_with_context(*module, core::as_bytes(small), db_, std::nullopt, nullptr, nullptr, {},
                                          &limits);
    ASSERT_FALSE(quick.has_value());
    EXPECT_EQ(quick.error().kind, WasmRuntimeError::Kind::NotQuick);
    // The same module and request succeed without the limits, so it was the quick bounds that
    // ended the first call and not a fault in the module.
    EXPECT_TRUE(call_plugin_with_context(*module, core::as_bytes(small), db_, std::nullopt, nullptr, nullptr));
  }
  // Each 'x' is written as "120" plus a comma, so a body of request_bytes characters makes a
  // request about four times the limit.
  const std::string long_request = request_for(std::string(limits.request_bytes, 'x'));
  auto too_long = call_plugin_with_context(proxy_, core::as_bytes(long_request), db_, std::nullopt, nullptr, nullptr,
                                           {}, &limits);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, WasmRuntimeError::Kind::NotQuick);
}

}  // namespace
}  // namespace zarndb::plugins
