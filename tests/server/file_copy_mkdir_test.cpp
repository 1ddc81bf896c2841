// POST /files/mkdir and POST /files/copy: the replies, the refusals in their
// order, existing entries, the rights each checks (a directory copy checks
// every entry it would write), and copies that would contain themselves.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/server/file_write_fixture.h"
#include "zarndb-lib/engine/storage/engine_counters.h"

namespace zarndb::server::write_testing {
namespace {

// Posts to the mkdir route with an optional identity and optional key rules. Requests carry the
// path exactly as written in the test, since part of what is tested is how the route normalizes
// it.
class MkdirRouteTest : public WriteRoutesServer {
 protected:
  CurlResult mkdir(const std::string& path, const std::string& sub = "", const std::string& rules = "") {
    return post_json("/files/mkdir", nlohmann::json{{"path", path}}.dump(), sub, rules);
  }
};

TEST_F(MkdirRouteTest, CreatesTheDirectoryAndEveryMissingAncestor) {
  // The leading slash is missing, one is doubled and one trails; the reply shows the normalized
  // path, /docs/reports.
  auto r = mkdir("docs//reports/");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, R"({"created":true,"entry_type":3,"path":"/docs/reports"})");
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  EXPECT_TRUE(dir_exists("/docs/reports"));

  EXPECT_EQ(mkdir("/a/b/c").status, 201);
  EXPECT_EQ(children_of("/a"), std::vector<std::string>{"b"});
  EXPECT_EQ(children_of("/a/b"), std::vector<std::string>{"c"});
  EXPECT_TRUE(children_of("/a/b/c").empty());
}

// Creating a directory is repeatable: an existing one gets the same 201 and keeps its content. A
// file at the path, or anywhere above it, is a conflict and stays as it was.
TEST_F(MkdirRouteTest, AnExistingDirectoryKeepsItsChildrenAndAFileIsAConflict) {
  store("docs/a.txt", "a");
  auto again = mkdir("docs");
  EXPECT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(children_of("/docs"), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(content_of("/docs/a.txt"), "a");

  auto on_file = mkdir("docs/a.txt");
  EXPECT_EQ(on_file.status, 409);
  EXPECT_EQ(on_file.body, R"({"error":"Failed to create directory: /docs/a.txt","code":"ALREADY_EXISTS"})");
  EXPECT_EQ(content_of("/docs/a.txt"), "a");
  // Below a file there is no directory to make either.
  EXPECT_EQ(mkdir("docs/a.txt/sub").status, 409);
  EXPECT_EQ(content_of("/docs/a.txt"), "a");
}

TEST_F(MkdirRouteTest, RefusalsInTheirOrder) {
  // Nobody holds any right, so a request that passes the earlier checks still ends at "Permission
  // denied". That makes the order visible: path, then share key, then identity, then permission.
  grant({});
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> content_type;
    std::string sub;
    int status;
    // Left empty where the text of the reply is not checked.
    std::string reply;
  };
  const std::string json = "application/json";
  // The root check looks at the normalized path, so "", "//" and "/x/.." are all refused as the
  // root. The not-found replies repeat the path as sent, ".zarndb-config" without its slash, and
  // the root user gets them too.
  const Case cases[] = {
      {"root path", R"({"path":"/"})", json, "", 400, R"({"error":"Cannot create root directory"})"},
      {"empty path", R"({"path":""})", json, "", 400, R"({"error":"Cannot create root directory"})"},
      {"double slash", R"({"path":"//"})", json, "", 400, R"({"error":"Cannot create root directory"})"},
      {"climbs back", R"({"path":"/x/.."})", json, "", 400, R"({"error":"Cannot create root directory"})"},
      {"system", R"({"path":"/.zarndb-system/x"})", json, kRoot, 404, R"({"error":"Not found: /.zarndb-system/x"})"},
      {"config", R"({"path":".zarndb-config"})", json, kRoot, 404, R"({"error":"Not found: .zarndb-config"})"},
      // The system path is refused before the caller is looked at.
      {"system for a share", R"({"path":"/.zarndb-config/y"})", json, "share:k1", 404,
       R"({"error":"Not found: /.zarndb-config/y"})"},
      {"share key", R"({"path":"/docs/new"})", json, "share:k1", 403,
       R"({"error":"Share keys cannot create directories"})"},
      {"no identity", R"({"path":"/docs/new"})", json, "alice", 403, R"({"error":"Invalid user identity"})"},
      {"no right", R"({"path":"/docs/new"})", json, kAlice, 403, R"({"error":"Permission denied"})"},
      {"not json", R"({"path":"/docs/new"})", std::string("text/plain"), "", 415,
       "Expected request with `Content-Type: application/json`"},
      {"number path", R"({"path":5})", json, "", 422, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send("POST", "/files/mkdir", c.body, c.content_type, c.sub);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
  }
  // The table sends /docs/new several times, and none of those attempts may have left it behind.
  EXPECT_FALSE(dir_exists("/docs/new"));
  EXPECT_FALSE(dir_exists("/.zarndb-system/x"));
}

TEST_F(MkdirRouteTest, AUserNeedsCreateOnTheParentAndTheKeyOnThePathItself) {
  grant({{kAlice, "/docs", {Op::Create}}});
  EXPECT_EQ(mkdir("/docs/new", kAlice).status, 201);
  EXPECT_TRUE(dir_exists("/docs/new"));
  // Several missing levels: the right is asked of the immediate parent.
  auto deep = mkdir("/docs/x/y", kAlice);
  EXPECT_EQ(deep.status, 201);
  bool asked_parent = false;
  // One matching question is enough; the route may have asked others as well. For /docs/x/y the
  // parent is /docs/x, which does not exist yet when the right is checked, and the grant on /docs
  // covers it.
  for (const auto& a : asked()) asked_parent |= a.path == "/docs/x" && a.op == Op::Create;
  EXPECT_TRUE(asked_parent);

  auto elsewhere = mkdir("/other/new", kAlice);
  EXPECT_EQ(elsewhere.status, 403);
  // The missing ancestor was not created either, so the check comes before the first write.
  EXPECT_FALSE(dir_exists("/other"));

  // The root user skips path permissions, not key rules.
  EXPECT_EQ(mkdir("/anywhere/at/all", kRoot).status, 201);
  // The rule names the new directory and not its parent, and has no create flag. The refusal
  // therefore shows that key rules are matched against the path to be made.
  auto keyed = mkdir("/keyed/new", kRoot, "/keyed/new=-r------");
  EXPECT_EQ(keyed.status, 403);
  EXPECT_FALSE(dir_exists("/keyed/new"));
  EXPECT_EQ(mkdir("/keyed/ok", kRoot, "/keyed/**=c-------").status, 201);
}

// Posts a list of sources and one destination directory. The reply lists the targets written under
// "copied", and sources that failed under "errors", a field that is left out when there were none.
class CopyRouteTest : public WriteRoutesServer {
 protected:
  CurlResult copy(const std::vector<std::string>& paths, const std::string& destination, const std::string& sub = "",
                  const std::string& rules = "") {
    return post_json("/files/copy", nlohmann::json{{"paths", paths}, {"destination", destination}}.dump(), sub, rules);
  }
};

TEST_F(CopyRouteTest, FilesLandUnderTheirOwnNamesSharingTheirChunks) {
  store("docs/a.txt", std::string(300000, 'a'), std::string("text/x-a"));
  store("docs/b.txt", "b", std::nullopt);
  // Taken once before the loop, so the comparison afterwards covers both copies, including the
  // second one that writes over the first.
  const auto chunks_before = engine().counters()->values().chunks;
  for (const char* destination : {"/backup", "/backup/"}) {
    SCOPED_TRACE(destination);
    auto r = copy({"/docs/a.txt", "docs//b.txt"}, destination);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"copied":["/backup/a.txt","/backup/b.txt"]})");
  }
  EXPECT_EQ(engine().counters()->values().chunks, chunks_before);  // no content written again
  // Equal hash lists mean that the copy refers to the stored chunks of its source, which is why
  // the chunk count stays still.
  EXPECT_EQ(record_of("/backup/a.txt")->chunk_hashes, record_of("/docs/a.txt")->chunk_hashes);
  EXPECT_EQ(record_of("/backup/a.txt")->content_type.value_or(""), "text/x-a");
  EXPECT_EQ(content_of("/backup/b.txt"), "b");
}

TEST_F(CopyRouteTest, ADirectoryIsCopiedDepthFirstAndEveryWrittenEntryIsReported) {
  store("docs/a.txt", "a");
  store("docs/sub/b.txt", "b");
  make_dir("docs/sub/empty");
  store("docs/z.txt", "z");
  ASSERT_TRUE(ops().create_symlink(test_context(), "/docs/link", "/docs/a.txt").has_value());
  // The order is taken from a real listing of the source, so the test does not assume that names
  // come back sorted.
  std::vector<std::string> expected_order;
  for (const auto& name : children_of("/docs")) expected_order.push_back(name);

  auto r = copy({"/docs"}, "/backup");
  ASSERT_EQ(r.status, 200) << r.body;
  auto copied = nlohmann::json::parse(r.body).at("copied").get<std::vector<std::string>>();
  // Copying a directory can succeed in part with status 200, so the absence of "errors" needs its
  // own check.
  ASSERT_FALSE(nlohmann::json::parse(r.body).contains("errors")) << r.body;
  // The directory itself first, then its children in listing order, each
  // subdirectory followed by what it holds.
  std::vector<std::string> expected{"/backup/docs"};
  for (const auto& name : expected_order) {
    expected.push_back("/backup/docs/" + name);
    if (name == "sub") {
      for (const auto& inner : children_of("/docs/sub")) {
        expected.push_back("/backup/docs/sub/" + inner);
      }
    }
  }
  EXPECT_EQ(copied, expected);
  EXPECT_EQ(content_of("/backup/docs/sub/b.txt"), "b");
  EXPECT_TRUE(dir_exists("/backup/docs/sub/empty"));
  // A link is copied as a link with its target unchanged: it still points to the original file and
  // not to the copy in /backup.
  auto link = ops().get_symlink("/backup/docs/link").value();
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->target, "/docs/a.txt");

