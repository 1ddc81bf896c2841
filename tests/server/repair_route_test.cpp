// POST /system/repair against a real server: only the root user rebuilds the
// index, the reply, and a database that reads the same afterwards.

#include <string>

#include <gtest/gtest.h>

#include "tests/server/file_manage_fixture.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::server::testing {
namespace {

// Drives the repair route over a real connection and checks the reply, the number of rebuild lines
// in the log and what the files read as afterwards. The log count ties the reply to real work: one
// line for each accepted request, none for refused ones.
constexpr const char* kRepaired = R"({"message":"KV index rebuilt successfully","status":"ok"})";
constexpr const char* kRebuildStarted = "Rebuilding KV index from append log...";

class RepairRouteTest : public FileManageServer {};

TEST_F(RepairRouteTest, TheRootUserRebuildsAndTheTreeReadsTheSame) {
  store("docs/a.txt", "alpha");
  store("docs/b.txt", std::string(300000, 'b'));
  // Removing the file before the repairs lets the last checks show that a rebuild does not bring a
  // deleted entry back.
  remove_file("/docs/b.txt");
  logging::Capture logs;
  for (const char* flag : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(flag);
    for (const char* who : {"", kRootSub, "{00000000-0000-0000-0000-000000000000}"}) {
      SCOPED_TRACE(who);
      auto r = repair(who, flag);
      ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, kRepaired);
      EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    }
  }
  // Two protocol flags times three identities make six accepted repairs.
  EXPECT_EQ(logs.count(kRebuildStarted), 6u);
  EXPECT_EQ(content_of("/docs/a.txt").value_or("<unreadable>"), "alpha");
  EXPECT_FALSE(file_exists("/docs/b.txt"));
  // Writes go on after a rebuild.
  store("docs/c.txt", "gamma");
  EXPECT_EQ(content_of("/docs/c.txt").value_or("<unreadable>"), "gamma");
}

TEST_F(RepairRouteTest, EveryoneElseIsRefusedAndNothingIsRebuilt) {
  struct Case {
    const char* sub;
    int status;
    const char* body;
  };
  logging::Capture logs;
  // The bare word root does not count as the root user: it gets 401, as the share subject does,
  // while kUserSub gets as far as the 403.
  for (const auto& c : {Case{kUserSub, 403, R"({"error":"Root access required for repair operations"})"},
                        Case{"root", 401, R"({"error":"Invalid token"})"},
                        Case{"share:k1", 401, R"({"error":"Invalid token"})"}}) {
    SCOPED_TRACE(c.sub);
    auto r = repair(c.sub);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(logs.count(kRebuildStarted), 0u);
}

}  // namespace
}  // namespace zarndb::server::testing
