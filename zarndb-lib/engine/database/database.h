#pragma once
// Database: one open database file with everything the layers above the
// storage engine keep for it, and the one place it is opened.
//
// It owns the StorageEngine (shared, so that background tickers can hold it
// weakly and a streamed response can keep it readable), the tree's state
// (tree-writer mutex, directory cache, automatic-snapshot slot), the versions
// layer's (the roots known as versions) and the system store's caches. The
// layers below never name it: each receives its own handle (tree(),
// versions() or system()), valid while the Database lives.
//
// The opening sequence, in this order: the engine is opened or created (an
// open then flags the system entries older writers left unflagged); the
// live tree is counted into the engine's counters; the root directory is
// made sure of and the system records of older releases are moved to their
// current paths; the automatic snapshot before deletes is installed; for a
// served database, its node id is loaded or made and the default global
// index configuration is written where none exists. The server, the
// commands and the tests open databases through it only.
//
// Held by std::shared_ptr. When the last holder lets go the states go
// first, then the engine is released (its own last holder shuts it down).
// Thread-safe as its parts are.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/file.h"
#include "zarndb-lib/engine/system/system_handle.h"
#include "zarndb-lib/engine/tree/tree_state.h"
#include "zarndb-lib/engine/versions/versions_state.h"

namespace zarndb::storage {
class StorageEngine;
}

namespace zarndb::database {

struct OpenOptions {
  core::FileOpener opener = core::default_file_opener();
  // The time the database's records are stamped with; it must outlive the
  // database (tests step one instead of sleeping).
  const core::Clock* clock = &core::system_clock();
  // Makes sure the root directory exists and moves system records from the
  // paths of older releases. Off only where the file must be seen exactly as
  // it is (tests of the tree's own start-up checks).
  bool prepare_tree = true;
  // The records a served database keeps from its first start on: its node id
  // and, where none exists, the default global index configuration.
  bool serve = false;
};

// The step of the opening sequence that failed, and its error.
struct OpenError {
  enum class Step { Open, Create, RootDirectory, Migration };
  Step step = Step::Open;
  core::EngineError error;
  // "failed to open storage engine: ", "failed to create storage engine: ",
  // "failed to create engine root directory: " or "failed to run system path
  // migration: ", followed by the error's text.
  std::string message() const;
};

class Database;
using OpenResult = std::expected<std::shared_ptr<Database>, OpenError>;

class Database {
 public:
  // An existing database (recovering from an unclean stop).
  [[nodiscard]] static OpenResult open(const std::filesystem::path& path, const OpenOptions& options = {});
  // A new database at `path`, which must not exist.
  [[nodiscard]] static OpenResult create(const std::filesystem::path& path, const OpenOptions& options = {});
  // open when anything exists at `path` (a file that is no database is
  // reported by the open, and left as it is), else create.
  [[nodiscard]] static OpenResult open_or_create(const std::filesystem::path& path,
                                                 const OpenOptions& options = {});

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  storage::StorageEngine& engine() const { return *engine_; }
  const std::shared_ptr<storage::StorageEngine>& shared_engine() const { return engine_; }
  tree::TreeHandle tree() const { return tree::TreeHandle(*engine_, *tree_); }
  versions::VersionsHandle versions() const { return versions::VersionsHandle(tree(), *versions_); }
  system::SystemHandle system() const { return system::SystemHandle(tree(), *system_); }

 private:
  explicit Database(std::shared_ptr<storage::StorageEngine> engine);
  // The steps after the engine is open.
  [[nodiscard]] static OpenResult finish_open(std::shared_ptr<storage::StorageEngine> engine,
                                              const OpenOptions& options);

  // Declared first, so that it is released after the states that refer to it.
  std::shared_ptr<storage::StorageEngine> engine_;
  std::unique_ptr<tree::TreeState> tree_;
  std::unique_ptr<versions::VersionsState> versions_;
  std::unique_ptr<system::SystemCaches> system_;
};

}  // namespace zarndb::database
