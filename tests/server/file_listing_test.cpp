// Directory listings: the exact JSON of a listing, sorting and paging, the
// hidden root entries, effective permissions, key rules and the recursive
// walk; and the sort and filter steps on their own.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/http/test_server.h"
#include "tests/server/file_read_fixture.h"
#include "zarndb-lib/server/routes/listing.h"

namespace zarndb::server::read_testing {
namespace {

using routes::ListingItemJson;

// Replaces each "{name}" of the template.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    // The JSON template is itself full of braces, so the braces are made part of the key: "{Sc}"
    // is replaced while the opening brace of an object is left alone.
    const std::string key = "{" + name + "}";
    // The search goes on behind the inserted value, so a value that contained its own key could
    // not make the loop run forever.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  }
  return text;
}

nlohmann::json items_of(const std::string& body) {
  // With exceptions turned off, a body that is no JSON parses to a discarded value, which is not
  // an object. The caller then gets an empty array and fails on its own comparison instead of on a
  // throw.
  auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_object() && j.contains("items") ? j["items"] : nlohmann::json::array();
}

std::vector<std::string> item_names(const std::string& body) {
  std::vector<std::string> names;
  // Unlike items_of this parse throws on text that is not JSON. An object without "items" gives no
  // names.
  auto j = nlohmann::json::parse(body);
  for (const auto& item : j["items"]) names.push_back(item["name"].get<std::string>());
  return names;
}

// Lets a test look at the tree behind the server, so that values assigned on storing, such as
// hashes and times, can be compared with what a listing reports.
class ListingTest : public ReadServerTest {
 protected:
  // The stored child of a directory by name.
  tree::ChildEntry child(const std::string& dir, const std::string& name) {
    auto children = ops().list_directory(dir);
    // Fatal assertions need a function that returns void, so this helper uses the non-fatal kind.
    EXPECT_TRUE(children.has_value());
    for (const auto& c : *children) {
      if (c.name == name) return c;
    }
    // The failure is recorded and an empty entry goes back, so the test carries on but cannot
    // pass.
    ADD_FAILURE() << "no child " << name << " in " << dir;
    return {};
  }
  // Builds the template values for one entry. The tag keeps entries apart: with tag "B" the map
  // holds Bh for the hash, Bc for the creation time and Bu for the update time, matching {Bh},
  // {Bc} and {Bu} in the expected text.
  std::map<std::string, std::string> facts(const std::string& dir, const std::string& name, const std::string& tag) {
    const tree::ChildEntry c = child(dir, name);
    return {{tag + "h", core::to_hex(c.hash)},
            {tag + "c", std::to_string(c.created_at)},
            {tag + "u", std::to_string(c.updated_at)}};
  }
};

TEST_F(ListingTest, FlatListingGoldenJson) {
  // The files are stored out of name order and before the directory, so the sorted reply cannot
  // come from insertion order.
  put("/docs/b.txt", "bbb", "text/plain");
  put("/docs/a.txt", "a", "text/markdown");
  mkdir("/docs/sub");
  link("/docs/ln", "/docs/a.txt");

  std::map<std::string, std::string> v;
  for (const auto& [name, tag] : std::vector<std::pair<std::string, std::string>>{
           {"b.txt", "B"}, {"a.txt", "A"}, {"sub", "S"}, {"ln", "L"}}) {
    auto f = facts("/docs", name, tag);
    v.insert(f.begin(), f.end());
  }
  // The whole reply is compared as text, so member order counts as well. The directory comes first
  // and the rest follow by name. Entry types are 3 for the directory, 2 for files and 8 for the
  // link, which alone has a "target" and reports size 0, not the size of the file it points to.
  const std::string expected = fill(
      R"({"items":[)"
      R"({"content_type":null,"created_at":{Sc},"entry_type":3,"hash":"{Sh}","name":"sub","path":"/docs/sub","size":0,"updated_at":{Su}},)"
      R"({"content_type":"text/markdown","created_at":{Ac},"entry_type":2,"hash":"{Ah}","name":"a.txt","path":"/docs/a.txt","size":1,"updated_at":{Au}},)"
      R"({"content_type":"text/plain","created_at":{Bc},"entry_type":2,"hash":"{Bh}","name":"b.txt","path":"/docs/b.txt","size":3,"updated_at":{Bu}},)"
      R"({"content_type":null,"created_at":{Lc},"entry_type":8,"hash":"{Lh}","name":"ln","path":"/docs/ln","size":0,"target":"/docs/a.txt","updated_at":{Lu}})"
      R"(],"limit":null,"offset":0,"total":4})",
      v);
  auto r = get("/files/docs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(r.body, expected);

  mkdir("/empty");
  // An empty directory is a normal listing with total 0; only a path that does not exist gives
  // 404. The error text names that path without its leading slash.
  EXPECT_EQ(get("/files/empty").body, R"({"items":[],"limit":null,"offset":0,"total":0})");
  auto missing = get("/files/nope/dir");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"Not found: nope/dir"})");
}

