// GET on symlinks: the record with nofollow, chains followed to a file or a
// directory, and the refusals of long, looping and dangling chains.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/server/file_read_fixture.h"
#include "zarndb-lib/server/routes/symlink_follow.h"

namespace zarndb::server::read_testing {
namespace {

// Sets up files, directories and links with the fixture's helpers, requests them under /files/,
// and compares status, body and headers with exact expected values. The HTTP tests cover
// resolution together with the check of the caller's rights on the target; the last test calls
// resolve_symlink_chain directly and looks at the kind of result or error. A link is stored
// whether or not its target exists, which is what lets loops and dangling links be built.
class SymlinkTest : public ReadServerTest {
 protected:
  // /c0 -> /c1 -> ... -> /c{n-1} -> /end.txt: n links.
  void chain(const std::string& prefix, int n, const std::string& end) {
    for (int i = 0; i < n; ++i) {
      const std::string target = i + 1 < n ? prefix + std::to_string(i + 1) : end;
      link(prefix + std::to_string(i), target);
    }
  }
};

TEST_F(SymlinkTest, ChainsAreFollowedUpToTheLimit) {
  put("/end.txt", "the end", "text/plain");
  // /a0 passes 31 links and still reaches the file, /b0 would need 32 and is refused, so the two
  // chains stand on either side of the limit: a 32nd link is already one too many.
  chain("/a", 31, "/end.txt");
  chain("/b", 32, "/end.txt");
  link("/loop1", "/loop2");
  link("/loop2", "/loop1");
  // This link leads into a loop that it is not part of. The walk must notice the repeat of
  // /self-via2, and the message ends at that repeated path, not at the start.
  link("/self-via", "/self-via2");
  link("/self-via2", "/self-via2-next");
  link("/self-via2-next", "/self-via2");
  link("/dangling", "/missing");
  link("/rel", "end.txt");
  put("/.zarndb-system/secret", "hidden");
  // The target exists but lies under the system directory; the answer is a plain not-found that
  // names the link as requested and keeps the target out of the message, unlike the dangling case.
  link("/to-system", "/.zarndb-system/secret");

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a0", 200, "the end"},
      {"a30", 200, "the end"},
      {"b0", 400, R"({"error":"Exceeded maximum symlink depth of 32 following 'b0'"})"},
      {"loop1", 400, R"({"error":"Symlink cycle detected: /loop1 -> /loop2 -> /loop1"})"},
      {"self-via", 400,
       R"({"error":"Symlink cycle detected: /self-via -> /self-via2 -> /self-via2-next -> /self-via2"})"},
      {"dangling", 404, R"({"error":"Dangling symlink: target '/missing' does not exist"})"},
      {"rel", 200, "the end"},
      {"to-system", 404, R"({"error":"Not found: to-system"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get("/files/" + c.path);
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(SymlinkTest, FollowedFileCarriesTheTargetPathAndTheFirstHop) {
  const tree::FileRecord rec = put("/c.txt", "content of c", "text/x-c");
  link("/b", "/c.txt");
  link("/a", "/b");
  auto r = get("/files/a");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "content of c");
  EXPECT_EQ(file_header_names(r.headers),
            (std::vector<std::string>{"x-zarndb-path", "x-zarndb-size", "x-zarndb-created", "x-zarndb-updated",
                                      "x-zarndb-link-target", "content-type"}));
  EXPECT_EQ(r.header("x-zarndb-path").value_or(""), "/c.txt");
  EXPECT_EQ(r.header("x-zarndb-link-target").value_or(""), "/b");
  EXPECT_EQ(r.header("x-zarndb-size").value_or(""), "12");
  EXPECT_EQ(r.header("content-type").value_or(""), "text/x-c");
}

TEST_F(SymlinkTest, NofollowAnswersTheRecordEvenWhenDangling) {
  link("/d", "/nowhere/at/all");
  auto stored = ops().get_symlink("/d");
  ASSERT_TRUE(stored && *stored);
  auto r = get("/files/d?nofollow=true");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  // The timestamps come from the stored link, since they are not known beforehand; the rest is
  // compared as text, so key order and the absence of spaces count too.
  EXPECT_EQ(r.body, "{\"created_at\":" + std::to_string((*stored)->created_at) +
                        ",\"entry_type\":8,\"path\":\"/d\",\"target\":\"/nowhere/at/all\",\"updated_at\":" +
                        std::to_string((*stored)->updated_at) + "}");
  // nofollow=false follows.
  EXPECT_EQ(get("/files/d?nofollow=false").status, 404);
  // On a file, nofollow changes nothing.
  put("/plain.txt", "p");
  EXPECT_EQ(get("/files/plain.txt?nofollow=true").body, "p");
}

TEST_F(SymlinkTest, LinkToADirectoryListsTheTargetByNameWhateverTheSort) {
  put("/data/big.txt", "0123456789");
  put("/data/small.txt", "0");
  put("/data/mid.txt", "01234");
  mkdir("/data/zdir");
  link("/link", "/data");
  auto r = get("/files/link?sort=size&order=desc&limit=3&offset=1");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = nlohmann::json::parse(r.body);
  std::vector<std::string> paths;
  for (const auto& item : j["items"]) paths.push_back(item["path"].get<std::string>());
  // Ordered by name the children are big.txt, mid.txt, small.txt and zdir. limit=3 cuts off zdir,
  // total still counts all four, and offset is echoed as 1 while the items start at the first
  // name.
  EXPECT_EQ(paths, (std::vector<std::string>{"/data/big.txt", "/data/mid.txt", "/data/small.txt"}));
  EXPECT_EQ(j["limit"], 3);
  EXPECT_EQ(j["offset"], 1);
  EXPECT_EQ(j["total"], 4);
}

TEST_F(SymlinkTest, TargetsTheCallerMayNotReadAreNotFound) {
  put("/private/p.txt", "private");
  put("/public/q.txt", "public");
  link("/to-private", "/private/p.txt");
  link("/to-public", "/public/q.txt");
  link("/to-private-dir", "/private");
  PermissionTable table;
  table.allow("/public/", "rl");
  // The links themselves are readable to the caller, so a refusal can come only from the missing
  // grant on the target.
  table.allow("/to-private", "r");
  table.allow("/to-public", "r");
  table.allow("/to-private-dir", "r");
  auto guard = table.install();
  EXPECT_EQ(get_as(kAlice, "/files/to-public").body, "public");
  for (const char* p : {"to-private", "to-private-dir"}) {
    SCOPED_TRACE(p);
    auto r = get_as(kAlice, std::string("/files/") + p);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{\"error\":\"Not found: " + std::string(p) + "\"}");
  }
  EXPECT_EQ(get_as(kRootSub, "/files/to-private").body, "private");
}

TEST_F(SymlinkTest, KeyRulesJudgeTheFollowedFile) {
  put("/docs/a.txt", "a");
  put("/other/b.txt", "b");
  link("/la", "/docs/a.txt");
  link("/lb", "/other/b.txt");
  const std::string rules = "-H 'x-test-key-rules: /docs/**=-r------;/other/**=c-------'";
  EXPECT_EQ(get("/files/la", rules).body, "a");
  auto refused = get("/files/lb", rules);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, R"({"error":"Not found: lb"})");
}

TEST_F(SymlinkTest, ResolutionStopsAtTheFirstNonLink) {
  put("/f.txt", "x");
  mkdir("/dir");
  link("/to-f", "/f.txt");
  link("/to-dir", "/dir");
  tree::DirectoryOps o = ops();
  auto f = routes::resolve_symlink_chain(o, "to-f");
  ASSERT_TRUE(f.has_value());
  // std::get throws when the variant holds the other alternative, so this line checks the kind of
  // the result too.
  EXPECT_EQ(std::get<tree::FileRecord>(*f).path, "/f.txt");
  auto d = routes::resolve_symlink_chain(o, "/to-dir/");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(std::get<routes::ResolvedDirectory>(*d).path, "/dir");
  auto missing = routes::resolve_symlink_chain(o, "/no-link-here");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(core::EngineError::Kind::NotFound));
  EXPECT_EQ(missing.error().text(), "Dangling symlink: target '/no-link-here' does not exist");
}

}  // namespace
}  // namespace zarndb::server::read_testing