  // Into an existing target directory: its own children stay, and only what
  // was written is reported.
  store("merge/sub/own.txt", "own");
  auto merged = copy({"/docs/sub"}, "/merge");
  ASSERT_EQ(merged.status, 200) << merged.body;
  // /merge/sub itself is missing from the expected list because it was there before the copy; a
  // new directory, like /backup/docs above, would be reported first.
  std::vector<std::string> merged_expected;
  for (const auto& name : children_of("/docs/sub")) merged_expected.push_back("/merge/sub/" + name);
  EXPECT_EQ(nlohmann::json::parse(merged.body).at("copied").get<std::vector<std::string>>(), merged_expected);
  EXPECT_EQ(content_of("/merge/sub/own.txt"), "own");
  EXPECT_EQ(content_of("/merge/sub/b.txt"), "b");
}

TEST_F(CopyRouteTest, ADirectoryCopiedToOrBelowItselfIsRefusedAndWritesNothing) {
  store("docs/a.txt", "a");
  store("docs/sub/b.txt", "b");
  store("other.txt", "o");
  // Serves as proof that nothing was written: any change to the tree would move the head.
  const core::Bytes head = engine().head_hash();
  // Covers the directory itself, a child, a child that does not exist yet, and a spelling that
  // reaches /docs/sub only after normalization.
  for (const char* destination : {"/docs", "/docs/sub", "/docs/sub/deeper", "docs/./sub/"}) {
    SCOPED_TRACE(destination);
    // The harmless file comes first on purpose. It must not be copied before the directory is
    // found to contain the destination, so the refusal has to cover the whole request.
    auto r = copy({"/other.txt", "/docs"}, destination);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body, R"({"error":"Cannot copy a directory into itself: /docs"})");
    EXPECT_EQ(engine().head_hash(), head);
  }
  EXPECT_FALSE(dir_exists("/docs/sub/docs"));
  EXPECT_FALSE(dir_exists("/docs/docs"));
  EXPECT_FALSE(record_of("/docs/sub/other.txt").has_value());
  // The same directory copied onto itself (a top-level directory into "/") is
  // an error of that source only.
  auto onto_itself = copy({"/docs", "/other.txt"}, "/");
  ASSERT_EQ(onto_itself.status, 200) << onto_itself.body;
  // Copying /docs into "/" gives the target /docs, the source itself. Nothing would nest, so this
  // is an error per source under status 200, unlike the 400 above.
  EXPECT_EQ(onto_itself.body,
            R"({"copied":[],"errors":["/docs: Invalid input: Source and destination are the same",)"
            R"("/other.txt: Invalid input: Source and destination are the same"]})");
  EXPECT_EQ(engine().head_hash(), head);
}

