#pragma once
// Helpers of the tree tests: a fresh database with an initialised root per
// test (opened as every database is, through database::Database), and short
// forms of the common calls.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/stepped_clock.h"
#include "tests/support/temp_dir.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/paths.h"

namespace zarndb::tree::testing {

using zarndb::testing::TempDir;

inline core::Bytes bytes_of(const std::string& s) { return core::to_bytes(s); }
inline std::string text_of(const core::Bytes& b) { return std::string(b.begin(), b.end()); }

template <class T>
T must(core::Result<T> r) {
  if (!r) ADD_FAILURE() << r.error().message();
  return std::move(r).value();
}
inline void must(core::Status s) {
  if (!s) ADD_FAILURE() << s.error().message();
}
// A database opened or created for a test; null (and the test failed) when
// it cannot be.
inline std::shared_ptr<database::Database> must(database::OpenResult r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return nullptr;
  }
  return std::move(*r);
}

// Every live path at or below `root`, read through the listings: directories
// ("dir", and "empty dir" for one without children), files ("file:" bytes
// ":" content type), symlinks ("link:" target); what cannot be read says so.
inline std::map<std::string, std::string> live_view(DirectoryOps& ops, const std::string& root = "/") {
  std::map<std::string, std::string> out;
  std::vector<std::string> stack{root};
  for (std::size_t guard = 0; !stack.empty() && guard < 100000; ++guard) {
    std::string dir = stack.back();
    stack.pop_back();
    auto children = ops.list_directory(dir);
    if (!children) {
      out[dir] = "unlistable: " + children.error().message();
      continue;
    }
    if (children->empty() && dir != root) out[dir] = "empty dir";
    for (const ChildEntry& c : *children) {
      std::string path = child_path(dir, c.name);
      if (c.entry_type == kChildDirectory) {
        out[path] = "dir";
        stack.push_back(path);
      } else if (c.entry_type == kChildFile) {
        auto data = ops.read_file(path);
        auto record = ops.get_file_record(path);
        std::string ct = record && *record && (*record)->content_type ? *(*record)->content_type : "-";
        out[path] = data ? "file:" + text_of(*data) + ":" + ct : "unreadable: " + data.error().message();
      } else if (c.entry_type == kChildSymlink) {
        auto link = ops.get_symlink(path);
        out[path] = link && *link ? "link:" + (*link)->target : "broken link";
      }
    }
  }
  return out;
}

inline std::vector<std::string> names_of(const std::vector<ChildEntry>& children) {
  std::vector<std::string> out;
  for (const auto& c : children) out.push_back(c.name);
  return out;
}

// A test with a freshly created database whose root has been initialised.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("db.zarndb");
    adopt(database::Database::create(path_, open_options()));
  }
  void TearDown() override {
    ops_.reset();
    db_.reset();
  }

  // Closes cleanly and opens again.
  void reopen() {
    ops_.reset();
    db_.reset();
    adopt(database::Database::open(path_, open_options()));
  }
  database::OpenOptions open_options() { return database::OpenOptions{.clock = &clock_}; }
  // Moves the database's clock on, so that the next write gets a later time.
  void next_millisecond() { clock_.step(std::chrono::milliseconds(1)); }
  void adopt(database::OpenResult opened) {
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    ops_.emplace(db_->tree());
  }

  DirectoryOps& ops() { return *ops_; }
  storage::StorageEngine& engine() { return db_->engine(); }
  TreeHandle tree() { return db_->tree(); }
  versions::VersionsHandle versions() { return db_->versions(); }
  system::SystemHandle sys() { return db_->system(); }

  FileRecord put(const std::string& path, const std::string& content,
                 std::optional<std::string> content_type = std::nullopt) {
    return must(ops_->store_file(ctx_, path, bytes_of(content), content_type));
  }
  std::string get(const std::string& path) { return text_of(must(ops_->read_file(path))); }
  std::vector<std::string> ls(const std::string& path) { return names_of(must(ops_->list_directory(path))); }

  TempDir dir_;
  zarndb::testing::SteppedClock clock_;  // outlives the database
  std::filesystem::path path_;
  std::shared_ptr<database::Database> db_;
  std::optional<DirectoryOps> ops_;
  events::RequestContext ctx_ = events::RequestContext::system();
};

}  // namespace zarndb::tree::testing