TEST_F(ListingTest, SortOrderLimitAndOffset) {
  // The sizes 3, 1 and 2 differ from the name order, so sorting by size cannot be mistaken for
  // sorting by name.
  put("/s/x1", "abc");
  put("/s/x2", "a");
  put("/s/x3", "ab");
  mkdir("/s/d");
  struct Case {
    std::string query;
    std::vector<std::string> names;
    // An empty tail means that only the names are checked for this row.
    std::string tail;  // the reply after "items"
  };
  // The directory d leads in both directions, since order turns round only the files behind it.
  // "DESC" in capitals is not recognised and sorts ascending, and sort=entry_type gives the same
  // result as no sort key. An offset past the end is cut back to the total, so offset=10 is
  // reported as 4, while total counts the entries before paging.
  const std::vector<Case> cases = {
      {"", {"d", "x1", "x2", "x3"}, R"("limit":null,"offset":0,"total":4})"},
      {"sort=size", {"d", "x2", "x3", "x1"}, ""},
      {"sort=size&order=desc", {"d", "x1", "x3", "x2"}, ""},
      {"order=desc", {"d", "x3", "x2", "x1"}, ""},
      {"order=DESC", {"d", "x1", "x2", "x3"}, ""},
      {"sort=entry_type&order=desc", {"d", "x3", "x2", "x1"}, ""},
      {"limit=2", {"d", "x1"}, R"("limit":2,"offset":0,"total":4})"},
      {"limit=2&offset=3", {"x3"}, R"("limit":2,"offset":3,"total":4})"},
      {"offset=10", {}, R"("limit":null,"offset":4,"total":4})"},
      {"limit=0", {}, R"("limit":0,"offset":0,"total":4})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get("/files/s?" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(item_names(r.body), c.names);
    if (!c.tail.empty()) {
      // Putting "]," in front ties the tail to the end of the items array, so the paging members
      // must follow it directly and close the reply.
      EXPECT_TRUE(r.body.ends_with("]," + c.tail)) << r.body;
    }
  }
}

TEST_F(ListingTest, RootListingHidesReservedRootEntriesForEveryone) {
  // The hyphen matters: names starting with ".zarndb-" disappear from the root, but ".zarndbx"
  // stays. The rule holds for the root directory alone, so the permissions file inside /docs is
  // still listed.
  put("/.zarndb-config/x", "c");
  put("/.zarndb-other/y", "o");
  put("/.zarndbx/z", "shown");
  put("/docs/.zarndb-permissions", "{}");
  put("/plain.txt", "p");
  // Root is included to show that hiding these entries does not depend on permissions.
  for (const char* sub : {kRootSub, kAlice}) {
    SCOPED_TRACE(sub);
    auto root = get_as(sub, "/files");
    auto names = item_names(root.body);
    EXPECT_EQ(names, (std::vector<std::string>{".zarndbx", "docs", "plain.txt"})) << root.body;
    auto docs = get_as(sub, "/files/docs");
    EXPECT_EQ(item_names(docs.body), (std::vector<std::string>{".zarndb-permissions"}));
  }
}

TEST_F(ListingTest, NonRootUsersGetEffectivePermissionsPerItem) {
  put("/p/a.txt", "a");
  put("/p/b.txt", "b");
  put("/p/c.txt", "c");
  mkdir("/p/sub");
  PermissionTable table;
  table.allow("/p/a.txt", "crud");
  // Directories are asked with a trailing "/"; f (deploy) shows at position
  // 6 and y (configure) at position 7.
  table.allow("/p/sub/", "lf");
  // b.txt gets no direct grant, only one somewhere below it, and shows up as "-r--l---": enough to
  // read and list on the way down. c.txt has neither, yet a flat listing keeps it with eight
  // dashes instead of dropping it.
  table.grant_below("/p/b.txt");
  auto guard = table.install();

  auto r = get_as(kAlice, "/files/p");
  ASSERT_EQ(r.status, 200) << r.body;
  std::map<std::string, std::string> perms;
  for (const auto& item : items_of(r.body))
    perms[item["name"].get<std::string>()] = item.value("effective_permissions", "<none>");
  EXPECT_EQ(perms, (std::map<std::string, std::string>{
                       {"a.txt", "crud----"}, {"b.txt", "-r--l---"}, {"c.txt", "--------"}, {"sub", "----l-f-"}}));

  auto root = get_as(kRootSub, "/files/p");
  // The search runs over the raw body because for root the member must be absent, not merely
  // empty.
  EXPECT_EQ(root.body.find("effective_permissions"), std::string::npos) << root.body;
}

TEST_F(ListingTest, KeyRulesFilterTheListing) {
  put("/docs/a.txt", "a");
  put("/other/b.txt", "b");
  put("/pub/c.txt", "c");
  put("/pub/hidden.txt", "h");
  struct Case {
    std::string rules;
    std::string path;
    std::map<std::string, std::string> perms;  // name -> effective_permissions
  };
  const std::vector<Case> cases = {
      {"/docs/**=-r--l---", "/files", {{"docs", "-r--l---"}}},
      {"/pub/hidden.txt=-r------;/pub/*=cr--l---", "/files/pub", {{"c.txt", "cr--l---"}}},
      // A first match of "**" is not consulted: only paths on the way to another rule stay.
      {"**=crudlify;/pub/c.txt=-r--l---", "/files", {{"pub", "-r--l---"}}},
      {"/nothing/**=-r--l---", "/files/pub", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    auto r = get(c.path, "-H 'x-test-key-rules: " + c.rules + "'");
    // Rules that leave nothing to show still answer 200 with an empty listing, as the last row
    // expects.
    ASSERT_EQ(r.status, 200) << r.body;
    std::map<std::string, std::string> perms;
    for (const auto& item : items_of(r.body))
      perms[item["name"].get<std::string>()] = item.value("effective_permissions", "<none>");
    EXPECT_EQ(perms, c.perms) << r.body;
  }
}

TEST_F(ListingTest, FilteredListingKeepsOnlyTheNamedChildren) {
  put("/f/a.txt", "a");
  put("/f/b.txt", "b");
  mkdir("/f/sub");
  auto r = get("/files/f", "-H 'x-test-filtered: a.txt,sub'");
  // The filter picks entries but does not order them: sub comes first as a directory, although the
  // header names a.txt first.
  EXPECT_EQ(item_names(r.body), (std::vector<std::string>{"sub", "a.txt"}));
  // A trailing semicolon is curl's way to send a header with an empty value. An empty filter keeps
  // nothing, which differs from having no filter.
  auto none = get("/files/f", "-H 'x-test-filtered;'");
  EXPECT_EQ(item_names(none.body), std::vector<std::string>{});
}

// Bytes the process holds: the sanitizer's count of live heap bytes (its
// quarantine keeps freed memory resident, so the resident size would grow
// without a leak), else the resident set size.
std::int64_t memory_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  std::ifstream statm("/proc/self/statm");
  std::int64_t pages = 0, resident = 0;
  // The first two numbers of statm are the total and the resident size, both in pages, so the
  // second is multiplied by the page size to get bytes.
  statm >> pages >> resident;
  return resident * static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
#endif
}

// Each refused recursive listing of a missing path once kept a copy of the
// path (60 KB a request for a 60 KB path); any reader could grow the server
// without bound. 4 KB paths keep the 10,000 requests quick.
TEST_F(ListingTest, RefusedRecursiveListingsKeepNothing) {
  // The glob parameter is what turns the request into a recursive listing; without it the path
  // under test would not be reached.
  const std::string target = "/files/" + std::string(4000, 'm') + "/?glob=x";
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
  // All requests share one connection, so the growth measured is not that of opening thousands of
  // sockets.
  http::testing::RawConnection conn(server_->port());
  ASSERT_TRUE(conn.connected());
  // A failed send, a missing reply and a status other than 404 all count as failure, so a broken
  // connection cannot pass for a run without growth.
  auto one = [&] {
    if (!conn.send(request)) return false;
    auto reply = conn.read_response();
    return reply && reply->starts_with("HTTP/1.1 404");
  };
  // A hundred requests before the first measurement let one-time allocations settle, so they are
  // not counted as growth.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(one());
  const std::int64_t before = memory_in_use();
  // The deadline ends the loop without failing, which keeps a slow machine from hanging the suite;
  // fewer requests are then measured.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (int i = 0; i < 10000 && std::chrono::steady_clock::now() < deadline; ++i) ASSERT_TRUE(one()) << i;
  // The limit is 10 MiB, or 10,485,760 bytes. Keeping one 4,000-byte path per request would add
  // about 40,000,000 bytes over 10,000 requests and pass the limit after roughly 2,600 of them.
  EXPECT_LT(memory_in_use() - before, std::int64_t(10) << 20);
}

TEST_F(ListingTest, RecursiveListingByDepthAndGlob) {
  put("/r/a.txt", "a");
  put("/r/sub/b.txt", "b");
  put("/r/sub/deep/c.txt", "c");
  put("/r/sub/deep/d.bin", "d");
  link("/r/ln", "/r/a.txt");
  struct Case {
    std::string query;
    std::vector<std::string> paths;
  };
  // Depth 0 lists the direct children, directories included. From depth 1 on, the walk goes into
  // directories and leaves them out of the result, so /r/sub vanishes and b.txt appears. A
  // negative depth has no limit. A glob alone stays at the top level, and paging is applied to the
  // sorted result of the walk. The link is listed as itself.
  const std::vector<Case> cases = {
      {"depth=0", {"/r/sub", "/r/a.txt", "/r/ln"}},
      {"depth=1", {"/r/a.txt", "/r/sub/b.txt", "/r/ln"}},
      {"depth=-5", {"/r/a.txt", "/r/sub/b.txt", "/r/sub/deep/c.txt", "/r/sub/deep/d.bin", "/r/ln"}},
      {"depth=1000", {"/r/a.txt", "/r/sub/b.txt", "/r/sub/deep/c.txt", "/r/sub/deep/d.bin", "/r/ln"}},
      {"glob=*.txt", {"/r/a.txt"}},
      {"depth=-1&glob=*.txt", {"/r/a.txt", "/r/sub/b.txt", "/r/sub/deep/c.txt"}},
      {"depth=-1&limit=2&offset=1", {"/r/sub/b.txt", "/r/sub/deep/c.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get("/files/r?" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> paths;
    for (const auto& item : items_of(r.body)) paths.push_back(item["path"].get<std::string>());
    EXPECT_EQ(paths, c.paths) << r.body;
    EXPECT_EQ(r.body.find("effective_permissions"), std::string::npos);
  }
  EXPECT_EQ(get("/files/nope?depth=1").body, R"({"error":"Not found: nope"})");

  PermissionTable table;
  // With these two grants the recursive walk drops what alice may not read: b.txt and the link are
  // gone, not shown with dashes as in a flat listing. The grant on the directory /r/sub/deep/
  // carries over to both files in it.
  table.allow("/r/a.txt", "r");
  table.allow("/r/sub/deep/", "r");
  auto guard = table.install();
  auto alice = get_as(kAlice, "/files/r?depth=-1");
  std::vector<std::string> paths;
  for (const auto& item : items_of(alice.body)) paths.push_back(item["path"].get<std::string>());
  EXPECT_EQ(paths, (std::vector<std::string>{"/r/a.txt", "/r/sub/deep/c.txt", "/r/sub/deep/d.bin"}));
}

// ---------- the steps on their own ----------

ListingItemJson item(const std::string& name, int type, std::uint64_t size = 0, std::int64_t created = 0) {
  // The path always lies under /d, which the key rules further down rely on. Both timestamps take
  // the same number, so one argument serves sorting by either of them.
  ListingItemJson j = ListingItemJson::object();
  j["name"] = name;
  j["path"] = "/d/" + name;
  j["entry_type"] = type;
  j["size"] = size;
  j["created_at"] = created;
  j["updated_at"] = created;
  return j;
}

// A response whose body is not a byte buffer gives no names, so it fails any case that expects
// some.
std::vector<std::string> page_names(const http::Response& r) {
  const auto* b = std::get_if<core::Bytes>(&r.body);
  return b ? item_names(std::string(b->begin(), b->end())) : std::vector<std::string>{};
}

TEST(ListingSteps, SortIsStableCaseInsensitiveAndKeepsDirectoriesFirst) {
  using routes::sort_and_page_listing;
  // "A.txt" and "a.txt" are equal once lower-cased, so their order in this vector decides between
  // them. Descending order keeps A.txt before a.txt too, which reversing an ascending result would
  // not do. Zed has type 3 and leads everywhere.
  const std::vector<ListingItemJson> items = {item("b.txt", 2, 5, 30), item("A.txt", 2, 9, 10),
                                              item("a.txt", 2, 1, 20), item("Zed", 3, 0, 40),
                                              item("\xC3\x89t\xC3\xA9", 2, 2, 5)};
  struct Case {
    std::optional<std::string> sort, order;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"Zed", "A.txt", "a.txt", "b.txt", "\xC3\x89t\xC3\xA9"}},
      {std::nullopt, "desc", {"Zed", "\xC3\x89t\xC3\xA9", "b.txt", "A.txt", "a.txt"}},
      {"size", std::nullopt, {"Zed", "a.txt", "\xC3\x89t\xC3\xA9", "b.txt", "A.txt"}},
      {"created_at", "desc", {"Zed", "b.txt", "a.txt", "A.txt", "\xC3\x89t\xC3\xA9"}},
      {"updated_at", std::nullopt, {"Zed", "\xC3\x89t\xC3\xA9", "A.txt", "a.txt", "b.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort.value_or("-") + "/" + c.order.value_or("-"));
    EXPECT_EQ(page_names(sort_and_page_listing(items, std::nullopt, std::nullopt, c.sort, c.order)), c.names);
  }
  // Lower-casing is Unicode's: "\u00C91" sorts after "\u00E90", though its bytes come first.
  EXPECT_EQ(page_names(sort_and_page_listing({item("\xC3\x89" "1", 2), item("\xC3\xA9" "0", 2)}, std::nullopt,
                                             std::nullopt, std::nullopt, std::nullopt)),
            (std::vector<std::string>{"\xC3\xA9" "0", "\xC3\x89" "1"}));
}

TEST(ListingSteps, KeyRuleAndHiddenEntryFilters) {
  std::vector<ListingItemJson> items = {item("a", 2), item("b", 2), item("c", 3)};
  items.push_back(ListingItemJson::object({{"name", ".zarndb-system"}, {"path", "/.zarndb-system"}}));
  // The name is a plain "x" and the path "/.zarndb-", so the entry can be dropped only if the
  // filter looks at the path. The next one, "/.zarndb", lacks the hyphen and stays.
  items.push_back(ListingItemJson::object({{"name", "x"}, {"path", "/.zarndb-"}}));
  items.push_back(ListingItemJson::object({{"name", "y"}, {"path", "/.zarndb"}}));
  routes::hidden_entry_filter(items);
  std::vector<std::string> names;
  for (const auto& i : items) names.push_back(i["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "y"}));

  std::vector<ListingItemJson> ruled = {item("a", 2), item("b", 2), item("c", 3)};
  // All three outcomes meet here. "a" has l and stays with its rule's string, "b" has a rule
  // without l and is removed, and "c" matches no rule but leads to /d/c/deeper, so it stays with
  // "-r--l---".
  routes::key_rule_filter(ruled,
                          {{"/d/a", "cr--l---"}, {"/d/b", "cr------"}, {"/d/c/deeper/**", "-r------"}},
                          routes::Op::List);
  std::map<std::string, std::string> perms;
  for (const auto& i : ruled) perms[i["name"]] = i["effective_permissions"];
  EXPECT_EQ(perms, (std::map<std::string, std::string>{{"a", "cr--l---"}, {"c", "-r--l---"}}));
}

}  // namespace
}  // namespace zarndb::server::read_testing
