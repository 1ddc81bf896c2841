// POST /files/download against a real server, the archive read back by
// Python's zipfile and checked by `unzip -t`: entry names and their base,
// method, fixed dates and modes, the skipped header, access and the limit.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/server/transfer_fixture.h"
#include "zarndb-lib/server/routes/transfer_routes.h"
#include "zarndb-lib/server/routes/zip_writer.h"

namespace zarndb::server::read_testing {
namespace {

// What a reader makes of an archive.
struct ZipView {
  // True only when Python and unzip both accept the archive; the entries are to be read after
  // checking it.
  bool ok = false;
  // Output of the command that failed, for the assertion message.
  std::string error;
  nlohmann::json entries;  // [{name, method, date, attr, size, data}] in archive order
};

// Returns what the command prints to standard output; callers add 2>&1 to get its errors as well.
// *rc is left alone when popen fails, so callers set it to -1 beforehand. Otherwise it holds the
// raw wait status of pclose, which is 0 for a clean exit but is not the exit code itself.
std::string run_command(const std::string& cmd, int* rc) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  *rc = ::pclose(p);
  return out;
}

class DownloadTest : public TransferServerTest {
 protected:
  // The extra text goes to send unchanged and carries the caller's identity, key rules, or both
  // joined by a space.
  CurlResult download(const std::vector<std::string>& paths, const std::string& extra = "") {
    return send("POST", "/files/download", nlohmann::json{{"paths", paths}}.dump(), extra);
  }

  // Reads the archive with Python's zipfile (which also checks every CRC).
  ZipView read_zip(const std::string& bytes) {
    const std::string file = dir_.file("got-" + std::to_string(++zips_) + ".zip");
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // Python opens the file.
    std::ofstream(file, std::ios::binary) << bytes;
    // Prints one JSON object. "bad" is the name of the first damaged entry, or null when there is
    // none. The data is decoded as latin-1 because that maps each byte to one character, so any
    // content survives the trip through JSON.
    const std::string script =
        "import json,sys,zipfile\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "bad=z.testzip()\n"
        "print(json.dumps({'bad':bad,'entries':[{'name':i.filename,'method':i.compress_type,"
        "'date':list(i.date_time),'attr':i.external_attr,'size':i.file_size,"
        "'data':z.read(i).decode('latin-1')} for i in z.infolist()]}))\n";
    const std::string script_file = dir_.file("read_zip.py");
    std::ofstream(script_file) << script;
    int rc = -1;
    const std::string out = run_command("/usr/bin/python3 '" + script_file + "' '" + file + "' 2>&1", &rc);
    ZipView view;
    // Parsing without exceptions: a Python traceback in the output gives a discarded value and not
    // a throw.
    auto doc = nlohmann::json::parse(out, nullptr, false);
    // The order matters: doc["bad"] may be looked up only once the parse is known to have given an
    // object.
    if (rc != 0 || doc.is_discarded() || !doc["bad"].is_null()) {
      view.error = out;
      return view;
    }
    view.ok = true;
    view.entries = doc["entries"];
    int unzip_rc = -1;
    const std::string tested = run_command("unzip -t '" + file + "' 2>&1", &unzip_rc);
    // unzip reports an empty archive with a nonzero status. That is accepted only when Python
    // found no entries either; any other failure turns the view back to not ok.
    if (unzip_rc != 0 && !(view.entries.empty() && tested.find("zipfile is empty") != std::string::npos)) {
      view.ok = false;
      view.error = "unzip -t: " + tested;
    }
    return view;
  }
  std::vector<std::string> names(const ZipView& v) {
    std::vector<std::string> out;
    for (const auto& e : v.entries) out.push_back(e["name"]);
    return out;
  }

