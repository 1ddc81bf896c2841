/*
 * Gives the auth tests their shared ground: a database created in a temporary directory before
 * each test, key records with matching key text, and must(), which turns a failed result into a
 * test failure. DatabaseTest builds its database through make_database(), and its accessors read
 * it through db_.
 */
#pragma once
// Helpers of the auth tests: a fresh database with its root per test, and
// short forms for key records.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"
#include "zarndb-lib/auth/api_key.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/system/auth_records.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/system/utc_time.h"
#include "zarndb-lib/engine/tree/directory_ops.h"

namespace zarndb::auth::testing {

using zarndb::testing::TempDir;

template <class T>
T must(core::Result<T> r) {
  // ADD_FAILURE records the error text and carries on. The fatal ASSERT macros return without a
  // value, so a function that returns T cannot use them.
  if (!r) ADD_FAILURE() << r.error().message();
  return std::move(r).value();
}
inline void must(core::Status s) {
  if (!s) ADD_FAILURE() << s.error().message();
}

// A new database with its root directory at `path`.
inline std::shared_ptr<database::Database> make_database(
    const std::filesystem::path& path, const core::FileOpener& opener = core::default_file_opener()) {
  auto db = database::Database::create(path, database::OpenOptions{.opener = opener});
  EXPECT_TRUE(db.has_value()) << db.error().message();
  // A failed create gives null as well as a recorded failure.
  return db ? std::move(*db) : nullptr;
}

inline std::int64_t now_ms() { return std::int64_t(core::now_ms()); }

// A key record with a real hash of `text_out`'s key text.
inline system::ApiKeyRecord make_key(std::optional<system::Uuid> user, std::string* text_out = nullptr,
                                     std::int64_t expires_at = now_ms() + 3'600'000) {
  // The default expiry is worked out anew at each call: one hour, 3'600'000 ms, from then.
  system::ApiKeyRecord r;
  r.key_id = system::Uuid::new_v4();
  // The key text is made from the record's own id, so key_id has to be set first.
  const std::string text = generate_api_key(r.key_id);
  r.key_hash = hash_api_key(text).value();
  r.user_id = user;
  r.created_at = system::utc_now();
  r.expires_at = expires_at;
  if (text_out) *text_out = text;
  return r;
}

// Members are destroyed in reverse order, so db_ lets go of the database before dir_ goes.
// engine() and tree() dereference db_, so a test that resets it must assign a new database before
// calling them again.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = make_database(dir_ / "db.zarndb"); }
  storage::StorageEngine& engine() { return db_->engine(); }
  tree::TreeHandle tree() { return db_->tree(); }

  TempDir dir_;
  std::shared_ptr<database::Database> db_;
};

}  // namespace zarndb::auth::testing
