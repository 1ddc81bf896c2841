#pragma once
// What the offline commands share: printing whole lines on the two streams,
// opening a database file that no server holds, and the root-key check.
//
// A command returns its exit status instead of ending the process, so the
// database it opened is shut down in order on every path.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "zarndb-lib/engine/database/database.h"

namespace zarndb::cli {

// One line (the newline is added) on standard output / standard error.
void out_line(std::string_view line);
void err_line(std::string_view line);

// An existing database, opened as every database is; the error is the
// engine's display text.
std::expected<std::shared_ptr<database::Database>, std::string> open_existing(const std::string& path);

// Whether `key` is a live key (not revoked, not expired) of this database's
// root user; the error texts are the key lookup's.
std::expected<bool, std::string> is_live_root_key(tree::TreeHandle tree, std::string_view key);

// Whether anything (a dangling symlink too) is at `path`.
bool path_exists(const std::string& path);

}  // namespace zarndb::cli