  int zips_ = 0;
};

// Names are relative to a base shared by the requested paths. For a single file or directory the
// base is its parent, so /docs keeps "docs/" in its names. For /docs/a.txt and /docs/sub/b.txt the
// base is /docs, which leaves "a.txt" and "sub/b.txt". A file reached both by name and through its
// directory is entered once, and the empty directory gives no entry.
TEST_F(DownloadTest, EntriesAreNamedFromTheCommonBase) {
  put("/docs/a.txt", "alpha");
  put("/docs/sub/b.txt", "beta");
  put("/img/x.png", "png");
  mkdir("/docs/empty");
  link("/docs/link", "/docs/a.txt");
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {{"/docs/a.txt"}, {"a.txt"}},
      {{"/docs"}, {"docs/a.txt", "docs/sub/b.txt"}},
      {{"/docs", "/docs/a.txt"}, {"docs/a.txt", "docs/sub/b.txt"}},
      {{"/docs/a.txt", "/img/x.png"}, {"docs/a.txt", "img/x.png"}},
      {{"/docs/a.txt", "/docs/sub/b.txt"}, {"a.txt", "sub/b.txt"}},
      {{"docs/sub/../a.txt"}, {"a.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths.front() + " ...");
    auto r = download(c.paths);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type").value_or(""), "application/zip");
    EXPECT_EQ(r.header("content-disposition").value_or(""), "attachment; filename=\"zarndb-download.zip\"");
    // The symlink met while walking /docs is left out without a report; a link is reported when
    // the request names it, as a later test shows.
    EXPECT_FALSE(r.header("x-zarndb-skipped").has_value());
    ZipView v = read_zip(r.body);
    ASSERT_TRUE(v.ok) << v.error;
    EXPECT_EQ(names(v), c.names);
  }
}

TEST_F(DownloadTest, EveryEntryIsDeflatedDatedAndARegularFile) {
  const std::string big(100000, 'z');
  put("/docs/a.txt", "alpha");
  put("/docs/big.txt", big);
  auto r = download({"/docs"});
  ASSERT_EQ(r.status, 200);
  ZipView v = read_zip(r.body);
  ASSERT_TRUE(v.ok) << v.error;
  ASSERT_EQ(v.entries.size(), 2u);
  for (const auto& e : v.entries) {
    SCOPED_TRACE(e["name"].get<std::string>());
    // Method 8 is deflate in the ZIP format.
    EXPECT_EQ(e["method"], 8);
    // The earliest date a ZIP entry can hold, the same for each entry whenever the file was
    // stored.
    EXPECT_EQ(e["date"], nlohmann::json::array({1980, 1, 1, 0, 0, 0}));
    // The upper 16 bits of the attribute hold the Unix mode: octal 100644 is a regular file with
    // rw-r--r--, so the whole value is 0x81A40000.
    EXPECT_EQ(e["attr"].get<std::uint64_t>(), std::uint64_t(0100644) << 16);
  }
  EXPECT_EQ(v.entries[0]["data"], "alpha");
  EXPECT_EQ(v.entries[1]["data"], big);
  EXPECT_LT(r.body.size(), 2000u);  // deflated, not stored
}

// Paths that cannot be delivered do not fail the request. The answer stays 200, its header names
// them in the order requested, and the archive may end up empty.
TEST_F(DownloadTest, SkippedPathsAreNamedInOrder) {
  put("/docs/a.txt", "alpha");
  put("/.zarndb-system/secret", "hidden");
  put("/.zarndb-config/settings", "cfg");
  link("/docs/link", "/docs/a.txt");
  struct Case {
    std::vector<std::string> paths;
    std::string skipped;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {{"/a", "/b"}, "/a, /b", {}},
      {{"/docs/link", "/docs/a.txt"}, "/docs/link", {"a.txt"}},
      {{"/.zarndb-system/secret"}, "/.zarndb-system/secret", {}},
      // The system trees hang below no listing: the root walk never meets them.
      {{"/"}, "<none>", {"docs/a.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skipped);
    auto r = download(c.paths);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("x-zarndb-skipped").value_or("<none>"), c.skipped);
    ZipView v = read_zip(r.body);
    ASSERT_TRUE(v.ok) << v.error;
    EXPECT_EQ(names(v), c.names);
  }
  // A missing path would have to be named in the skipped header, and a header value cannot contain
  // a line feed, so this request ends in an error.
  EXPECT_EQ(download({"/nothing\nhere"}).status, 500);
}

TEST_F(DownloadTest, RefusalsAndAccess) {
  put("/docs/a.txt", "alpha");
  put("/docs/sub/b.txt", "beta");
  put("/open/c.txt", "gamma");
  PermissionTable table;
  table.allow("/docs/", "l");
  table.allow("/open/", "rl");
  // Held until the end of the test, so that the table covers each request below.
  auto guard = table.install();

  auto empty = download({});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"error":"At least one path is required in the 'paths' array"})");

  // List but no read: nothing of /docs is delivered.
  auto listed = download({"/docs/a.txt", "/docs"}, as_sub(kAlice));
  ASSERT_EQ(listed.status, 200);
  // The file is named once although the request reaches it twice, directly and through /docs.
  EXPECT_EQ(listed.header("x-zarndb-skipped").value_or(""), "/docs/a.txt");
  ZipView lv = read_zip(listed.body);
  ASSERT_TRUE(lv.ok) << lv.error;
  EXPECT_TRUE(lv.entries.empty());

  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::string extra;
    std::string failing;  // empty: 200
  };
  // One refused path refuses the whole request: the first case may read /open/c.txt and still gets
  // 404. The reply names the path as it was sent, "private//x" with both slashes. A share link
  // needs key rules to get through, while a user is judged by the permission table.
  const std::vector<Case> cases = {
      {"user without r or l, as sent", {"/open/c.txt", "private//x"}, as_sub(kAlice), "private//x"},
      {"user reads", {"/open/c.txt"}, as_sub(kAlice), ""},
      {"key rule without r or l", {"/open/c.txt"}, with_rules("/open/**=c-u-----"), "/open/c.txt"},
      {"no rule matches: pass 1 before pass 2", {"/private", "/img"}, with_rules("/open/**=-r------"), "/private"},
      {"share link without rules", {"/open/c.txt", "/docs"}, as_sub("share:k1"), "/open/c.txt"},
      {"share link with rules", {"/open/c.txt"}, as_sub("share:k1") + " " + with_rules("/open/**=-r------"), ""},
      {"not a uuid", {"/open/c.txt"}, as_sub("nobody"), "/open/c.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = download(c.paths, c.extra);
    if (c.failing.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, nlohmann::json({{"error", "Not found: " + c.failing}}).dump());
    }
  }
}