TEST_F(CopyRouteTest, EachSourceFailsOnItsOwnForTheRootUser) {
  store("docs/a.txt", "a");
  store("a.txt", "top");
  // Into "/", the missing /nope has itself as target, and that comparison comes before the lookup:
  // the error speaks of the same path, not of a missing file. The last source replaces /a.txt,
  // which the third had failed to copy onto itself.
  auto r = copy({"/nope", "/.zarndb-config/x", "/a.txt", "/docs/a.txt"}, "/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"copied":["/a.txt"],"errors":["/nope: Invalid input: Source and destination are the same",)"
            R"("/.zarndb-config/x: Invalid input: Cannot copy system paths",)"
            R"("/a.txt: Invalid input: Source and destination are the same"]})");
  EXPECT_EQ(content_of("/a.txt"), "a");  // a file at the target is replaced
  // With another destination the same missing source gets as far as the lookup and is reported as
  // not found.
  auto more = copy({"/nope", "/docs/a.txt"}, "/backup");
  EXPECT_EQ(more.body, R"({"copied":["/backup/a.txt"],"errors":["/nope: Not found: /nope"]})");

  EXPECT_EQ(copy({}, "/backup").body, R"({"copied":[]})");
  // JSON bodies keep the 1 MiB limit although the file routes take 10 GiB.
  std::vector<std::string> many(80000, "/docs/a.txt");
  // Each path takes 14 bytes in the JSON, quotes and comma included, so 80,000 of them make about
  // 1.12 million bytes, over the limit of 1,048,576.
  const std::string big = nlohmann::json{{"paths", many}, {"destination", "/many"}}.dump();
  ASSERT_GT(big.size(), 1u << 20);
  EXPECT_EQ(post_json("/files/copy", big).status, 413);
  // The padding alone is exactly 1 MiB, and the JSON around it takes the body over the limit.
  EXPECT_EQ(post_json("/files/mkdir", R"({"path":"/many","pad":")" + std::string(1 << 20, 'p') + "\"}").status, 413);
  EXPECT_FALSE(dir_exists("/many"));
  for (const char* destination : {"/.zarndb-system", "/.zarndb-system/x", ".zarndb-config/"}) {
    SCOPED_TRACE(destination);
    auto refused = copy({"/docs/a.txt"}, destination);
    // A system path as destination refuses the whole request, while one among the sources above
    // was an error of that source alone.
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, R"({"error":"Not found"})");
  }
}

