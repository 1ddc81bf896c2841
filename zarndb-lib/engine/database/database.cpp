/*
 * Brings a database from a path to a ready, shared Database. open and create differ only in how
 * they obtain the engine; both then hand it to finish_open, which wraps it and runs the start-up
 * steps through the tree handle. Failures that must stop the opening come back as an OpenError
 * tagged with the step, while the others are logged and the opening goes on.
 */
#include "zarndb-lib/engine/database/database.h"

#include <system_error>

#include <fmt/format.h>
#include <utility>

#include "zarndb-lib/engine/database/default_index_config.h"
#include "zarndb-lib/engine/database/node_identity.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/system/migration.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/live_tree.h"
#include "zarndb-lib/engine/tree/reconcile.h"
#include "zarndb-lib/engine/tree/system_flags.h"
#include "zarndb-lib/engine/versions/version_manager.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::database {

std::string OpenError::message() const {
  // Stays empty for a Step without a case, so a new enumerator needs its prefix added below.
  std::string_view what;
  switch (step) {
    case Step::Open: what = "failed to open storage engine: "; break;
    case Step::Create: what = "failed to create storage engine: "; break;
    case Step::RootDirectory: what = "failed to create engine root directory: "; break;
    case Step::Migration: what = "failed to run system path migration: "; break;
  }
  return std::string(what) + error.message();
}

Database::Database(std::shared_ptr<storage::StorageEngine> engine)
    : engine_(std::move(engine)),
      tree_(std::make_unique<tree::TreeState>()),
      versions_(std::make_unique<versions::VersionsState>()),
      system_(std::make_unique<system::SystemCaches>()) {}

// Defined here, where the state headers are included, because unique_ptr needs the complete type
// to delete it.
Database::~Database() = default;

OpenResult Database::open(const std::filesystem::path& path, const OpenOptions& options) {
  auto engine = storage::StorageEngine::open(path, options.opener, *options.clock);
  if (!engine) return std::unexpected(OpenError{OpenError::Step::Open, std::move(engine.error())});
  // A failure here is reported as Step::Open too, so callers cannot tell it from a failure of the
  // engine's own open.
  if (auto flagged = tree::flag_system_entries(**engine); !flagged) {
    return std::unexpected(OpenError{OpenError::Step::Open, std::move(flagged.error())});
  }
  return finish_open(std::move(*engine), options);
}

OpenResult Database::create(const std::filesystem::path& path, const OpenOptions& options) {
  auto engine = storage::StorageEngine::create(path, options.opener, *options.clock);
  if (!engine) return std::unexpected(OpenError{OpenError::Step::Create, std::move(engine.error())});
  return finish_open(std::move(*engine), options);
}

OpenResult Database::open_or_create(const std::filesystem::path& path, const OpenOptions& options) {
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing. A path whose status cannot be
  // read counts as absent and goes to create.
  const bool exists = std::filesystem::exists(std::filesystem::status(path, ec)) && !ec;
  return exists ? open(path, options) : create(path, options);
}

OpenResult Database::finish_open(std::shared_ptr<storage::StorageEngine> engine, const OpenOptions& options) {
  // The constructor is private, which rules out make_shared. From here on, an early return
  // destroys the Database and with it this reference to the engine.
  std::shared_ptr<Database> db(new Database(std::move(engine)));
  // The engine's own count leaves files and directories at 0.
  tree::initialize_tree_counters(db->tree());
  const events::RequestContext ctx = events::RequestContext::system();
  if (options.prepare_tree) {
    // A stop between an operation's path keys and its HEAD move leaves path
    // keys that HEAD's tree does not hold; the tree is what was acknowledged.
    tree::DirectoryOps ops(db->tree());
    // Failure is only logged, unlike the two steps after it, which abort the opening.
    if (auto reconciled = tree::reconcile_paths_since_head(ops); !reconciled) {
      logging::error("zarndb::database", fmt::format("Reconciling path keys with HEAD failed: {}",
                                                     reconciled.error().message()));
    }
    if (auto root = tree::DirectoryOps(db->tree()).check_root_directory(ctx); !root) {
      return std::unexpected(OpenError{OpenError::Step::RootDirectory, std::move(root.error())});
    }
    // Before anything else uses the system store: every reader finds records
    // in their current homes only.
    if (auto migrated = system::SystemStore::migrate_system_paths(db->tree()); !migrated) {
      return std::unexpected(OpenError{OpenError::Step::Migration, std::move(migrated.error())});
    }
  }
  // Installed after the preparation above, so the root check and the migration run before the hook
  // is in place; it is installed even when prepare_tree is off.
  versions::install_auto_snapshot(*db->tree_);
  // Comes after the migration because the node id is looked up only at its current path. Both
  // calls return nothing, so neither can fail the opening.
  if (options.serve) {
    ensure_node_id(db->tree());
    ensure_default_index_config(db->tree());
  }
  return db;
}

}  // namespace zarndb::database
