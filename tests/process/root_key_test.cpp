// The root API key a start creates is printed once, framed, on standard
// output: the served database's first key in the self-contained mode, the new
// identity database's in the identity-file mode. Later starts print none.

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process/server_process.h"

namespace zarndb::process_testing {
namespace {

// Runs real server processes and checks what they print about the root API key and whether that
// key works. Each start writes its standard output to a file, which is searched for framed keys
// after the server has exited or, in the sign-in test, while it is still serving. The sign-in test
// then drives the HTTP side through curl: the key is exchanged for a token, and the token opens
// the file listing by header or by query. A second start must use the same directory as the first,
// since the database left there is what makes it a later start.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class RootKeyTest : public ::testing::Test {
 protected:
  // The output is read after the exit, so lines written during shutdown are included. `tag` names
  // the output files, which keeps the two runs of a mode apart. The checks are EXPECT because a
  // gtest ASSERT cannot be used in a function that returns a value.
  std::string start_and_stop(const std::string& auth, const std::string& tag) {
    ServerProcess zarndb(dir_.path());
    zarndb.spawn({"start", "--auth", auth, "--host", "127.0.0.1", "--port", "0", "--database", "db.zarndb"}, {},
                 tag);
    EXPECT_TRUE(zarndb.wait_until_serving()) << tag;
    zarndb.signal(SIGINT);
    EXPECT_EQ(zarndb.wait_exit(), 0) << tag;
    return zarndb.stdout_text();
  }
  zarndb::testing::TempDir dir_;
};

TEST_F(RootKeyTest, ShownOnceForEachModeThatCreatesOne) {
  const std::string identity = "file://" + (dir_ / "identity.zarndb").string();
  for (const std::string& auth : {std::string("self"), identity}) {
    const std::string first = start_and_stop(auth, "first");
    const auto keys = framed_keys(first);
    ASSERT_EQ(keys.size(), 1u) << auth << "\n" << first;
    EXPECT_TRUE(std::regex_match(keys[0], std::regex("[A-Za-z0-9_]{20,}"))) << keys[0];
    // Counts over the whole output, so a log line repeating the key outside the frame would make
    // it 2.
    EXPECT_EQ(occurrences(first, keys[0]), 1u) << "the key is not logged";
    EXPECT_TRUE(framed_keys(start_and_stop(auth, "second")).empty()) << auth;
    // The next mode must create its own database; otherwise it would open the one this pass has
    // already started twice.
    std::filesystem::remove(dir_ / "db.zarndb");
  }
}

// A request made with the curl binary: the status, and the body and headers
// left in files of the working directory.
struct CurlReply {
  int status = 0;
  std::string body;
  std::string headers;
};
// `args` goes to the shell as it is, so callers quote their own URLs and JSON. Calls share three
// file names and must not overlap, but a returned reply holds copies and outlives the next call.
CurlReply curl(const std::filesystem::path& dir, const std::string& args) {
  const auto body = dir / "curl.body", headers = dir / "curl.headers", status = dir / "curl.status";
  shell("curl -s --max-time 20 -o '" + body.string() + "' -D '" + headers.string() + "' -w '%{http_code}' " + args +
        " > '" + status.string() + "'");
  CurlReply r;
  const std::string code = read_text(status);
  // std::stoi throws on empty text, hence the guard; curl writes 000 when no response came, which
  // also gives 0.
  r.status = code.empty() ? 0 : std::stoi(code);
  r.body = read_text(body);
  r.headers = read_text(headers);
  return r;
}

TEST_F(RootKeyTest, ThePrintedKeySignsInAndItsTokenOpensTheFiles) {
  ServerProcess zarndb(dir_.path());
  zarndb.spawn({"start", "--auth", "self", "--host", "127.0.0.1", "--port", "0", "--database", "db.zarndb"});
  ASSERT_TRUE(zarndb.wait_until_serving());
  const auto keys = framed_keys(zarndb.stdout_text());
  ASSERT_EQ(keys.size(), 1u);

  CurlReply exchange = curl(dir_.path(), "-H 'content-type: application/json' -d '{\"api_key\":\"" + keys[0] +
                                             "\"}' '" + zarndb.url("/auth/token") + "'");
  ASSERT_EQ(exchange.status, 200) << exchange.body;
  std::smatch m;
  // The match covers the entire body, so field order and spacing count. `m` points into
  // `exchange.body`, which must stay unchanged while `m` is read.
  ASSERT_TRUE(std::regex_match(exchange.body, m, std::regex(R"re(\{"expires_in":(\d+),"token":"([^"]+)"\})re")))
      << exchange.body;
  EXPECT_GT(std::stoll(m[1]), 0);
  const std::string token = m[2];

  const std::string files = "'" + zarndb.url("/files/") + "'";
  CurlReply anonymous = curl(dir_.path(), files);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, R"({"error":"Missing or invalid Authorization header"})");
  EXPECT_EQ(curl(dir_.path(), "-H 'Authorization: Bearer " + token + "' " + files).status, 200);
  CurlReply by_query = curl(dir_.path(), "'" + zarndb.url("/files/?token=" + token) + "'");
  EXPECT_EQ(by_query.status, 200);
  EXPECT_NE(by_query.headers.find("cache-control: no-store"), std::string::npos) << by_query.headers;
  EXPECT_NE(by_query.headers.find("referrer-policy: no-referrer"), std::string::npos) << by_query.headers;
  // A wrong secret behind the same key id signs nobody in.
  std::string wrong = keys[0];
  // The replacement always differs from the original: a key ending in 'a' now ends in '0', one
  // ending in '0' in '1'. Length and all earlier characters stay the same.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  CurlReply refused = curl(dir_.path(), "-H 'content-type: application/json' -d '{\"api_key\":\"" + wrong +
                                            "\"}' '" + zarndb.url("/auth/token") + "'");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"That API key didn't work. Please double-check it and try again."})");

  zarndb.signal(SIGINT);
  EXPECT_EQ(zarndb.wait_exit(), 0);
}

TEST_F(RootKeyTest, DisabledAuthShowsNoKey) {
  EXPECT_TRUE(framed_keys(start_and_stop("disabled", "run")).empty());
}

}  // namespace
}  // namespace zarndb::process_testing
