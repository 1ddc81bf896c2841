// Conflict records: listing, reading, dismissing and resolving them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/engine/replication/conflict_store.h"
#include "zarndb-lib/engine/tree/keys.h"

namespace zarndb::replication {
namespace {

using nlohmann::json;
using tree::testing::bytes_of;
using tree::testing::must;
using tree::testing::text_of;

// Takes conflict records through writing, listing, reading, dismissing and resolving on the tree
// supplied by the base fixture. A record lives as a file named .meta in a directory under
// /.zarndb-conflicts that mirrors the document's path, which lets the tests plant malformed
// records with plain file writes. The winner and loser entries name stored versions by hex hash.
// identity_of computes that hash from the file record a path has at the moment of the call, so it
// has to be called before the version is overwritten.
class ConflictStoreTest : public tree::testing::TreeTest {
 protected:
  std::string identity_of(const std::string& path) {
    auto record = must(ops().get_file_record(path));
    EXPECT_TRUE(record.has_value());
    return core::to_hex(must(tree::file_identity_key(path, record->content_type, record->chunk_hashes,
                                                     engine().hash_algorithm())));
  }
  const events::RequestContext ctx_ = events::RequestContext::system();
};

TEST_F(ConflictStoreTest, ListingReadsOnlyWellFormedMetaRecords) {
  EXPECT_TRUE(must(list_conflicts(tree())).empty());  // no directory yet
  must(write_conflict_record(tree(), "/docs/a.txt", {"aa", 1}, {"bb", 2}, 77));
  // Right place and name, but the content is not JSON: the listing skips it, while reading it
  // directly reports a parse error.
  must(ops().store_file(ctx_, "/.zarndb-conflicts/docs/bad/.meta", bytes_of("{not json"), std::nullopt));
  // Here the content is valid JSON but the name is wrong. The file is called x.meta rather than
  // .meta in a directory of its own, so it must not be listed.
  must(ops().store_file(ctx_, "/.zarndb-conflicts/docs/x.meta", bytes_of("{}"), std::nullopt));
  auto listed = must(list_conflicts(tree()));
  ASSERT_EQ(listed.size(), 1u);
  // Both sides are parsed before comparing, so key order and spacing do not matter here. The next
  // check is stricter and wants the same text from listing and reading.
  EXPECT_EQ(json::parse(listed[0]),
            json::parse(R"({"detected_at":77,"loser":{"hash":"bb","node_id":2},"path":"/docs/a.txt",)"
                        R"("winner":{"hash":"aa","node_id":1}})"));
  EXPECT_EQ(must(get_conflict(tree(), "/docs/a.txt")), std::optional<std::string>(listed[0]));
  EXPECT_FALSE(must(get_conflict(tree(), "/docs/none")).has_value());
  auto bad = get_conflict(tree(), "/docs/bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), core::EngineError::Kind::JsonParseError);
}

TEST_F(ConflictStoreTest, DismissRemovesOnlyTheRecord) {
  must(ops().store_file(ctx_, "/docs/a.txt", bytes_of("mine"), std::nullopt));
  // These hashes name no stored version; dismissing works all the same.
  must(write_conflict_record(tree(), "/docs/a.txt", {"aa", 1}, {"bb", 2}, 1));
  must(dismiss_conflict(tree(), ctx_, "/docs/a.txt"));
  EXPECT_FALSE(must(get_conflict(tree(), "/docs/a.txt")).has_value());
  EXPECT_EQ(text_of(must(ops().read_file("/docs/a.txt"))), "mine");
  // A second dismissal is an error, not a silent success.
  auto again = dismiss_conflict(tree(), ctx_, "/docs/a.txt");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Not found: No conflict found for path: /docs/a.txt");
}

TEST_F(ConflictStoreTest, ResolveWritesThePickedVersionBack) {
  // Content and content type both differ from the second version, so the checks after resolving
  // can tell whether each was restored.
  must(ops().store_file(ctx_, "/docs/a.txt", bytes_of("local version"), std::string("text/x-local")));
  // Must be taken before the next store, because afterwards the path's record describes the pulled
  // version.
  const std::string loser = identity_of("/docs/a.txt");
  next_millisecond();
  must(ops().store_file(ctx_, "/docs/a.txt", bytes_of("pulled version"), std::string("text/plain")));
  const std::string winner = identity_of("/docs/a.txt");
  must(write_conflict_record(tree(), "/docs/a.txt", {winner, 1}, {loser, 2}, 1));

  struct Bad {
    std::string record;
    std::string pick;
    std::string message;
  };
  // An empty record means the real conflict written above is used, so only the pick is at fault;
  // picks are case-sensitive. The other rows plant a record without a hash for the picked side,
  // and one whose three hex digits cannot form whole bytes.
  const Bad bad[] = {
      {"", "Winner", "Invalid input: Invalid pick 'Winner': must be 'winner' or 'loser'"},
      {R"({"winner":{"hash":"aa"},"loser":{}})", "loser", "Invalid input: Invalid pick 'loser': no hash found"},
      {R"({"winner":{"hash":"abc"}})", "winner", "Invalid input: Invalid hash hex"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.pick);
    const std::string path = b.record.empty() ? "/docs/a.txt" : "/docs/other";
    if (!b.record.empty()) must(ops().store_file(ctx_, conflict_record_path(path), bytes_of(b.record), std::nullopt));
    auto r = resolve_conflict(tree(), ctx_, path, b.pick);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), b.message);
    // A refused resolve must leave the record in place so that another pick can still be made.
    EXPECT_TRUE(must(get_conflict(tree(), path)).has_value());
  }

  // The pulled version is the live one here, so picking the loser has to change the file, bring
  // back its content type and then remove the record.
  EXPECT_TRUE(must(resolve_conflict(tree(), ctx_, "/docs/a.txt", "loser")).resolved);
  EXPECT_EQ(text_of(must(ops().read_file("/docs/a.txt"))), "local version");
  EXPECT_EQ(must(ops().get_file_record("/docs/a.txt"))->content_type, std::optional<std::string>("text/x-local"));
  EXPECT_FALSE(must(get_conflict(tree(), "/docs/a.txt")).has_value());

  // A hash naming nothing stored: nothing is written and the record stays.
  must(write_conflict_record(tree(), "/docs/a.txt", {std::string(64, 'e'), 1}, {loser, 2}, 1));
  // Sixty-four 'e' digits are well-formed hex, so this gets past the check that stopped 'abc'. A
  // version that is not stored is reported through resolved and gone in an ordinary result, not as
  // an error.
  const ResolveResult gone = must(resolve_conflict(tree(), ctx_, "/docs/a.txt", "winner"));
  EXPECT_FALSE(gone.resolved);
  EXPECT_EQ(gone.gone, "The winner version of /docs/a.txt is no longer stored; the conflict record is kept");
  EXPECT_EQ(text_of(must(ops().read_file("/docs/a.txt"))), "local version");
  EXPECT_TRUE(must(get_conflict(tree(), "/docs/a.txt")).has_value());
}

}  // namespace
}  // namespace zarndb::replication