// One source named 10,000 times is copied once, and the whole copy is one
// change: a single header write moves HEAD (each write of a copy once made a
// synced commit of its own).
TEST_F(CopyRouteTest, ASourceNamedManyTimesIsCopiedOnceInOneChange) {
  store("docs/a.txt", "a");
  store("docs/sub/b.txt", "b");
  store("x.txt", "x");
  // Reads the write sequence of the current header; the difference between two readings is the
  // number of header writes in between.
  const auto head_writes = [&] { return engine().current_header().write_sequence; };

  std::vector<std::string> many(10000, "/docs/a.txt");
  // Another spelling of the same file, which must count as a repeat once it is normalized.
  many.push_back("docs//a.txt");
  std::uint64_t before = head_writes();
  auto r = copy(many, "/backup");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(r.body, R"({"copied":["/backup/a.txt"]})");
  EXPECT_EQ(head_writes() - before, 1u);
  EXPECT_EQ(content_of("/backup/a.txt"), "a");

  // Directories, files and repeats of both: every target once, in one change.
  before = head_writes();
  // /docs/ repeats /docs and the second /x.txt repeats the first. /docs/sub/b.txt is not a repeat
  // although the directory copy includes it: its own target is /more/b.txt, so the file is written
  // in two places.
  auto mixed = copy({"/docs", "/x.txt", "/docs/", "/x.txt", "/docs/sub/b.txt"}, "/more");
  ASSERT_EQ(mixed.status, 200) << mixed.body;
  EXPECT_EQ(mixed.body, R"({"copied":["/more/docs","/more/docs/a.txt","/more/docs/sub","/more/docs/sub/b.txt",)"
                        R"("/more/x.txt","/more/b.txt"]})");
  EXPECT_EQ(head_writes() - before, 1u);
  // The children are listed here in the order they were written, not by name.
  EXPECT_EQ(children_of("/more"), (std::vector<std::string>{"docs", "x.txt", "b.txt"}));
  EXPECT_EQ(children_of("/more/docs/sub"), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(content_of("/more/docs/sub/b.txt"), "b");
  EXPECT_EQ(content_of("/more/b.txt"), "b");
}

// A file named as a source must be readable, and the right to list it is not enough. One such
// source refuses the whole request with 404, naming the path as sent, while a missing right at the
// destination gives 403.
TEST_F(CopyRouteTest, AFileSourceNeedsReadNotJustList) {
  grant({{kAlice, "/docs", {Op::Read, Op::List}},
         {kAlice, "/listed", {Op::List}},
         {kAlice, "/backup", {Op::Create}}});
  store("docs/a.txt", "a");
  store("listed/x.txt", "x");
  store("secret/y.txt", "y");
  struct Case {
    std::vector<std::string> paths;
    std::string destination;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {{"/docs/a.txt", "/secret/y.txt"}, "/backup", 404, R"({"error":"Not found: /secret/y.txt"})"},
      {{"/docs/a.txt", "listed//x.txt"}, "/backup", 404, R"({"error":"Not found: listed//x.txt"})"},
      {{"/docs/a.txt"}, "/elsewhere", 403, R"({"error":"Permission denied"})"},
      {{"/docs/a.txt"}, "/backup", 200, R"({"copied":["/backup/a.txt"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto r = copy(c.paths, c.destination, kAlice);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // Only y.txt and x.txt are looked for, since the last case does copy a.txt to /backup.
  EXPECT_FALSE(record_of("/backup/y.txt").has_value());
  EXPECT_FALSE(record_of("/backup/x.txt").has_value());
  EXPECT_FALSE(record_of("/elsewhere/a.txt").has_value());

  EXPECT_EQ(copy({"/docs/a.txt"}, "/backup", "share:k1").body, R"({"error":"Share keys cannot copy files"})");
  EXPECT_EQ(copy({"/docs/a.txt"}, "/backup", "alice").body, R"({"error":"Invalid user identity"})");
  // Key rules: the first matching rule must permit reading the source and
  // creating at the destination.
  EXPECT_EQ(copy({"/docs/a.txt"}, "/backup", kRoot, "/docs/**=----l---;**=crudl---").status, 404);
  EXPECT_EQ(copy({"/docs/a.txt"}, "/keyed", kRoot, "/docs/**=-r------;/keyed=-r------").status, 403);
  EXPECT_EQ(copy({"/docs/a.txt"}, "/keyed", kRoot, "/docs/**=-r------;/keyed=c-------").status, 200);
}

// A directory is checked as a whole and fails as a whole: one entry that may not be read keeps all
// of /docs out of /backup. The failure stays with that source, so /open is still copied and the
// status is 200.
TEST_F(CopyRouteTest, EveryEntryOfADirectorySourceIsCheckedBeforeAnyIsWritten) {
  // Alice may read /docs but not /docs/private, and create only in /backup.
  grant({{kAlice, "/docs/a.txt", {Op::Read}},
         {kAlice, "/docs/sub", {Op::Read, Op::List}},
         {kAlice, "/docs", {Op::List}},
         {kAlice, "/backup", {Op::Create}},
         {kAlice, "/open", {Op::Read, Op::List}}});
  store("docs/a.txt", "a");
  store("docs/sub/b.txt", "b");
  store("docs/private/key.txt", "k");
  store("open/x.txt", "x");
  auto r = copy({"/docs", "/open"}, "/backup", kAlice);
  ASSERT_EQ(r.status, 200) << r.body;
  // The error begins with the source from the request and then names the entry inside it that was
  // refused.
  EXPECT_EQ(r.body, R"({"copied":["/backup/open","/backup/open/x.txt"],"errors":["/docs: Not found: /docs/private/key.txt"]})");
  EXPECT_FALSE(dir_exists("/backup/docs"));
  EXPECT_FALSE(record_of("/backup/docs/private/key.txt").has_value());

  // Without the private part the same copy goes through.
  ASSERT_TRUE(ops().delete_file(test_context(), "/docs/private/key.txt").has_value());
  // The file is deleted first, which leaves the directory empty for this step.
  ASSERT_TRUE(ops().delete_directory(test_context(), "/docs/private").has_value());
  // Same caller and same grants as before; only the content of /docs has changed.
  auto ok = copy({"/docs"}, "/backup", kAlice);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_FALSE(nlohmann::json::parse(ok.body).contains("errors")) << ok.body;
  EXPECT_EQ(content_of("/backup/docs/sub/b.txt"), "b");
}

}  // namespace
}  // namespace zarndb::server::write_testing