// The sizes add up to 40 + 60 = 100 bytes, so a limit of 100 lets the directory through and 99
// does not.
TEST_F(DownloadTest, TheLimitHoldsAtEveryDepth) {
  put("/d/a.bin", std::string(40, 'a'));
  put("/d/s/t/b.bin", std::string(60, 'b'));
  routes::ScopedDownloadLimit limit(100);
  EXPECT_EQ(download({"/d"}).status, 200);  // exactly the limit
  {
    // Holds for this block only; afterwards the outer limit of 100 applies again, and the last
    // request exceeds it with 60 + 60 = 120.
    routes::ScopedDownloadLimit smaller(99);
    auto r = download({"/d"});  // the byte over lies two directories down
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body,
              R"({"error":"Download exceeds the 2 GB size limit. Select fewer files or download individually."})");
  }
  // A file requested twice counts twice.
  EXPECT_EQ(download({"/d/s/t/b.bin", "/d/s/t/b.bin"}).status, 413);
}

// Dot segments are dropped, not resolved, so "../../etc/passwd" becomes "etc/passwd". A colon or
// backslash turns into an underscore, one for one: "C:\win\x" gives "C__win_x". A name made of
// nothing but dots ends up empty.
TEST(ZipEntryName, NothingLeadsOutOfTheTarget) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{{"docs/a.txt", "docs/a.txt"},
                                         {"/lead", "lead"},
                                         {"../../etc/passwd", "etc/passwd"},
                                         {"a/./b//c", "a/b/c"},
                                         {"C:\\win\\x", "C__win_x"},
                                         {"c:/x", "c_/x"},
                                         {"..", ""}}) {
    EXPECT_EQ(routes::sanitize_zip_entry_name(c.in), c.out) << c.in;
  }
}

// Sanitizing can give two paths the same name, for example "a:b" and "a_b". The writer keeps the
// entry it already has and tells the caller by returning false.
TEST(ZipWriterTest, ADuplicateNameLeavesTheFirstEntry) {
  routes::ZipWriter zip;
  EXPECT_TRUE(zip.add("a.txt", core::as_bytes(std::string_view("first"))));
  EXPECT_FALSE(zip.add("a.txt", core::as_bytes(std::string_view("second"))));
  EXPECT_EQ(zip.entry_count(), 1u);
}

}  // namespace
}  // namespace zarndb::server::read_testing
