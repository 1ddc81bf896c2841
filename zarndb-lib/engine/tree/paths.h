#pragma once
// Path texts of the tree: the canonical form, parent and last segment, and the
// reserved-path tests. Pure functions; none fails.

#include <optional>
#include <string>
#include <string_view>

#include "zarndb-lib/engine/storage/path_keys.h"

namespace zarndb::tree {

using storage::normalize_path;

// Normalises, then: nullopt for "/", "/" for a top-level path, else the text
// before the last "/".
std::optional<std::string> parent_path(std::string_view path);
// The last segment of the path as given (not normalised): white space stripped
// from both ends, trailing "/" removed; nullopt when nothing is left.
std::optional<std::string_view> file_name(std::string_view path);
// "/" + name under the root, else parent + "/" + name.
std::string child_path(std::string_view parent, std::string_view name);

// "/.zarndb-system", "/.zarndb-config" and everything below them (after
// normalising; byte-exact, case-sensitive).
bool is_system_path(std::string_view path);
// A segment equal to ".zarndb-indexes", ".zarndb-config" or ".zarndb-logs".
bool is_internal_path(std::string_view path);
// True when a segment is ".zarndb-indexes" or ".zarndb-logs": index files and
// indexing logs, which hold values taken from other users' files.
bool is_index_data_path(std::string_view path);

}  // namespace zarndb::tree
