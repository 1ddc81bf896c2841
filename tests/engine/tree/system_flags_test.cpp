// The system flag on everything stored for the system trees: the blob route
// refuses flagged entries, so an entry written without it is readable by hash.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/tree/btree.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/system_flags.h"

namespace zarndb::tree::testing {
namespace {

using KeySet = std::set<core::Bytes>;

// Entries are told apart by when they were written: a test stores the user tree, takes
// live_keys(), then stores the system trees, and whatever key is new counts as system data.
class SystemFlagsTest : public TreeTest {
 protected:
  KeySet live_keys() {
    KeySet out;
    for (const kv::KvEntry& e : engine().list_kv_entries()) out.insert(e.key);
    return out;
  }
  // Reads the flags from the entry header at the key's offset, for deleted entries too. A key that
  // is not found also fails the test, so EXPECT_FALSE(flagged(key)) cannot pass quietly for a
  // missing entry.
  bool flagged(const core::Bytes& key) {
    auto located = engine().kv_view()->locate_including_deleted(key);
    EXPECT_TRUE(located.has_value()) << core::to_hex(key);
    if (!located) return false;
    auto header = engine().read_entry_header_at(located->offset);
    EXPECT_TRUE(header.has_value());
    return header && (header->flags & storage::kFlagSystem) != 0;
  }
  // A user tree first; everything stored after it is system data.
  void store_user_tree() {
    put("/pub/a.txt", "user data");
    must(ops().create_directory(ctx_, "/pub/empty"));
  }
  void store_system_trees() {
    for (int i = 0; i < 300; ++i) put("/.zarndb-system/many/k" + std::to_string(i), "record " + std::to_string(i));
    put("/.zarndb-system/config/seed", std::string(300000, 's'));  // two chunks
    put("/.zarndb-config/cors.json", "{}");
    must(ops().create_directory(ctx_, "/.zarndb-system/empty"));
    must(ops().create_symlink(ctx_, "/.zarndb-system/link", "/.zarndb-system/config/seed"));
    // k7 goes last, and current_system_keys() has to skip it: there is no current record left to
    // dereference.
    must(ops().delete_file(ctx_, "/.zarndb-system/many/k7"));
  }
  // The keys a reader could name to reach the current system trees.
  KeySet current_system_keys() {
    const std::uint16_t alg = engine().hash_algorithm();
    const std::size_t H = storage::hash_length(alg);
    KeySet keys;
    // A directory is reached in steps: the path key's value is a hash of H bytes, that hash is the
    // key of the listing, and a B-tree listing names further nodes by hash. Each step adds the key
    // it used.
    auto add_dir = [&](const std::string& path) {
      const core::Bytes key = must(dir_path_key(path, alg));
      keys.insert(key);
      auto link = must(engine().get_entry(key));
      if (!link || link->value.size() != H) return;
      keys.insert(link->value);
      auto listing = must(engine().get_entry(link->value));
      // A first byte of 0 or 1 marks a B-tree node. For any other listing the walk ends here, with
      // the listing's own key already in the set.
      if (!listing || listing->value.empty() || listing->value[0] >= 2) return;
      std::vector<BTreeNode> pending{must(btree_decode_node(listing->value, H, 0))};
      while (!pending.empty()) {
        BTreeNode node = std::move(pending.back());
        pending.pop_back();
        // Only internal nodes name other nodes. A leaf adds nothing, since its key went in with
        // its parent's children, or as link->value for the root node.
        if (const auto* internal = std::get_if<BTreeInternal>(&node)) {
          for (const core::Bytes& child : internal->children) {
            keys.insert(child);
            pending.push_back(must(btree_decode_node(must(engine().get_entry(child))->value, H, 0)));
          }
        }
      }
    };
    auto add_file = [&](const std::string& path) {
      FileRecord record = *must(ops().get_file_record(path));
      keys.insert(must(file_path_key(path, alg)));
      keys.insert(must(file_identity_key(path, record.content_type, record.chunk_hashes, alg)));
      keys.insert(must(file_content_key(must(record.serialize(H)), alg)));
      for (const core::Bytes& c : record.chunk_hashes) keys.insert(c);
    };
    for (const char* dir : {"/.zarndb-system", "/.zarndb-system/many", "/.zarndb-system/config",
                            "/.zarndb-system/empty", "/.zarndb-config"}) {
      add_dir(dir);
    }
    for (int i = 0; i < 300; ++i) {
      if (i != 7) add_file("/.zarndb-system/many/k" + std::to_string(i));
    }
    add_file("/.zarndb-system/config/seed");
    add_file("/.zarndb-config/cors.json");
    SymlinkRecord link = *must(ops().get_symlink("/.zarndb-system/link"));
    keys.insert(must(symlink_path_key(link.path, alg)));
    keys.insert(must(symlink_identity_key(link.path, link.target, alg)));
    keys.insert(must(symlink_content_key(must(link.serialize()), alg)));
    return keys;
  }
  // Writes every entry's flags byte as 0 in the closed file: a database as
  // the writers of older releases left it (they flagged only some entries).
  void clear_all_flags() {
    std::vector<std::uint64_t> offsets;
    // The offsets have to be read while the engine is open; the file is then closed before it is
    // changed directly. The caller must reopen() before using ops() or engine() again.
    for (const kv::KvEntry& e : engine().list_kv_entries()) offsets.push_back(e.offset);
    ops_.reset();
    db_.reset();
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    for (std::uint64_t offset : offsets) {
      f.seekp(std::streamoff(offset + storage::kEntryFlagsOffset));
      f.put('\0');
    }
    ASSERT_TRUE(f.good());
  }
};

TEST_F(SystemFlagsTest, EveryEntryWrittenForASystemPathCarriesTheFlag) {
  store_user_tree();
  const KeySet user = live_keys();
  store_system_trees();
  auto many = must(engine().get_entry(must(dir_path_key("/.zarndb-system/many", engine().hash_algorithm()))));
  ASSERT_TRUE(many.has_value());
  ASSERT_LT(must(engine().get_entry(many->value))->value[0], 2) << "the listing is a B-tree";

  std::size_t system_entries = 0;
  for (const core::Bytes& key : live_keys()) {
    if (user.contains(key)) {
      EXPECT_FALSE(flagged(key)) << "user entry " << core::to_hex(key);
    } else {
      ++system_entries;
      EXPECT_TRUE(flagged(key)) << "system entry " << core::to_hex(key);
    }
  }
  // Keeps the loop from passing on too little data. The 299 remaining small files have four keys
  // each (path, identity, content, chunk), which is 1196; the two-chunk seed adds 5, cors.json 4
  // and the symlink 3, so 1208 before any directory is counted.
  EXPECT_GT(system_entries, 1200u);
  // Chunk keys come from content alone, so a system file with the same bytes as a user file would
  // share its key. The stored texts must stay different.
  for (const core::Bytes& key : current_system_keys()) EXPECT_FALSE(user.contains(key));
}

TEST_F(SystemFlagsTest, AnOlderDatabaseOpensWithItsSystemTreesFlagged) {
  store_user_tree();
  const KeySet user = live_keys();
  store_system_trees();
  // Collected before the flags are cleared, because the walk needs the open engine and
  // clear_all_flags() closes it.
  const KeySet system = current_system_keys();
  clear_all_flags();
  reopen();

  // Nothing in the test has called flag_system_entries() yet, so the flags found here were set by
  // opening the database.
  for (const core::Bytes& key : system) EXPECT_TRUE(flagged(key)) << core::to_hex(key);
  for (const core::Bytes& key : user) EXPECT_FALSE(flagged(key)) << core::to_hex(key);
  // Done once: the next open has nothing left to flag.
  EXPECT_EQ(must(flag_system_entries(engine())), 0u);
  reopen();
  for (const core::Bytes& key : system) EXPECT_TRUE(flagged(key)) << core::to_hex(key);
}

TEST_F(SystemFlagsTest, ADatabaseWithoutSystemTreesNeedsNothing) {
  store_user_tree();
  // Absent system directories must count as nothing to do, not as an error, which must() would
  // report.
  EXPECT_EQ(must(flag_system_entries(engine())), 0u);
  for (const core::Bytes& key : live_keys()) EXPECT_FALSE(flagged(key));
}

}  // namespace
}  // namespace zarndb::tree::testing
